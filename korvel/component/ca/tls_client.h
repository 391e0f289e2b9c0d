// A TLS client session over any kernel connection, set up from a completed TLS configuration.
#pragma once

#include "korvel/common/net/conn.h"
#include "korvel/component/ca/config.h"

namespace korvel::ca {

class TLSConn : public net::Conn {
 public:
  virtual ConnectionState State() const = 0;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// Runs the client handshake over raw and returns the session; raw is closed when it fails. The peer is checked
// against cfg.RootCAs for cfg.ServerName (or, when that is empty, `serverName`), then VerifyConnection runs.
// Bound the handshake with the caller's own deadline.
net::Task<Result<TLSConnPtr>> Client(net::ConnPtr raw, TLSConfigPtr cfg, std::string serverName = {});

}  // namespace korvel::ca
