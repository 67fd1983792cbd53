#include "ssh/known_hosts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.hpp"

namespace corvelle::ssh {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string lower(std::string_view s) { return text::toLower(s); }

bool wildcardMatch(std::string_view pat, std::string_view s) {
  // Iterative glob with backtracking on the last '*'.
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::string hmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Splits "[host]:port" or "host" into host and port ("22" when absent).
bool splitHostPattern(std::string_view p, std::string& host, std::string& port) {
  if (!p.empty() && p.front() == '[') {
    auto close = p.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(p.substr(1, close - 1));
    auto rest = p.substr(close + 1);
    if (rest.empty()) {
      port = "22";
      return true;
    }
    if (rest.front() != ':' || rest.size() < 2) return false;
    port = std::string(rest.substr(1));
    return true;
  }
  host = std::string(p);
  port = "22";
  return true;
}

std::string_view nextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  size_t j = i;
  while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
  auto f = rest.substr(i, j - i);
  rest = rest.substr(j);
  return f;
}

}  // namespace

std::string normalizeKnownHostsAddress(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return text::format("[%.*s]:%d", static_cast<int>(host.size()), host.data(), port);
}

std::string base64Encode(std::string_view raw) {
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                 static_cast<unsigned char>(raw[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == raw.size()) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == raw.size()) {
    unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return fail("illegal base64 data");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64Value(c);
    if (v < 0) return fail("illegal base64 data");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

Result<std::string> keyTypeOfBlob(std::string_view blob) {
  if (blob.size() < 4) return fail("short public key");
  std::uint32_t n = (static_cast<unsigned char>(blob[0]) << 24) | (static_cast<unsigned char>(blob[1]) << 16) |
                    (static_cast<unsigned char>(blob[2]) << 8) | static_cast<unsigned char>(blob[3]);
  if (n == 0 || n > blob.size() - 4) return fail("malformed public key");
  return std::string(blob.substr(4, n));
}

Result<KnownHosts> KnownHosts::load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return KnownHosts{};
    return fail(text::format("open %s: %s", path.c_str(), std::strerror(errno)));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(text::format("read %s: %s", path.c_str(), std::strerror(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse(data, path);
}

Result<KnownHosts> KnownHosts::parse(std::string_view data, const std::string& name) {
  KnownHosts db;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line = data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    ++lineNo;
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&](const std::string& why) {
      return fail(text::format("knownhosts: %s:%d: %s", name.c_str(), lineNo, why.c_str()));
    };
    Entry e;
    std::string_view rest = line;
    std::string_view first = nextField(rest);
    if (first.front() == '@') {
      if (first == "@revoked")
        e.marker = Entry::Marker::Revoked;
      else if (first == "@cert-authority")
        e.marker = Entry::Marker::CertAuthority;
      else
        return bad(text::format("unknown marker %.*s", static_cast<int>(first.size()), first.data()));
      first = nextField(rest);
    }
    if (first.empty()) return bad("missing host pattern");
    std::string_view keyType = nextField(rest);
    if (keyType.empty()) return bad("missing key type");
    std::string_view keyText = nextField(rest);
    if (keyText.empty()) return bad("missing key");
    auto blob = base64Decode(keyText);
    if (!blob) return bad(blob.error().message);
    auto blobType = keyTypeOfBlob(*blob);
    if (!blobType) return bad(blobType.error().message);
    if (*blobType != keyType)
      return bad(text::format("key type %.*s does not match key data (%s)", static_cast<int>(keyType.size()),
                              keyType.data(), blobType->c_str()));
    e.blob = std::move(*blob);
    if (first.starts_with("|")) {
      auto parts = text::split(first, '|');  // "", "1", salt, hash
      if (parts.size() != 4 || parts[1] != "1") return bad("invalid hashed host entry");
      auto salt = base64Decode(parts[2]);
      auto hash = base64Decode(parts[3]);
      if (!salt || !hash || hash->size() != 20) return bad("invalid hashed host entry");
      e.hashed = true;
      e.salt = std::move(*salt);
      e.hash = std::move(*hash);
    } else {
      for (auto p : text::split(first, ',')) {
        if (p.empty()) continue;
        Pattern pat;
        if (p.front() == '!') {
          pat.negated = true;
          p.remove_prefix(1);
        }
        if (!splitHostPattern(p, pat.host, pat.port))
          return bad(text::format("invalid host pattern %.*s", static_cast<int>(p.size()), p.data()));
        pat.host = lower(pat.host);
        e.patterns.push_back(std::move(pat));
      }
      if (e.patterns.empty()) return bad("missing host pattern");
    }
    db.entries_.push_back(std::move(e));
  }
  return db;
}

bool KnownHosts::matches(const Entry& e, const std::string& host, const std::string& port,
                         const std::string& normalized) const {
  if (e.hashed) {
    if (hmacSha1(e.salt, normalized) == e.hash) return true;
    std::string low = lower(normalized);
    return low != normalized && hmacSha1(e.salt, low) == e.hash;
  }
  bool any = false;
  std::string h = lower(host);
  for (const auto& p : e.patterns) {
    if (p.port != port || !wildcardMatch(p.host, h)) continue;
    if (p.negated) return false;
    any = true;
  }
  return any;
}

KnownHosts::Verdict KnownHosts::check(const std::string& normalized, std::string_view blob) const {
  // A revoked key is refused for every host.
  for (const auto& e : entries_)
    if (e.marker == Entry::Marker::Revoked && e.blob == blob) return Verdict::Revoked;
  std::string host, port;
  if (!splitHostPattern(normalized, host, port)) {
    host = normalized;
    port = "22";
  }
  bool anyKnown = false;
  for (const auto& e : entries_) {
    if (e.marker != Entry::Marker::None || !matches(e, host, port, normalized)) continue;
    if (e.blob == blob) return Verdict::Known;
    anyKnown = true;
  }
  return anyKnown ? Verdict::Changed : Verdict::Unknown;
}

Result<std::string> knownHostsLine(const std::string& normalizedHost, std::string_view blob) {
  auto type = keyTypeOfBlob(blob);
  if (!type) return std::unexpected(type.error());
  return normalizedHost + " " + *type + " " + base64Encode(blob);
}

Status appendKnownHost(const std::string& path, std::string line) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    // Create each missing level with 0700, as MkdirAll would.
    std::filesystem::path cur;
    for (const auto& part : dir) {
      cur /= part;
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(text::format("mkdir %s: %s", cur.c_str(), std::strerror(errno)));
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(text::format("open %s: %s", path.c_str(), std::strerror(errno)));
  if (!line.ends_with("\n")) line += "\n";
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int werr = errno;
  int cerr = ::close(fd);
  if (n < 0) return fail(text::format("write %s: %s", path.c_str(), std::strerror(werr)));
  if (static_cast<size_t>(n) != line.size()) return fail(text::format("write %s: short write", path.c_str()));
  if (cerr != 0) return fail(text::format("close %s: %s", path.c_str(), std::strerror(errno)));
  return {};
}

}  // namespace corvelle::ssh
