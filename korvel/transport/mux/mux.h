// The multiplexing client (many logical connections over a few underlying ones) and the server side that
// accepts such underlying connections.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/common/base/async_lock.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"
#include "korvel/transport/mux/session.h"
#include "korvel/transport/mux/wire.h"

namespace korvel::mux {

struct BrutalSettings {
  bool Enabled = false;
  uint64_t SendBps = 0;
  uint64_t ReceiveBps = 0;
};

struct ClientOptions {
  // Opens one underlying connection to the multiplexing pseudo-destination.
  std::function<net::Task<Result<net::ConnPtr>>()> Dial;
  std::string Protocol;  // "smux", "yamux", "h2mux"; "" is "h2mux"
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  bool Padding = false;
  BrutalSettings Brutal;
  std::chrono::milliseconds TCPTimeout{5000};
  // Debug lines; none when unset.
  std::function<void(const std::string&)> Debug;
};

class Client {
 public:
  // "unknown protocol: <text>" for a protocol it does not know.
  static Result<std::shared_ptr<Client>> New(ClientOptions o);

  // A TCP stream to destination.
  net::Task<Result<net::ConnPtr>> DialTCP(const HostPort& destination);
  // A packet-addressed UDP stream; every packet carries its own address, the first goes to destination's
  // stream request.
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const HostPort& destination);
  // Closes every session and stream.
  void Reset();

  size_t NumSessions() const;
  Protocol Proto() const { return proto_; }
  const ClientOptions& Options() const { return o_; }

 private:
  Client(ClientOptions o, Protocol p) : o_(std::move(o)), proto_(p) {}
  net::Task<Result<net::ConnPtr>> openStream();
  net::Task<Result<SessionPtr>> session();
  net::Task<Result<SessionPtr>> newSession();

  ClientOptions o_;
  Protocol proto_;
  mutable std::mutex mu_;
  std::vector<SessionPtr> sessions_;
  // Choosing a session and opening a new one is one step, so that concurrent first streams share it.
  AsyncLock choosing_;
};

struct ServerHandler {
  // A TCP stream; the callee owns it.
  std::function<net::Task<void>(net::ConnPtr, HostPort destination)> NewConnection;
  // A UDP stream: connected (packetAddr false, every packet to destination) or packet-addressed.
  std::function<net::Task<void>(net::PacketConnPtr, HostPort destination, bool packetAddr)> NewPacketConnection;
  std::function<void(const std::string&)> Info;
};

struct ServerOptions {
  // Refuse underlying connections without padding.
  bool Padding = false;
  BrutalSettings Brutal;
};

// Serves one underlying connection until it ends; every stream runs in a task of its own.
net::Task<Error> ServeConn(net::ConnPtr conn, ServerOptions o, ServerHandler h);

// Reports a handshake failure on a server stream before anything was written on it (status 1 and the text);
// false when c is no multiplexed server stream or something was written already.
net::Task<bool> ReportHandshakeFailure(net::Conn& c, const Error& e);

}  // namespace korvel::mux
