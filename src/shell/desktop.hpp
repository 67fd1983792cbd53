#pragma once
// The desktop transport: one frameless native window hosting the web view.
// Kept behind this small interface so another platform can supply its own.
#include <memory>
#include <string>

#include "shell/application.hpp"

namespace corvelle::shell {

struct WindowOptions {
  std::string title = "Corvelle";
  std::string url = "/";
  int width = 800;   // size when not maximised
  int height = 600;
  bool frameless = true;
  bool maximised = true;
  unsigned backgroundRGBA = 0x1B2636FF;
  // Where the web view keeps local storage between runs; empty picks the
  // user's data directory.
  std::string dataDir;
  // Extra script run at the start of every page load, before the UI's own
  // scripts (tests and benchmarks drive the bridge through it).
  std::string userScript;
};

// True when a display can be opened (the caller falls back to browser mode otherwise).
bool desktopAvailable();
std::unique_ptr<Transport> makeDesktopTransport(const WindowOptions& options);

}  // namespace corvelle::shell
