// The marker protocol: wire lines, exit status parsing and line assembly.
#include <gtest/gtest.h>

#include "ssh/shell_protocol.hpp"

namespace corvelle::ssh {
namespace {

// The expected strings show each wire line wrapping the command in a subshell and following it
// with a printf. The printf writes a newline before the marker and status, so the marker lands at
// the start of its own line even when the output had no final newline. Only the command line
// redirects stdin from /dev/null. The % in "50% done" stays literal because it sits outside the
// printf format.
TEST(ShellProtocol, WireLines) {
  EXPECT_EQ(readyMarker(17), "__PB_READY__17__");
  EXPECT_EQ(doneMarker(1700000000123456789), "__PB_DONE__1700000000123456789__");
  EXPECT_EQ(primingLine("__PB_READY__1__"), "(:) 2>&1; printf '\\n__PB_READY__1__:%d\\n' $?\n");
  EXPECT_EQ(commandLine("echo 50% done", "__PB_DONE__2__"),
            "(echo 50% done) </dev/null 2>&1; printf '\\n__PB_DONE__2__:%d\\n' $?\n");
  // Both timestamps currently have 19 digits, so a marker made one second later also compares
  // greater as a plain string.
  EXPECT_LT(doneMarker(nowUnixNanos()), doneMarker(nowUnixNanos() + 1000000000));
}

TEST(ShellProtocol, ParseExitCode) {
  const std::string m = "__PB_DONE__5__";
  const std::vector<std::pair<std::string, int>> good = {
      {m + ":0", 0}, {m + ":3", 3}, {m + ":255", 255}, {m, 0}, {m + ":", 0}, {"7", 7}, {m + ":-1", -1}};
  for (const auto& [line, want] : good) {
    auto code = parseExitCode(line, m);
    ASSERT_TRUE(code.has_value()) << line;
    EXPECT_EQ(*code, want) << line;
  }
  // Rejected cases: non-digits, a decimal, a space after the colon, and a value past the int
  // range.
  for (std::string bad : {m + ":x", m + ":1.5", m + ": 3", m + ":99999999999"}) {
    auto code = parseExitCode(bad, m);
    EXPECT_FALSE(code.has_value()) << bad;
  }
  EXPECT_EQ(parseExitCode(m + ":abc", m).error().message, "parse exit code \"abc\": invalid syntax");
}

// Feeds the stream in pieces of the given size, as the network would.
struct Fed {
  // Holds the reader's collected output, the exit status (-1 when no marker arrived), any parse
  // error and the bytes left for whoever reads next.
  std::string output;
  int exitCode = -1;
  std::optional<Error> error;
  std::string rest;
};
// Appends one piece at a time to a shared buffer and calls consume after each. When consume
// reports the marker, it returns whatever consume left in the buffer plus the pieces not yet fed.
// The flag passed to output is true only on a clean finish: trailing empty lines are dropped then
// and kept otherwise.
Fed feed(const std::string& stream, const std::string& marker, size_t piece) {
  MarkerReader reader(marker);
  std::string buffer;
  for (size_t i = 0; i < stream.size(); i += piece) {
    buffer += stream.substr(i, piece);
    if (auto done = reader.consume(buffer)) {
      std::string later = i + piece < stream.size() ? stream.substr(i + piece) : "";
      return {reader.output(!done->error), done->exitCode, done->error, buffer + later};
    }
  }
  return {reader.output(false), -1, std::nullopt, buffer};
}

TEST(ShellProtocol, MarkerReaderLineRules) {
  const std::string m = "__PB_DONE__9__";
  struct Case {
    std::string stream;
    std::string output;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"no newline\n" + m + ":0\n", "no newline", 0},
      {"a\r\nb\r\n\n" + m + ":0\n", "a\nb", 0},
      {"  lead\n\ninner\n\n\n\n" + m + ":2\n", "  lead\n\ninner", 2},
      {"\n" + m + ":0\n", "", 0},
      {"x\r\r\n" + m + ":1\r\n", "x", 1},
      {"not " + m + "\n" + m + ":0\n", "not " + m, 0},  // the marker only counts at a line start
  };
  // Pieces of 1 and 3 bytes split the marker and CRLF pairs across consume calls, so lines must be
  // assembled across calls. 4096 delivers each stream at once.
  for (size_t piece : {1, 3, 4096}) {
    for (const auto& c : cases) {
      auto f = feed(c.stream + "after\n", m, piece);
      EXPECT_EQ(f.output, c.output) << piece << " " << c.stream;
      EXPECT_EQ(f.exitCode, c.exitCode);
      EXPECT_FALSE(f.error);
      EXPECT_EQ(f.rest, "after\n");  // later bytes stay for the next reader
    }
  }
  // Ended before the marker: complete lines only, trailing empty lines kept.
  auto cut = feed("one\n\ntwo-incomplete", m, 5);
  EXPECT_EQ(cut.exitCode, -1);
  EXPECT_EQ(cut.output, "one\n");
  // A marker line with a broken status reports the parser's error.
  auto bad = feed("out\n\n" + m + ":zz\n", m, 7);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.output, "out\n");
}

TEST(ShellProtocol, MarkerReaderKeepsHugeLinesWhole) {
  const std::string m = "__PB_DONE__1__";
  // 3 << 20 is 3,145,728 bytes. The expected size adds 6 for "\nsmall", which shows a line far
  // larger than any piece stays whole.
  std::string big(3 << 20, 'y');
  auto f = feed(big + "\nsmall\n" + m + ":0\n", m, 32768);
  EXPECT_EQ(f.output.size(), big.size() + 6);
  EXPECT_TRUE(f.output.ends_with("y\nsmall"));
}

}  // namespace
}  // namespace corvelle::ssh
