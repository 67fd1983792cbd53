#pragma once
// Settings fixed when the program is built (CMake cache variables
// CORVELLE_APP_VERSION, CORVELLE_UPDATE_BASE_URL, CORVELLE_UPDATE_CMD_NAME,
// CORVELLE_UPDATE_STATE_DIR, CORVELLE_UPDATE_CHECK_INTERVAL_SECONDS,
// CORVELLE_LIFECYCLE_BASE_URL).
#include <chrono>
#include <string>
#include <string_view>

namespace corvelle::app {

struct BuildSettings {
  std::string appVersion;
  std::string updateBaseURL;
  std::string updateCmdName;
  std::string updateStateDir;
  std::string updateCheckIntervalSeconds;
  std::string lifecycleBaseURL;
};

const BuildSettings& buildSettings();

// Empty, not a whole number, or below 1 gives 300 seconds.
std::chrono::seconds checkInterval(std::string_view setting);
// True when an argument after the program name is exactly "-v" or "--version".
bool wantsVersion(int argc, char** argv);

}  // namespace corvelle::app
