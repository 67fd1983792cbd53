#pragma once
// The byte formats the update server speaks: SHA-256 digests carried as
// standard base64, and gzip-compressed executables.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrum/util.hpp"

namespace ostrum {

std::array<std::uint8_t, 32> sha256(std::string_view data);

// Standard base64 with "=" padding; line breaks are skipped, anything else
// outside the alphabet is an error naming its position.
Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text);
std::string encodeBase64(const std::uint8_t* data, std::size_t n);

// Inflates a gzip file (concatenated members included) held in memory; fails
// when the result would exceed `limit` bytes.
Result<std::string> gunzip(std::string_view data, std::size_t limit);

}  // namespace ostrum
