// Desktop bridge figures under a display (e.g. Xvfb): cold start of the
// window to the first painted frame of the UI, round trip of a trivial call
// through the web view's message handler, 1,000 overlapping calls and delivery
// of 1,000 events of 5 KB. A script injected into the page drives the bridge
// and reports back through a bound method. Prints figures; asserts nothing.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "shell/desktop.hpp"
#include "shell/events.hpp"
#include "shell/registry.hpp"

using namespace corvelle;
using namespace corvelle::shell;
using Clock = std::chrono::steady_clock;

namespace {

// The script runs only in the top frame. Calls are matched to replies through a map keyed by
// callId, which window.__corvelle.resolve settles. event counts bench-burst arrivals and signals
// on the 1000th. run waits for visible body text plus one more frame before marking paint. It
// times 2200 pings and keeps the last 2000, then runs two rounds of 1000 overlapping calls. Next
// it asks the backend to emit 1000 events of 5120 bytes, waiting at most 30 s for them. Finally it
// reports the figures and asks the window to close.
const char* kScript = R"JS(
(() => {
  if (window.top !== window) return;
  const pending = new Map();
  let next = 0;
  let burst = 0;
  let burstDone = null;
  window.__corvelle = {
    resolve(id, ok, isText, body) { const p = pending.get(id); if (p) { pending.delete(id); p(body); } },
    event(name) { if (name === "bench-burst" && ++burst === 1000 && burstDone) burstDone(); },
  };
  const post = (m) => window.webkit.messageHandlers.corvelle.postMessage(JSON.stringify(m));
  const call = (name, ...args) => new Promise((resolve) => {
    const callId = "b" + (++next);
    pending.set(callId, resolve);
    post({ kind: "call", callId, methodName: name, args });
  });
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  async function run() {
    while (!(document.body && document.body.innerText.trim())) await frame();
    await frame();
    await call("bench.Svc.Mark", "paint");
    const rt = [];
    for (let i = 0; i < 2200; i++) {
      if (i === 200) rt.start = performance.now();
      const t0 = performance.now();
      await call("bench.Svc.Ping");
      if (i >= 200) rt.push(performance.now() - t0);
    }
    const mean = (performance.now() - rt.start) / rt.length;
    rt.sort((a, b) => a - b);
    let t0 = performance.now();
    await Promise.all(Array.from({ length: 1000 }, () => call("bench.Svc.Ping")));
    const overlapTrivial = performance.now() - t0;
    t0 = performance.now();
    await Promise.all(Array.from({ length: 1000 }, () => call("bench.Svc.Sleep", 10)));
    const overlapSleep = performance.now() - t0;
    const done = new Promise((r) => (burstDone = r));
    t0 = performance.now();
    await call("bench.Svc.Emit", 1000, 5120);
    await Promise.race([done, new Promise((r) => setTimeout(r, 30000))]);
    const events = performance.now() - t0;
    await call("bench.Svc.Report", {
      mean, median: rt[Math.floor(rt.length / 2)], p99: rt[Math.floor(rt.length * 0.99)], n: rt.length,
      overlapTrivial, overlapSleep, events, burst,
    });
    post({ kind: "window", op: "close" });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run); else run();
})();
)JS";

// mu guards paintMs and report. Bound methods write them; main reads them after the transport's
// run returns.
class BenchService : public Service {
 public:
  // t0 is taken at the top of main, so paintMs spans everything from before the display check to
  // the first paint.
  explicit BenchService(Clock::time_point t0) : t0_(t0) {}
  std::string qualifiedName() const override { return "bench.Svc"; }
  void bind(MethodRegistry& r) override {
    (void)r.bindFn<int>("bench.Svc.Ping", []() -> Result<int> { return 1; });
    (void)r.bindFn<int, int>("bench.Svc.Sleep", [](int ms) -> Result<int> {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return ms;
    });
    (void)r.bindFn<void, int, int>("bench.Svc.Emit", [](int n, int size) -> Status {
      const std::string payload(static_cast<std::size_t>(size), 'x');
      for (int i = 0; i < n; ++i) bus().emit<std::string>("bench-burst", payload);
      return {};
    });
    (void)r.bindFn<void, std::string>("bench.Svc.Mark", [this](std::string what) -> Status {
      std::lock_guard lock(mu);
      // The argument is unused. Mark stores the ms elapsed since t0.
      paintMs = std::chrono::duration<double, std::milli>(Clock::now() - t0_).count();
      return {};
    });
    (void)r.bindFn<void, nlohmann::json>("bench.Svc.Report", [this](nlohmann::json j) -> Status {
      std::lock_guard lock(mu);
      report = std::move(j);
      return {};
    });
  }
  std::mutex mu;
  // -1 means the page never called Mark.
  double paintMs = -1;
  nlohmann::json report;

 private:
  Clock::time_point t0_;
};

}  // namespace

int main() {
  auto t0 = Clock::now();
  if (!desktopAvailable()) {
    std::printf("desktop bridge: no display, skipped\n");
    return 0;
  }
  bus().registerEvent<std::string>("bench-burst");
  auto svc = std::make_shared<BenchService>(t0);
  Application app({svc});
  auto dir = std::filesystem::temp_directory_path() / ("corvelle-bench-" + std::to_string(::getpid()));
  WindowOptions opts;
  opts.dataDir = dir.string();
  opts.userScript = kScript;
  // After 120 s the watchdog sends SIGTERM to this process, so a page that never closes the window
  // cannot block forever. It is detached so that it never holds up exit.
  std::thread watchdog([] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    ::kill(::getpid(), SIGTERM);
  });
  watchdog.detach();
  // The data directory is removed whether or not run succeeded.
  auto st = makeDesktopTransport(opts)->run(app);
  std::filesystem::remove_all(dir);
  if (!st) {
    std::printf("desktop bridge: %s\n", st.error().message.c_str());
    return 1;
  }
  std::lock_guard lock(svc->mu);
  const auto& r = svc->report;
  std::printf("desktop cold start to first painted frame of the UI (in-process, GTK init included): %.0f ms\n",
              svc->paintMs);
  // A null report means Report was never called, so the page's figures are missing.
  if (r.is_null()) {
    std::printf("desktop bridge: the page did not report\n");
    return 1;
  }
  // The page's clock is coarsened to whole milliseconds, so the mean over the run is the finer figure.
  std::printf("desktop round trip, trivial call (%d calls): mean %.1f us, median %.0f us, p99 %.0f us "
              "(page clock resolution 1 ms)\n",
              r["n"].get<int>(), r["mean"].get<double>() * 1000, r["median"].get<double>() * 1000,
              r["p99"].get<double>() * 1000);
  std::printf("desktop 1000 overlapping calls (trivial): %.1f ms\n", r["overlapTrivial"].get<double>());
  std::printf("desktop 1000 overlapping calls (method sleeps 10 ms): %.1f ms (one after another: 10000 ms)\n",
              r["overlapSleep"].get<double>());
  std::printf("desktop 1000 events of 5 KB: %d delivered in %.1f ms\n", r["burst"].get<int>(),
              r["events"].get<double>());
  return 0;
}
