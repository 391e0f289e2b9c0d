// The Sudoku ends of the HTTP mask tunnel: the client's tunnel dial with its early handshake, and the server's
// front that hands each accepted connection to the tunnel server before the Sudoku handshake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/transport/sudoku/obfs/httpmask/server.h"
#include "korvel/transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "korvel/transport/sudoku/protocol.h"

namespace korvel::sudoku {

// "stream", "poll", "auto" and "ws", lowered and trimmed; legacy and the empty mode are not.
bool httpTunnelModeEnabled(std::string_view mode);

using UpgradeFunc = std::function<net::Task<Result<net::ConnPtr>>(net::ConnPtr)>;

Result<httpmask::ClientEarlyHandshake> newClientHTTPMaskEarlyHandshake(const ProtocolConfig& cfg);
// The returned connection is ready for session messages: the early handshake or upgrade ran in the tunnel.
net::Task<Result<net::ConnPtr>> DialHTTPMaskTunnel(ContextPtr ctx, std::string serverAddress, const ProtocolConfig* cfg,
                                                   httpmask::TunnelDialFunc dial, UpgradeFunc upgrade);

using ProtocolConfigPtr = std::shared_ptr<const ProtocolConfig>;

class HTTPMaskTunnelServer {
 public:
  struct Wrapped {
    net::ConnPtr conn;      // what the handshake runs on (none when dealt with)
    ProtocolConfigPtr cfg;  // the configuration it runs with
    bool handled = false;   // answered or failed: nothing more to do
    Error err;
  };
  net::Task<Wrapped> WrapConn(net::ConnPtr c);

  ProtocolConfigPtr cfg;
  httpmask::TunnelServerPtr ts;
};
using HTTPMaskTunnelServerPtr = std::shared_ptr<HTTPMaskTunnelServer>;

HTTPMaskTunnelServerPtr newHTTPMaskTunnelServer(ProtocolConfigPtr cfg, bool passThroughOnReject);
inline HTTPMaskTunnelServerPtr NewHTTPMaskTunnelServer(ProtocolConfigPtr cfg) {
  return newHTTPMaskTunnelServer(std::move(cfg), false);
}
inline HTTPMaskTunnelServerPtr NewHTTPMaskTunnelServerWithFallback(ProtocolConfigPtr cfg) {
  return newHTTPMaskTunnelServer(std::move(cfg), true);
}

}  // namespace korvel::sudoku
