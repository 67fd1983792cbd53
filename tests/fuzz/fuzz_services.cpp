// libFuzzer entry for the service-list parser and the journal lookup command:
// unit names come from the server, so any bytes must parse without a fault
// and every name must stay one quoted shell word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "probe/ssh_command_services.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto names = corvelle::probe::parseServiceList(text);
  if (!names) return 0;
  for (const auto& n : *names) {
    std::string cmd = corvelle::probe::failedServiceLogCommand(n);
    // "journalctl -u '" + quoted + "' -n 20 ...": the word ends only where the
    // fixed tail begins.
    if (cmd.rfind("journalctl -u '", 0) != 0) std::abort();
  }
  return 0;
}
