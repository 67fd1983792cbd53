/*
 * Provides the byte formats: a SHA-256 digest through OpenSSL's one-shot EVP_Digest, a strict
 * base64 decoder and a padded encoder that share one alphabet, and an in-memory gzip inflater
 * built on zlib. Each decoder returns an Error, not partial output, when its input is malformed
 * or, for gunzip, too large.
 */
#include "ostrum/formats.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <climits>
#include <cstring>

namespace ostrum {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Maps a character to its 6-bit value, or -1 for anything outside the standard alphabet, so
// URL-safe '-' and '_' are rejected.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  std::size_t i = 0;
  auto bad = [&](std::size_t at) {
    return std::unexpected(Error(fmt("illegal base64 data at input byte %zu", at)));
  };
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding is legal only after at least two sextets of a quantum, and padding plus sextets
      // may make at most four symbols: 'QQ==' and 'QUI=' pass, 'Q===' fails.
      if (have < 2) return bad(i);
      ++padding;
      if (have + padding > 4) return bad(i);
      continue;
    }
    if (padding > 0) return bad(i);  // data after the padding
    int v = sextet(c);
    if (v < 0) return bad(i);
    // acc never holds more than 24 bits, since it is cleared after every fourth sextet.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  // A complete input ends with no pending sextets. A single leftover sextet, or a tail not padded
  // out to four such as 'QQ', is an error at the end of the input.
  if (have == 0) return out;
  if (have + padding != 4) return bad(text.size());
  // Like the usual decoders, unused low bits of the last sextet are ignored.
  if (have == 2) {
    // Two sextets carry 12 bits, whose top 8 are one byte. Three sextets carry 18 bits, giving two
    // bytes from bits 17..2.
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else {  // three sextets
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

std::string encodeBase64(const std::uint8_t* data, std::size_t n) {
  std::string out;
  // Each group of up to three bytes becomes four symbols. Missing bytes are zero in v and their
  // symbols become '='. Example: the single byte 0x4D gives 'TQ=='.
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

Result<std::string> gunzip(std::string_view data, std::size_t limit) {
  if (data.size() > UINT_MAX) return fail("gzip: input too large");
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer instead of a raw zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot initialise zlib");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  bool memberEnded = false;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t got = sizeof buf - zs.avail_out;
    // The limit is checked before each append, so out never holds more than limit bytes.
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      return fail("gzip: decompressed data too large");
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      memberEnded = true;
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) break;
      memberEnded = false;
      continue;
    }
    // Z_BUF_ERROR means no progress was possible. With no input left, the data stopped inside a
    // member, and memberEnded reports that below.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended mid-member
    if (rc != Z_OK) {
      std::string msg = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return fail("gzip: " + msg);
    }
  }
  inflateEnd(&zs);
  if (!memberEnded) return fail("gzip: unexpected end of data");
  return out;
}

}  // namespace ostrum
