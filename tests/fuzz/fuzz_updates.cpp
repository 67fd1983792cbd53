// libFuzzer entry for the apt, dnf and pacman output parsers: the summary and
// the list of each manager must agree where the rules say they do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "probe/ssh_command_updates.hpp"

using namespace corvelle::probe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto aptSummary = parseAptUpdatesSummary(text);
  auto aptList = parseAptUpdates(text);
  std::int64_t aptCount = aptList ? static_cast<std::int64_t>(aptList->size()) : 0;
  if (aptSummary.total != aptCount || aptSummary.security > aptSummary.total) std::abort();

  auto dnfSummary = parseDnfUpdatesSummary(text);
  auto dnfList = parseDnfUpdates(text);
  if (dnfList && static_cast<std::int64_t>(dnfList->size()) > dnfSummary.total) std::abort();

  auto pacSummary = parsePacmanUpdatesSummary(text);
  auto pacList = parsePacmanUpdates(text);
  std::int64_t pacCount = pacList ? static_cast<std::int64_t>(pacList->size()) : 0;
  if (pacSummary.total != pacCount) std::abort();
  return 0;
}
