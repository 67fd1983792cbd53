#pragma once
// The line protocol spoken with the persistent remote shell: wrapped command
// lines, marker words, and reading output up to a marker line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvelle::ssh {

// Marker words: prefix, nanoseconds since the epoch, "__".
std::string readyMarker(std::int64_t unixNanos);
std::string doneMarker(std::int64_t unixNanos);
std::int64_t nowUnixNanos();

// Lines written to the shell's standard input (each ends with "\n").
// The command reads /dev/null as its standard input, so a command that reads
// stdin cannot swallow the following command lines or wait for input.
std::string primingLine(const std::string& marker);
std::string commandLine(const std::string& command, const std::string& marker);

// The exit status after "<marker>:"; empty means 0.
Result<int> parseExitCode(std::string_view line, std::string_view marker);

// Collects lines from a byte stream until the marker line, keeping the rules:
// CR/LF removed from each line's end, trailing empty lines dropped, output
// joined with "\n" without a final line feed, lines of any length kept whole.
class MarkerReader {
 public:
  explicit MarkerReader(std::string marker) : marker_(std::move(marker)) {}

  struct Done {
    int exitCode = 0;
    std::optional<Error> error;  // a marker line whose status is not a number
  };
  // Consumes complete lines from the front of buffer; bytes after the marker
  // line stay in buffer. Returns a value once the marker line was read.
  std::optional<Done> consume(std::string& buffer);
  // What was collected so far (an incomplete last line is not part of it).
  std::string output(bool dropTrailingEmpty) const;

 private:
  std::string marker_;
  std::vector<std::string> lines_;
  std::size_t scanned_ = 0;  // bytes of buffer already searched for a line feed
};

}  // namespace corvelle::ssh
