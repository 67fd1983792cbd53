/*
 * Implements the update engine. A check builds the info URL, fetches and parses the JSON record
 * into Info, and compares its version with CurrentVersion. Update then reads the running
 * executable, tries a bsdiff patch against it, falls back to the gzip'd full binary, checks the
 * result against the SHA-256 in Info, writes it beside the executable and swaps it in with two
 * renames. BackgroundRun adds scheduling through a cktime file in the state directory, which holds
 * the next due time as RFC 3339 text. Info is shared state: patchURL and binaryURL read the
 * version that the last fetchInfo stored.
 */
#include "ostrum/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "ostrum/bspatch.hpp"
#include "ostrum/formats.hpp"
#include "ostrum/hide_windows.hpp"
#include "ostrum/process.hpp"

namespace ostrum {

namespace {

// Case-insensitive comparison for ASCII letters only: "VERSION" matches "version", but bytes
// outside A-Z must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "app" gives ".", "/app" gives "/", and "/opt/x/app" gives "/opt/x".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The pattern receives the file name and the result stays in the same folder: "/opt/x/app" with
// ".%s.new" gives "/opt/x/.app.new".
std::string sibling(const std::string& exe, const char* pattern) {
  return dirOf(exe) + "/" + fmt(pattern, baseOf(exe).c_str());
}

// Reads in 64 KiB chunks until read returns 0 and retries on EINTR. errno is saved before close so
// that the error reports the read failure and not the close.
Result<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return std::unexpected(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Loops because write may accept fewer bytes than asked; each pass drops what was written. The
// caller still owns fd and must close it.
Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail("rename " + from + " " + to + ": " + errnoText(errno));
  return {};
}

}  // namespace

Result<InfoRecord> parseInfo(std::string_view body) {
  // Parsing with exceptions off turns malformed input into a discarded value, which is checked
  // next.
  auto doc = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) return fail("decode info: invalid json");
  if (!doc.is_object()) return fail(fmt("decode info: expected a json object, got %s", doc.type_name()));
  InfoRecord info;
  // Later keys win, whatever their letter case.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    if (equalFold(it.key(), "Version")) {
      // A null version keeps any earlier value, while a null digest below clears the stored one.
      if (v.is_null()) continue;
      if (!v.is_string()) return fail(fmt("decode info: version is %s, not a string", v.type_name()));
      info.Version = v.get<std::string>();
    } else if (equalFold(it.key(), "Sha256")) {
      if (v.is_null()) {
        info.Sha256.clear();
        continue;
      }
      if (!v.is_string()) return fail(fmt("decode info: sha256 is %s, not a string", v.type_name()));
      // The digest arrives as base64; 44 characters with padding decode to the 32 bytes required
      // below.
      auto bytes = decodeBase64(v.get<std::string>());
      if (!bytes) return std::unexpected(wrap("decode info", bytes.error()));
      info.Sha256 = std::move(*bytes);
    }
  }
  // This also rejects a record with no digest key at all, since Sha256 then stays empty.
  if (info.Sha256.size() != 32) return fail("bad cmd hash in info");
  return info;
}

// Unreserved characters pass through, a blank becomes "+", and every other byte becomes % and its
// two hex nibbles: "/" (0x2F) gives "%2F".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string Updater::platform() const { return Platform.empty() ? buildPlatformKey() : Platform; }

// ApiURL must end with "/": base A/, command "tool" and platform "linux-amd64" give
// A/tool/linux-amd64.json.
std::string Updater::infoURL() const { return ApiURL + queryEscape(CmdName) + "/" + queryEscape(platform()) + ".json"; }

// Reads Info.Version, so fetchInfo must have run first; the path names both versions, such as
// D/tool/1.0/1.1/linux-amd64.
std::string Updater::patchURL() const {
  return DiffURL + queryEscape(CmdName) + "/" + queryEscape(CurrentVersion) + "/" + queryEscape(Info.Version) + "/" +
         queryEscape(platform());
}

std::string Updater::binaryURL() const {
  return BinURL + queryEscape(CmdName) + "/" + queryEscape(Info.Version) + "/" + queryEscape(platform()) + ".gz";
}

Result<std::string> Updater::executable() { return Executable ? Executable() : executablePath(); }

