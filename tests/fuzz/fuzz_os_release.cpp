// libFuzzer entry for OS identification: os-release text and the fallback's
// output come from the server, so any bytes must give a name and one of the
// five OS types, never a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_runner.hpp"
#include "probe/ssh_command_os_release.hpp"

namespace {
bool knownType(const std::string& t) {
  return t == "debian" || t == "ubuntu" || t == "fedora" || t == "rhel" || t == "arch";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvelle::probe;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseOSRelease(text);
  if (parsed.name.empty() != parsed.osType.empty()) std::abort();
  if (!parsed.name.empty() && !knownType(parsed.osType)) std::abort();
  if (!knownType(normalizeOSType(text))) std::abort();

  // The whole collector, with the input split among its three commands.
  corvelle::fuzz::SplitRunner runner(text);
  auto r = probeOSRelease(runner);
  if (r.name.empty() || !knownType(r.osType)) std::abort();
  if (r.error && r.name != "Unknown") std::abort();
  if (r.commands.empty() || r.commands.size() > 3) std::abort();
  return 0;
}
