/*
 * Collects site names from the nginx -T and apachectl -S dumps. Each server's dump goes through
 * its own parser to raw names, parseWebsiteNames drops placeholders and tags each name with its
 * server, and probeWebsites merges both lists, removing repeats of the same name on the same
 * server.
 */
#include "probe/ssh_command_websites.hpp"

#include <unordered_set>

#include "base/text.hpp"

namespace corvelle::probe {

namespace {
constexpr std::string_view kServerName = "server_name";

// Removes at most one trailing ';', so "example.org;" yields "example.org".
std::string_view dropOneSemicolon(std::string_view s) {
  if (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}
}  // namespace

std::vector<std::string> parseNginxSites(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : text::lines(text)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    // Text after '#' is a comment and is cut off before the directive is checked.
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = text::trim(line.substr(0, hash));
    if (!text::startsWith(line, kServerName)) continue;
    std::string_view rest = line.substr(kServerName.size());
    // Only the server_name directive itself: server_names_hash_bucket_size and
    // friends share the prefix but name no site.
    std::size_t spaceLen = 0;
    // An empty rest passes this test but yields no names below; otherwise the character after the
    // prefix must be whitespace or ';'.
    if (!rest.empty() && rest.front() != ';' && !text::isSpaceAt(rest, 0, &spaceLen)) continue;
    rest = dropOneSemicolon(text::trim(rest));
    for (std::string_view f : text::fields(rest)) {
      f = text::trim(f);
      // "_" is nginx's catch-all placeholder, not a site name.
      if (f.empty() || f == "_") continue;
      out.emplace_back(f);
    }
  }
  return out;
}

std::vector<std::string> parseApacheSites(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : text::lines(text)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    auto f = text::fields(line);
    for (std::size_t i = 0; i < f.size(); ++i) {
      // Only the first namevhost or namevirtualhost token on a line counts, and the word after it
      // is taken as the name.
      if (f[i] != "namevhost" && f[i] != "namevirtualhost") continue;
      if (i + 1 < f.size()) {
        std::string_view name = text::trim(f[i + 1]);
        if (!name.empty()) out.emplace_back(name);
      }
      break;
    }
  }
  return out;
}

std::vector<Website> parseWebsiteNames(const std::vector<std::string>& names, std::string_view webServer) {
  std::vector<Website> out;
  for (const std::string& raw : names) {
    std::string_view name = text::trim(dropOneSemicolon(raw));
    if (name.empty() || name == "_") continue;
    out.push_back(Website{std::string(name), std::string(webServer)});
  }
  return out;
}

Collected<std::optional<std::vector<Website>>> probeWebsites(ssh::CommandRunner& runner, std::string_view kind) {
  Collected<std::optional<std::vector<Website>>> c;
  // Any other kind returns an empty result with no commands and no error.
  bool nginx = kind == "nginx" || kind == "both";
  bool apache = kind == "apache" || kind == "both";
  if (!nginx && !apache) return c;

  std::vector<Website> sites;
  std::optional<Error> firstError;
  // Runs one dump command, logs it, and appends the parsed sites; a failing command adds no sites,
  // and only the first error is kept.
  auto read = [&](const char* command, auto parse, std::string_view server) {
    auto [res, err] = runner.Run(command);
    c.commands.push_back(res);
    if (err) {
      if (!firstError) firstError = err;
      return;
    }
    for (Website& w : parseWebsiteNames(parse(res.output), server)) sites.push_back(std::move(w));
  };
  if (nginx) read(kNginxSitesCommand, parseNginxSites, "nginx");
  if (apache) read(kApacheSitesCommand, parseApacheSites, "apache");

  // The key is "server:name", so the same name under nginx and apache is kept twice; order of
  // first appearance is preserved.
  std::unordered_set<std::string> seen;
  std::vector<Website> unique;
  for (Website& w : sites) {
    if (seen.insert(w.webServer + ":" + w.name).second) unique.push_back(std::move(w));
  }
  // With no sites the value stays nullopt and the first error, if any, is reported; once sites
  // were found, any error is dropped.
  if (unique.empty()) {
    c.error = firstError;
    return c;
  }
  c.value = std::move(unique);
  return c;
}

}  // namespace corvelle::probe
