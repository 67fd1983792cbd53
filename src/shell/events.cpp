/*
 * Delivers events to subscribers on one worker thread that the constructor starts and the
 * destructor stops. enqueue adds a record and wakes the worker, which hands each record, in order,
 * to a snapshot of the listeners taken at that moment. registerType ties an event name to a type
 * once, and typeMatches checks against it. flush blocks until the queue is drained.
 */
#include "shell/events.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvelle::shell {

EventBus::EventBus() : worker_([this] { run(); }) {}

EventBus::~EventBus() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

bool EventBus::isReserved(const std::string& name) {
  // The shell keeps these prefixes for its own system events.
  return name.empty() || name.starts_with("corvelle:") || name.starts_with("window:") ||
         name.starts_with("shell:");
}

void EventBus::registerType(const std::string& name, std::type_index t) {
  std::lock_guard lock(mu_);
  if (isReserved(name) || types_.contains(name)) {
    std::fprintf(stderr, "event bus: cannot register event '%s': %s\n", name.c_str(),
                 isReserved(name) ? "reserved name" : "already registered");
    std::abort();
  }
  types_.emplace(name, t);
}

bool EventBus::typeMatches(const std::string& name, std::type_index t) const {
  std::lock_guard lock(mu_);
  auto it = types_.find(name);
  return it != types_.end() && it->second == t;
}

bool EventBus::isRegistered(const std::string& name) const {
  std::lock_guard lock(mu_);
  return types_.contains(name);
}

std::uint64_t EventBus::subscribe(Listener l) {
  std::lock_guard lock(mu_);
  std::uint64_t id = nextId_++;
  listeners_.emplace(id, std::move(l));
  return id;
}

void EventBus::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void EventBus::enqueue(EventRecord rec) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(rec));
  }
  cv_.notify_one();
}

void EventBus::flush() {
  std::unique_lock lock(mu_);
  // Also returns once the bus is stopping, so no caller waits forever.
  idle_.wait(lock, [this] { return (queue_.empty() && !busy_) || stop_; });
}

void EventBus::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Records still queued at stop are dropped, not delivered.
    if (stop_) return;
    EventRecord rec = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    std::vector<Listener> ls;
    ls.reserve(listeners_.size());
    // Listeners are copied under the lock and called without it, so a listener may subscribe or
    // unsubscribe without deadlock. One removed mid-delivery can still get the current record.
    for (auto& [_, l] : listeners_) ls.push_back(l);
    lock.unlock();
    for (auto& l : ls) l(rec);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

EventBus& bus() {
  // Never deleted, so its worker is never joined.
  static EventBus* instance = new EventBus();  // lives for the whole process
  return *instance;
}

}  // namespace corvelle::shell
