// The Hysteria client: one QUIC connection per node, made on the first dial and again after it ended, with a
// control stream for the hello, a stream per relayed TCP connection and per UDP session, and the sessions'
// packets as datagrams.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/hysteria/core/protocol.h"
#include "korvel/transport/hysteria/transport/transport.h"

namespace korvel::hysteria::core {

// The congestion controller for the rate the server granted; a refused rate fails the connect.
using CongestionFactory = std::function<Result<quic::CongestionControlPtr>(uint64_t bps)>;

// A UDP session: payloads with "host:port" texts.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // The next message; "closed" once the session ended.
  virtual net::Task<Result<std::pair<std::vector<uint8_t>, std::string>>> ReadFrom() = 0;
  virtual Error WriteTo(std::span<const uint8_t> p, std::string_view addr) = 0;
  virtual Error Close() = 0;
  virtual HostPort LocalAddr() const = 0;
  virtual Error SetDeadline(net::Deadline t) = 0;
  virtual Error SetReadDeadline(net::Deadline t) = 0;
  virtual Error SetWriteDeadline(net::Deadline t) = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

struct ClientOptions {
  transport::ClientTransport::Settings transport;  // protocol, server, ports, TLS, QUIC, obfuscation, hops
  uint64_t sendBPS = 0, recvBPS = 0;
  std::vector<uint8_t> auth;
  CongestionFactory congestionFactory;
  bool fastOpen = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions o);
  ~Client();

  net::Task<Result<net::ConnPtr>> DialTCP(std::string host, uint16_t port, utils::PacketDialerPtr dialer);
  net::Task<Result<UDPConnPtr>> DialUDP(utils::PacketDialerPtr dialer);
  // Closes the connection with code 0; later dials fail with "closed".
  Error Close();

  // The connection in use, or none (tests and statistics).
  quic::QuicConnPtr Session() const;

  using SessionMap = std::map<uint32_t, Chan<udpMessage>>;

 private:
  net::Task<Error> connectToServer(utils::PacketDialerPtr dialer);
  net::Task<Result<std::pair<quic::QuicConnPtr, quic::StreamPtr>>> openStreamWithReconnect(
      utils::PacketDialerPtr dialer);
  void handleMessage(quic::QuicConnPtr conn);
  void deliver(udpMessage m);

  ClientOptions o_;
  transport::ClientTransport transport_;
  net::packet::AsyncMutex reconnectMutex_;
  mutable std::mutex sessionMu_;  // quicSession_ and closed_
  quic::QuicConnPtr quicSession_;
  bool closed_ = false;
  std::shared_mutex udpSessionMutex_;
  std::shared_ptr<SessionMap> udpSessionMap_ = std::make_shared<SessionMap>();
  std::mutex defragMu_;
  defragger udpDefragger_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace korvel::hysteria::core
