// An outer security layer (a TLS session, an encrypted record stream) whose buffered bytes a flow running inside
// it may take over once its peer has switched to sending beneath the layer.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/common/net/conn.h"

namespace korvel::net {

class SecureLayer {
 public:
  virtual ~SecureLayer() = default;
  // TLS reports its handshake state and version; a layer that is not TLS has neither to report.
  virtual bool IsTLS() const { return true; }
  virtual bool HandshakeComplete() const = 0;
  // The negotiated protocol version (0x0304 for TLS 1.3); 0 before the handshake.
  virtual uint16_t Version() const = 0;
  // The connection beneath the layer.
  virtual ConnPtr NetConn() const = 0;
  // Opened bytes the layer holds and has not delivered. Each byte is handed out once: what is taken is gone
  // from the layer. The layer opens nothing beyond what its reader asked for.
  virtual std::vector<std::byte> TakeInput() = 0;
  // Received bytes the layer has not opened yet, handed out once. Taken after TakeInput.
  virtual std::vector<std::byte> TakeRawInput() = 0;
};

}  // namespace korvel::net
