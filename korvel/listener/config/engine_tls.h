// A TLS listener on the own TLS 1.3 engine, for what OpenSSL's server cannot do: Encrypted Client Hello.
#pragma once

#include "korvel/common/net/conn.h"
#include "korvel/component/tls/server.h"
#include "korvel/listener/config/tls_server.h"

namespace korvel::listener {

// Like NewTLSListener (the pair asked for at every handshake, the client-auth policy, ALPN, the clock), with
// the ECH keys of echKey ("ECH KEYS" PEM inline or a watched file). Each handshake runs in its own task.
// The engine's server options of cfg: the pair asked for at every handshake, the client-auth policy and CAs,
// ALPN, the clock and the ECH keys of echKey (none when empty). QUIC servers take them as they are.
Result<tls::ServerOptions> EngineServerOptions(const TLSServerConfig& cfg, std::string_view echKey);

Result<net::ListenerPtr> NewEngineTLSListener(net::ListenerPtr inner, TLSServerConfig cfg, std::string_view echKey);

}  // namespace korvel::listener
