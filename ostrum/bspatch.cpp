/*
 * Rebuilds a new file from an old one and a BSDIFF40 patch held in memory. applyPatch checks the
 * 32-byte header, splits the body into three bzip2 blocks, and opens each one as a BzBlock stream.
 * It then loops over 24-byte control triples. For each triple it reads x bytes from the difference
 * block and adds the old bytes under them, copies y bytes from the extra block, and moves the old
 * position by z. The streams are read strictly in step with the triples, and any short stream, bad
 * length or overflow returns an Error.
 */
#include "ostrum/bspatch.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace ostrum {

namespace {

// The format's signed 64-bit numbers: little-endian magnitude, sign in the top bit.
std::int64_t offtin(const unsigned char* b) {
  // Bit 63 is masked off, so the magnitude fits in 63 bits. The cast below therefore never gives a
  // negative value, and negating it cannot overflow. Example: bytes 05 00 00 00 00 00 00 80 give
  // -5.
  std::uint64_t v = b[7] & 0x7f;
  for (int i = 6; i >= 0; --i) v = (v << 8) | b[i];
  auto s = static_cast<std::int64_t>(v);
  return (b[7] & 0x80) ? -s : s;
}

Error corrupt(const char* why) { return Error(std::string("corrupt patch: ") + why); }

// One bzip2 block read as a stream, exactly as many bytes as asked for.
class BzBlock {
 public:
  // The stream is zeroed first so that bzalloc, bzfree and opaque are null and bzlib uses its
  // default allocator. A failed init only clears ok_, and read reports it on first use.
  explicit BzBlock(std::string_view data) {
    std::memset(&s_, 0, sizeof s_);
    s_.next_in = const_cast<char*>(data.data());
    s_.avail_in = static_cast<unsigned>(data.size());
    ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
  }
  ~BzBlock() {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  BzBlock(const BzBlock&) = delete;
  BzBlock& operator=(const BzBlock&) = delete;

  // Fills exactly n bytes or fails with `what`; on failure some bytes may already be written to
  // out. Output is asked for in chunks of at most UINT_MAX because avail_out is an unsigned int.
  Status read(char* out, std::size_t n, const char* what) {
    if (!ok_) return std::unexpected(corrupt("bzip2 set-up failed"));
    while (n > 0) {
      // Once the stream has ended nothing more can come, so any bytes still wanted mean the block
      // was too short.
      if (ended_) return std::unexpected(corrupt(what));
      unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX));
      unsigned inBefore = s_.avail_in;
      s_.next_out = out;
      s_.avail_out = chunk;
      int rc = BZ2_bzDecompress(&s_);
      std::size_t got = chunk - s_.avail_out;
      out += got;
      n -= got;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        return std::unexpected(corrupt("bad bzip2 data"));
      } else if (got == 0 && s_.avail_in == inBefore) {
        return std::unexpected(corrupt(what));  // input used up mid-stream
      }
    }
    return {};
  }

 private:
  bz_stream s_;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

