/*
 * Tests applyPatch, the reader of bsdiff "BSDIFF40" patches. Such a patch is a 32-byte header
 * holding the magic and three signed 8-byte values (compressed control length, compressed diff
 * length, new size), followed by three bzip2 streams. Round trips use patches made by the bsdiff
 * tool. The other tests build patches by hand with bz, offt and ctrlBytes, so control triples and
 * header lengths can take values bsdiff would never write. Every corrupt case must fail with a
 * message starting "corrupt patch: " rather than crash.
 */
#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "ostrum/bspatch.hpp"
#include "support.hpp"

namespace ostrum::testing {
namespace {

// The output buffer uses the bzip2 bound (input plus 1%, plus 600 bytes, rounded up here to 700);
// on return len holds the compressed length, so the string is cut to it. Example: a 1000-byte
// input gets a 1710-byte buffer.
std::string bz(const std::string& raw) {
  unsigned int len = static_cast<unsigned int>(raw.size() + raw.size() / 100 + 700);
  std::string out(len, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(raw.data()),
                                     static_cast<unsigned int>(raw.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

// Encodes v as a bsdiff offset: the magnitude in little-endian order with the sign in the top bit
// of the last byte, not two's complement. Computing -(v+1)+1 keeps the negation inside the signed
// range even for INT64_MIN. Example: -3 becomes 03 00 00 00 00 00 00 80.
std::string offt(std::int64_t v) {
  std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  std::string b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((m >> (8 * i)) & 0xff);
  if (v < 0) b[7] = static_cast<char>(b[7] | 0x80);
  return b;
}

// One control entry: x bytes of diff are added onto old data, y bytes are copied from the extra
// block, then the old position moves by z.
struct Triple {
  std::int64_t x, y, z;
};

// Triples are written back to back, 24 bytes each; this forms the control block before
// compression.
std::string ctrlBytes(const std::vector<Triple>& ts) {
  std::string s;
  for (auto t : ts) s += offt(t.x) + offt(t.y) + offt(t.z);
  return s;
}

// A patch assembled by hand; the header's lengths can be overridden.
std::string patch(const std::string& ctrl, const std::string& diff, const std::string& extra, std::int64_t newSize,
                  std::optional<std::int64_t> ctrlLen = {}, std::optional<std::int64_t> diffLen = {}) {
  // Header lengths default to the compressed sizes. Blocks follow in control, diff, extra order,
  // and the extra block has no length of its own. Overriding ctrlLen or diffLen therefore moves
  // where the reader looks for the next block.
  std::string c = bz(ctrl), d = bz(diff), e = bz(extra);
  return "BSDIFF40" + offt(ctrlLen.value_or(static_cast<std::int64_t>(c.size()))) +
         offt(diffLen.value_or(static_cast<std::int64_t>(d.size()))) + offt(newSize) + c + d + e;
}

// mt19937 with a fixed seed yields the same bytes on every run, so failures reproduce.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(BspatchTest, AppliesPatchesMadeByBsdiff) {
  TempDir tmp;
  std::string base = randomBytes(20000, 1);
  // The edit combines an insertion, a kept run and a fresh tail, and the loop below flips one byte
  // every 977, so bsdiff has to emit many short diff runs.
  std::string edited = base.substr(0, 5000) + "inserted text" + base.substr(5000, 9000) + randomBytes(3000, 2);
  for (std::size_t i = 100; i < edited.size(); i += 977) edited[i] = static_cast<char>(edited[i] ^ 0x5a);
  struct Case {
    const char* name;
    std::string from, to;
  };
  // The cases cover a normal edit, a one-byte old file, a one-byte new file, no change at all, and
  // two real executables from /usr/bin.
  const Case cases[] = {
      {"edited", base, edited},
      {"from one byte", "x", "fresh content"},
      {"to one byte", base, "y"},
      {"identical", base, base},
      {"executables", readFile("/usr/bin/true"), readFile("/usr/bin/false")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scratch directory, named after the case, for bsdiff's files.
    auto p = makePatch(c.from, c.to, tmp.path() / c.name);
    auto out = applyPatch(c.from, p);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, c.to);
  }
}

TEST(BspatchTest, ReadsOldBytesOnlyInsideTheOldFile) {
  // Difference runs that start before or run past the old data add nothing there.
  std::string old = "ABCD";
  // Three diff bytes of value 1, then six zero bytes; the new size of 9 is 3 + 6.
  std::string diff = std::string(3, '\1') + std::string(6, '\0');
  auto p = patch(ctrlBytes({{3, 0, -10}, {6, 0, 0}}), diff, "", 9);
  // First run: old[0..3) + 1. Then old position 3-10 = -7: runs -7..-1 outside.
  auto out = applyPatch(old, p);
  ASSERT_TRUE(out) << out.error().message;
  // Old bytes outside the old data count as nothing, so the second run is only its zero diff
  // bytes.
  EXPECT_EQ(*out, std::string("BCD") + std::string(6, '\0'));

  auto far = patch(ctrlBytes({{2, 0, 0}}), "xy", "", 2);
  // The first triple copies nothing and moves the old position to INT64_MAX-10. The second run
  // therefore lies wholly past the old data and yields "xy" unchanged, without the position
  // arithmetic overflowing.
  auto seekFar = patch(ctrlBytes({{0, 0, INT64_MAX - 10}, {2, 0, 0}}), "xy", "", 2);
  ASSERT_TRUE(applyPatch(old, far));
  // With an empty old file every old byte is outside, so the output equals the diff block.
  EXPECT_EQ(applyPatch("", far).value(), "xy");
  EXPECT_EQ(applyPatch(old, seekFar).value(), "xy");
}

TEST(BspatchTest, RejectsCorruptPatchesWithoutCrashing) {
  const std::string old = "0123456789";
  // x=4 adds four zero diff bytes to "0123", y=2 copies "XY", and z=1 moves on, giving "0123XY"
  // with new size 6; each corrupt case below breaks one part of this patch.
  const std::string good = patch(ctrlBytes({{4, 2, 1}}), std::string(4, '\0'), "XY", 6);
  ASSERT_EQ(applyPatch(old, good).value(), "0123XY");

  std::string badMagic = good;
  // Index 7 is the last character of the magic.
  badMagic[7] = '9';
  // Forty bytes keep the whole header plus a few bytes of the compressed control block.
  std::string cut = good.substr(0, 40);

  struct Case {
    const char* name;
    std::string patch;
  };
  // The cases include lengths that are negative, huge or past the patch end, and triples that
  // overrun the new size or the diff and extra blocks. They also include old offsets whose sum
  // passes INT64_MAX, 5000 triples that never write toward a one-byte output, and blocks that are
  // not bzip2.
  const Case cases[] = {
      {"empty", ""},
      {"short header", "BSDIFF40" + offt(0)},
      {"bad magic", badMagic},
      {"negative control length", patch(ctrlBytes({{4, 2, 1}}), std::string(4, '\0'), "XY", 6, -1)},
      {"control length past the end", patch(ctrlBytes({{4, 2, 1}}), std::string(4, '\0'), "XY", 6, 1 << 20)},
      {"huge control length", patch(ctrlBytes({{4, 2, 1}}), std::string(4, '\0'), "XY", 6, INT64_MAX)},
      {"negative diff length", patch(ctrlBytes({{4, 2, 1}}), std::string(4, '\0'), "XY", 6, {}, -5)},
      {"diff length past the end", patch(ctrlBytes({{4, 2, 1}}), std::string(4, '\0'), "XY", 6, {}, INT64_MAX - 40)},
      {"negative new size", patch(ctrlBytes({{4, 2, 1}}), std::string(4, '\0'), "XY", -6)},
      {"new size over the limit", patch(ctrlBytes({{4, 2, 1}}), std::string(4, '\0'), "XY", INT64_MAX)},
      {"negative x", patch(ctrlBytes({{-4, 2, 1}}), std::string(4, '\0'), "XY", 6)},
      {"negative y", patch(ctrlBytes({{4, -2, 1}}), std::string(4, '\0'), "XY", 6)},
      {"x past the new size", patch(ctrlBytes({{40, 2, 1}}), std::string(40, '\0'), "XY", 6)},
      {"y past the new size", patch(ctrlBytes({{4, 20, 1}}), std::string(4, '\0'), std::string(20, 'Y'), 6)},
      {"diff block too short", patch(ctrlBytes({{4, 2, 1}}), std::string(2, '\0'), "XY", 6)},
      {"extra block too short", patch(ctrlBytes({{4, 2, 1}}), std::string(4, '\0'), "X", 6)},
      {"control block too short", patch(ctrlBytes({{4, 2, 1}}).substr(0, 20), std::string(4, '\0'), "XY", 6)},
      {"control runs out before the end", patch(ctrlBytes({{4, 0, 1}}), std::string(4, '\0'), "", 6)},
      {"old offset overflow", patch(ctrlBytes({{0, 0, INT64_MAX}, {1, 0, INT64_MAX}, {1, 0, 0}}), "ab", "", 2)},
      {"endless empty triples", patch(ctrlBytes(std::vector<Triple>(5000, Triple{0, 0, 0})), "", "", 1)},
      {"cut after header", cut},
      {"blocks not bzip2", "BSDIFF40" + offt(4) + offt(4) + offt(6) + "junkjunkjunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = applyPatch(old, c.patch);
    ASSERT_FALSE(out);
    // rfind with position 0 only matches at the start, so this checks the message prefix.
    EXPECT_EQ(out.error().message.rfind("corrupt patch: ", 0), 0u) << out.error().message;
  }
}

}  // namespace
}  // namespace ostrum::testing
