#pragma once
// End-of-life data per operating-system product, fetched from the lifecycle web
// service and cached in `os_lifecycle_caches` for 72 hours. A stale row is
// still served when the web service cannot be reached.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "lifecycle/os_lifecycle_models.hpp"
#include "shell/service.hpp"

namespace corvelle::store {
class Database;
}

namespace corvelle::lifecycle {

inline constexpr std::int64_t kCacheLifetimeSeconds = 72 * 3600;
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};

// Products the start-up pass refreshes, in order.
std::vector<std::string> startupProducts();
// The lifecycle web service's base address chosen at build time.
std::string defaultLifecycleBaseURL();

// A GET client for the lifecycle web service. Every request has an overall
// time-out; stop() aborts the requests in flight at once and fails later ones,
// so shutdown never waits for a slow server.
class HttpClient {
 public:
  struct Response {
    long status = 0;
    std::string body;
  };

  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<Response> get(const std::string& url);
  void stop();

 private:
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  bool stopped_ = false;
  std::atomic<bool> stopFlag_{false};  // read by transfers between reads and writes
  std::vector<void*> active_;  // CURLM handles of requests in flight
};

struct OsLifecycleOptions {
  std::string baseURL = defaultLifecycleBaseURL();
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
  std::vector<std::string> startupProducts = lifecycle::startupProducts();
};

class OsLifecycleService : public shell::Service {
 public:
  OsLifecycleService();
  explicit OsLifecycleService(OsLifecycleOptions options);
  ~OsLifecycleService() override;

  std::string qualifiedName() const override { return "main.OsLifecycleService"; }
  void bind(shell::MethodRegistry& registry) override;
  Status startup() override;
  Status shutdown() override;

  // Release cycles of each named product, from the cache or the web service.
  // Fails only when every product failed (with the last failure).
  Result<std::vector<OsLifecycleProduct>> GetOsLifecycleData(std::vector<std::string> products);

  void setBaseURL(std::string baseURL);
  // Waits until the start-up refresh pass has ended; false on time-out.
  bool waitForStartupRefresh(std::chrono::milliseconds timeout);

 private:
  struct Fetched {
    std::vector<OsLifecycleEntry> entries;
    Timestamp fetchedAt;
  };
  struct Payload {
    std::vector<OsLifecycleEntry> entries;
    std::string body;
  };

  std::shared_ptr<store::Database> database();
  std::shared_ptr<HttpClient> client();
  std::string baseURL();
  Result<Fetched> getOrRefreshProduct(store::Database& db, const std::string& product);
  Result<Payload> fetchLifecycle(const std::string& product);
  Result<HttpClient::Response> doRequest(const std::string& path);
  void refreshOnce();
  void raiseStop();

  OsLifecycleOptions options_;
  std::mutex mu_;
  std::shared_ptr<store::Database> db_;
  std::shared_ptr<HttpClient> client_;
  std::atomic<bool> stop_{false};
  std::once_flag stopOnce_;
  std::thread refresher_;
  std::mutex refreshMu_;
  std::condition_variable refreshCv_;
  bool refreshDone_ = false;
};

}  // namespace corvelle::lifecycle
