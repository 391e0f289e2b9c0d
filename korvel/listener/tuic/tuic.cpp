/*
 * Runs one TUIC server per listen address, all from one set of options built in New. A server
 * calls back into handleTcp for streams, which go to the listener handler, and into handleUdp for
 * packets, which go straight to the tunnel. Certificate, client authentication and user ids are
 * checked before the first socket is bound. Serving happens in spawned tasks, which end through
 * Close.
 */
#include "korvel/listener/tuic/tuic.h"

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/sockopt/reuse.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/component/ca/ca.h"
#include "korvel/listener/config/engine_tls.h"
#include "korvel/listener/config/server_sockets.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/log/log.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/tuic/pool.h"

namespace korvel::listener::tuic {

namespace kt = ::korvel::tuic;

namespace {

// The relay runs in a task of its own; the version handler goes on at once.
net::Task<Error> handleTcp(sing::ListenerHandlerPtr h, net::ConnPtr conn, kt::v5::Bytes addr, std::string user) {
  inbound::Additions extra;
  if (!user.empty()) extra.push_back(inbound::WithInUser(std::move(user)));
  // This lambda captures nothing on purpose: the closure is a temporary that is gone before the
  // relay ends, while parameters are kept in the coroutine frame.
  runtime::Spawn([](sing::ListenerHandlerPtr h, net::ConnPtr c, kt::v5::Bytes a,
                    inbound::Additions extra) -> net::Task<void> {
    co_await h->HandleSocket(a, std::move(c), std::move(extra));
  }(std::move(h), std::move(conn), std::move(addr), std::move(extra)));
  co_return Error();
}

// The listener's additions, then the packet's own.
net::Task<Error> handleUdp(constant::TunnelPtr tunnel, inbound::Additions additions, kt::v5::Bytes addr,
                           constant::UDPPacketPtr packet, std::string user) {
  // additions is this call's own copy, so the user name does not carry over to the next packet.
  if (!user.empty()) additions.push_back(inbound::WithInUser(std::move(user)));
  // Reads the packet, so it must come before the move into the tunnel.
  auto m = inbound::NewPacket(addr, *packet, constant::Type::TUIC, additions);
  tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  co_return Error();
}

}  // namespace

Listener::~Listener() { Close(); }

Result<ListenerPtr> Listener::New(const TuicServer& cfg, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto l = std::make_shared<Listener>(Private{});
  l->config_ = cfg;
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUIC"), inbound::WithSpecialRules("")};

  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::TUIC;
  hc.Additions = additions;
  hc.MuxOption = cfg.MuxOption;
  auto handler = sing::NewListenerHandler(std::move(hc));

  TLSServerConfig tc;
  tc.Time = [] { return ntp::Now(); };
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) return Fail(loader.error());
  tc.Certificate = std::move(*loader);
  if (auto e = SetClientAuth(tc, cfg.ClientAuthType, cfg.ClientAuthCert)) return Fail(e);
  // Has to be set before the engine options are derived from tc in the next step.
  tc.NextProtos = cfg.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg.ALPN;
  auto tlsOpt = EngineServerOptions(tc, cfg.EchKey);
  if (!tlsOpt) return Fail(tlsOpt.error());

  // Zero selects the default, here 15000 ms idle time and below 1000 ms for authentication.
  const int64_t idle = cfg.MaxIdleTime == 0 ? 15000 : cfg.MaxIdleTime;
  const int64_t authTimeout = cfg.AuthenticationTimeout == 0 ? 1000 : cfg.AuthenticationTimeout;
  quic::Config q;
  q.maxIdleTimeout = std::chrono::milliseconds(idle);
  // The largest 32-bit value, so in practice the stream count is not limited.
  q.maxIncomingStreams = q.maxIncomingUniStreams = 4294967295u;
  q.enableDatagrams = true;
  q.acceptEarly = true;
  // Both windows start at about a tenth of their maximum: 1.5 MiB growing to 15 MiB for a stream,
  // some 6.4 MiB growing to 64 MiB for the connection.
  q.initialStreamReceiveWindow = 1572864;
  q.maxStreamReceiveWindow = 15728640;
  q.initialConnectionReceiveWindow = 6710886;
  q.maxConnectionReceiveWindow = 67108864;

