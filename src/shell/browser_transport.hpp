#pragma once
// Browser mode: the UI and the call bridge served on a loopback address, for
// machines without a display and for end-to-end tests.
//
// Wire protocol:
//   POST /corvelle/call   {"callId":"…","methodId":N | "methodName":"…","args":[…]}
//                          200 + result (application/json, or text/plain for text),
//                          4xx/5xx + {"message","kind","cause"?}
//   GET  /corvelle/events  text/event-stream, one `data: {"name":…,"data":…}` per event
// Both need the header X-Corvelle-Token with the per-run token and a Host header
// naming the listen address; anything else gets 403 and runs nothing, which keeps
// other local users and (DNS-rebinding) web pages away from the bridge.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/application.hpp"

namespace corvelle::shell {

struct BrowserOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;        // 0 picks a free port
  std::string token;             // empty: a fresh random token
  std::size_t maxBodyBytes = 8u << 20;
};

class BrowserTransport : public Transport {
 public:
  explicit BrowserTransport(BrowserOptions opts);
  ~BrowserTransport() override;

  // Binds the socket; after this port() and url() are known.
  Status listen();
  Status run(Application& app) override;
  // Ends run() from any thread (signal handlers use requestStopFromSignal).
  void stop();
  static void requestStopFromSignal();

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return opts_.token; }
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  BrowserOptions opts_;
  std::uint16_t port_ = 0;
};

// Parses "127.0.0.1:PORT" (or "localhost:PORT"); only loopback hosts are accepted.
Result<BrowserOptions> parseListenAddress(const std::string& value);
std::string randomToken();

}  // namespace corvelle::shell