Result<std::string> applyPatch(std::string_view oldBytes, std::string_view patch, std::int64_t maxNewSize) {
  // The header is 8 magic bytes, then three 8-byte numbers: control block length, difference block
  // length and new file size.
  if (patch.size() < 32) return std::unexpected(corrupt("short header"));
  if (std::memcmp(patch.data(), "BSDIFF40", 8) != 0) return std::unexpected(corrupt("not a BSDIFF40 patch"));
  auto* hdr = reinterpret_cast<const unsigned char*>(patch.data());
  std::int64_t ctrlLen = offtin(hdr + 8);
  std::int64_t diffLen = offtin(hdr + 16);
  std::int64_t newSize = offtin(hdr + 24);
  if (ctrlLen < 0 || diffLen < 0 || newSize < 0) return std::unexpected(corrupt("negative length in header"));
  if (newSize > maxNewSize) return std::unexpected(corrupt("result too large"));
  // The second test subtracts from avail, which is already known to be at least ctrlLen, so
  // ctrlLen + diffLen is never formed unchecked. The extra block is whatever remains after both.
  const std::uint64_t avail = patch.size() - 32;
  if (static_cast<std::uint64_t>(ctrlLen) > avail ||
      static_cast<std::uint64_t>(diffLen) > avail - static_cast<std::uint64_t>(ctrlLen))
    return std::unexpected(corrupt("block lengths exceed the patch"));
  // bzlib counts input in unsigned ints; larger blocks are not plausible here.
  if (avail > UINT_MAX) return std::unexpected(corrupt("patch too large"));

  std::string_view body = patch.substr(32);
  BzBlock ctrl(body.substr(0, static_cast<std::size_t>(ctrlLen)));
  BzBlock diff(body.substr(static_cast<std::size_t>(ctrlLen), static_cast<std::size_t>(diffLen)));
  // This sum cannot overflow because both lengths were bounded by avail above.
  BzBlock extra(body.substr(static_cast<std::size_t>(ctrlLen + diffLen)));

  const auto oldSize = static_cast<std::int64_t>(oldBytes.size());
  const auto* oldData = reinterpret_cast<const unsigned char*>(oldBytes.data());
  std::string out;
  // Grow with the data actually decoded, not with the header's claim.
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(newSize, 16 << 20)));
  std::int64_t newPos = 0;
  std::int64_t oldPos = 0;
  // A triple that produces nothing is legal but must not repeat without end:
  // a tiny bzip2 block can expand to billions of them.
  int idle = 0;
  while (newPos < newSize) {
    unsigned char triple[24];
    if (auto st = ctrl.read(reinterpret_cast<char*>(triple), sizeof triple, "control block too short"); !st)
      return std::unexpected(st.error());
    // x counts bytes taken from the difference block and added to old bytes, and y counts bytes
    // copied from the extra block. z is a signed jump of the old position, which may go negative
    // or past the old file.
    std::int64_t x = offtin(triple), y = offtin(triple + 8), z = offtin(triple + 16);
    if (x < 0 || y < 0) return std::unexpected(corrupt("negative length in control block"));
    if (x == 0 && y == 0 && ++idle > 1024) return std::unexpected(corrupt("control block makes no progress"));
    // Any triple with output resets the counter, so only consecutive empty triples count toward
    // the limit.
    if (x != 0 || y != 0) idle = 0;
    // Written as newSize - newPos so the bound holds without forming newPos + x; the same form
    // guards y below.
    if (x > newSize - newPos) return std::unexpected(corrupt("difference run past the end"));

    // dst is taken after resize because resizing may move the buffer.
    out.resize(static_cast<std::size_t>(newPos + x));
    char* dst = out.data() + newPos;
    if (auto st = diff.read(dst, static_cast<std::size_t>(x), "difference block too short"); !st)
      return std::unexpected(st.error());
    std::int64_t oldEnd;
    if (__builtin_add_overflow(oldPos, x, &oldEnd)) return std::unexpected(corrupt("old offset overflow"));
    // Only the part of the run that lies inside the old file adds old bytes.
    std::int64_t from = std::max<std::int64_t>(oldPos, 0);
    std::int64_t to = std::min<std::int64_t>(oldEnd, oldSize);
    // from and to clip the run to [0, oldSize). A run wholly outside leaves the difference bytes
    // as they are. Example: oldPos -2, x 5, oldSize 10 gives from 0 and to 3, so old bytes 0..2
    // are added to dst[2..4]. The sum wraps modulo 256.
    for (std::int64_t p = from; p < to; ++p)
      dst[p - oldPos] = static_cast<char>(static_cast<unsigned char>(dst[p - oldPos]) + oldData[p]);
    newPos += x;
    oldPos = oldEnd;

    if (y > newSize - newPos) return std::unexpected(corrupt("extra run past the end"));
    out.resize(static_cast<std::size_t>(newPos + y));
    if (auto st = extra.read(out.data() + newPos, static_cast<std::size_t>(y), "extra block too short"); !st)
      return std::unexpected(st.error());
    newPos += y;
    // z may be negative. Only overflow is rejected here, since an out-of-range position is clipped
    // by the next run.
    if (__builtin_add_overflow(oldPos, z, &oldPos)) return std::unexpected(corrupt("old offset overflow"));
  }
  // Every run was bounded by the remaining length, so the loop stops exactly at newSize; data left
  // in any block is ignored.
  return out;
}

}  // namespace ostrum
