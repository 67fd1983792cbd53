/*
 * Wraps an Updater engine for a desktop program. Kit::New fills in defaults and builds the engine
 * only for an allowed base URL. A kit without an engine answers checks with an empty version and
 * refuses Update. check is the single path to the engine for the background thread started by
 * Start and for explicit calls. It records the last available version and reports changes. mu_
 * guards configuration and state, engineMu_ serialises engine calls, and every callback runs
 * outside both locks.
 */
#include "ostrum/kit.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <condition_variable>

#include "ostrum/process.hpp"

namespace ostrum {

namespace {

std::string trimBlanks(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ensureTrailingSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s.push_back('/');
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// File name without directory and extension: /opt/corvelle.exe gives corvelle.
std::string commandName(const std::string& exe) {
  auto slash = exe.rfind('/');
  std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

}  // namespace

// Lets Stop wake the background thread at once instead of waiting out the interval. fired stays
// true, so a wait that begins after fire returns immediately.
struct Kit::StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void fire() {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  }
  // True when fired before `deadline`.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [this] { return fired; });
  }
};

bool isAllowedBaseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    std::string s = scheme ? lower(scheme) : "";
    std::string h = host ? lower(host) : "";
    curl_free(scheme);
    curl_free(host);
    if (s == "https" && !h.empty()) {
      ok = true;
    } else if (s == "http") {
      in_addr v4{};
      if (h == "localhost" || h == "[::1]") {
        ok = true;
      } else if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        ok = (ntohl(v4.s_addr) >> 24) == 127;
      }
    }
  }
  curl_url_cleanup(u);
  return ok;
}

Kit::Kit(Config cfg) : cfg_(std::move(cfg)) {}

std::shared_ptr<Kit> Kit::New(Config cfg) {
  // The trailing slash lets the engine append file names directly. An all-blank URL trims to empty
  // and so disables updates.
  cfg.BaseURL = ensureTrailingSlash(trimBlanks(cfg.BaseURL));
  if (!cfg.Executable) cfg.Executable = [] { return executablePath(); };
  if (cfg.CmdName.empty()) {
    if (auto exe = cfg.Executable()) cfg.CmdName = commandName(*exe);
  }
  if (cfg.StateDir.empty()) cfg.StateDir = ".ostrum-selfupdate/";
  cfg.StateDir = ensureTrailingSlash(cfg.StateDir);
  if (cfg.CheckInterval <= std::chrono::milliseconds(0)) cfg.CheckInterval = std::chrono::seconds(300);
  if (!cfg.Restart) {
    auto exeFn = cfg.Executable;
    cfg.Restart = [exeFn]() -> Status {
      auto exe = exeFn();
      if (!exe) return std::unexpected(exe.error());
      return restartProcess(*exe);
    };
  }
  if (!cfg.Logger) cfg.Logger = standardLog;
  if (cfg.Platform.empty()) cfg.Platform = buildPlatformKey();

  // The kit keeps the defaulted configuration even when it is disabled, so Settings shows it
  // either way.
  std::shared_ptr<Kit> kit(new Kit(cfg));
  if (cfg.BaseURL.empty()) return kit;
  if (!isAllowedBaseURL(cfg.BaseURL)) {
    kit->disabledReason_ =
        "ostrum: updater disabled (update base URL must use https; plain http only on a loopback address): " +
        cfg.BaseURL;
    return kit;
  }
  auto engine = std::make_shared<Updater>();
  engine->CurrentVersion = cfg.CurrentVersion;
  engine->ApiURL = cfg.BaseURL;
  engine->BinURL = cfg.BaseURL;
  engine->DiffURL = cfg.BaseURL;
  engine->CmdName = cfg.CmdName;
  engine->Dir = cfg.StateDir;
  engine->Platform = cfg.Platform;
  engine->Executable = cfg.Executable;
  if (cfg.Requester) {
    engine->Requester = cfg.Requester;
  } else {
    // The requester captures the shared flag rather than the kit, so it does not keep the kit
    // alive; Stop sets the flag and Start clears it.
    auto cancelled = kit->cancelled_;
    engine->Requester = std::make_shared<HTTPRequester>([cancelled] { return cancelled->load(); });
  }
  kit->engine_ = std::move(engine);
  return kit;
}

Kit::~Kit() { Stop(); }

bool Kit::Enabled() const {
  std::shared_lock lock(mu_);
  return engine_ != nullptr;
}

std::string Kit::CurrentVersion() const {
  std::shared_lock lock(mu_);
  return cfg_.CurrentVersion;
}

std::string Kit::AvailableUpdateVersion() const {
  std::shared_lock lock(mu_);
  return lastAvailable_;
}

std::string Kit::DisabledReason() const {
  std::shared_lock lock(mu_);
  return disabledReason_;
}

Config Kit::Settings() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

// The logger is copied under the lock and called after the lock is released, so no lock is held
// while caller code runs; the other callbacks follow the same pattern.
void Kit::log(const std::string& line) const {
  std::function<void(const std::string&)> logger;
  {
    std::shared_lock lock(mu_);
    logger = cfg_.Logger;
  }
  if (logger) logger(line);
}

