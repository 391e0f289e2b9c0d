// User and password checks of the local inbounds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::vector<std::string> Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};

// The holder of the current authenticator, implemented by the inbound layer.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // Possibly null.
  virtual std::shared_ptr<const auth::Authenticator> Authenticator() const = 0;
  virtual void SetAuthenticator(std::shared_ptr<const auth::Authenticator> a) = 0;
};

// Null for an empty list. A later entry for a name replaces the earlier password; Users lists every entry's
// name in input order, duplicates kept.
std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts every name and password and lists no users.
const std::shared_ptr<const Authenticator>& AlwaysValid();

}  // namespace korvel::auth
