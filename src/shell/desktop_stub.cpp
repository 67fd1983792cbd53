// Placeholder until the native window lands: no display is ever available.
#include "shell/desktop.hpp"

namespace corvelle::shell {

bool desktopAvailable() { return false; }

namespace {
class NoDesktop : public Transport {
 public:
  Status run(Application&) override { return fail("desktop window not available in this build"); }
};
}  // namespace

std::unique_ptr<Transport> makeDesktopTransport(const WindowOptions&) { return std::make_unique<NoDesktop>(); }

}  // namespace corvelle::shell