// Without a Requester, each call makes a fresh default HTTPRequester. The whole body is read up to
// kMaxBody, and the stream is closed whether or not that read succeeded.
Result<std::string> Updater::fetch(const std::string& url) {
  std::unique_ptr<ReadCloser> body;
  if (!Requester) {
    HTTPRequester http;
    auto r = http.Fetch(url);
    if (!r) return std::unexpected(r.error());
    body = std::move(*r);
  } else {
    auto r = Requester->Fetch(url);
    if (!r) return std::unexpected(r.error());
    body = std::move(*r);
  }
  if (!body) return fail("Fetch was expected to return non-nil ReadCloser");
  auto bytes = readAll(*body, HTTPRequester::kMaxBody);
  body->Close();
  return bytes;
}

// Info is replaced only after a successful parse, so a failed check leaves the previous record in
// place.
Status Updater::fetchInfo() {
  auto body = fetch(infoURL());
  if (!body) return std::unexpected(body.error());
  auto info = parseInfo(*body);
  if (!info) return std::unexpected(info.error());
  Info = std::move(*info);
  return {};
}

// Resolving the executable first makes the check fail when the program's path cannot be found. Any
// difference from CurrentVersion, higher or lower, is reported as available; equal versions give
// empty text.
Result<std::string> Updater::UpdateAvailable() {
  if (auto exe = executable(); !exe) return std::unexpected(exe.error());
  if (auto st = fetchInfo(); !st) return std::unexpected(st.error());
  if (Info.Version == CurrentVersion) return std::string();
  return Info.Version;
}

Status Updater::verify(const std::string& bytes) const {
  auto digest = sha256(bytes);
  if (Info.Sha256.size() != digest.size() || std::memcmp(Info.Sha256.data(), digest.data(), digest.size()) != 0)
    return fail("new file hash mismatch after patch");
  return {};
}

Status Updater::Update() {
  auto exe = executable();
  if (!exe) return std::unexpected(exe.error());
  std::string resolved = *exe;
  // The bytes to patch are read through the resolved path, so a symlink yields its target's
  // contents. If realpath fails the unresolved path is used, and fromStream always renames the
  // unresolved path.
  if (char* real = ::realpath(exe->c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  if (auto st = fetchInfo(); !st) return st;
  if (Info.Version == CurrentVersion) return {};

  // The running executable must be readable before anything is downloaded.
  auto oldBytes = readFile(resolved);
  if (!oldBytes) return std::unexpected(oldBytes.error());

  std::string newBytes;
  bool patched = false;
  // A failed patch download, a failed patch application or a hash mismatch is not an error here:
  // each one falls through to the full binary.
  if (auto patch = fetch(patchURL())) {
    if (auto out = applyPatch(*oldBytes, *patch); out && verify(*out)) {
      newBytes = std::move(*out);
      patched = true;
    }
  }
  // The old image is released before the full binary is downloaded, so both are not held in memory
  // together.
  oldBytes->clear();
  oldBytes->shrink_to_fit();
  if (!patched) {
    auto gz = fetch(binaryURL());
    if (!gz) return std::unexpected(gz.error());
    // The decompressed size is capped at the same kMaxBody limit as a download.
    auto out = gunzip(*gz, HTTPRequester::kMaxBody);
    if (!out) return std::unexpected(out.error());
    if (auto st = verify(*out); !st) return st;
    newBytes = std::move(*out);
  }

  if (auto st = fromStream(newBytes); !st) return st;
  if (OnSuccessfulUpdate) OnSuccessfulUpdate();
  return {};
}

// Writes the new image to .NAME.new with mode 0755, renames the executable to .NAME.old, then
// renames the new file into its place. If that second rename fails, the old file is renamed back;
// if the restore also fails, both messages are returned quoted.
Status Updater::fromStream(const std::string& bytes) {
  auto exe = executable();
  if (!exe) return std::unexpected(exe.error());
  const std::string newPath = sibling(*exe, ".%s.new");
  const std::string oldPath = sibling(*exe, ".%s.old");

  int fd = open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(pathError("open", newPath, errno));
  if (auto st = writeAll(fd, newPath, bytes); !st) {
    close(fd);
    return st;
  }
  // On disk before the rename, so a crash cannot leave an empty executable.
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    return std::unexpected(pathError("sync", newPath, err));
  }
  if (close(fd) != 0) return std::unexpected(pathError("close", newPath, errno));

  ::unlink(oldPath.c_str());
  if (auto st = renameFile(*exe, oldPath); !st) return st;
  if (auto st = renameFile(newPath, *exe); !st) {
    auto recovery = renameFile(oldPath, *exe);
    if (!recovery)
      return fail("update and recovery errors: " + quote(st.error().message) + " " + quote(recovery.error().message));
    return st;
  }
  // If the old file cannot be deleted it is hidden instead, and the update still counts as done.
  if (::unlink(oldPath.c_str()) != 0) (void)hideFile(oldPath);
  return {};
}

// Uses the same path, flags and mode as fromStream. Because of O_TRUNC, an existing .new file is
// emptied and then removed.
Status Updater::canUpdate() {
  auto exe = executable();
  if (!exe) return std::unexpected(exe.error());
  const std::string newPath = sibling(*exe, ".%s.new");
  int fd = open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(pathError("open", newPath, errno));
  close(fd);
  ::unlink(newPath.c_str());
  return {};
}

// Dir is taken relative to the executable's folder, or to the current directory when the
// executable cannot be found. Dir ends with "/", so callers append "cktime" directly.
std::string Updater::stateDir() {
  auto exe = executable();
  std::string base = exe ? dirOf(*exe) : ".";
  return base + "/" + Dir;
}

Status Updater::BackgroundRun() {
  std::string dir = stateDir();
  // Create each missing level, like "mkdir -p".
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(pathError("mkdir", part, errno));
  }
  if (!WantUpdate()) return {};
  if (auto st = canUpdate(); !st) return st;
  // The next due time is written before the update runs, so a failed update still waits a full
  // interval before the next attempt.
  SetUpdateTime();
  return Update();
}

