#pragma once
// Applier for bsdiff 4 patches ("BSDIFF40": a 32-byte header, then bzip2
// blocks of control triples, difference bytes and extra bytes). Patches come
// from the network, so every length and offset is checked before use; a
// malformed patch is an error, never an out-of-bounds access.
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrum/util.hpp"

namespace ostrum {

// Largest result accepted; the header's size is not trusted beyond this.
inline constexpr std::int64_t kMaxPatchedSize = std::int64_t{1} << 30;

Result<std::string> applyPatch(std::string_view oldBytes, std::string_view patch,
                               std::int64_t maxNewSize = kMaxPatchedSize);

}  // namespace ostrum
