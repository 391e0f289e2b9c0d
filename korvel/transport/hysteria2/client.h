// The Hysteria2 client: one QUIC connection to the server, made on the first dial and again after it ended,
// authenticated by an HTTP/3 request answered 233; a stream per proxied TCP connection and QUIC datagrams for
// UDP sessions. The sending rate follows the server's answer: Brutal at a known rate, else the BBR callback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/hysteria/conns/udp/hop.h"
#include "korvel/transport/hysteria2/obfs.h"
#include "korvel/transport/hysteria2/protocol.h"
#include "korvel/transport/hysteria2/realm.h"

namespace korvel::hysteria2 {

// Dials QUIC to "host:port" over sockets from packetDialer (which adds the obfuscation and hopping layers).
using QuicDialFunc = std::function<net::Task<Result<quic::QuicConnPtr>>(
    ContextPtr ctx, std::string addr, constant::DialerPtr packetDialer, quic::Config cfg, bool early)>;

struct ClientConfig {
  std::string ServerAddr;  // "host:port"
  std::vector<uint16_t> ServerPorts;  // not empty: port hopping over these
  std::chrono::nanoseconds MinHopInterval{std::chrono::seconds(30)}, MaxHopInterval{std::chrono::seconds(30)};
  hysteria::udp::Ticker HopTicker;  // none: the clock
  uint64_t SendBPS = 0, RecvBPS = 0;
  std::string Password;
  ObfsConfig Obfs;
  quic::Config Quic;
  size_t UdpMTU = 1197;
  QuicDialFunc QuicDial;
  constant::DialerPtr PacketDialer;
  // Installs BBR on a connection that does not run Brutal.
  std::function<void(const quic::QuicConnPtr&)> SetBBR;
  // Set: the server is met through this realm (its addresses, not ServerAddr, are dialled).
  std::optional<RealmConfig> Realm;
};

struct clientSession;
class UDPConn;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientConfig cfg);
  ~Client();
  // A stream to addr ("host:port") once the server accepted it.
  net::Task<Result<net::ConnPtr>> DialTCP(ContextPtr ctx, std::string addr);
  // A UDP session: datagrams written go to their address, reads report their source.
  net::Task<Result<net::PacketConnPtr>> ListenUDP(ContextPtr ctx);
  // Ends the connection with err's text as the reason; later dials fail.
  Error Close(const Error& err);

  const ClientConfig& Config() const { return cfg_; }
  // The connection in use (tests): none before the first dial.
  quic::QuicConnPtr Connection() const;
  // Whether the server offered UDP, and the rate it receives at ("auto": -1), once connected (tests).
  struct ServerInfo {
    bool udp = false;
    int64_t rx = 0;
    std::string congestion;  // "brutal" or "bbr"
    uint64_t brutalBPS = 0;
  };
  std::optional<ServerInfo> Info() const;

 private:
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}
  net::Task<Result<std::shared_ptr<clientSession>>> session(ContextPtr ctx);
  net::Task<Result<std::shared_ptr<clientSession>>> connect(ContextPtr ctx);
  friend class UDPConn;

  ClientConfig cfg_;
  constant::DialerPtr layered_;
  std::shared_ptr<RealmAPI> realm_;
  net::packet::AsyncMutex connectMu_;
  mutable std::mutex mu_;
  std::shared_ptr<clientSession> current_;
  bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

// The client's reading of the answer to its authentication: failure unless 233, else what the server offers
// and the congestion choice ("brutal" at brutalBPS, or "bbr"), given the rate we would send at.
Result<Client::ServerInfo> ReadAuthResponse(int status, const ::korvel::http::Header& h, uint64_t sendBPS);

}  // namespace korvel::hysteria2