bool Updater::WantUpdate() {
  // A "dev" build never updates, even with ForceCheck set.
  if (CurrentVersion == "dev") return false;
  if (ForceCheck) return true;
  return NextUpdate() <= Clock::now();
}

Clock::time_point Updater::NextUpdate() {
  const std::string path = stateDir() + "cktime";
  struct stat st;
  // A missing file means the zero time: due at once.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Clock::time_point{};
  auto text = readFile(path);
  // An unreadable or unparsable file pushes the next check 1000 hours out instead of making it due
  // at once.
  if (!text) return Clock::now() + std::chrono::hours(1000);
  if (auto t = parseRFC3339(*text)) return *t;
  return Clock::now() + std::chrono::hours(1000);
}

// The due time is now plus CheckTime hours plus a random 0..RandomizeTime hours, both ends
// included: 24 and 6 give 24 to 30 hours. The generator is seeded once per thread. Returns false
// if the open, the write or the close fails.
bool Updater::SetUpdateTime() {
  const std::string path = stateDir() + "cktime";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  int extra = RandomizeTime > 0 ? std::uniform_int_distribution<int>(0, RandomizeTime)(rng) : 0;
  auto when = Clock::now() + std::chrono::hours(CheckTime + extra);
  std::string text = formatRFC3339(when);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = static_cast<bool>(writeAll(fd, path, text));
  return close(fd) == 0 && ok;
}

Status Updater::ClearUpdateState() {
  const std::string path = stateDir() + "cktime";
  // A missing file is reported as an error as well.
  if (::unlink(path.c_str()) != 0) return std::unexpected(pathError("remove", path, errno));
  return {};
}

std::optional<Clock::time_point> parseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The date and time fill the first 19 characters at fixed positions, so 20 characters is the
  // shortest valid form, as in "...T08:00:00Z". The digits helper rejects a field that runs past
  // the end or holds a non-digit.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  auto Y = digits(0, 4), M = digits(5, 2), D = digits(8, 2), h = digits(11, 2), m = digits(14, 2),
       sec = digits(17, 2);
  if (!Y || !M || !D || !h || !m || !sec) return std::nullopt;
  // The day is checked only against 1..31 here; the calendar check below rejects dates such as the
  // 30th of February.
  if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  std::size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long ns = 0;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped; the loop below scales the value to
      // nanoseconds, so ".5" becomes 500000000 ns.
      if (count < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; count < 9; ++count) ns *= 10;
    frac = std::chrono::nanoseconds(ns);
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted to reach UTC: "08:00:00+01:00" gives an offset of 3600 s and
    // becomes 07:00 UTC.
    offset = (*oh * 60 + *om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*Y), std::chrono::month(static_cast<unsigned>(*M)),
                                  std::chrono::day(static_cast<unsigned>(*D))};
  if (!ymd.ok()) return std::nullopt;
  auto days = std::chrono::sys_days(ymd);
  auto t = Clock::time_point(days) + std::chrono::hours(*h) + std::chrono::minutes(*m) +
           std::chrono::seconds(*sec) - std::chrono::seconds(offset);
  return t + std::chrono::duration_cast<Clock::duration>(frac);
}

// Formats local time from whole seconds, so any fraction is dropped, and takes the zone from
// tm_gmtoff: 3600 prints "+01:00" and -19800 prints "-05:30".
std::string formatRFC3339(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt("%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace ostrum
