// libFuzzer entry for the SELinux mode and denial parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "probe/ssh_command_selinux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = corvelle::probe::parseSELinuxMode(text);
  // enabled must be true exactly when the mode reads enforcing or permissive.
  if (s.enabled != (s.mode == "enforcing" || s.mode == "permissive")) std::abort();
  // No denial line may come back empty.
  for (const auto& line : corvelle::probe::parseSELinuxDenials(text))
    if (line.empty()) std::abort();
  return 0;
}
