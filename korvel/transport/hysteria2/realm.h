// Meeting through a realm rendezvous server: a server peer behind NAT registers its public addresses (learnt by
// STUN on its QUIC socket), renews them and answers "punch" events; a client peer learns its own addresses the
// same way, asks the realm to connect and gets the server peer's. Both then send punch datagrams from the very
// socket QUIC will use, so each NAT opens a path to the other.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/component/http/transport.h"
#include "korvel/transport/hysteria2/protocol.h"
#include "korvel/transport/tls/tls.h"

namespace korvel::hysteria2 {

// STUN Binding (RFC 5389), the part a client needs.
namespace stun {
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kDefaultPort = 3478;
using TransactionID = std::array<uint8_t, 12>;
Bytes BindingRequest(const TransactionID& id);
// The transaction of a well-formed STUN message; none for anything else.
std::optional<TransactionID> MessageTransaction(View b);
// The (XOR-)MAPPED-ADDRESS of a Binding success response to id.
std::optional<AddrPort> ParseBindingResponse(View b, const TransactionID& id);
}  // namespace stun

// Punch datagrams: a 16-byte random salt and BLAKE2b-256 keyed with the 32-byte obfs key over a label, the salt
// and the 16-byte nonce. Only a peer that knows both from the rendezvous can make or recognise one.
inline constexpr size_t kPunchSize = 48;
Bytes MakePunch(View nonce, View key);
bool IsPunch(View datagram, View nonce, View key);

using LookupFunc = std::function<net::Task<Result<std::vector<IP>>>(ContextPtr ctx, std::string host, bool v4, bool v6)>;

struct RealmConfig {
  std::string ServerURL;  // "https://host[:port][/prefix]"
  std::string Token;      // the realm token
  std::string RealmID;
  std::vector<std::string> STUNServers;  // "host" or "host:port"
  std::shared_ptr<::korvel::http::Transport> HTTP;
  LookupFunc Lookup;
  // The server peer renews its session this often (the session lives 60 s).
  std::chrono::nanoseconds HeartbeatInterval{std::chrono::seconds(20)};
};

// A realm client's settings from the four realm fields: its HTTP client takes the kernel's usual defaults (HTTP/2
// when the realm offers it), connects through dial with tlsConfig, and STUN server names resolve through lookup.
Result<RealmConfig> NewRealmConfig(std::string serverURL, std::string token, std::string realmID,
                                   std::vector<std::string> stunServers, const tls::TLSConfig& tlsConfig,
                                   ::korvel::http::DialFunc dial, LookupFunc lookup);

// A UDP socket shared by QUIC, STUN and punching: a pump reads it and keeps STUN answers and punch datagrams
// away from QUIC.
class RealmPacketConn final : public net::PacketConn, public std::enable_shared_from_this<RealmPacketConn> {
 public:
  static std::shared_ptr<RealmPacketConn> New(net::PacketConnPtr inner);
  ~RealmPacketConn() override;
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override;
  HostPort LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Wrapper* Upstream() const override { return inner_.get(); }

  // The address a STUN server sees this socket as: a few tries within timeout.
  net::Task<Result<AddrPort>> Stun(AddrPort server, std::chrono::nanoseconds timeout);
  // Punches for nonce are taken out from now on; the first one's sender is reported by WaitPunch.
  void Expect(const Bytes& nonce, const Bytes& key);
  void Forget(const Bytes& nonce);
  net::Task<std::optional<HostPort>> WaitPunch(const Bytes& nonce, std::chrono::nanoseconds timeout);
  // Datagrams taken out so far (tests).
  size_t Taken() const;

 private:
  explicit RealmPacketConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  struct datagram {
    Bytes data;
    HostPort from;
  };
  struct expected {
    Bytes key;
    std::shared_ptr<Chan<HostPort>> seen;
  };
  static net::Task<void> pump(std::weak_ptr<RealmPacketConn> weak, net::PacketConnPtr inner);
  bool takeOut(View d, const HostPort& from);

  net::PacketConnPtr inner_;
  Chan<datagram> queue_{4096};
  mutable std::mutex mu_;
  std::map<stun::TransactionID, std::shared_ptr<Chan<AddrPort>>> stun_;
  std::map<Bytes, expected> punches_;
  size_t taken_ = 0;
};
using RealmPacketConnPtr = std::shared_ptr<RealmPacketConn>;

// The rendezvous API.
class RealmAPI {
 public:
  explicit RealmAPI(RealmConfig cfg) : cfg_(std::move(cfg)) {}
  const RealmConfig& Config() const { return cfg_; }
  net::Task<Result<std::string>> Register(ContextPtr ctx, const std::vector<std::string>& addresses) const;
  // An "invalid session token" answer comes back as ErrSessionGone.
  net::Task<Error> Heartbeat(ContextPtr ctx, const std::string& session, const std::vector<std::string>& addresses) const;
  net::Task<Error> Deregister(ContextPtr ctx, const std::string& session) const;
  // The event stream's body; read it with NextEvent.
  net::Task<Result<::korvel::http::BodyPtr>> Events(ContextPtr ctx, const std::string& session) const;
  // The server peer's addresses.
  net::Task<Result<std::vector<std::string>>> Connect(ContextPtr ctx, const std::vector<std::string>& addresses,
                                                      const std::string& nonce, const std::string& obfs) const;
  net::Task<Error> ConnectResponse(ContextPtr ctx, const std::string& session, const std::string& nonce,
                                   const std::vector<std::string>& addresses) const;
  static const Error& ErrSessionGone();

  // The public addresses of these sockets by STUN; without STUN servers, their own addresses when specific.
  net::Task<Result<std::vector<std::string>>> Discover(ContextPtr ctx, const std::vector<RealmPacketConnPtr>& socks) const;

 private:
  struct reply {
    int status = 0;
    std::string body;
  };
  net::Task<Result<reply>> call(ContextPtr ctx, std::string method, std::string path, std::string bearer,
                                std::string body) const;
  net::Task<Result<std::vector<AddrPort>>> stunServers(ContextPtr ctx) const;
  RealmConfig cfg_;
};

// One server-sent event.
struct RealmEvent {
  std::string kind, data;
};
// Reads the next event from the stream (pending keeps what was read past it); none when the stream ended.
net::Task<std::optional<RealmEvent>> NextEvent(::korvel::http::Body& body, std::string& pending);

// The server peer: registers, renews, answers punches and registers again when the session is lost.
class RealmServerPeer : public std::enable_shared_from_this<RealmServerPeer> {
 public:
  static std::shared_ptr<RealmServerPeer> Start(RealmConfig cfg, std::vector<RealmPacketConnPtr> sockets);
  ~RealmServerPeer();
  void Close();
  // Punch events answered so far (tests).
  size_t Answered() const { return answered_.load(); }

 private:
  RealmServerPeer(RealmConfig cfg, std::vector<RealmPacketConnPtr> sockets)
      : api_(std::move(cfg)), sockets_(std::move(sockets)) {}
  static net::Task<void> run(std::shared_ptr<RealmServerPeer> self);
  net::Task<void> serveSession(ContextPtr ctx, std::string session, std::vector<std::string> addresses);

  RealmAPI api_;
  std::vector<RealmPacketConnPtr> sockets_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<size_t> answered_{0};
};

// The client peer: a socket ready for QUIC and the server peer's address that answered (else its first).
struct RealmMeeting {
  RealmPacketConnPtr socket;
  HostPort server;
};
net::Task<Result<RealmMeeting>> RealmConnect(ContextPtr ctx, const RealmAPI& api, net::PacketConnPtr raw);

}  // namespace korvel::hysteria2
