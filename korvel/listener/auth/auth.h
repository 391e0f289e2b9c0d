// The authentication stores of the local inbounds: one process-wide store that carries the general user list
// (so that a change reaches every default listener without re-creating it), one that never authenticates, and
// stores of their own for listener entries with their own users.
#pragma once

#include <memory>

#include "korvel/component/auth/auth.h"

namespace korvel::listener {

using AuthStorePtr = std::shared_ptr<auth::AuthStore>;

AuthStorePtr NewAuthStore(std::shared_ptr<const auth::Authenticator> authenticator);
// Compared by identity: a listener on this store applies the LAN and skip-auth checks.
const AuthStorePtr& DefaultAuthStore();
// Never has an authenticator; setting one has no effect.
const AuthStorePtr& NilAuthStore();

}  // namespace korvel::listener
