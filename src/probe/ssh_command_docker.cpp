/*
 * Runs `docker ps` with a bar-separated format and turns each output line into a `Container` of
 * id, image, name, status and ports. `probeDockerContainers` records the command result even on
 * failure, and parses only when the runner reports no error. Lines are split on their first four
 * bars, so any extra bars stay in the ports text.
 */
#include "probe/ssh_command_docker.hpp"

#include "base/text.hpp"

namespace corvelle::probe {

std::optional<std::vector<Container>> parseDockerContainers(std::string_view text) {
  // Stays nullopt until the first non-empty line, so output with no containers yields no list
  // rather than an empty one.
  std::optional<std::vector<Container>> out;
  for (std::string_view raw : text::lines(text)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    // At most five parts: the ports column may itself hold "|".
    std::string_view parts[5];
    std::string_view rest = line;
    // For example, "a|img|web|Up 2 hours|80/tcp|x" gives the ports "80/tcp|x". With fewer bars,
    // such as "a|img", the parts after the image stay empty.
    for (int i = 0; i < 5; ++i) {
      if (i == 4) {
        parts[i] = rest;
        break;
      }
      std::size_t bar = rest.find('|');
      if (bar == std::string_view::npos) {
        parts[i] = rest;
        rest = {};
        for (int k = i + 1; k < 5; ++k) parts[k] = {};
        break;
      }
      parts[i] = rest.substr(0, bar);
      rest = rest.substr(bar + 1);
    }
    Container c;
    c.id = std::string(text::trim(parts[0]));
    c.image = std::string(text::trim(parts[1]));
    c.name = std::string(text::trim(parts[2]));
    c.status = std::string(text::trim(parts[3]));
    c.ports = std::string(text::trim(parts[4]));
    if (!out) out.emplace();
    out->push_back(std::move(c));
  }
  return out;
}

Collected<std::optional<std::vector<Container>>> probeDockerContainers(ssh::CommandRunner& runner) {
  Collected<std::optional<std::vector<Container>>> c;
  auto [res, err] = runner.Run(kDockerContainersCommand);
  // Stored before the error check, so a failed run still leaves its record in `commands`.
  c.commands.push_back(res);
  if (err) {
    c.error = err;
    return c;
  }
  c.value = parseDockerContainers(res.output);
  return c;
}

}  // namespace corvelle::probe
