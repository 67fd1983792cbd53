/*
 * Works out a server's display name and normalised OS type by trying the os-release files, then
 * `lsb_release`/`uname`. `parseOSRelease` reads KEY=value lines and prefers PRETTY_NAME over NAME
 * plus version. `normalizeOSType` maps the ID to one of the five types. `probeOSRelease` records
 * every command it runs in order and stops at the first source that yields a name. When no source
 * does, it falls back to "Unknown" with type "debian".
 */
#include "probe/ssh_command_os_release.hpp"

#include "base/text.hpp"

namespace corvelle::probe {

namespace {

// Removes any number of leading and trailing double quotes. Single quotes are kept as they are.
std::string stripDoubleQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

ParsedOSRelease parseOSRelease(std::string_view output) {
  std::string pretty, name, version, versionID, id;
  for (std::string_view line : text::lines(output)) {
    // Splits at the first '=', so a value may itself contain '='. A key that appears again
    // overrides the earlier value.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = stripDoubleQuotes(line.substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = std::move(value);
    else if (key == "NAME") name = std::move(value);
    else if (key == "VERSION") version = std::move(value);
    else if (key == "VERSION_ID") versionID = std::move(value);
    else if (key == "ID") id = std::move(value);
  }
  ParsedOSRelease out;
  std::string_view p = text::trim(pretty);
  if (!p.empty()) {
    out.name.assign(p);
  } else {
    // For example, NAME "Debian GNU/Linux" with an empty VERSION and VERSION_ID "12" gives "Debian
    // GNU/Linux 12". When all three are empty, the lone space trims away to an empty name.
    std::string combined = name + " " + (version.empty() ? versionID : version);
    out.name.assign(text::trim(combined));
  }
  // When the name is empty, osType stays empty too, which is the signal callers test for.
  if (out.name.empty()) return out;
  out.osType = normalizeOSType(id);
  return out;
}

std::string normalizeOSType(std::string_view id) {
  std::string lower = text::toLower(id);
  if (lower == "arch") return "arch";
  if (lower == "fedora") return "fedora";
  if (lower == "ubuntu") return "ubuntu";
  if (lower == "rhel" || lower == "redhat" || lower == "centos" || lower == "rocky" || lower == "almalinux")
    return "rhel";
  // Any ID not listed, including an empty one, is treated as "debian".
  return "debian";
}

OSFallback probeOSFallback(ssh::CommandRunner& runner, const std::optional<Error>& previous) {
  // If `lsb_release` fails or is missing, the shell runs `uname` instead, so both cases come back
  // as one command.
  auto [res, err] = runner.Run("lsb_release -ds 2>/dev/null || uname -srm");
  OSFallback out;
  out.command = toProbeCommand(res);
  // "debian" is preset, because neither `lsb_release` nor `uname` output is mapped to an OS type.
  out.osType = "debian";
  std::string_view trimmed = text::trim(res.output);
  if (!err && !trimmed.empty()) {
    out.name.assign(trimmed);
    return out;
  }
  out.name = "Unknown";
  // An error passed in from an earlier step is preferred over this command's own error.
  out.error = previous ? previous : err;
  return out;
}

OSRelease probeOSRelease(ssh::CommandRunner& runner) {
  OSRelease out;
  auto [res1, err1] = runner.Run("cat /etc/os-release");
  out.commands.push_back(toProbeCommand(res1));
  // The os-release file is judged only by whether it parses to a name. `err1` is not checked here.
  if (auto parsed = parseOSRelease(res1.output); !parsed.name.empty()) {
    out.name = std::move(parsed.name);
    out.osType = std::move(parsed.osType);
    return out;
  }

  auto [res2, err2] = runner.Run("cat /usr/lib/os-release");
  out.commands.push_back(toProbeCommand(res2));
  if (auto parsed = parseOSRelease(res2.output); !parsed.name.empty()) {
    out.name = std::move(parsed.name);
    out.osType = std::move(parsed.osType);
    return out;
  }

  OSFallback fb = probeOSFallback(runner, err1);
  // The runner leaves the command empty when it could not start it at all.
  if (!fb.command.command.empty()) out.commands.push_back(fb.command);
  // A name of "Unknown" from the fallback means that it failed as well.
  if (fb.name != "Unknown") {
    out.name = std::move(fb.name);
    out.osType = std::move(fb.osType);
    return out;
  }
  out.name = "Unknown";
  out.osType = "debian";
  // The second file's error is preferred. Otherwise the fallback's error is used, which is `err1`
  // if that was set.
  out.error = err2 ? err2 : fb.error;
  return out;
}

}  // namespace corvelle::probe
