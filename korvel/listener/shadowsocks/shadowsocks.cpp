/*
 * Builds a server from a record in two stages: NewWithMethod first opens every socket, then starts
 * the tasks that serve them. A stream runs through HandleConn, which peels off the optional
 * ShadowTLS front, the optional disguise and the cipher method in that order before the decoded
 * stream goes to the handler. Datagrams skip those layers: serveDatagrams decodes them and gives
 * each to the tunnel as a packet that can write its own reply. Tasks share a closed flag with the
 * listener, and stream callbacks hold it weakly, so dropping the last reference can still end the
 * server.
 */
#include "korvel/listener/shadowsocks/shadowsocks.h"

#include <boost/url/parse.hpp>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/conn.h"
#include "korvel/common/pool/pool.h"
#include "korvel/common/sockopt/reuse.h"
#include "korvel/listener/config/accept.h"
#include "korvel/log/log.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/simple-obfs/obfs.h"

namespace korvel::listener::shadowsocks {
namespace {

namespace engine = ::korvel::shadowsocks::engine;

// Room around a datagram's payload in the read buffer.
constexpr size_t kDatagramRoom = 64;

// One client datagram on its way through the tunnel; it owns its buffer until Drop.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(engine::ServerPacketConnPtr pc, engine::ServerSession session, pool::Block block,
         std::span<std::byte> payload, HostPort inAddr)
      : pc_(std::move(pc)), session_(std::move(session)), block_(std::move(block)), payload_(payload),
        inAddr_(std::move(inAddr)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  // The view is emptied together with the buffer, so Data() after Drop gives an empty span and not
  // a pointer into released memory.
  void Drop() override {
    payload_ = {};
    block_ = pool::Block();
  }
  // The client's address, or its session's key with the client's port, so the tunnel keeps sessions apart.
  HostPort LocalAddr() const override {
    if (session_.Key.empty()) return session_.Source;
    return HostPort(session_.Key, session_.Source.Port());
  }
  HostPort InAddr() const override { return inAddr_; }
  net::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort addr) override {
    if (!addr.IsValid()) co_return Fail("address is invalid");
    auto pc = pc_;
    co_return co_await pc->WriteBack(session_, b, addr);
  }

 private:
  engine::ServerPacketConnPtr pc_;
  engine::ServerSession session_;
  pool::Block block_;
  std::span<std::byte> payload_;
  HostPort inAddr_;
};

}  // namespace

Result<SSURL> ParseSSURL(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return Fail(Error("parse " + std::string(text) + ": " + u.error().message()));
  SSURL out;
  out.Addr = std::string(u->encoded_host_and_port());
  if (u->has_userinfo()) {
    out.Cipher = u->user();
    out.Password = u->password();
  }
  return out;
}

Result<ObfsWrapper> NewObfsWrapper(const config::SimpleObfs& o) {
  // An empty function stands for no disguise, and HandleConn tests for it before calling. The mode
  // is looked at only when the block is enabled, so an unknown mode in a disabled block is no
  // error.
  if (!o.Enable) return ObfsWrapper();
  if (o.Mode == "tls") return ObfsWrapper([](net::ConnPtr c) { return obfs::NewTLSObfsServer(std::move(c)); });
  if (o.Mode == "http") return ObfsWrapper([](net::ConnPtr c) { return obfs::NewHTTPObfsServer(std::move(c)); });
  return Fail(Errorf("unsupported simple obfs mode: %s", o.Mode));
}

Listener::~Listener() { Close(); }

Result<ListenerPtr> Listener::New(const config::ShadowsocksServer& cfg, constant::TunnelPtr tunnel,
                                  inbound::Additions additions) {
  // The cipher is chosen before anything is opened, so an unknown name fails without touching a
  // socket.
  auto cipher = ::korvel::shadowsocks::core::PickCipher(cfg.Cipher, {}, cfg.Password);
  if (!cipher) return Fail(cipher.error());
  return NewWithMethod(cfg, std::move(tunnel), std::move(additions), engine::NewClassicServerMethod(*cipher), false);
}

