// The Shadowsocks server: TCP and UDP sockets on every listen address, optionally behind the simple-obfs
// disguise; each stream's request and each datagram go to the listener handler and the tunnel. New runs the
// kernel's own cipher suite; NewWithMethod the same server around any server method of the engine.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/transport/shadowtls/shadowtls.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/listener/config/server_sockets.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/transport/kcptun/kcptun.h"
#include "korvel/transport/shadowsocks/engine/engine.h"

namespace korvel::listener::shadowsocks {

inline constexpr std::string_view kDefaultName = "DEFAULT-SHADOWSOCKS";
inline constexpr std::string_view kProtocol = "shadowsocks";
// The UDP association time-out of the server.
inline constexpr std::chrono::seconds kUDPTimeout{300};

// The legacy setting: the URL's user name is the method, its password the password, its host and port the
// listen address. The scheme is not looked at.
struct SSURL {
  std::string Addr;
  std::string Cipher;
  std::string Password;
};
Result<SSURL> ParseSSURL(std::string_view text);

using ObfsWrapper = std::function<net::ConnPtr(net::ConnPtr)>;
// The server side of the record's disguise; none when it is off; "unsupported simple obfs mode: %s".
Result<ObfsWrapper> NewObfsWrapper(const config::SimpleObfs& o);

class Listener : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener() override;

  // The kernel's own methods; "cipher not supported" for a name it lacks. A failed New closes every socket it
  // opened. Without additions the connections are named "DEFAULT-SHADOWSOCKS".
  static Result<std::shared_ptr<Listener>> New(const config::ShadowsocksServer& cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions = {});
  // The same server around method; with described the decoded streams go to the handler with their destination
  // as a connection description, else in SOCKS form. With kcptun (the record's "kcp-tun" block) every UDP socket
  // serves KCP sessions whose streams are the server's connections, and no TCP socket is opened.
  static Result<std::shared_ptr<Listener>> NewWithMethod(const config::ShadowsocksServer& cfg,
                                                         constant::TunnelPtr tunnel, inbound::Additions additions,
                                                         ::korvel::shadowsocks::engine::ServerMethodPtr method,
                                                         bool described, bool kcptun = false,
                                                         std::shared_ptr<const shadowtls::ServerConfig> shadowTLS = {});

  // Serves one accepted stream; a client that has not sent its request within the handshake time-out
  // (listener::HandshakeTimeout) is closed.
  net::Task<void> HandleConn(net::ConnPtr conn, inbound::Additions additions);

  Error Close() override;
  std::vector<HostPort> AddrList() const override;
  std::string Config() const override { return config_.String(); }

 private:
  static net::Task<void> serveDatagrams(::korvel::shadowsocks::engine::ServerPacketConnPtr pc, HostPort inAddr,
                                        std::shared_ptr<std::atomic<bool>> closed, constant::TunnelPtr tunnel,
                                        inbound::Additions additions);

  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  config::ShadowsocksServer config_;
  ::korvel::shadowsocks::engine::ServerMethodPtr method_;
  bool described_ = false;
  ObfsWrapper obfs_;
  std::shared_ptr<const shadowtls::ServerConfig> shadowTLS_;  // the front each stream passes first, when set
  sing::ListenerHandlerPtr handler_;
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
  ServerSockets sockets_;
  std::vector<::korvel::shadowsocks::engine::ServerPacketConnPtr> udp_;
  std::vector<net::PacketConnPtr> kcpSockets_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::listener::shadowsocks
