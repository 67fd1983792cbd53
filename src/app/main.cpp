// Entry point: answers the version query, wires the six backend services in
// their fixed order, picks the desktop window or browser mode, runs the clock
// and hands control to the shell until the user quits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/build_settings.hpp"
#include "app/update_binding.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "inventory/connection_service.hpp"
#include "inventory/group_service.hpp"
#include "inventory/tag_service.hpp"
#include "lifecycle/os_lifecycle_service.hpp"
#include "probe/probe_service.hpp"
#include "shell/application.hpp"
#include "shell/browser_transport.hpp"
#include "shell/desktop.hpp"
#include "shell/events.hpp"

using namespace corvelle;

namespace {

// One-shot quit signal; raising it a second time does nothing.
class QuitSignal {
 public:
  void raise() {
    std::call_once(once_, [this] {
      std::lock_guard lock(mu_);
      raised_ = true;
      cv_.notify_all();
    });
  }
  // Waits up to `d`; true when the signal is raised.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return raised_; });
  }

 private:
  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

void registerAppEvents() {
  shell::bus().registerEvent<std::string>("time");
  probe::registerProbeEvents();
  app::registerUpdateEvents();
}

void clockTask(QuitSignal& quit) {
  using namespace std::chrono;
  auto next = steady_clock::now() + seconds(1);
  while (true) {
    auto wait = duration_cast<milliseconds>(next - steady_clock::now());
    if (quit.waitFor(wait > milliseconds(0) ? wait : milliseconds(0))) return;
    next += seconds(1);
    auto now = system_clock::to_time_t(system_clock::now());
    shell::bus().emit<std::string>("time", formatClock(static_cast<std::int64_t>(now)));
  }
}


void onSignal(int) { shell::BrowserTransport::requestStopFromSignal(); }

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up (browser tab, SSH agent, server) must end one
  // operation, never the whole program.
  std::signal(SIGPIPE, SIG_IGN);
  registerAppEvents();
  const auto& settings = app::buildSettings();
  if (app::wantsVersion(argc, argv)) {
    std::fwrite(settings.appVersion.data(), 1, settings.appVersion.size(), stdout);
    return 0;
  }

  auto quit = std::make_shared<QuitSignal>();
  auto updateMu = std::make_shared<std::mutex>();
  auto updateHolder = std::make_shared<app::UpdateBinding>();

  app::UpdateSettings us;
  us.currentVersion = settings.appVersion;
  us.baseURL = std::string(text::trim(settings.updateBaseURL));
  us.cmdName = std::string(text::trim(settings.updateCmdName));
  us.stateDir = std::string(text::trim(settings.updateStateDir));
  us.checkInterval = app::checkInterval(settings.updateCheckIntervalSeconds);
  us.onUpdateAvailable = [updateMu, updateHolder](const std::string& version) {
    // Returns at once; installs run one at a time under the update mutex.
    std::thread([updateMu, updateHolder, version] {
      std::lock_guard lock(*updateMu);
      if (!updateHolder->update) return;
      if (auto st = updateHolder->update(); !st)
        logLine("ostrum: automatic update to " + version + " failed: " + st.error().message);
    }).detach();
  };
  *updateHolder = app::makeUpdateBinding(us);

  auto lifecycleService = std::make_shared<lifecycle::OsLifecycleService>();
  // A run-time override of the built-in lifecycle address, so tests and
  // offline installations can point the badges at their own mirror.
  if (const char* url = std::getenv("CORVELLE_LIFECYCLE_BASE_URL"); url && *url)
    lifecycleService->setBaseURL(std::string(text::trim(url)));

  std::vector<std::shared_ptr<shell::Service>> services = {
      std::make_shared<inventory::ConnectionService>(),
      lifecycleService,
      std::make_shared<probe::ProbeService>(),
      std::make_shared<inventory::TagService>(),
      std::make_shared<inventory::GroupService>(),
      updateHolder->service,
  };
  shell::Application application(services, [quit] { quit->raise(); });

  std::unique_ptr<shell::Transport> transport;
  const char* listen = std::getenv("CORVELLE_LISTEN");
  if ((listen && *listen) || !shell::desktopAvailable()) {
    shell::BrowserOptions opts;
    if (listen && *listen) {
      auto parsed = shell::parseListenAddress(listen);
      if (!parsed) {
        logLine(parsed.error().message);
        return 1;
      }
      opts = *parsed;
    }
    auto browser = std::make_unique<shell::BrowserTransport>(opts);
    if (auto st = browser->listen(); !st) {
      logLine(st.error().message);
      return 1;
    }
    // Handlers first: whoever reads the address may stop the program at once.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::fprintf(stderr, "Corvelle UI: %s\n", browser->url().c_str());
    std::fflush(stderr);
    transport = std::move(browser);
  } else {
    transport = shell::makeDesktopTransport(shell::WindowOptions{});
  }

  std::thread clock([quit] { clockTask(*quit); });
  auto st = transport->run(application);
  quit->raise();
  clock.join();
  shell::bus().flush();
  if (!st) logLine(st.error().message);
  std::fflush(stdout);
  std::fflush(stderr);
  // The services are shut down. A call that outlived the transport's wait (a
  // long system update) may still run on its own thread, so the process ends
  // here rather than destroying the objects under it.
  std::_Exit(st ? 0 : 1);
}
