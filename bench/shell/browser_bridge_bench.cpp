// Browser-mode bridge figures: round trip of a trivial call, 1,000 overlapping
// calls, and delivery of 1,000 events of 5 KB over the event stream. Runs the
// real transport in-process on a loopback port. Prints figures; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shell/browser_transport.hpp"
#include "shell/events.hpp"
#include "shell/registry.hpp"

using namespace corvelle;
using namespace corvelle::shell;
using Clock = std::chrono::steady_clock;

namespace {

// Registers two methods. Ping returns 1 at once; Sleep blocks the thread that serves the call for
// the given number of ms, then echoes that number.
class BenchService : public Service {
 public:
  std::string qualifiedName() const override { return "bench.Svc"; }
  void bind(MethodRegistry& r) override {
    (void)r.bindFn<int>("bench.Svc.Ping", []() -> Result<int> { return 1; });
    (void)r.bindFn<int, int>("bench.Svc.Sleep", [](int ms) -> Result<int> {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return ms;
    });
  }
};

// Returns -1 when connect fails. TCP_NODELAY switches off Nagle's algorithm, so each small request
// leaves at once instead of waiting to be coalesced.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Builds an HTTP/1.1 POST with the token header and an exact Content-Length. It sends no
// Connection header, so HTTP/1.1's default keep-alive applies and one socket can carry many calls.
std::string callRequest(std::uint16_t port, const std::string& token, const std::string& body) {
  return "POST /corvelle/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Corvelle-Token: " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one whole response (headers + Content-Length body); false on error.
bool readResponse(int fd, std::string& buf) {
  // buf may already hold bytes of a later response. The loop consumes exactly one response and
  // keeps the rest. Example: with headers ending at offset 100 and Content-Length 7, it needs 111
  // bytes and erases those 111.
  while (true) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      // The length is used only when the header appears before the blank line; the match is
      // case-sensitive. With no such header, the body counts as empty.
      std::size_t len = cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
      if (buf.size() >= end + 4 + len) {
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // A peer close (n == 0) or a recv error ends the read with false.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  // The event name is registered before anything emits it.
  bus().registerEvent<std::string>("bench-burst");
  Application app({std::make_shared<BenchService>()});
  BrowserTransport transport(BrowserOptions{});
  if (auto st = transport.listen(); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message.c_str());
    return 1;
  }
  // run blocks, so the transport serves on its own thread. stop() and join() end it at the close
  // of main.
  std::thread server([&] { (void)transport.run(app); });
  const auto port = transport.port();
  const auto& token = transport.token();
  // The 100 ms pause gives the server thread time to enter run before the first connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Round trip on one kept-alive connection, as the page's fetch does.
  {
    int fd = connectTo(port);
    std::string req = callRequest(port, token, R"({"callId":"c","methodName":"bench.Svc.Ping","args":[]})");
    std::string buf;
    std::vector<double> us;
    // Makes 5200 calls and discards the first 200 as warm-up, leaving 5000 samples.
    for (int i = 0; i < 5200; ++i) {
      auto t0 = Clock::now();
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      // A failed read ends the loop early; the samples gathered so far are still reported.
      if (!readResponse(fd, buf)) break;
      if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(fd);
    std::printf("browser round trip, trivial call (%zu calls, one connection): median %.1f us, p99 %.1f us\n",
                us.size(), percentile(us, 0.5), percentile(us, 0.99));
  }

  // 1,000 calls in flight at once, each on its own connection.
  for (int sleepMs : {0, 10}) {
    const int n = 1000;
    std::vector<int> fds;
    std::string body = sleepMs ? R"({"callId":"c","methodName":"bench.Svc.Sleep","args":[10]})"
                               : R"({"callId":"c","methodName":"bench.Svc.Ping","args":[]})";
    std::string req = callRequest(port, token, body);
    // All 1000 connections are opened before the clock starts. A failed connect stores -1; that
    // descriptor is skipped when reading.
    for (int i = 0; i < n; ++i) fds.push_back(connectTo(port));
    auto t0 = Clock::now();
    // Every request is sent before any reply is read, so the server holds all 1000 calls at once.
    for (int fd : fds) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    int ok = 0;
    // Replies are read in connection order. The clock stops when the last one has been read.
    for (int fd : fds) {
      std::string buf;
      if (fd >= 0 && readResponse(fd, buf)) ++ok;
      ::close(fd);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The serial figure is 1000 calls × 10 ms = 10000 ms.
    std::printf("browser 1000 overlapping calls (%s): %d answered in %.1f ms%s\n",
                sleepMs ? "method sleeps 10 ms" : "trivial", ok, ms,
                sleepMs ? " (one after another: 10000 ms)" : "");
  }

  // 1,000 events of 5 KB from emit to the last byte read off the stream.
  {
    int fd = connectTo(port);
    std::string req = "GET /corvelle/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nX-Corvelle-Token: " + token + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string buf;
    char tmp[65536];
    // Reads until the stream sends its ": connected" comment, so the subscription is open before
    // any event is emitted.
    while (buf.find(": connected\n\n") == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string payload(5 * 1024, 'x');
    auto t0 = Clock::now();
    // emitMs covers only the emitting side; delivery is measured by the read loop below.
    for (int i = 0; i < 1000; ++i) bus().emit<std::string>("bench-burst", payload);
    double emitMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    int seen = 0;
    std::size_t scanned = 0;
    buf.clear();
    // Counts occurrences of the event name in the raw stream. scanned moves one byte past each
    // hit, so no hit is counted twice. buf is never trimmed, which keeps those offsets valid. A 10
    // s poll timeout ends the loop if delivery stalls.
    while (seen < 1000) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = buf.find("\"name\":\"bench-burst\"", scanned)) != std::string::npos) {
        ++seen;
        scanned = pos + 1;
      }
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::close(fd);
    std::printf("browser 1000 events of 5 KB: %d delivered in %.1f ms (emitting took %.2f ms)\n", seen, ms, emitMs);
  }

  transport.stop();
  server.join();
  return 0;
}
