// Operating-system sockets as kernel connections: TCP streams, UDP packet connections and a TCP listener.
// A socket lives on the strand of its first operation (its connection's); calls from elsewhere are carried there.
// Deadlines, raced by timers on it, may change from any thread while an operation waits; Close may come from any
// thread while another is blocked on the socket, which then fails with ErrNetClosing. Close has let the socket go
// when it returns (its port is free, its peer told), whichever thread calls it. A read that loses a race (its
// caller was cancelled) keeps what it got for the next read. TCP_NODELAY is set.
#pragma once

#include <functional>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"

namespace korvel::net {

// Access to the socket handle, for socket options.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Runs fn with the handle, from any thread (a Close meanwhile keeps the number until fn returns); ErrNetClosing
  // when the socket is already closed.
  virtual Error Control(const std::function<void(int fd)>& fn) = 0;
};

Task<Result<ConnPtr>> DialTCP(const HostPort& addr);
// The kernel's TCP connection over a connected stream socket that the caller made (to run its own options
// first). Every descriptor handed to these is owned by the call from then on, and closed when it fails.
Result<ConnPtr> NewTCPConn(int fd);
// Connects the caller's unconnected TCP socket to addr; ends with ctx's error when ctx ends first.
Task<Result<ConnPtr>> ConnectTCP(ContextPtr ctx, int fd, const HostPort& addr);
// Connects the caller's UDP socket to addr: each read and write is one datagram.
Result<ConnPtr> ConnectUDP(int fd, const HostPort& addr);
// Listens on "ip:port" (port 0 picks one).
Result<ListenerPtr> ListenTCP(const HostPort& addr);
// The listener over a bound, listening TCP socket that the caller made (to run its own options first); it
// offers RawConn. The descriptor is owned by the call from then on, and closed when it fails.
Result<ListenerPtr> NewTCPListener(int fd);
// A UDP socket bound to addr; it offers WaitReadFrom itself.
Result<EnhancePacketConnPtr> ListenUDP(const HostPort& addr);
// The same connection over a UDP socket that the caller made and bound (to run its own options before the
// bind). The descriptor is owned by the call from then on, and closed when it fails.
Result<EnhancePacketConnPtr> NewUDPConn(int fd);
// Two ends of a loopback TCP connection.
Task<Result<std::pair<ConnPtr, ConnPtr>>> LoopbackPair();
// Makes Close send a reset instead of a clean end (SO_LINGER 0).
Error SetLingerZero(Conn& c);

}  // namespace korvel::net
