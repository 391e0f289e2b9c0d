// The version 4 client and server handler: a pre-shared token, a Response to every Connect, 32-bit
// association ids, no fragments.
#pragma once

#include "korvel/transport/tuic/v4/protocol.h"
#include "korvel/transport/tuic/v5/v5.h"

namespace korvel::tuic::v4 {

using v5::DialFunc;
using v5::HandleTcpFn;
using v5::HandleUdpFn;
using v5::kAuthenticationFailed;
using v5::RefusedOr;

// These read from a live stream, where ReadConnect and its like need the bytes at hand. On success
// they consume exactly one command and leave what follows on c.
net::Task<Result<Connect>> ReadConnectFrom(net::Conn& c);
net::Task<Result<Packet>> ReadPacketFrom(net::Conn& c);
net::Task<Result<Response>> ReadResponseFrom(net::Conn& c);

// One association's packets, at either end. The client sets inputConn and reads from it; the
// server leaves it null, so there ReadFrom fails and just WriteTo is of use.
class quicStreamPacketConn final : public net::PacketConn {
 public:
  struct Options {
    uint32_t connId = 0;
    QuicSessionPtr quicConn;
    net::BufferedConnPtr inputConn;  // client only
    UdpRelayMode udpRelayMode = UdpRelayModeNative;
    // Limits the payload without the command's header, and in native mode alone.
    size_t maxUdpRelayPacketSize = 1373;
    std::function<void(const Error&)> deferQuicConnFn;
    std::function<void()> closeDeferFn;
    std::shared_ptr<std::atomic<bool>> writeClosed;  // server only
  };
  explicit quicStreamPacketConn(Options o) : o_(std::move(o)) {}
  // Close does its work once, so this adds nothing after an explicit Close.
  ~quicStreamPacketConn() override { Close(); }
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override;
  HostPort LocalAddr() const override { return o_.quicConn->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Error SetDeadline(net::Deadline t) override { return SetReadDeadline(t); }

 private:
  Options o_;
  // Guards o_.inputConn, which Close takes out; the other options do not change after
  // construction.
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  Error closeErr_;
};

struct ClientOption {
  std::array<uint8_t, 32> Token{};
  tuic::UdpRelayMode UdpRelayMode = UdpRelayModeNative;
  // Zero lets DialContext wait for the Response without a deadline.
  std::chrono::milliseconds RequestTimeout{0};
  size_t MaxUdpRelayPacketSize = 1373;
  bool FastOpen = false;
  // Reaching this number is already a refusal, so 100 admits 99 at a time, counting those closed
  // in the last five seconds.
  int64_t MaxOpenStreams = 100;
};

// Must be owned by a shared_ptr, as NewClient arranges: the dial paths call shared_from_this,
// which throws without an owner.
class Client final : public tuic::Client, public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private, ClientOption opt, bool udp, DialFunc dial);
  ~Client() override;
  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, const constant::Metadata& m) override;
  net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, const constant::Metadata& m) override;
  int64_t OpenStreams() const override;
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
  // Shared with background tasks and associations, which may outlive the client.
  std::shared_ptr<state> st_;
};
using ClientPtr = std::shared_ptr<Client>;
ClientPtr NewClient(ClientOption opt, bool udp, DialFunc dial);

struct ServerOption {
  HandleTcpFn HandleTcp;
  HandleUdpFn HandleUdp;
  // A match with one of these is enough; an empty list refuses every token.
  std::vector<std::array<uint8_t, 32>> Tokens;
  size_t MaxUdpRelayPacketSize = 1373;
};

// Serves one QUIC connection. Commands may arrive before the token, so streams and packets are
// parsed first and then wait for the decision.
class serverHandler : public std::enable_shared_from_this<serverHandler> {
 public:
  serverHandler(std::shared_ptr<const ServerOption> opt, QuicSessionPtr conn, utils::UUID uuid);
  bool AuthOk() const { return authOk_.load(); }
  net::Task<Error> HandleMessage(Bytes datagram);
  net::Task<Error> HandleStream(net::ConnPtr conn);
  void HandleTimeout();
  // The connection ended undecided: what waits for the decision is refused.
  void HandleConnectionEnd();
  net::Task<Error> HandleUniStream(Bytes data);

 private:
  net::Task<bool> waitAuth();
  net::Task<Error> parsePacket(Packet p, UdpRelayMode mode);
  std::shared_ptr<const ServerOption> opt_;
  QuicSessionPtr conn_;
  utils::UUID uuid_;
  // Carries no values; closing it wakes all who wait in waitAuth.
  Chan<bool> authCh_{0};
  std::atomic<bool> authOk_{false};
  std::once_flag authOnce_;
  std::mutex mu_;
  // One flag per association id, true once dissociated. Packet connections hold the flag
  // themselves and still see it after the entry is erased; mu_ guards the map, not the flags.
  std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> udpInputs_;
};

}  // namespace korvel::tuic::v4
