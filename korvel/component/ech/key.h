// The server's ECH keys: the "ECH KEYS" PEM block (inline, or a file that is watched and reloaded) and the
// provider that hands them to the TLS server at every hello.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/component/tls/server.h"

namespace korvel::ech {

// The body of an "ECH KEYS" block: entries of a 2-byte-length-prefixed private key and a 2-byte-length-prefixed
// ECHConfig.
Result<std::vector<tls::ECHKey>> UnmarshalECHKeys(std::string_view body);

// One "ECH KEYS" PEM block and nothing after it.
Result<std::vector<tls::ECHKey>> ParseECHKeysPEM(std::string_view pem);

// Installs the key provider for key (empty: nothing) into cfg: inline PEM, else a safe path under the home
// directory whose file is reloaded when it changes (a failed reload keeps the keys in service).
Error LoadECHKey(std::string_view key, tls::ServerOptions& cfg);

// The "ECH KEYS" PEM of one entry, as a server's key generator writes it.
std::string MarshalECHKeysPEM(const std::vector<tls::ECHKey>& keys);

}  // namespace korvel::ech
