// Protection of stored credentials: a password handed to Protect() comes back as text that only this user on this
// machine can turn into the password again. On Linux the text is an XChaCha20-Poly1305 box under a per-user key
// file; other platforms put their own data-protection service behind the same interface.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tarvolen::secret {

class Protector {
 public:
  virtual ~Protector() = default;
  // The protected text of `plain`. A fresh nonce makes two protections of one password differ.
  virtual std::string Protect(std::string_view plain) const = 0;
  // The password inside a protected text; fails when the text was not made with this key or was altered.
  virtual std::expected<std::string, std::string> Unprotect(std::string_view text) const = 0;
};

// True when `text` has the shape of a protected text (its marker prefix); says nothing about its key.
bool IsProtected(std::string_view text);

// The protector of the key file "secret.key" in `dir`. The directory (mode 0700) and the key (mode 0600, 32 random
// bytes) are created when missing; an existing key must be a regular file of this user of the right size.
std::expected<std::unique_ptr<Protector>, std::string> OpenUserProtector(const std::filesystem::path& dir);

// Where the per-user key lives by default: $XDG_CONFIG_HOME/tarvolen, else $HOME/.config/tarvolen.
std::filesystem::path DefaultKeyDirectory();

}  // namespace tarvolen::secret
