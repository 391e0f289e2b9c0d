#include "korvel/transport/hysteria/transport/transport.h"

#include "korvel/common/base/first_of.h"
#include "korvel/transport/hysteria/conns/udp/obfs.h"
#include "korvel/transport/hysteria/conns/wechat/obfs.h"

namespace korvel::hysteria::transport {

net::Task<Result<net::PacketConnPtr>> ClientTransport::quicPacketConn(const Settings& s, AddrPort server,
                                                                      utils::PacketDialerPtr dialer) const {
  if (s.protocol.empty() || s.protocol == "udp") {
    // With a port list the hopping connection gets the dialer instead of a ready socket, and
    // applies to udp only: the wechat-video branch does not read the list.
    if (!s.serverPorts.empty()) {
      udp::ObfsUDPHopClientPacketConn::Options o;
      o.serverAddr = server.String();
      o.ports = s.serverPorts;
      o.hopInterval = s.hopInterval;
      o.obfs = s.obfuscator;
      o.dialer = dialer;
      o.ticker = s.hopTicker;
      auto c = co_await udp::ObfsUDPHopClientPacketConn::New(std::move(o));
      if (!c) co_return Fail(c.error());
      co_return net::PacketConnPtr(*c);
    }
    auto pc = co_await dialer->ListenPacket(server);
    if (!pc) co_return Fail(pc.error());
    if (s.obfuscator) co_return net::PacketConnPtr(std::make_shared<udp::ObfsUDPConn>(*pc, s.obfuscator));
    co_return *pc;
  }
  if (s.protocol == "wechat-video") {
    auto pc = co_await dialer->ListenPacket(server);
    if (!pc) co_return Fail(pc.error());
    auto o = s.obfuscator ? s.obfuscator : std::make_shared<obfs::DummyObfuscator>();
    co_return net::PacketConnPtr(wechat::NewObfsWeChatUDPConn(*pc, o));
  }
  if (s.protocol == "faketcp") co_return Fail("faketcp is not supported on this platform");
  co_return Fail("unsupported protocol: " + s.protocol);
}

net::Task<Result<quic::QuicConnPtr>> ClientTransport::QUICDial(const Settings& s, utils::PacketDialerPtr dialer) const {
  auto server = co_await dialer->RemoteAddr(s.serverAddr);
  if (!server) co_return Fail(server.error());
  auto pc = co_await quicPacketConn(s, *server, dialer);
  if (!pc) co_return Fail(pc.error());
  quic::ClientTLS t;
  t.config = s.tlsConfig;
  auto conn = co_await WithContext(quic::QuicConn::Dial(*pc, HostPort(*server), t, s.quicConfig), dialer->Context());
  // Reached also when the dialer's context ends the dial; the socket was opened here and is closed
  // here.
  if (!conn) {
    (*pc)->Close();
    co_return Fail(conn.error());
  }
  co_return *conn;
}

}  // namespace korvel::hysteria::transport
