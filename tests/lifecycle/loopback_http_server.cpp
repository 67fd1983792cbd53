#include "loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace corvelle::testing {

namespace {

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any other status gets the generic reason "Status".
    default: return "Status";
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t");
  std::size_t b = s.find_last_not_of(" \t\r");
  // Strips leading spaces and tabs, and trailing spaces, tabs and CR. An all-blank value gives "".
  // When a is found, b is always found too.
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so the thread only runs once listenFd_ and port_ are set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // stop() joins the acceptor first, so no worker can be added after the swap. The workers are
  // joined outside mu_ because a running worker still needs mu_ to log and to wait out its delay.
  stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string LoopbackHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::stop() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under mu_, so a worker checking it in wait_for cannot miss the notify that
    // follows. A second call returns here.
    if (stopping_.exchange(true)) return;
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
}

void LoopbackHttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop takes to notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Added under mu_ so the destructor's swap never races with a new worker.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string in;
  char buf[4096];
  // Reading ends at the blank line after the headers, after 5 s, on stop, or on EOF or error. Any
  // body bytes are not parsed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (in.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t headEnd = in.find("\r\n\r\n");
  // Without a complete head, the socket is closed with no reply and no log entry.
  if (headEnd == std::string::npos) {
    ::close(fd);
    return;
  }
  HttpRequest req;
  std::size_t lineEnd = in.find("\r\n");
  std::string first = in.substr(0, lineEnd);
  std::size_t sp1 = first.find(' ');
  // "GET /x HTTP/1.1" gives method "GET" and path "/x". Header names are lower-cased and values
  // trimmed, and a repeated header keeps its last value.
  std::size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = lineEnd + 2;
  while (pos < headEnd) {
    std::size_t e = in.find("\r\n", pos);
    std::string line = in.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    pos = e + 2;
  }
  {
    std::lock_guard lock(mu_);
    // Logged before the handler runs, so waitForRequests can return while the reply is still
    // pending.
    requests_.push_back(req);
  }
  cv_.notify_all();

  HttpReply reply = handler_(req);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The wait ends early on stop, and then no response is written.
    cv_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
  }
  if (!stopping_) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
    // Content-Length and Connection: close are always sent. Content-Type defaults to JSON unless
    // the handler supplied one, matched case-insensitively.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    bool hasType = false;
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
      if (lower(k) == "content-type") hasType = true;
    }
    if (!hasType) out += "Content-Type: application/json\r\n";
    out += "\r\n" + reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and the rest of
      // the reply is then dropped.
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

int LoopbackHttpServer::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

int LoopbackHttpServer::total() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(requests_.size());
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void LoopbackHttpServer::resetCounts() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool LoopbackHttpServer::waitForRequests(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts every request logged since the last resetCounts, whatever its path. Returns false if
  // fewer than n arrive before the timeout.
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(requests_.size()) >= n; });
}

}  // namespace corvelle::testing
