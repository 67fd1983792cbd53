#pragma once
// The probe-slot pool: at most six server operations talk to servers at once.
// Probes and the single-server operations (updates, SELinux, system update)
// share it.
#include <condition_variable>
#include <mutex>

namespace corvelle::probe {

class ProbeSlots {
 public:
  explicit ProbeSlots(int slots = 6) : free_(slots) {}

  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  // Holds one slot for its lifetime, so every way out gives it back.
  class Guard {
   public:
    explicit Guard(ProbeSlots& s) : s_(&s) { s_->acquire(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { s_->release(); }

   private:
    ProbeSlots* s_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace corvelle::probe
