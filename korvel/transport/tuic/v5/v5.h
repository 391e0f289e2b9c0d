// The version 5 client and server handler over one QUIC connection, and the packet connection of one UDP
// association.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/runtime.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/transport/tuic/types/types.h"
#include "korvel/transport/tuic/v5/protocol.h"

namespace korvel::tuic::v5 {

using DialFunc = std::function<net::Task<Result<quic::QuicConnPtr>>(ContextPtr)>;

// The application error code of the close that refuses wrong credentials.
inline constexpr uint64_t kAuthenticationFailed = 0xFFFFFFF1;
// err, marked not worth another dial when conn ended by the server's refusal of the credentials: another attempt
// would present the same ones.
Error RefusedOr(const quic::QuicConnPtr& conn, Error err);

// Reads one Connect or Packet from a stream, no byte beyond it.
net::Task<Result<Connect>> ReadConnectFrom(net::Conn& c);
net::Task<Result<Packet>> ReadPacketFrom(net::Conn& c);

// The packet connection of one association: every payload one Packet, in datagrams (fragmented when larger than
// maxUdpRelayPacketSize) or on a unidirectional stream of its own.
class quicStreamPacketConn final : public net::PacketConn {
 public:
  struct Options {
    uint16_t connId = 0;
    QuicSessionPtr quicConn;
    net::BufferedConnPtr inputConn;  // client only
    UdpRelayMode udpRelayMode = UdpRelayModeNative;
    size_t maxUdpRelayPacketSize = MaxFragmentPayload;
    std::function<void(const Error&)> deferQuicConnFn;
    std::function<void()> closeDeferFn;
    std::shared_ptr<std::atomic<bool>> writeClosed;  // server only
  };
  explicit quicStreamPacketConn(Options o);
  ~quicStreamPacketConn() override;
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  // The whole reassembled payload and its source.
  net::Task<Result<std::pair<Bytes, HostPort>>> WaitReadFrom();
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override;
  HostPort LocalAddr() const override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Error SetDeadline(net::Deadline t) override { return SetReadDeadline(t); }

 private:
  Options o_;
  std::mutex mu_;  // inputConn
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  Error closeErr_;
  deFragger defrag_;
};

struct ClientOption {
  utils::UUID Uuid;
  std::string Password;
  tuic::UdpRelayMode UdpRelayMode = UdpRelayModeNative;
  size_t MaxUdpRelayPacketSize = MaxFragmentPayload;
  int64_t MaxOpenStreams = 100;
};

class Client final : public tuic::Client, public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private, ClientOption opt, bool udp, DialFunc dial);
  ~Client() override;

  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, const constant::Metadata& m) override;
  net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, const constant::Metadata& m) override;
  int64_t OpenStreams() const override;
  // The connection in use, if any (tests and statistics).
  quic::QuicConnPtr Conn() const;
  void Close() override;

 private:
  struct state;
  net::Task<Result<quic::QuicConnPtr>> getQuicConn(ContextPtr ctx);
  void deferQuicConn(const quic::QuicConnPtr& c, const Error& err);
  void forceClose(quic::QuicConnPtr c, const Error& err);
  void release(quic::QuicConnPtr c);

  ClientOption opt_;
  bool udp_;
  DialFunc dial_;
  std::shared_ptr<state> st_;
};
using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(ClientOption opt, bool udp, DialFunc dial);

// Takes over a relayed stream or one UDP payload; the additions set the inbound user.
using HandleTcpFn = std::function<net::Task<Error>(net::ConnPtr conn, Bytes socksAddr, std::string user)>;
using HandleUdpFn = std::function<net::Task<Error>(Bytes socksAddr, constant::UDPPacketPtr packet,
                                                   UDPSource source, std::string user)>;

struct ServerOption {
  HandleTcpFn HandleTcp;
  HandleUdpFn HandleUdp;
  std::map<std::array<uint8_t, 16>, std::string> Users;
  size_t MaxUdpRelayPacketSize = MaxFragmentPayload;
};

// One accepted connection's version 5 state. Streams and packets that come before the Authenticate wait for it.
class serverHandler : public std::enable_shared_from_this<serverHandler> {
 public:
  serverHandler(std::shared_ptr<const ServerOption> opt, QuicSessionPtr conn, utils::UUID uuid);
  bool AuthOk() const { return authOk_.load(); }
  net::Task<Error> HandleMessage(Bytes datagram);
  net::Task<Error> HandleStream(net::ConnPtr conn);
  void HandleTimeout();
  // The connection ended undecided: what waits for the decision is refused.
  void HandleConnectionEnd();
  // The whole of one unidirectional stream.
  net::Task<Error> HandleUniStream(Bytes data);
  std::string AuthUUID() const;

 private:
  struct udpInput {
    std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
    deFragger defrag;
  };
  net::Task<bool> waitAuth();
  void decide(bool ok, const utils::UUID& uuid);
  net::Task<Error> parsePacket(Packet p, UdpRelayMode mode);

  std::shared_ptr<const ServerOption> opt_;
  QuicSessionPtr conn_;
  utils::UUID uuid_;
  Chan<bool> authCh_{0};
  std::atomic<bool> authOk_{false};
  mutable std::mutex mu_;  // authUUID_, udpInputs_
  std::string authUUID_;
  std::once_flag authOnce_;
  std::map<uint16_t, std::shared_ptr<udpInput>> udpInputs_;
};

}  // namespace korvel::tuic::v5
