#pragma once
// Builds the self-update service for the shell: the ostrum UpdateService
// wrapped as a bound backend service whose four events go out on the bus.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/service.hpp"

namespace corvelle::app {

struct UpdateSettings {
  std::string currentVersion;
  std::string baseURL;
  std::string cmdName;
  std::string stateDir;
  std::chrono::seconds checkInterval{300};
  std::function<void(const std::string& version)> onUpdateAvailable;
};

struct UpdateBinding {
  std::shared_ptr<shell::Service> service;
  std::function<Status()> update;  // the service's Update operation
};

// Registers "update", "update-updating", "update-updated" and "update-failed" once.
void registerUpdateEvents();
UpdateBinding makeUpdateBinding(UpdateSettings settings);

}  // namespace corvelle::app