Result<std::string> Kit::check() {
  std::shared_ptr<Updater> engine;
  {
    std::shared_lock lock(mu_);
    engine = engine_;
  }
  // A disabled kit reports no update rather than an error.
  if (!engine) return std::string();
  Result<std::string> found;
  {
    std::lock_guard g(engineMu_);
    found = engine->UpdateAvailable();
  }
  // A failed check leaves lastAvailable_ unchanged.
  if (!found) return found;
  bool changed;
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lock(mu_);
    // An empty result after a non-empty one counts as a change, so the callback also hears of a
    // withdrawn version, as an empty string.
    changed = *found != lastAvailable_;
    lastAvailable_ = *found;
    cb = cfg_.OnUpdateAvailable;
  }
  if (changed && cb) cb(*found);
  return found;
}

Result<std::string> Kit::CheckForUpdates() { return check(); }

Status Kit::Start() {
  std::shared_ptr<StopSignal> sig;
  std::chrono::milliseconds interval;
  {
    std::unique_lock lock(mu_);
    // A second Start, or Start on a disabled kit, succeeds without doing anything.
    if (started_ || !engine_) return {};
    sig = std::make_shared<StopSignal>();
    stop_ = sig;
    started_ = true;
    interval = cfg_.CheckInterval;
    // Cleared so that a kit stopped earlier can fetch again.
    cancelled_->store(false);
  }
  // The first check runs on the caller's thread, and a failure there is only logged.
  if (auto r = check(); !r) log("update: initial check failed: " + r.error().message);

  std::weak_ptr<Kit> weak = weak_from_this();
  // The thread holds only a weak pointer and ends once the kit is gone. If its lock holds the last
  // reference, ~Kit runs on this thread, which is why Stop detaches instead of joining itself.
  std::thread task([weak, sig, interval] {
    auto next = std::chrono::steady_clock::now() + interval;
    while (!sig->waitUntil(next)) {
      {
        auto kit = weak.lock();
        if (!kit) return;
        if (auto r = kit->check(); !r) kit->log("update: periodic check failed: " + r.error().message);
      }
      // Ticks advance from the previous deadline, not from the end of the check, so checks keep a
      // fixed schedule.
      next += interval;
      // A check slower than the interval skips the ticks it missed.
      auto now = std::chrono::steady_clock::now();
      if (next <= now) next = now + interval;
    }
  });
  std::unique_lock lock(mu_);
  // stop_ differs from sig when Stop ran during the first check, possibly followed by another
  // Start.
  if (stop_ == sig) {
    task_ = std::move(task);
  } else {
    // Stopped while the first check ran: the signal has fired, the task ends at once.
    lock.unlock();
    task.join();
  }
  return {};
}

void Kit::Stop() {
  std::shared_ptr<StopSignal> sig;
  std::thread task;
  {
    std::unique_lock lock(mu_);
    if (!started_ || !stop_) return;
    // Taking the signal out under the lock makes a concurrent Stop find stop_ empty and return.
    sig = std::move(stop_);
    stop_.reset();
    started_ = false;
    task = std::move(task_);
    cancelled_->store(true);
  }
  // Firing and joining happen outside mu_, because the thread takes mu_ in check and a join under
  // the lock could wait forever.
  sig->fire();
  if (task.joinable()) {
    if (task.get_id() == std::this_thread::get_id())
      task.detach();
    else
      task.join();
  }
}

void Kit::notifyFailed(const Error& e) {
  std::function<void(const Error&)> cb;
  {
    std::shared_lock lock(mu_);
    cb = cfg_.OnUpdateFailed;
  }
  if (cb) cb(e);
}

Status Kit::Update() {
  std::shared_ptr<Updater> engine;
  std::function<void(const std::string&)> onUpdating, onUpdated;
  {
    std::shared_lock lock(mu_);
    engine = engine_;
    onUpdating = cfg_.OnUpdating;
    onUpdated = cfg_.OnUpdated;
  }
  if (!engine) return fail("updater is not configured");
  // Update checks again first, so it installs what the server offers now, and the result also
  // refreshes lastAvailable_ and may fire OnUpdateAvailable.
  auto version = check();
  if (!version) {
    notifyFailed(version.error());
    return std::unexpected(version.error());
  }
  // No available update is success, and no install callbacks run.
  if (version->empty()) return {};
  if (onUpdating) onUpdating(*version);
  Status st;
  {
    // While this holds engineMu_, a periodic check waits until the install finishes.
    std::lock_guard g(engineMu_);
    st = engine->Update();
  }
  if (!st) {
    notifyFailed(st.error());
    return st;
  }
  if (onUpdated) onUpdated(*version);
  return {};
}

Status Kit::Restart() {
  std::function<Status()> restart;
  {
    std::shared_lock lock(mu_);
    restart = cfg_.Restart;
  }
  if (!restart) return fail("restart function is not configured");
  // Called outside the lock; the default restart returns only on failure.
  return restart();
}

}  // namespace ostrum