// All fields are set and every address is opened before the first task is spawned. A failure part
// way therefore only has sockets to close, and no task can see a half-filled listener.
Result<ListenerPtr> Listener::NewWithMethod(const config::ShadowsocksServer& cfg, constant::TunnelPtr tunnel,
                                            inbound::Additions additions, engine::ServerMethodPtr method,
                                            bool described, bool kcptun,
                                            std::shared_ptr<const shadowtls::ServerConfig> shadowTLS) {
  if (additions.empty()) {
    additions.push_back(inbound::WithInName(std::string(kDefaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::SHADOWSOCKS;
  hc.Additions = additions;
  hc.UDPTimeout = kUDPTimeout;
  hc.MuxOption = cfg.MuxOption;
  auto l = std::make_shared<Listener>(Private{});
  l->handler_ = sing::NewListenerHandler(std::move(hc));
  auto obfs = NewObfsWrapper(cfg.SimpleObfs);
  if (!obfs) return Fail(obfs.error());
  l->config_ = cfg;
  l->method_ = std::move(method);
  l->described_ = described;
  l->obfs_ = std::move(*obfs);
  l->shadowTLS_ = std::move(shadowTLS);
  l->tunnel_ = std::move(tunnel);
  l->additions_ = additions;

  // A later address that fails to open closes the sockets of the earlier ones.
  auto fail = [&l](Error e) -> Result<ListenerPtr> {
    l->Close();
    return Fail(std::move(e));
  };
  kcptun::ServerPtr kcp;
  // One KCP server is shared by all the UDP sockets; a null pointer here is what selects the plain
  // TCP and UDP branch in the loop below.
  if (kcptun) kcp = kcptun::Server::New(cfg.KcpTun.Config);
  for (const auto& addr : SplitAddresses(cfg.Listen)) {
    if (kcp) {
      auto pc = inbound::ListenPacketContext(Context::Background(), "udp", addr);
      if (!pc) return fail(pc.error());
      // Failing to set address reuse is only logged, since the socket is already open and can
      // serve without it.
      if (auto e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
      l->kcpSockets_.push_back(*pc);
      // Skips the rest of the loop body: with KCP on, an address gets this one UDP socket, and
      // cfg.Udp has no effect.
      continue;
    }
    if (cfg.Udp) {
      auto pc = inbound::ListenPacketContext(Context::Background(), "udp", addr);
      if (!pc) return fail(pc.error());
      if (auto e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e.Text());
      l->udp_.push_back(l->method_->PacketConn(*pc));
    }
    auto sock = inbound::ListenContext(Context::Background(), "tcp", addr);
    if (!sock) return fail(sock.error());
    l->sockets_.Add(*sock);
  }
  // The KCP tasks hold the listener weakly, as a strong reference would keep it alive for as long
  // as they serve. A session that arrives after it is gone is closed; one that finds it locks it
  // for the length of HandleConn.
  std::weak_ptr<Listener> weakKcp = l;
  for (const auto& pc : l->kcpSockets_) {
    runtime::Spawn([](kcptun::ServerPtr kcp, net::PacketConnPtr pc, std::weak_ptr<Listener> weak) -> net::Task<void> {
      kcptun::Server::Handler handle = [weak](net::ConnPtr c) -> net::Task<void> {
        auto me = weak.lock();
        if (!me) {
          c->Close();
          co_return;
        }
        co_await me->HandleConn(std::move(c), me->additions_);
      };
      co_await kcp->Serve(pc, std::move(handle));
    }(kcp, pc, weakKcp));
  }
  // The tasks hold what they use: they may start after the listener is gone.
  for (const auto& pc : l->udp_) runtime::Spawn(serveDatagrams(pc, pc->LocalAddr(), l->closed_, l->tunnel_, l->additions_));
  std::weak_ptr<Listener> weak = l;
  l->sockets_.Start([weak](net::ConnPtr c) {
    auto me = weak.lock();
    if (!me) {
      c->Close();
      return;
    }
    // The lambda captures nothing and takes its values as parameters, because parameters are moved
    // into the coroutine's frame while captures would die with the temporary lambda at the first
    // suspension.
    runtime::Spawn([](ListenerPtr me, net::ConnPtr c) -> net::Task<void> {
      co_await me->HandleConn(std::move(c), me->additions_);
    }(std::move(me), std::move(c)));
  });
  return l;
}

net::Task<void> Listener::HandleConn(net::ConnPtr conn, inbound::Additions additions) {
  // Keeps the listener alive across the suspensions below, whatever the caller does with its own
  // reference.
  auto self = shared_from_this();
  conn->SetReadDeadline(net::Clock::now() + HandshakeTimeout());
  if (shadowTLS_) {
    // An unauthenticated client is relayed to the handshake server by the front and ends there.
    auto a = co_await shadowtls::ServerHandshake(Context::Background(), conn, *shadowTLS_);
    if (!a) co_return;
    // From here on the front's connection replaces the raw one. The deadline is set afresh, so the
    // time spent in the ShadowTLS handshake is not taken from the time allowed for the request.
    conn = a->Conn;
    conn->SetReadDeadline(net::Clock::now() + HandshakeTimeout());
  }
  net::ConnPtr c = obfs_ ? obfs_(conn) : conn;
  auto req = co_await method_->Accept(c);
  if (!req) {
    c->Close();
    co_return;
  }
  // The limit covers only the handshake; left in place it would cut off an established stream once
  // the time-out had passed.
  conn->SetReadDeadline(net::Deadline{});
  // The tunnel cuts reads short with deadlines (its early peek); a read of a frame must not be cut halfway, so
  // the deadlines stop at this wrapper and the frames are read whole behind it.
  net::ConnPtr stream = net::deadline::NewConn(std::move(req->first));
  auto h = handler_;
  // Two ways to hand over: in SOCKS form the destination must convert, and the stream is closed if
  // it does not; in described form the destination goes along unchanged and an error the handler
  // returns is logged before the stream is closed.
  if (!described_) {
    auto target = engine::SocksAddr(req->second);
    if (!target) {
      stream->Close();
      co_return;
    }
    co_await h->HandleSocket(*target, stream, std::move(additions));
    co_return;
  }
  auto ctx = sing::WithAdditions(Context::Background(), std::move(additions));
  sing::ConnMetadata m{std::string(kProtocol), conn->RemoteAddr(), req->second};
  if (auto e = co_await h->NewConnection(ctx, stream, std::move(m))) {
    h->NewError(ctx, e);
    stream->Close();
  }
}

net::Task<void> Listener::serveDatagrams(engine::ServerPacketConnPtr pc, HostPort inAddr,
                                         std::shared_ptr<std::atomic<bool>> closed, constant::TunnelPtr tunnel,
                                         inbound::Additions additions) {
  for (;;) {
    // Each round takes a new buffer because the packet made below carries the last one off into
    // the tunnel. A failed read or an unconvertible destination lets the block go at the end of
    // the round.
    auto block = pool::Get(static_cast<ptrdiff_t>(pool::DatagramBufferSize + kDatagramRoom));
    auto d = co_await pc->ReadPacket(block.Bytes());
    if (!d) {
      if (closed->load()) co_return;
      continue;
    }
    auto target = engine::SocksAddr(d->Destination);
    if (!target) continue;
    // Copied before the session is moved into the packet, as the record still needs the client's
    // real address afterwards.
    const HostPort source = d->Session.Source;
    auto p = std::make_shared<packet>(pc, std::move(d->Session), std::move(block), d->Payload, inAddr);
    auto m = inbound::NewPacket(*target, *p, constant::Type::SHADOWSOCKS, additions);
    // The record shows the client; the packet's own source text may be its session.
    inbound::WithSrcAddr(source)(*m);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

// The flag is set first so that a datagram read failing because of the close ends its task. An
// error does not stop the loops: all sockets are closed, and the last error met is returned.
Error Listener::Close() {
  closed_->store(true);
  Error last = sockets_.Close();
  for (const auto& pc : udp_) {
    if (auto e = pc->Close()) last = e;
  }
  for (const auto& pc : kcpSockets_) {
    if (auto e = pc->Close()) last = e;
  }
  return last;
}

std::vector<HostPort> Listener::AddrList() const {
  // With UDP on and no KCP, a listen address appears twice, once for its TCP socket and once for
  // its UDP socket.
  auto out = sockets_.AddrList();
  for (const auto& pc : udp_) out.push_back(pc->LocalAddr());
  for (const auto& pc : kcpSockets_) out.push_back(pc->LocalAddr());
  return out;
}

}  // namespace korvel::listener::shadowsocks
