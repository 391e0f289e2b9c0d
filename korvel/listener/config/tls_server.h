// A TLS server over accepted connections: the handshake runs on the first read or write of each connection,
// so a slow client never holds up the accept loop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/component/ca/ca.h"

namespace korvel::listener {

enum class ClientAuthPolicy { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

// "request", "require-any", "verify-if-given", "require-and-verify"; any other text is None.
ClientAuthPolicy ClientAuthTypeFromString(std::string_view t);

struct TLSServerConfig {
  ca::KeyPairLoader Certificate;  // the current pair, asked for at every handshake
  ClientAuthPolicy ClientAuth = ClientAuthPolicy::None;
  ca::CertPoolPtr ClientCAs;       // for the two verifying policies
  ca::TimeSource Time;             // none: the system clock
  // ALPN in the server's preference order; a client offering none of them is refused, except that an
  // "http/1.1" client of an "h2" server goes on without ALPN. Empty: ALPN is not answered.
  std::vector<std::string> NextProtos;
};

// Sets tls's client-auth policy from its name; a CA list with no policy named means "require-and-verify". The
// verifying policies get the list loaded as their CAs; fails when it does not load.
Error SetClientAuth(TLSServerConfig& tls, std::string_view type, std::string_view caCerts);

Result<net::ListenerPtr> NewTLSListener(net::ListenerPtr inner, TLSServerConfig cfg);

// The peer certificates (DER, leaf first) a TLS server connection received; empty for other connections.
std::vector<std::string> PeerCertificates(const net::Conn& c);

}  // namespace korvel::listener
