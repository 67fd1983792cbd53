/*
 * Provides the settings fixed at build time, the parser for the update check interval and the test
 * for a version flag.
 */
#include "app/build_settings.hpp"

#include <cstring>

#include "app/build_config.h"
#include "base/text.hpp"

namespace corvelle::app {

const BuildSettings& buildSettings() {
  // Built once, on the first call, from the build-config macros in field order; the language makes
  // this first initialisation thread-safe.
  static const BuildSettings s{
      CORVELLE_APP_VERSION,
      CORVELLE_UPDATE_BASE_URL,
      CORVELLE_UPDATE_CMD_NAME,
      CORVELLE_UPDATE_STATE_DIR,
      CORVELLE_UPDATE_CHECK_INTERVAL_SECONDS,
      CORVELLE_LIFECYCLE_BASE_URL,
  };
  return s;
}

std::chrono::seconds checkInterval(std::string_view setting) {
  auto v = text::trim(setting);
  // Blanks around the value are trimmed first, so " 60 " gives 60 s, while "", "abc" or "0" give
  // 300 s.
  if (v.empty()) return std::chrono::seconds(300);
  auto n = text::parseInt(v);
  if (!n || *n < 1) return std::chrono::seconds(300);
  return std::chrono::seconds(*n);
}

bool wantsVersion(int argc, char** argv) {
  // Starts at 1 to skip the program name; the flag counts in any position after it.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) return true;
  return false;
}

}  // namespace corvelle::app
