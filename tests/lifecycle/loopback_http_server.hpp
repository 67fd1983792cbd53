#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the lifecycle tests. It answers each
// request from a handler, records every request, and can hold an answer back
// (a slow server) until the delay passes or the server stops.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvelle::testing {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpReply {
  HttpReply(int status = 200, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {},
            std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer is sent
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string baseURL() const;
  int port() const { return port_; }
  // Stops listening (later connections are refused) and releases held answers.
  void stop();

  int count(const std::string& path) const;
  int total() const;
  std::vector<HttpRequest> requests() const;
  void resetCounts();
  // Waits until at least n requests have arrived; false on time-out.
  bool waitForRequests(int n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace corvelle::testing
