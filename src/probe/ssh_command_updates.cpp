/*
 * Counts or lists pending package updates for apt, dnf and pacman, chosen from the normalised OS
 * type. Apt lines are recognised with a POSIX regex compiled once under the C locale, while dnf
 * and pacman lines are split on whitespace. The `summaryBy`/`listBy`/`runInto` helpers run a
 * command, record its result and parse only on success. For apt, a reboot-required check follows,
 * and its commands are appended after the update command's.
 */
#include "probe/ssh_command_updates.hpp"

#include <locale.h>
#include <regex.h>

#include "base/text.hpp"

namespace corvelle::probe {

namespace {

// The apt line pattern. POSIX ERE through glibc rather than std::regex:
// libstdc++'s matcher recurses once per character and overflows the stack on
// the long lines a hostile server can print. Inside a POSIX bracket
// expression a leading "]" is the literal, so "[^]]" is the usual "[^\]]".
constexpr const char* kAptPattern = "^([^/]+)/[^ ]+ ([^ ]+) .+\\[upgradable from: ([^]]+)\\]";

// Byte-wise matching whatever locale the program runs in (GTK switches to the
// user's), so invalid UTF-8 in a line cannot change what matches.
class CLocaleScope {
 public:
  CLocaleScope() {
    // Created once for the whole process. If creation fails, the scope switches nothing and
    // restores nothing.
    static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    // `uselocale` returns the thread's previous locale, which the destructor puts back.
    prev_ = c ? uselocale(c) : nullptr;
  }
  ~CLocaleScope() {
    if (prev_) uselocale(prev_);
  }

