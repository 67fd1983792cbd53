// libFuzzer entry for the bsdiff applier: patches arrive from the network, so
// any byte string must yield a result or an error, never a bad memory access.
// Input layout: two bytes giving the old file's length (capped by what is
// there), the old file, then the patch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ostrum/bspatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t oldLen = (static_cast<std::size_t>(data[0]) << 8) | data[1];
  data += 2;
  size -= 2;
  if (oldLen > size) oldLen = size;
  std::string_view oldBytes(reinterpret_cast<const char*>(data), oldLen);
  std::string_view patch(reinterpret_cast<const char*>(data + oldLen), size - oldLen);
  // A small cap keeps the fuzzer's memory flat; the checks are the same.
  (void)ostrum::applyPatch(oldBytes, patch, std::int64_t{1} << 20);
  return 0;
}
