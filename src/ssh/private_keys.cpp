#include "ssh/private_keys.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.hpp"
#include "ssh/known_hosts.hpp"

namespace corvelle::ssh {

void KeyFree::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

AuthMethods::AuthMethods(AuthMethods&& o) noexcept
    : agentFd(std::exchange(o.agentFd, -1)), agentPath(std::move(o.agentPath)), keys(std::move(o.keys)) {}

AuthMethods& AuthMethods::operator=(AuthMethods&& o) noexcept {
  if (this != &o) {
    if (agentFd >= 0) ::close(agentFd);
    agentFd = std::exchange(o.agentFd, -1);
    agentPath = std::move(o.agentPath);
    keys = std::move(o.keys);
  }
  return *this;
}

AuthMethods::~AuthMethods() {
  if (agentFd >= 0) ::close(agentFd);
}

int AuthMethods::releaseAgent() { return std::exchange(agentFd, -1); }

Result<std::string> userHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr && out->pw_dir && *out->pw_dir)
    return std::string(out->pw_dir);
  return fail("$HOME is not defined");
}

namespace {

// Reads a whole regular file; nullopt when it cannot be read (missing,
// unreadable, a directory).
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (1u << 20)) {  // no private key is this large
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

// Body of an armoured block between its BEGIN and END lines, headers removed.
std::string_view armourBody(std::string_view text, std::string_view begin) {
  auto b = text.find(begin);
  if (b == std::string_view::npos) return {};
  auto start = text.find('\n', b);
  if (start == std::string_view::npos) return {};
  auto end = text.find("-----END", start);
  return text.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

bool opensshKeyEncrypted(std::string_view text) {
  std::string b64;
  for (char c : armourBody(text, "-----BEGIN OPENSSH PRIVATE KEY-----"))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  auto raw = base64Decode(b64);
  if (!raw) return false;
  static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!raw->starts_with(kMagic)) return false;
  std::string_view rest = std::string_view(*raw).substr(kMagic.size());
  auto cipher = keyTypeOfBlob(rest);  // a length-prefixed string, read the same way
  return cipher && *cipher != "none";
}

int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

bool privateKeyIsEncrypted(std::string_view t) {
  if (t.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (t.find("-----BEGIN") != std::string_view::npos && t.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos)
    return true;
  return t.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos && opensshKeyEncrypted(t);
}

Result<UniqueKey> parsePrivateKey(std::string_view fileText) {
  if (fileText.find("-----BEGIN") == std::string_view::npos) return fail("ssh: no key found");
  std::string copy(fileText);
  ssh_key key = nullptr;
  // The callback keeps libssh from prompting on a terminal for a passphrase.
  if (ssh_pki_import_privkey_base64(copy.c_str(), nullptr, refusePassphrase, nullptr, &key) != SSH_OK ||
      key == nullptr)
    return fail("ssh: unsupported or malformed private key");
  return UniqueKey(key);
}

Result<std::vector<KeyFileMethod>> loadDefaultPrivateKeys() {
  auto home = userHomeDir();
  if (!home) return std::unexpected(home.error());
  std::vector<KeyFileMethod> out;
  for (const char* name : {"id_ed25519", "id_rsa"}) {
    std::string path = *home + "/.ssh/" + name;
    auto file = readWholeFile(path);
    if (!file) continue;
    const std::string& data = *file;
    auto key = parsePrivateKey(data);
    if (key) {
      out.push_back(KeyFileMethod{name, std::move(*key)});
      continue;
    }
    if (privateKeyIsEncrypted(data)) continue;
    return failWrap(text::format("parse private key %s", path.c_str()), key.error());
  }
  return out;
}

Result<AuthMethods> resolveAuthMethods() {
  AuthMethods m;
  if (const char* sock = std::getenv("SSH_AUTH_SOCK"); sock != nullptr && *sock != '\0') {
    sockaddr_un addr{};
    if (std::strlen(sock) < sizeof addr.sun_path) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, sock);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        m.agentFd = fd;
        m.agentPath = sock;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  auto keys = loadDefaultPrivateKeys();
  if (!keys) return std::unexpected(keys.error());
  m.keys = std::move(*keys);
  if (m.empty()) return fail("no ssh auth methods available");
  return m;
}

}  // namespace corvelle::ssh
