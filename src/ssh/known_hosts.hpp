#pragma once
// Our own reading of an OpenSSH known_hosts file and the trust-on-first-use
// decision. libssh's checker skips @revoked lines and lets key exchange steer
// around a changed key type, so it cannot give this policy by itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvelle::ssh {

// The OpenSSH form of a dial address: "host" for port 22, "[host]:port" otherwise.
std::string normalizeKnownHostsAddress(std::string_view host, int port);

// Standard Base64 (with padding); nullopt-like failure as an empty Result error.
std::string base64Encode(std::string_view raw);
Result<std::string> base64Decode(std::string_view text);

// Key type named at the start of a public key's wire blob ("ssh-ed25519").
Result<std::string> keyTypeOfBlob(std::string_view blob);

class KnownHosts {
 public:
  enum class Verdict { Known, Unknown, Changed, Revoked };

  // A missing file is an empty database; unreadable or malformed fails.
  static Result<KnownHosts> load(const std::string& path);
  static Result<KnownHosts> parse(std::string_view text, const std::string& name);

  // host is the normalised dial address; blob the server key's wire form.
  Verdict check(const std::string& host, std::string_view blob) const;

 private:
  struct Pattern {
    bool negated = false;
    std::string host;  // may hold * and ?
    std::string port;  // "22" for bare names
  };
  struct Entry {
    enum class Marker { None, Revoked, CertAuthority } marker = Marker::None;
    bool hashed = false;
    std::string salt, hash;         // raw bytes for |1|salt|hash
    std::vector<Pattern> patterns;  // plain entries
    std::string blob;               // key wire form
  };
  bool matches(const Entry& e, const std::string& host, const std::string& port,
               const std::string& normalized) const;
  std::vector<Entry> entries_;
};

// The line written for a newly trusted key: "host keytype base64".
Result<std::string> knownHostsLine(const std::string& normalizedHost, std::string_view blob);

// Appends one line (a line end added when missing) in a single write, creating
// the directory (0700) and the file (0600) when needed. When the file's last
// line has no line end, one is written first so the entry stands on its own.
Status appendKnownHost(const std::string& path, std::string line);

}  // namespace corvelle::ssh
