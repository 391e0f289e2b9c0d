// A stream-multiplexing session over one underlying connection: the part every framing (smux, yamux, h2mux) shares.
#pragma once

#include <chrono>
#include <memory>

#include "korvel/common/net/conn.h"
#include "korvel/transport/mux/wire.h"

namespace korvel::mux {

class Session {
 public:
  virtual ~Session() = default;
  // A new stream to the peer.
  virtual net::Task<Result<net::ConnPtr>> OpenStream() = 0;
  // The next stream the peer opened; fails once the session has ended.
  virtual net::Task<Result<net::ConnPtr>> AcceptStream() = 0;
  virtual size_t NumStreams() const = 0;
  virtual bool IsClosed() const = 0;
  // Whether another stream may be opened now.
  virtual bool CanTakeNewRequest() const { return !IsClosed(); }
  // Ends the session and every stream of it.
  virtual Error Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// The settings of an smux session. Version 2 adds per-stream windows: the reader reports what it consumed and
// its stream buffer, and a writer keeps no more than the peer's window in flight.
struct SmuxConfig {
  int Version = 1;
  bool KeepAliveDisabled = true;
  std::chrono::milliseconds KeepAliveInterval{10000};
  std::chrono::milliseconds KeepAliveTimeout{30000};
  int64_t MaxFrameSize = 32768;
  int64_t MaxReceiveBuffer = 4194304;
  int64_t MaxStreamBuffer = 65536;
};
// The multiplexer's own check of a configuration.
Error VerifySmuxConfig(const SmuxConfig& c);

// smux version 1: keep-alive off, frames of at most 32768 bytes, 4194304 bytes of receive buffer, 65536 per
// stream. The client opens odd stream ids, the server even ones.
SessionPtr NewSmuxSession(net::ConnPtr conn, bool client);
// smux with the given settings (checked by the caller with VerifySmuxConfig).
SessionPtr NewSmuxSession(net::ConnPtr conn, bool client, const SmuxConfig& config);
// yamux with its default settings: 256 KiB stream windows, window updates once half is read.
SessionPtr NewYamuxSession(net::ConnPtr conn, bool client);
// Cleartext HTTP/2 with prior knowledge: every stream a CONNECT request for "localhost", 1 MiB stream windows.
Result<SessionPtr> NewH2MuxSession(net::ConnPtr conn, bool client);

// The framing's session over conn.
Result<SessionPtr> NewSession(Protocol p, net::ConnPtr conn, bool client);

}  // namespace korvel::mux
