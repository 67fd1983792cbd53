// Figures for the update engine's in-memory work on an executable-sized file:
// applying a bsdiff patch, inflating the gzip'd executable and hashing it.
// Prints times, throughput and peak memory relative to the file size.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "ostrum/bspatch.hpp"
#include "ostrum/formats.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the file as raw bytes through stream-buffer iterators. A file that cannot be opened gives
// an empty string, because the iterator starts at end of stream.
static std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

static double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// ru_maxrss is the process's high-water mark, in KiB on Linux, and it never drops. A difference of
// two readings shows how far the peak rose in between, not how much memory is in use now.
static long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int main() {
  // 8 << 20 is 8 × 1,048,576 bytes, so 8 MiB.
  const std::size_t size = 8u << 20;
  // A fixed seed of 7 makes every run diff the same bytes.
  std::mt19937 rng(7);
  // Executable-like: compressible runs mixed with random sections.
  std::string oldBytes(size, '\0');
  // Every third 4096-byte block is random: blocks whose index i / 4096 is divisible by 3, such as
  // bytes 0..4095. The other blocks follow the repeating cycle i % 251, so byte 4096 holds 4096 %
  // 251 = 80.
  for (std::size_t i = 0; i < size; ++i) oldBytes[i] = (i / 4096) % 3 == 0 ? static_cast<char>(rng()) : static_cast<char>(i % 251);
  std::string newBytes = oldBytes;
  // Flips one byte every 64 KiB, 128 flips over 8 MiB. The next line then inserts 20,000 bytes at
  // the midpoint, so the patch must carry both scattered edits and a shift of the second half.
  for (std::size_t i = 0; i < size; i += 65536) newBytes[i] = static_cast<char>(newBytes[i] ^ 0x55);
  newBytes.insert(size / 2, std::string(20000, 'n'));

  fs::path dir = fs::temp_directory_path() / ("ostrum-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "old", std::ios::binary) << oldBytes;
  std::ofstream(dir / "new", std::ios::binary) << newBytes;
  // Depends on an external bsdiff at a fixed path. If the command fails, the benchmark prints a
  // note and still exits 0.
  std::string cmd = "/usr/bin/bsdiff " + (dir / "old").string() + " " + (dir / "new").string() + " " + (dir / "patch").string();
  if (std::system(cmd.c_str()) != 0) {
    std::puts("bsdiff not available");
    return 0;
  }
  std::string patch = readAll(dir / "patch");
  // The temporary files are removed once the patch is in memory, so only in-memory work is timed
  // below.
  fs::remove_all(dir);

  // The baseline is read while the old bytes, new bytes and patch are all resident. patchKiB -
  // baseKiB therefore counts only what applyPatch pushes the peak above that level.
  long baseKiB = peakKiB();
  auto t0 = Clock::now();
  auto out = ostrum::applyPatch(oldBytes, patch);
  auto t1 = Clock::now();
  // Only a byte-exact result counts. A missing or different result prints a note and exits 0
  // without figures.
  if (!out || *out != newBytes) {
    std::puts("patch result wrong");
    return 0;
  }
  long patchKiB = peakKiB();

  // gzip the new executable, then inflate it as the full download would.
  z_stream zs{};
  // windowBits of 16 + MAX_WBITS makes zlib write a gzip wrapper instead of a zlib one, which is
  // what gunzip reads back. The other arguments are level 6 and memLevel 8.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives a size that one deflate call with Z_FINISH can always complete into. The
  // single call below therefore finishes in this buffer, and total_out then trims it to the real
  // length.
  std::string gz(deflateBound(&zs, newBytes.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(newBytes.data());
  zs.avail_in = static_cast<uInt>(newBytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  deflate(&zs, Z_FINISH);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  // t2 is taken after compression, so only inflation and hashing are timed.
  auto t2 = Clock::now();
  // The second argument is a 1 GiB cap: 1 << 30 bytes.
  auto inflated = ostrum::gunzip(gz, std::size_t{1} << 30);
  auto t3 = Clock::now();
  auto digest = ostrum::sha256(newBytes);
  auto t4 = Clock::now();
  (void)digest;
  (void)inflated;

  // All three throughputs divide by the size of the new file in MiB.
  double mb = static_cast<double>(newBytes.size()) / (1 << 20);
  std::printf("file size                 %.1f MiB, patch %.1f KiB, gzip %.1f MiB\n", mb, patch.size() / 1024.0,
              gz.size() / 1048576.0);
  std::printf("apply bsdiff patch        %.3f s  (%.1f MiB/s)\n", seconds(t0, t1), mb / seconds(t0, t1));
  std::printf("gunzip full executable    %.3f s  (%.1f MiB/s)\n", seconds(t2, t3), mb / seconds(t2, t3));
  std::printf("sha256                    %.3f s  (%.1f MiB/s)\n", seconds(t3, t4), mb / seconds(t3, t4));
  std::printf("peak memory growth while patching, beyond the old and new copies already held: %.1f MiB (%.2f x file size)\n", (patchKiB - baseKiB) / 1024.0,
              (patchKiB - baseKiB) / 1024.0 / mb);
  return 0;
}
