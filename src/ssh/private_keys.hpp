#pragma once
// The user's default key files and the SSH agent, as offered at authentication.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct ssh_key_struct;

namespace corvelle::ssh {

struct KeyFree {
  void operator()(ssh_key_struct* k) const;
};
using UniqueKey = std::unique_ptr<ssh_key_struct, KeyFree>;

struct KeyFileMethod {
  std::string name;  // "id_ed25519"
  UniqueKey key;
};

struct AuthMethods {
  int agentFd = -1;  // connected agent socket, or -1
  std::string agentPath;
  std::vector<KeyFileMethod> keys;

  AuthMethods() = default;
  AuthMethods(AuthMethods&& o) noexcept;
  AuthMethods& operator=(AuthMethods&& o) noexcept;
  ~AuthMethods();
  bool empty() const { return agentFd < 0 && keys.empty(); }
  // Hands the agent socket to someone else (libssh closes it from then on).
  int releaseAgent();
};

// HOME, or the passwd entry when HOME is unset.
Result<std::string> userHomeDir();

// True when the key file is protected by a passphrase, told from the file's
// own markers: OpenSSH format with a cipher other than "none", PEM with
// "Proc-Type: 4,ENCRYPTED", or PKCS#8 "ENCRYPTED PRIVATE KEY".
bool privateKeyIsEncrypted(std::string_view fileText);

// Parses an unencrypted private key; never prompts.
Result<UniqueKey> parsePrivateKey(std::string_view fileText);

Result<std::vector<KeyFileMethod>> loadDefaultPrivateKeys();
Result<AuthMethods> resolveAuthMethods();

}  // namespace corvelle::ssh
