#pragma once
// The update kit: wraps the engine for a desktop program. It checks at start
// and then periodically, reports a newly available version, installs on
// request with callbacks around the install, and restarts the program.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "ostrum/requester.hpp"
#include "ostrum/updater.hpp"
#include "ostrum/util.hpp"

namespace ostrum {

struct Config {
  std::string CurrentVersion;
  std::string BaseURL;   // empty: updates disabled
  std::string CmdName;   // empty: the executable's name without extension
  std::string StateDir;  // empty: ".ostrum-selfupdate/"
  std::chrono::milliseconds CheckInterval{0};  // zero or less: 300 seconds
  std::function<Status()> Restart;                       // none: restart this process
  std::function<void(const std::string& line)> Logger;   // none: standard error with date and time
  std::function<void(const std::string& version)> OnUpdateAvailable;
  std::function<void(const std::string& version)> OnUpdating;
  std::function<void(const std::string& version)> OnUpdated;
  std::function<void(const Error& err)> OnUpdateFailed;

  // Platform key of the files on the server; empty: derived from this build.
  std::string Platform;
  // The running executable's path; none: the process's own.
  std::function<Result<std::string>()> Executable;
  // How URLs are fetched; none: HTTP, cancelled when the kit stops.
  std::shared_ptr<ostrum::Requester> Requester;
};

// Base URLs the kit accepts: HTTPS anywhere, plain HTTP only on a loopback
// address (127.0.0.0/8, localhost, [::1]). An update replaces the program
// that holds the user's SSH keys, so it must not come over an open network.
bool isAllowedBaseURL(const std::string& url);

class Kit : public std::enable_shared_from_this<Kit> {
 public:
  static std::shared_ptr<Kit> New(Config cfg);
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  bool Enabled() const;
  Status Start();
  void Stop();
  std::string CurrentVersion() const;
  std::string AvailableUpdateVersion() const;
  Result<std::string> CheckForUpdates();
  Status Update();
  Status Restart();

  // Why a configured base URL was refused; empty when it was not.
  std::string DisabledReason() const;
  // The configuration after defaults.
  Config Settings() const;
  void log(const std::string& line) const;

 private:
  struct StopSignal;
  explicit Kit(Config cfg);
  Result<std::string> check();
  void notifyFailed(const Error& e);

  mutable std::shared_mutex mu_;
  Config cfg_;
  std::shared_ptr<Updater> engine_;
  std::string lastAvailable_;
  std::shared_ptr<StopSignal> stop_;
  std::thread task_;
  bool started_ = false;
  std::string disabledReason_;

  // Engine operations never overlap: a periodic check waits for an install.
  std::mutex engineMu_;
  // Raised by Stop so that a transfer in flight ends instead of holding shutdown.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ostrum
