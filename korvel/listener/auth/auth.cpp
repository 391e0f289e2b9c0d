/*
 * Keeps the current authenticator behind a shared store, so a listener can hold on to one store
 * while the users behind it are swapped. NewAuthStore makes an independent store; the two
 * accessors return process-wide ones, created on first call.
 */
#include "korvel/listener/auth/auth.h"

#include <atomic>

namespace korvel::listener {
namespace {

class authStore final : public auth::AuthStore {
 public:
  explicit authStore(std::shared_ptr<const auth::Authenticator> a) : a_(std::move(a)) {}
  // The caller gets its own reference, so an authenticator replaced meanwhile lives on until the
  // caller lets go.
  std::shared_ptr<const auth::Authenticator> Authenticator() const override { return a_.load(); }
  void SetAuthenticator(std::shared_ptr<const auth::Authenticator> a) override { a_.store(std::move(a)); }

 private:
  // Replaced by a configuration apply while connection tasks read it.
  std::atomic<std::shared_ptr<const auth::Authenticator>> a_;
};

class nilAuthStore final : public auth::AuthStore {
 public:
  std::shared_ptr<const auth::Authenticator> Authenticator() const override { return nullptr; }
  void SetAuthenticator(std::shared_ptr<const auth::Authenticator>) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(std::shared_ptr<const auth::Authenticator> authenticator) {
  return std::make_shared<authStore>(std::move(authenticator));
}

const AuthStorePtr& DefaultAuthStore() {
  // Never freed, so the returned reference stays valid even during static destruction at exit.
  static const auto* s = new AuthStorePtr(NewAuthStore(nullptr));
  return *s;
}

const AuthStorePtr& NilAuthStore() {
  static const auto* s = new AuthStorePtr(std::make_shared<nilAuthStore>());
  return *s;
}

}  // namespace korvel::listener
