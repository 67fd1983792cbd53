/*
 * Builds the lines written to the persistent remote shell and reads its answers back. Each command
 * is wrapped so the shell prints a line holding a marker word and the exit status when it ends.
 * MarkerReader takes complete lines from a growing buffer, keeps every line before the marker
 * line, and parses the status from it.
 */
#include "ssh/shell_protocol.hpp"

#include <chrono>

#include "base/text.hpp"

namespace corvelle::ssh {

std::int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string readyMarker(std::int64_t n) { return text::format("__PB_READY__%lld__", static_cast<long long>(n)); }
std::string doneMarker(std::int64_t n) { return text::format("__PB_DONE__%lld__", static_cast<long long>(n)); }

std::string primingLine(const std::string& marker) {
  // The leading "\n" starts the marker on a fresh line even when earlier output had no final line
  // feed; "%%d" leaves "%d" for the shell's printf, which fills in $?.
  return text::format("(:) 2>&1; printf '\\n%s:%%d\\n' $?", marker.c_str()) + "\n";
}

std::string commandLine(const std::string& command, const std::string& marker) {
  // Built by concatenation: the command text may hold '%' and NUL-free bytes of any kind.
  return "(" + command + ") </dev/null 2>&1; printf '\\n" + marker + ":%d\\n' $?\n";
}

Result<int> parseExitCode(std::string_view line, std::string_view marker) {
  if (line.starts_with(marker)) line.remove_prefix(marker.size());
  if (line.starts_with(":")) line.remove_prefix(1);
  if (line.empty()) return 0;
  // Decimal digits with an optional sign, as strconv.Atoi reads them.
  auto v = text::parseInt(line);
  // parseInt is not relied on alone: this scan rejects text such as "3x" or a bare "+", and the
  // range check keeps the value within int.
  bool digits = !line.empty();
  std::string_view d = line;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
  if (d.empty()) digits = false;
  for (char c : d)
    if (c < '0' || c > '9') digits = false;
  if (!v || !digits || *v < INT32_MIN || *v > INT32_MAX)
    return fail(text::format("parse exit code \"%s\": invalid syntax", std::string(line).c_str()));
  return static_cast<int>(*v);
}

std::optional<MarkerReader::Done> MarkerReader::consume(std::string& buffer) {
  std::size_t start = 0;
  for (;;) {
    // The search resumes at scanned_, so a long line arriving in pieces is not searched again from
    // its start on every call.
    std::size_t nl = buffer.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) {
      // Only whole lines are dropped from the buffer; a partial last line stays, and scanned_
      // records how far it was already searched.
      buffer.erase(0, start);
      scanned_ = buffer.size();
      return std::nullopt;
    }
    std::size_t end = nl;
    while (end > start && (buffer[end - 1] == '\r' || buffer[end - 1] == '\n')) --end;
    std::string_view line(buffer.data() + start, end - start);
    if (line.starts_with(marker_)) {
      auto code = parseExitCode(line, marker_);
      buffer.erase(0, nl + 1);
      scanned_ = 0;
      // A marker line with a bad status still ends reading; the caller gets exit code 0 together
      // with the error.
      if (!code) return Done{0, code.error()};
      return Done{*code, std::nullopt};
    }
    lines_.emplace_back(line);
    start = nl + 1;
    scanned_ = start;
  }
}

std::string MarkerReader::output(bool dropTrailingEmpty) const {
  std::size_t n = lines_.size();
  if (dropTrailingEmpty)
    while (n > 0 && lines_[n - 1].empty()) --n;
  std::string out;
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += lines_[i].size() + 1;
  out.reserve(total);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

}  // namespace corvelle::ssh