  // The clamp comes before the conversion to an unsigned type: a setting of -1 becomes 0 instead
  // of a huge size.
  auto sizes = kt::ServerDatagramSizes(!cfg.Token.empty(), size_t(std::max<int64_t>(cfg.MaxUdpRelayPacketSize, 0)));

  kt::ServerOption& o = l->option_;
  // A plain lambda, not a coroutine: handleTcp takes its own copy of handler, so a running call
  // does not depend on this closure.
  o.HandleTcp = [handler](net::ConnPtr conn, kt::v5::Bytes addr, std::string user) {
    return handleTcp(handler, std::move(conn), std::move(addr), std::move(user));
  };
  o.HandleUdp = [tunnel, additions](kt::v5::Bytes addr, constant::UDPPacketPtr packet, kt::UDPSource,
                                    std::string user) {
    return handleUdp(tunnel, additions, std::move(addr), std::move(packet), std::move(user));
  };
  o.Tls = std::move(*tlsOpt);
  o.Quic = q;
  for (const auto& t : cfg.Token) o.Tokens.push_back(kt::v4::GenTKN(t));
  for (const auto& [id, password] : cfg.Users) {
    auto u = utils::ParseUUID(id);
    if (!u) return Fail(Errorf("invalid uuid: %s", id));
    // Keyed by the UUID's bytes, so two spellings of one UUID share an entry and the password read
    // last holds.
    o.Users[u->bytes] = password;
  }
  o.CongestionController = cfg.CongestionController;
  // Zero means a window of 32.
  o.CWND = cfg.CWND == 0 ? 32 : int(cfg.CWND);
  o.BBRProfile = cfg.BBRProfile;
  o.AuthenticationTimeout = std::chrono::milliseconds(authTimeout);
  o.MaxUdpRelayPacketSize = sizes.relay;
  // Must follow the assignment of q to o.Quic, which would overwrite the frame size.
  o.Quic.maxDatagramFrameSize = sizes.frame;

  for (const auto& addr : SplitAddresses(cfg.Listen)) {
    auto sock = inbound::ListenPacketContext(Context::Background(), "udp", addr);
    if (!sock) {
      l->Close();
      return Fail(sock.error());
    }
    net::PacketConnPtr pc = *sock;
    if (auto e = sockopt::UDPReuseaddr(*pc)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
    // Recorded before the server is made, so Close frees the socket if NewServer fails.
    l->udpListeners_.push_back(pc);
    auto s = kt::Server::NewServer(o, pc);
    if (!s) {
      l->Close();
      return Fail(s.error());
    }
    l->servers_.push_back(*s);
    // The task holds the server by its own shared pointer and does not hold the listener, so the
    // listener's destructor can still run and stop it.
    runtime::Spawn([](std::shared_ptr<kt::Server> s) -> net::Task<void> { co_await s->Serve(); }(*s));
  }
  return l;
}

Error Listener::Close() {
  closed_.store(true);
  // Servers go first, so that they end before their sockets are closed below.
  for (auto& s : servers_) s->Close();
  Error last;
  // The servers own their sockets: one already closed by its server is no failure.
  for (auto& pc : udpListeners_)
    if (auto e = pc->Close(); e && !e.Is(ErrNetClosing())) last = e;
  return last;
}

// Asks the bound sockets, so a listen port of 0 shows up as the port really chosen.
std::vector<HostPort> Listener::AddrList() const {
  std::vector<HostPort> out;
  for (const auto& pc : udpListeners_) out.push_back(pc->LocalAddr());
  return out;
}

}  // namespace korvel::listener::tuic
