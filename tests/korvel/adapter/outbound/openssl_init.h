// OpenSSL set up (and its RNG seeded) once, before any outbound test starts a TLS peer.
#pragma once

#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace korvel::outboundtest {

[[maybe_unused]] inline const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

}  // namespace korvel::outboundtest
