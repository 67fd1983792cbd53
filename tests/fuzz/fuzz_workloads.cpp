// libFuzzer entry for the docker, virsh, nginx and Apache parsers and the
// dominfo command: hostile server output must never fault or leave a domain
// name unquoted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "probe/ssh_command_docker.hpp"
#include "probe/ssh_command_vms.hpp"
#include "probe/ssh_command_websites.hpp"

using namespace corvelle::probe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseDockerContainers(text);
  for (const auto& [name, state] : parseVirshList(text)) {
    if (state != "running" && state != "paused" && state != "shut off") std::abort();
    std::string cmd = vmDetailsCommand(name);
    if (cmd.rfind("virsh dominfo '", 0) != 0) std::abort();
  }
  (void)parseVMDetails(text);
  for (const auto& w : parseWebsiteNames(parseNginxSites(text), "nginx"))
    if (w.name.empty() || w.name == "_") std::abort();
  (void)parseWebsiteNames(parseApacheSites(text), "apache");
  return 0;
}
