/*
 * Serves the UI over a loopback HTTP/1.1 server: embedded static assets, method calls on POST
 * /corvelle/call and an event stream on GET /corvelle/events, the last two gated by the Host
 * header and a token header. run() listens, starts the application, then accepts connections in a
 * poll loop, handing each to a detached thread running Impl::serveConnection. A self-pipe wakes
 * that loop for stop() and for requestStopFromSignal, which reaches it through gSignalPipe. On
 * leaving the loop, open sockets are shut down, the application is shut down, and run waits up to
 * five seconds for connection threads.
 */
#include "shell/browser_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/assets.hpp"

namespace corvelle::shell {

namespace {

// Limit on buffered request-header bytes; going past it without finding the blank line answers
// 431.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Write end of the current transport's self-pipe, or -1; kept atomic and global so a signal
// handler can read it.
std::atomic<int> gSignalPipe{-1};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool keepAlive = true;

  // Linear scan returning the first header with that lower-cased name, or an empty string;
  // hasHeader tells an absent header from an empty one.
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
  bool hasHeader(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k == name) return true;
    return false;
  }
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer fail the send with an error instead of raising SIGPIPE; a
    // partial send continues from where it stopped.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

// Status line, headers and body go out in one buffer; extraHeaders must be whole lines each ending
// in CRLF.
bool respond(int fd, int code, std::string_view contentType, std::string_view body, bool keepAlive,
             std::string_view extraHeaders = {}) {
  std::string head = text::format("HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\n", code,
                                  reason(code), static_cast<int>(contentType.size()), contentType.data(), body.size());
  head += "X-Content-Type-Options: nosniff\r\n";
  head += extraHeaders;
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  head.append(body);
  return writeAll(fd, head);
}

std::string errorJson(std::string_view message, std::string_view kind) {
  return nlohmann::json{{"message", message}, {"kind", kind}}.dump();
}

// Reads one request. Returns 0 on success, an HTTP status to answer with on a
// malformed request, or -1 when the peer went away.
int readRequest(int fd, std::string& buf, Request& req, std::size_t maxBody) {
  std::size_t headerEnd;
  // Reads until the blank line that ends the headers; bytes after it stay in buf for the body or
  // the next pipelined request.
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass 64 KiB by up to one 16 KiB read before 431
    // is returned.
    if (buf.size() > kMaxHeaderBytes) return 431;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the peer closed; this and any other read error end the connection with -1.
    if (n <= 0) return -1;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  std::string_view head(buf.data(), headerEnd);
  auto lines = text::split(head, '\n');
  auto requestLine = text::fields(lines[0]);
  // The request line must be exactly method, target and an HTTP/1.x version; e.g. "GET / HTTP/1.0"
  // gets keepAlive false unless a Connection: keep-alive header follows.
  if (requestLine.size() != 3 || !requestLine[2].starts_with("HTTP/1.")) return 400;
  req = Request{};
  req.method = std::string(requestLine[0]);
  req.target = std::string(requestLine[1]);
  req.keepAlive = requestLine[2] == "HTTP/1.1";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    auto colon = l.find(':');
    // A header line without a colon, or starting with one, rejects the whole request with 400.
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string name = text::toLower(l.substr(0, colon));
    std::string value(text::trim(l.substr(colon + 1)));
    if (name == "connection") {
      std::string v = text::toLower(value);
      if (v == "close") req.keepAlive = false;
      if (v == "keep-alive") req.keepAlive = true;
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // The head and its blank line are consumed before the body is read; the 4 covers CRLFCRLF.
  buf.erase(0, headerEnd + 4);
  // Any Transfer-Encoding header, chunked included, is answered with 411; only Content-Length
  // bodies are read.
  if (req.hasHeader("transfer-encoding")) return 411;
  std::size_t length = 0;
  // No Content-Length means an empty body; an unparsable or negative length is 400 and one above
  // maxBody is 413, both decided before any body byte is read.
  if (req.hasHeader("content-length")) {
    auto n = text::parseInt(req.header("content-length"));
    if (!n || *n < 0) return 400;
    if (static_cast<std::uint64_t>(*n) > maxBody) return 413;
    length = static_cast<std::size_t>(*n);
  }
  while (buf.size() < length) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  // Bytes after the body remain in buf for the next request on this connection.
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return 0;
}

// Constant-time comparison, so the token cannot be guessed byte by byte.
bool tokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte pair is visited whatever mismatches occur; only a length difference returns early.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// State shared by the accept loop and the connection threads: mu guards activeConnections and
// openFds, and cv is signalled whenever a connection thread ends. opts points at the owning
// transport's options.
struct BrowserTransport::Impl {
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  int activeConnections = 0;
  std::vector<int> openFds;
  Application* app = nullptr;
  BrowserOptions* opts = nullptr;
  std::uint16_t port = 0;

  bool authorised(const Request& req) const {
    std::string host = req.header("host");
    std::string p = std::to_string(port);
    bool hostOk = host == "127.0.0.1:" + p || host == "localhost:" + p;
    if (opts->host != "127.0.0.1" && opts->host != "localhost") hostOk = hostOk || host == opts->host + ":" + p;
    return hostOk && req.hasHeader("x-corvelle-token") && tokenEquals(req.header("x-corvelle-token"), opts->token);
  }

  void serveCall(int fd, const Request& req) {
    // Parses without exceptions; invalid JSON comes back as a discarded value.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      respond(fd, 400, "application/json", errorJson("malformed call request", "TypeError"), req.keepAlive);
      return;
    }
    std::optional<std::uint32_t> id;
    std::string name;
    auto mid = body.find("methodId");
    auto mname = body.find("methodName");
    // methodId is used when it is an unsigned number that fits in 32 bits; otherwise methodName
    // must be a string, so an id of 4294967296 with a name falls back to the name.
    if (mid != body.end() && mid->is_number_unsigned() && mid->get<std::uint64_t>() <= 0xFFFFFFFFu) {
      id = static_cast<std::uint32_t>(mid->get<std::uint64_t>());
    } else if (mname != body.end() && mname->is_string()) {
      name = mname->get<std::string>();
    } else {
      respond(fd, 400, "application/json", errorJson("call request needs methodId or methodName", "TypeError"),
              req.keepAlive);
      return;
    }
    nlohmann::json args = nlohmann::json::array();
    // A missing or null args means an empty array; any other non-array value is 400.
    if (auto a = body.find("args"); a != body.end() && !a->is_null()) {
      if (!a->is_array()) {
        respond(fd, 400, "application/json", errorJson("arguments must be a JSON array", "TypeError"), req.keepAlive);
        return;
      }
      args = *a;
    }
    std::string callId;
    if (auto c = body.find("callId"); c != body.end() && c->is_string()) callId = c->get<std::string>();
    std::string extra;
    // The call id is echoed so a client can match answers without trusting order.
    if (!callId.empty() && callId.size() < 200 && callId.find_first_of("\r\n") == std::string::npos)
      extra = "X-Corvelle-Call-Id: " + callId + "\r\n";

    auto resolved = app->registry().resolve(id, name);
    if (!resolved) {
      std::string what = id ? text::format("unknown method id %u", *id) : "unknown method " + name;
      respond(fd, 404, "application/json", errorJson(what, "TypeError"), req.keepAlive, extra);
      return;
    }
    CallOutcome out = app->registry().call(*resolved, args);
    if (out.ok) {
      respond(fd, 200, out.isText ? "text/plain; charset=utf-8" : "application/json", out.body, req.keepAlive, extra);
    } else {
      // Errors of kind TypeError map to 400 and all others to 500; the registry's body is sent
      // unchanged.
      int code = out.errorKind == "TypeError" ? 400 : 500;
      respond(fd, code, "application/json", out.body, req.keepAlive, extra);
    }
  }

  // Streams events as server-sent events until the reader goes away or the transport stops; the
  // subscription callback only queues lines, and this thread writes them out in batches.
  void serveEvents(int fd) {
    std::mutex qmu;
    std::condition_variable qcv;
    std::deque<std::string> queue;
    bool closed = false;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: connected\n\n";
    if (!writeAll(fd, head)) return;
    // The callback captures this frame's queue by reference, so the unsubscribe after the loop
    // must run before the function returns.
    auto sub = app->events().subscribe([&](const EventRecord& rec) {
      // Each event becomes one "data: {"name":...,"data":...}" record; dataJson is inserted as raw
      // JSON text.
      std::string line = "data: {\"name\":" + nlohmann::json(rec.name).dump() + ",\"data\":" + rec.dataJson + "}\n\n";
      std::lock_guard lock(qmu);
      if (queue.size() < 10000) queue.push_back(std::move(line));  // a stalled reader must not grow us forever
      qcv.notify_one();
    });
    while (!stopping) {
      std::deque<std::string> batch;
      {
        std::unique_lock lock(qmu);
        // Wakes at least once a second, so the stopping flag and a vanished reader are noticed
        // even without events.
        qcv.wait_for(lock, std::chrono::seconds(1), [&] { return !queue.empty() || closed; });
        batch.swap(queue);
      }
      std::string out;
      for (auto& s : batch) out += s;
      if (out.empty()) {
        // Detects a vanished reader without waiting for the next event.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        continue;
      }
      if (!writeAll(fd, out)) break;
    }
    app->events().unsubscribe(sub);
  }

  // Handles the requests of one connection in turn, reusing buf so pipelined bytes carry over; it
  // ends on disconnect, a malformed request, a non-keep-alive request or an event stream.
  void serveConnection(int fd) {
    std::string buf;
    while (!stopping) {
      Request req;
      int rc = readRequest(fd, buf, req, opts->maxBodyBytes);
      if (rc < 0) break;
      if (rc > 0) {
        // A malformed request gets the status readRequest chose and the connection is closed,
        // since where the next request would start is unknown.
        respond(fd, rc, "application/json", errorJson(reason(rc), "TypeError"), false);
        break;
      }
      // Routing ignores the query string.
      std::string path = req.target.substr(0, req.target.find('?'));
      if (path == "/corvelle/call" || path == "/corvelle/events") {
        if (!authorised(req)) {
          respond(fd, 403, "application/json", errorJson("forbidden", "TypeError"), req.keepAlive);
        } else if (path == "/corvelle/call" && req.method == "POST") {
          serveCall(fd, req);
        } else if (path == "/corvelle/events" && req.method == "GET") {
          // The event stream holds the connection until it ends, so no further request is read
          // after it.
          serveEvents(fd);
          break;
        } else {
          respond(fd, 405, "application/json", errorJson("method not allowed", "TypeError"), req.keepAlive);
        }
      } else if (req.method == "GET" || req.method == "HEAD") {
        AssetHit hit = findAsset(path);
        if (!hit.asset) {
          respond(fd, 404, "text/plain; charset=utf-8", "not found", req.keepAlive);
        } else {
          // Files under assets/ carry hashed names and are cached for a year as immutable;
          // index.html must be revalidated each time.
          bool hashed = hit.asset->path.starts_with("assets/");
          std::string cache = hashed ? "Cache-Control: public, max-age=31536000, immutable\r\n"
                                     : "Cache-Control: no-cache\r\n";
          respond(fd, 200, hit.mime, req.method == "HEAD" ? std::string_view{} : hit.asset->data, req.keepAlive,
                  cache);
        }
      } else {
        respond(fd, 405, "text/plain; charset=utf-8", "method not allowed", req.keepAlive);
      }
      if (!req.keepAlive) break;
    }
  }
};

// An empty token is replaced with a random one; impl_->opts points into this object's opts_.
BrowserTransport::BrowserTransport(BrowserOptions opts) : impl_(std::make_unique<Impl>()), opts_(std::move(opts)) {
  if (opts_.token.empty()) opts_.token = randomToken();
  impl_->opts = &opts_;
}

BrowserTransport::~BrowserTransport() {
  stop();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  if (impl_->wakePipe[0] >= 0) {
    // Clears the global pipe only if it still holds this instance's write end, so a newer
    // transport's pipe is left in place.
    gSignalPipe.compare_exchange_strong(impl_->wakePipe[1], -1);
    ::close(impl_->wakePipe[0]);
    ::close(impl_->wakePipe[1]);
  }
}

std::string BrowserTransport::url() const {
  // The token travels in the URL fragment, which browsers do not send to the server.
  return text::format("http://%s:%u/#token=%s", opts_.host.c_str(), port_, opts_.token.c_str());
}

Status BrowserTransport::listen() {
  // Once listening, a further call does nothing.
  if (impl_->listenFd >= 0) return {};
  if (::pipe2(impl_->wakePipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts_.port);
  std::string host = opts_.host == "localhost" ? "127.0.0.1" : opts_.host;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return fail("listen: invalid address " + opts_.host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return fail("listen " + opts_.host + ":" + std::to_string(opts_.port) + ": " + err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Reads back the bound port, so port 0 in the options becomes the port the system chose, which
  // url() then reports.
  port_ = ntohs(addr.sin_port);
  impl_->port = port_;
  impl_->listenFd = fd;
  // Publishing the write end lets requestStopFromSignal stop this transport.
  gSignalPipe = impl_->wakePipe[1];
  return {};
}

void BrowserTransport::stop() {
  // Sets the flag, then writes one byte to the pipe so a blocked poll in run() returns; connection
  // threads see the flag at their next check.
  impl_->stopping = true;
  if (impl_->wakePipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(impl_->wakePipe[1], &c, 1);
  }
}

// Uses only an atomic load and write(2), which is async-signal-safe; the pipe comes from the
// global rather than from an instance.
void BrowserTransport::requestStopFromSignal() {
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
}

Status BrowserTransport::run(Application& app) {
  // Listening comes before startup, so a bind failure returns without starting any service; a
  // startup failure returns with the started services already stopped by startup().
  if (auto st = listen(); !st) return st;
  impl_->app = &app;
  if (auto st = app.startup(); !st) return st;
  while (!impl_->stopping) {
    pollfd fds[2] = {{impl_->listenFd, POLLIN, 0}, {impl_->wakePipe[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any activity on the wake pipe ends the loop; the byte is not read.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int cfd = ::accept4(impl_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (cfd < 0) continue;
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(impl_->mu);
      impl_->activeConnections++;
      impl_->openFds.push_back(cfd);
    }
    // The thread removes its fd from openFds before closing it, both under mu, so the shutdown
    // pass below only touches descriptors still open.
    std::thread([this, cfd] {
      impl_->serveConnection(cfd);
      std::lock_guard lock(impl_->mu);
      std::erase(impl_->openFds, cfd);
      ::close(cfd);
      impl_->activeConnections--;
      impl_->cv.notify_all();
    }).detach();
  }
  impl_->stopping = true;
  {
    // Wakes readers blocked in recv so their threads can end.
    std::unique_lock lock(impl_->mu);
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  // Services are shut down while connection threads may still be finishing their calls.
  app.shutdown();
  std::unique_lock lock(impl_->mu);
  // Calls still running are methods that run to their end; wait a bounded time.
  impl_->cv.wait_for(lock, std::chrono::seconds(5), [this] { return impl_->activeConnections == 0; });
  return {};
}

Result<BrowserOptions> parseListenAddress(const std::string& value) {
  std::string v(text::trim(value));
  auto colon = v.rfind(':');
  if (colon == std::string::npos) return fail("listen address must be HOST:PORT: " + v);
  std::string host = v.substr(0, colon);
  auto port = text::parseInt(v.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return fail("invalid listen port in " + v);
  if (host != "127.0.0.1" && host != "localhost" && !host.starts_with("127."))
    return fail("browser mode listens on loopback addresses only, not " + host);
  BrowserOptions o;
  o.host = host;
  o.port = static_cast<std::uint16_t>(*port);
  return o;
}

std::string randomToken() {
  unsigned char raw[24];
  std::size_t got = 0;
  // getrandom is called until all 24 bytes are filled; a failed or short call simply loops again.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case hex digits, giving a 48-character token.
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace corvelle::shell
