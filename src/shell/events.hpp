#pragma once
// Named events with a fixed data type. Names are registered once, before the
// program starts; emitting serialises the data and queues it for a dispatcher
// thread, so an emitter never waits for the window or a slow browser tab.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

namespace corvelle::shell {

struct EventRecord {
  std::string name;
  std::string dataJson;  // the event's data in JSON form
};

class EventBus {
 public:
  using Listener = std::function<void(const EventRecord&)>;

  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Registering a reserved or already registered name is a programming error
  // and ends the program at once.
  template <class T>
  void registerEvent(const std::string& name) {
    registerType(name, std::type_index(typeid(T)));
  }

  // Queues the event; data of another type than the registered one, or an
  // unregistered name, is dropped.
  template <class T>
  void emit(const std::string& name, const T& data) {
    if (!typeMatches(name, std::type_index(typeid(T)))) return;
    enqueue(EventRecord{name, nlohmann::json(data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  }

  // Adds a listener; the returned id removes it again.
  std::uint64_t subscribe(Listener l);
  void unsubscribe(std::uint64_t id);

  bool isRegistered(const std::string& name) const;
  // Blocks until every event queued so far has been handed to the listeners.
  void flush();

  static bool isReserved(const std::string& name);

 private:
  void registerType(const std::string& name, std::type_index t);
  bool typeMatches(const std::string& name, std::type_index t) const;
  void enqueue(EventRecord rec);
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::map<std::string, std::type_index> types_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t nextId_ = 1;
  std::deque<EventRecord> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// The process-wide bus that services emit on.
EventBus& bus();

}  // namespace corvelle::shell