 private:
  locale_t prev_ = nullptr;
};

struct AptPattern {
  regex_t re{};
  bool ok = false;
  AptPattern() {
    CLocaleScope c;
    // When compilation fails, `ok` stays false and no apt line ever matches.
    ok = regcomp(&re, kAptPattern, REG_EXTENDED) == 0;
  }
};

const AptPattern& aptPattern() {
  static const AptPattern p;  // compiled once, thread-safe initialisation
  return p;
}

struct AptMatch {
  std::string_view package, available, current;
};

std::optional<AptMatch> matchApt(std::string_view line) {
  const AptPattern& p = aptPattern();
  if (!p.ok) return std::nullopt;
  regmatch_t m[4];
  m[0].rm_so = 0;
  // With `REG_STARTEND`, `m[0]` on input gives the byte range to search, here the whole line.
  m[0].rm_eo = static_cast<regoff_t>(line.size());
  CLocaleScope c;
  // REG_STARTEND because the line may hold NULs; the copy gives regexec a
  // terminated string, which sanitizer and libc variants that ignore the flag
  // would otherwise read past.
  const std::string terminated(line);
  if (regexec(&p.re, terminated.c_str(), 4, m, REG_STARTEND) != 0) return std::nullopt;
  // Offsets are taken from the copy but applied to `line`, so the returned views point into the
  // caller's text, not into the temporary. For example, "nginx/jammy 1.2 amd64 [upgradable from:
  // 1.1]" gives nginx, 1.2 and 1.1.
  auto group = [&](int i) { return line.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so); };
  return AptMatch{group(1), group(2), group(3)};
}

constexpr std::string_view kAptListing = "Listing...";
constexpr std::string_view kDnfExpiration = "Last metadata expiration check";

template <class F>
void eachLine(std::string_view text, F&& f) {
  for (std::string_view raw : text::lines(text)) {
    std::string_view line = text::trim(raw);
    if (!line.empty()) f(line);
  }
}

// Turns an empty list into nullopt, matching the "no list when nothing found" convention.
std::optional<std::vector<Update>> noneIfEmpty(std::vector<Update> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Counts entries typed "security". `rebootRequired` keeps its default.
UpdatesSummary countList(const std::optional<std::vector<Update>>& list) {
  UpdatesSummary s;
  if (!list) return s;
  s.total = static_cast<std::int64_t>(list->size());
  for (const Update& u : *list)
    if (u.type == "security") ++s.security;
  return s;
}

// Runs one command and hands back (record, error) into the collected result.
template <class T>
std::optional<std::string> runInto(ssh::CommandRunner& runner, const char* command, Collected<T>& c) {
  auto [res, err] = runner.Run(command);
  c.commands.push_back(res);
  if (err) {
    c.error = err;
    return std::nullopt;
  }
  // Returns nullopt on error, which tells callers to leave `value` at its default.
  return std::move(res.output);
}

template <class Parse>
Collected<UpdatesSummary> summaryBy(ssh::CommandRunner& runner, const char* command, Parse parse) {
  Collected<UpdatesSummary> c;
  if (auto out = runInto(runner, command, c)) c.value = parse(*out);
  return c;
}

template <class Parse>
Collected<std::optional<std::vector<Update>>> listBy(ssh::CommandRunner& runner, const char* command, Parse parse) {
  Collected<std::optional<std::vector<Update>>> c;
  if (auto out = runInto(runner, command, c)) c.value = parse(*out);
  return c;
}

enum class Manager { Apt, Dnf, Pacman, None };

Manager managerFor(std::string_view osType) {
  if (osType == "debian" || osType == "ubuntu") return Manager::Apt;
  if (osType == "fedora" || osType == "rhel") return Manager::Dnf;
  if (osType == "arch") return Manager::Pacman;
  // Any other type runs no package manager.
  return Manager::None;
}

template <class T>
void append(Collected<T>& into, std::vector<ssh::CommandResult>& from) {
  for (auto& r : from) into.commands.push_back(std::move(r));
}

}  // namespace

UpdatesSummary parseAptUpdatesSummary(std::string_view text) {
  UpdatesSummary s;
  eachLine(text, [&](std::string_view line) {
    if (text::startsWith(line, kAptListing)) return;
    if (!matchApt(line)) return;
    ++s.total;
    // Any "security" in the line counts, for example in a suite name like "jammy-security".
    if (text::contains(line, "security")) ++s.security;
  });
  return s;
}

std::optional<std::vector<Update>> parseAptUpdates(std::string_view text) {
  std::vector<Update> out;
  eachLine(text, [&](std::string_view line) {
    if (text::startsWith(line, kAptListing)) return;
    auto m = matchApt(line);
    if (!m) return;
    Update u;
    u.package = std::string(m->package);
    u.availableVersion = std::string(m->available);
    u.currentVersion = std::string(m->current);
    u.type = text::contains(line, "security") ? "security" : "normal";
    // A substring test, so any package name containing "linux" or "kernel" is marked.
    u.isKernel = text::contains(u.package, "linux") || text::contains(u.package, "kernel");
    out.push_back(std::move(u));
  });
  return noneIfEmpty(std::move(out));
}

UpdatesSummary parseDnfUpdatesSummary(std::string_view text) {
  UpdatesSummary s;
  eachLine(text, [&](std::string_view line) {
    if (text::startsWith(line, kDnfExpiration)) return;
    // Two fields are enough to count here, while `parseDnfUpdates` needs three, so the summary and
    // list can disagree.
    if (text::fields(line).size() >= 2) ++s.total;
  });
  return s;
}

std::optional<std::vector<Update>> parseDnfUpdates(std::string_view text) {
  std::vector<Update> out;
  eachLine(text, [&](std::string_view line) {
    if (text::startsWith(line, kDnfExpiration)) return;
    auto f = text::fields(line);
    if (f.size() < 3) return;
    Update u;
    u.package = std::string(f[0]);
    u.availableVersion = std::string(f[1]);
    // Only the package and the available version are known. `currentVersion` stays empty.
    u.type = "normal";
    u.isKernel = text::contains(u.package, "kernel");
    out.push_back(std::move(u));
  });
  return noneIfEmpty(std::move(out));
}

UpdatesSummary parsePacmanUpdatesSummary(std::string_view text) {
  UpdatesSummary s;
  eachLine(text, [&](std::string_view line) {
    if (text::fields(line).size() >= 2) ++s.total;
  });
  return s;
}

std::optional<std::vector<Update>> parsePacmanUpdates(std::string_view text) {
  std::vector<Update> out;
  eachLine(text, [&](std::string_view line) {
    auto f = text::fields(line);
    if (f.size() < 2) return;
    Update u;
    u.package = std::string(f[0]);
    // "->" counts from the third field on and never as the last field.
    std::size_t arrow = 0;
    // For "pkg 1.0-1 -> 1.1-1", the arrow is at index 2, giving current "1.0-1" and available
    // "1.1-1". Index 0 can never be the arrow, so 0 means none was found.
    for (std::size_t i = 2; i + 1 < f.size(); ++i) {
      if (f[i] == "->") {
        arrow = i;
        break;
      }
    }
    if (arrow) {
      u.currentVersion = std::string(f[arrow - 1]);
      u.availableVersion = std::string(f[arrow + 1]);
    } else {
      // Without an arrow, the last field is taken as the available version.
      u.availableVersion = std::string(f.back());
    }
    u.type = "normal";
    u.isKernel = text::contains(u.package, "linux");
    out.push_back(std::move(u));
  });
  return noneIfEmpty(std::move(out));
}

Collected<UpdatesSummary> probeAptUpdatesSummary(ssh::CommandRunner& runner) {
  return summaryBy(runner, kAptUpdatesCommand, parseAptUpdatesSummary);
}
Collected<std::optional<std::vector<Update>>> probeAptUpdates(ssh::CommandRunner& runner) {
  return listBy(runner, kAptUpdatesCommand, parseAptUpdates);
}
Collected<UpdatesSummary> probeDnfUpdatesSummary(ssh::CommandRunner& runner) {
  return summaryBy(runner, kDnfUpdatesSummaryCommand, parseDnfUpdatesSummary);
}
Collected<std::optional<std::vector<Update>>> probeDnfUpdates(ssh::CommandRunner& runner) {
  return listBy(runner, kDnfUpdatesCommand, parseDnfUpdates);
}
Collected<UpdatesSummary> probePacmanUpdatesSummary(ssh::CommandRunner& runner) {
  return summaryBy(runner, kPacmanUpdatesCommand, parsePacmanUpdatesSummary);
}
Collected<std::optional<std::vector<Update>>> probePacmanUpdates(ssh::CommandRunner& runner) {
  return listBy(runner, kPacmanUpdatesCommand, parsePacmanUpdates);
}

Collected<bool> probeRebootRequired(ssh::CommandRunner& runner) {
  Collected<bool> c;
  // True only when the trimmed output is exactly "yes".
  if (auto out = runInto(runner, kRebootRequiredCommand, c)) c.value = text::trim(*out) == "yes";
  return c;
}

Collected<UpdatesSummary> probeUpdatesSummary(ssh::CommandRunner& runner, std::string_view osType) {
  switch (managerFor(osType)) {
    case Manager::Apt: {
      auto c = probeAptUpdatesSummary(runner);
      if (c.error) {
        // The value is reset to a default summary on error, and the reboot check is skipped.
        c.value = UpdatesSummary{};
        return c;
      }
      auto reboot = probeRebootRequired(runner);
      append(c, reboot.commands);
      // A failed reboot check counts as "no reboot". Its error is not passed on.
      c.value.rebootRequired = !reboot.error && reboot.value;
      return c;
    }
    case Manager::Dnf:
      return probeDnfUpdatesSummary(runner);
    case Manager::Pacman:
      return probePacmanUpdatesSummary(runner);
    case Manager::None:
      break;
  }
  Collected<UpdatesSummary> c;
  // Only this command's record, and its error if any, are returned, with a default summary.
  runInto(runner, kNoUpdatesCommand, c);
  return c;
}

Collected<UpdatesDetails> probeUpdatesDetails(ssh::CommandRunner& runner, std::string_view osType) {
  Collected<UpdatesDetails> c;
  Manager m = managerFor(osType);
  if (m == Manager::None) {
    runInto(runner, kNoUpdatesCommand, c);
    return c;
  }
  auto list = m == Manager::Apt   ? probeAptUpdates(runner)
              : m == Manager::Dnf ? probeDnfUpdates(runner)
                                  : probePacmanUpdates(runner);
  append(c, list.commands);
  if (list.error) {
    c.error = list.error;
    return c;
  }
  c.value.updates = std::move(list.value);
  // The summary is recomputed from the list, so the total and security counts follow the entries'
  // `type` field.
  c.value.summary = countList(c.value.updates);
  if (m == Manager::Apt) {
    // Only apt systems get the reboot check. Its commands follow the list command's.
    auto reboot = probeRebootRequired(runner);
    append(c, reboot.commands);
    c.value.summary.rebootRequired = !reboot.error && reboot.value;
  }
  return c;
}

}  // namespace corvelle::probe
