// Linux protector: XChaCha20-Poly1305 (libsodium) under a 32-byte key kept in a file only its owner can read.
#include "platform/secret/secret.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <vector>

namespace tarvolen::secret {
namespace {

// Protect puts this in front of the base64 text, and Unprotect demands and strips it. Changing it
// makes every text stored so far unrecognised.
constexpr std::string_view kPrefix = "tvsec1:";
constexpr std::string_view kKeyFile = "secret.key";
// Binds every box to this use, so a box made for something else with the same key does not open here.
constexpr std::string_view kAssociated = "tarvolen stored credential v1";
// Encoding, decoding and the length calculation must use the same variant.
constexpr int kB64 = sodium_base64_VARIANT_ORIGINAL;

using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

std::string errnoText(std::string_view what, const std::filesystem::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err);
}

// Closes the descriptor on each of loadKey's return paths. Copying is disabled because two owners
// would close the same number twice, perhaps hitting a file opened in between.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

bool readAll(int fd, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended before n bytes, so a short key file is refused.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  // The key file holds the key and nothing more.
  unsigned char extra;
  // True only at the end of the file: with a 32-byte key, a file of 33 bytes fails.
  return ::read(fd, &extra, 1) == 0;
}

bool writeAll(int fd, const unsigned char* data, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::write(fd, data + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

std::expected<void, std::string> loadKey(const std::filesystem::path& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoText("open key file", path, errno));
  FileCloser closer(fd);
  struct stat st{};
  // The checks from here on use the open descriptor, so they concern the very file the key is read
  // from.
  if (::fstat(fd, &st) != 0) return std::unexpected(errnoText("stat key file", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("key file " + path.string() + " is not a regular file");
  if (st.st_uid != ::geteuid()) return std::unexpected("key file " + path.string() + " belongs to another user");
  // A key that others could read protects nothing; take the access back before using it.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    return std::unexpected(errnoText("restrict key file", path, errno));
  if (!readAll(fd, key.data(), key.size())) return std::unexpected("key file " + path.string() + " is damaged");
  return {};
}

// Writes a new key beside the final name and links it into place, so a crash never leaves a short key file and
// two processes starting together end up with the same key.
std::expected<void, std::string> createKey(const std::filesystem::path& path) {
  Key key;
  randombytes_buf(key.data(), key.size());
  std::string tmpl = path.string() + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  // mkostemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mkostemp creates with mode 0600
  if (fd < 0) return std::unexpected(errnoText("create key file", path, errno));
  // Each step runs only if the one before it succeeded. The flush comes before the link, so the
  // final name does not appear until the key is on disk.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, key.data(), key.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  // The key is not handed back; OpenUserProtector reads it from the file through loadKey.
  sodium_memzero(key.data(), key.size());
  // link does not replace an existing name, where rename would. EEXIST means another process was
  // first: its key stays, this one is dropped, and the call still succeeds.
  if (ok && ::link(name.data(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(name.data());
  if (!ok) return std::unexpected(errnoText("write key file", path, err));
  return {};
}

// Holds its own copy of the key for its lifetime and wipes it on destruction. The caller must wipe
// the copy it passed in.
class SodiumProtector final : public Protector {
 public:
  explicit SodiumProtector(const Key& key) : key_(key) {}
  ~SodiumProtector() override { sodium_memzero(key_.data(), key_.size()); }

  std::string Protect(std::string_view plain) const override {
    // The layout is nonce, ciphertext, tag. A 10-byte password takes 24 + 10 + 16 = 50 bytes,
    // which become 68 base64 characters, or 75 with the prefix.
    std::vector<unsigned char> box(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                                   crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned char* nonce = box.data();
    // Drawn anew for each call, because reusing a nonce under one key would break the encryption.
    // It is stored in the clear, since decryption needs it.
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &clen,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(kAssociated.data()), kAssociated.size(), nullptr, nonce, key_.data());
    std::string out(kPrefix);
    std::string b64(sodium_base64_encoded_len(box.size(), kB64), '\0');
    sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), kB64);
    // sodium_base64_encoded_len counts the terminating zero, which must not end up in the text: 69
    // becomes 68 in the example above.
    b64.resize(std::strlen(b64.c_str()));
    return out + b64;
  }

  std::expected<std::string, std::string> Unprotect(std::string_view text) const override {
    if (!IsProtected(text)) return std::unexpected("not a protected text");
    text.remove_prefix(kPrefix.size());
    if (text.empty()) return std::unexpected("protected text is empty");
    // Decoded base64 is shorter than its text, so this size is enough.
    std::vector<unsigned char> box(text.size());
    size_t len = 0;
    // With no characters to ignore and no end pointer, the entire text must be valid base64; even
    // a trailing newline fails.
    if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &len, nullptr, kB64) != 0)
      return std::unexpected("protected text is not valid base64");
    constexpr size_t kOverhead = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // Keeps the subtraction below from wrapping around. A length of exactly 40 is valid and stands
    // for an empty password.
    if (len < kOverhead) return std::unexpected("protected text is too short");
    std::string plain(len - kOverhead, '\0');
    unsigned long long plen = 0;
    const unsigned char* nonce = box.data();
    // The tag is verified over ciphertext and associated data, so a changed byte, another key or
    // another kAssociated ends in the error and no plaintext is returned.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
            nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, len - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            reinterpret_cast<const unsigned char*>(kAssociated.data()), kAssociated.size(), nonce, key_.data()) != 0)
      return std::unexpected("protected text does not open with this user's key");
    plain.resize(plen);
    return plain;
  }

 private:
  Key key_;
};

}  // namespace

bool IsProtected(std::string_view text) { return text.starts_with(kPrefix); }

std::expected<std::unique_ptr<Protector>, std::string> OpenUserProtector(const std::filesystem::path& dir) {
  // Must come before any other libsodium call. It returns 1 when the library is already
  // initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected("libsodium failed to initialise");
  std::error_code ec;
  // Only a directory created here gets mode 0700; an existing one keeps its permissions.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("create key directory " + dir.string() + ": " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  const auto path = dir / kKeyFile;
  if (::access(path.c_str(), F_OK) != 0) {
    if (auto made = createKey(path); !made) return std::unexpected(made.error());
  }
  Key key;
  // The key is read from the file even right after createKey, so processes that started together
  // all use the one that was linked first.
  if (auto loaded = loadKey(path, key); !loaded) return std::unexpected(loaded.error());
  auto protector = std::make_unique<SodiumProtector>(key);
  // The protector has its own copy by now, so this one is wiped from the stack.
  sodium_memzero(key.data(), key.size());
  return protector;
}

std::filesystem::path DefaultKeyDirectory() {
  // An empty XDG_CONFIG_HOME counts as unset.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
    return std::filesystem::path(xdg) / "tarvolen";
  const char* home = std::getenv("HOME");
  // Without HOME the path is relative, ./.config/tarvolen, and so depends on the working
  // directory.
  return std::filesystem::path(home != nullptr ? home : ".") / ".config" / "tarvolen";
}

}  // namespace tarvolen::secret
