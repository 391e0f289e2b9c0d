#include "korvel/component/auth/auth.h"

#include <array>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unordered_map>

namespace korvel::auth {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view s) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Passwords are compared through their SHA-256 digests with CRYPTO_memcmp, so the time taken reveals neither
// the stored password's length nor how much of it matched; an unknown name compares against a random digest
// so that it costs the same.
class inMemoryAuthenticator final : public Authenticator {
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = Entry{u.Pass, sha256(u.Pass)};
      usernames_.push_back(u.User);
    }
    RAND_bytes(absent_.data(), static_cast<int>(absent_.size()));
  }

  std::vector<std::string> Users() const override { return usernames_; }

  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    const Digest& want = it != storage_.end() ? it->second.digest : absent_;
    Digest got = sha256(pass);
    bool match = CRYPTO_memcmp(want.data(), got.data(), got.size()) == 0;
    // A digest match is confirmed byte for byte; the lengths are then known to be equal.
    return match && it != storage_.end() && it->second.pass.size() == pass.size() &&
           CRYPTO_memcmp(it->second.pass.data(), pass.data(), pass.size()) == 0;
  }

 private:
  struct Entry {
    std::string pass;
    Digest digest;
  };
  std::unordered_map<std::string, Entry> storage_;
  std::vector<std::string> usernames_;
  Digest absent_{};
};

class alwaysValid final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<inMemoryAuthenticator>(users);
}

const std::shared_ptr<const Authenticator>& AlwaysValid() {
  static const std::shared_ptr<const Authenticator> a = std::make_shared<alwaysValid>();
  return a;
}

}  // namespace korvel::auth
