/*
 * Talks to a SOCKS5 server, over TLS when configured, for TCP and UDP. A TCP dial runs wrapTLS and
 * then a CONNECT handshake on the dialed connection, which afterwards carries the data itself. For
 * UDP the same two steps run with the associate command on a control connection; the server
 * answers with a relay address, and a separate datagram socket exchanges wrapped packets with that
 * relay. The socket and the control connection live and die together: closing the packet
 * connection closes both, and watchControl closes both when the server ends the control
 * connection.
 */
#include "korvel/adapter/outbound/socks5.h"
#include "korvel/adapter/outbound/registry.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::outbound {
namespace {

using net::Deadline;

// Connects the UDP socket to the relay, so the kernel hands it only the relay's datagrams. False when the
// socket cannot be connected (not a system socket, or the call failed).
bool connectUDP(net::PacketConn& pc, const AddrPort& relay) {
  auto* raw = net::Cast<net::RawConn>(&pc);
  if (!raw) return false;
  bool ok = false;
  auto e = raw->Control([&](int fd) {
    // The socket's own family decides the form of the relay address, since the address given to
    // connect has to match it.
    sockaddr_storage local{};
    socklen_t n = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) return;
    sockaddr_storage to{};
    socklen_t len = 0;
    IP ip = relay.Addr();
    if (local.ss_family == AF_INET) {
      // An IPv4 socket cannot reach an IPv6 relay, so ok stays false and the caller falls back to
      // checking senders itself.
      if (!ip.Unmap().Is4()) return;
      auto* s = reinterpret_cast<sockaddr_in*>(&to);
      s->sin_family = AF_INET;
      s->sin_port = htons(relay.Port());
      auto b = ip.Unmap().As4();
      std::memcpy(&s->sin_addr, b.data(), 4);
      len = sizeof *s;
    } else if (local.ss_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&to);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(relay.Port());
      auto b = ip.As16();  // IPv4 in its mapped form on a dual-stack socket
      std::memcpy(&s->sin6_addr, b.data(), 16);
      len = sizeof *s;
    } else {
      return;
    }
    // On a datagram socket connect sends nothing; it only records the peer.
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0;
  });
  // Control can succeed although the callback returned early, so both results count.
  return !e && ok;
}

// One UDP association: datagrams go to the relay wrapped in the SOCKS5 UDP header; the control connection
// lives as long as the association.
class socksPacketConn final : public net::PacketConn {
 public:
  socksPacketConn(net::PacketConnPtr pc, AddrPort rAddr, net::ConnPtr tcpConn, bool connected)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), tcpConn_(std::move(tcpConn)), connected_(connected) {}

  // net::PacketConn
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return Fail(Errorf("invalid destination %s", to.String()));
    auto packet = socks5::EncodeUDPPacket(*addr, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (!packet) co_return Fail(packet.error());
    // The local copy keeps the socket alive while the write is suspended.
    auto pc = pc_;
    co_return co_await pc->WriteTo(std::as_bytes(std::span(*packet)), HostPort(rAddr_));
  }

  // The wrapped datagram is received into b itself, so b needs room for the SOCKS5 header as well
  // as the payload. With an IPv4 source the header takes 10 bytes: a payload of 100 arrives as 110
  // bytes and is then moved to the front, and 100 is returned with the source taken from the
  // header, not the relay's address.
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override {
    auto pc = pc_;
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      auto [n, from] = *r;
      // A socket that could not be connected still hears others: only the relay speaks here.
      if (!connected_ && !fromRelay(from)) continue;
      auto packet = std::span(reinterpret_cast<const uint8_t*>(b.data()), n);
      auto dec = socks5::DecodeUDPPacket(packet);
      if (!dec) co_return Fail(dec.error());
      // The header's address has to convert to a UDP address, otherwise the read fails.
      auto src = socks5::UDPAddr(dec->Target);
      if (!src) co_return Fail(Error("parse udp addr error"));
      size_t len = dec->Payload.size();
      // Payload lies inside b, so source and destination overlap (bytes 10 to 109 onto 0 to 99 in
      // the example above), which memcpy does not allow.
      std::memmove(b.data(), dec->Payload.data(), len);
      co_return std::make_pair(len, *src);
    }
  }

  // Closing the control connection tells the server to drop the association, and it also ends the
  // read in watchControl. The error returned is that of the datagram socket.
  Error Close() override {
    tcpConn_->Close();
    return pc_->Close();
  }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  Error SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }

 private:
  // Both addresses are unmapped because a dual-stack socket reports an IPv4 sender in its
  // IPv6-mapped form, which would not equal the plain one.
  bool fromRelay(const HostPort& from) const {
    return from.IsIP() && from.Addr().Unmap() == rAddr_.Addr().Unmap() && from.Port() == rAddr_.Port();
  }

  net::PacketConnPtr pc_;
  AddrPort rAddr_;
  net::ConnPtr tcpConn_;
  bool connected_;
};

// Reads and drops what the server sends on the control connection; its end ends the association.
Task<void> watchControl(net::ConnPtr tcp, net::PacketConnPtr pc) {
  // The contents do not matter: reading goes on just to notice the end, and the loop is left when
  // a read fails. The coroutine's own pointers keep both connections valid until then.
  std::vector<std::byte> sink(512);
  for (;;) {
    auto r = co_await tcp->Read(sink);
    if (!r) break;
  }
  // Closing the socket makes a pending ReadFrom fail, so its reader learns that the association is
  // over.
  tcp->Close();
  pc->Close();
}

}  // namespace

// tlsConfig is null when TLS is off; wrapTLS tests tls_ before it uses the configuration.
Socks5::Socks5(BaseOption base, Socks5Option option, std::shared_ptr<ca::TLSConfig> tlsConfig)
    : Base(std::move(base)),
      dialerProxy_(std::move(option.Basic.DialerProxy)),
      user_(std::move(option.UserName)),
      pass_(std::move(option.Password)),
      tls_(option.TLS),
      tlsConfig_(std::move(tlsConfig)) {}

constant::ProxyInfo Socks5::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = dialerProxy_;
  return info;
}

Task<Result<constant::ConnPtr>> Socks5::DialContext(ContextPtr ctx, MetadataPtr m) {
  auto setup = [this](ContextPtr c, net::ConnPtr raw, MetadataPtr md) {
    return setupConn(std::move(c), std::move(raw), std::move(md));
  };
  co_return co_await dialWithRecovery(std::move(ctx), std::move(m), nullptr, setup);
}

Task<Result<constant::ConnPtr>> Socks5::setupConn(ContextPtr ctx, net::ConnPtr raw, MetadataPtr m) {
  auto conn = co_await StreamConnContext(std::move(ctx), std::move(raw), std::move(m));
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *this);
}

Task<Result<net::ConnPtr>> Socks5::wrapTLS(ContextPtr ctx, net::ConnPtr c) {
  // Without TLS the same connection comes back, so callers can go on with the result in both
  // cases.
  if (!tls_) co_return c;
  auto tls = co_await WithContext(ca::Client(c, tlsConfig_), ctx);
  if (!tls) co_return Fail(Errorf("%s connect error: %w", Addr(), tls.error()));
  co_return net::ConnPtr(std::move(*tls));
}

Task<Result<std::vector<uint8_t>>> Socks5::handshake(ContextPtr ctx, net::ConnPtr c, std::vector<uint8_t> target,
                                                     uint8_t command) {
  std::optional<net::ContextDone> done;
  if (ctx != Context::Background()) done = net::SetupContextForConn(ctx, c);
  // A user without a password still logs in, with an empty one; no user offers no login at all.
  socks5::User user{user_, pass_};
  // A password without a user name is ignored: the test is on user_ alone. The pointer refers to a
  // local that stays in the coroutine frame until the handshake is done.
  auto bound = co_await socks5::ClientHandshake(*c, target, command, user_.empty() ? nullptr : &user);
  Error err = bound ? Error() : bound.error();
  if (done) {
    auto wait = (*done)(&err);
    co_await std::move(wait);
  }
  // err is tested rather than bound, because the callback above may have set it after a handshake
  // that succeeded.
  if (err) co_return Fail(err);
  co_return std::move(*bound);
}

// TLS has to be up before the handshake, so that the login and the target travel inside it. On
// failure the error is returned without closing c, which is left to the caller.
Task<Result<net::ConnPtr>> Socks5::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr m) {
  auto conn = co_await wrapTLS(ctx, std::move(c));
  if (!conn) co_return Fail(conn.error());
  auto target = serializesSocksAddr(*m);
  if (!target) co_return Fail(target.error());
  auto bound = co_await handshake(std::move(ctx), *conn, std::move(*target), socks5::CmdConnect);
  if (!bound) co_return Fail(bound.error());
  co_return std::move(*conn);
}

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(ContextPtr ctx, MetadataPtr m) {
  if (auto e = co_await ResolveUDP(ctx, m)) co_return Fail(e);
  auto d = dialer();
  auto dialed = co_await d->DialContext(ctx, "tcp", Addr());
  if (!dialed) co_return Fail(Errorf("%s connect error: %w", Addr(), dialed.error()));
  net::ConnPtr control = std::move(*dialed);

  // Every failure from here on closes the control connection.
  auto fail = [&control](Error e) {
    // control is captured by reference, so once TLS is in place this closes the TLS connection and
    // not the raw one.
    control->Close();
    return Fail(std::move(e));
  };
  // A copy is passed, so that control still holds the raw connection to close if TLS fails.
  auto conn = co_await wrapTLS(ctx, control);
  if (!conn) co_return fail(conn.error());
  control = *conn;
  // The request may name the address the client will send from. The datagram socket does not exist
  // yet, so all zeros are sent, which the protocol provides for this case.
  auto bound = co_await handshake(ctx, control, socks5::AddrFromStdAddrPort(AddrPort(IP::V4(0, 0, 0, 0), 0)),
                                  socks5::CmdUDPAssociate);
  if (!bound) co_return fail(Errorf("client hanshake error: %w", bound.error()));
  auto relay = socks5::UDPAddr(*bound);
  if (!relay) co_return fail(Error("invalid UDP bind address"));
  AddrPort rAddr = relay->ToAddrPort();
  if (rAddr.Addr().IsUnspecified()) {
    // The server's own address, IPv4 first whatever the outbound prefers.
    auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::IPv4Prefer);
    if (!server) co_return fail(server.error());
    rAddr = AddrPort(server->Addr(), rAddr.Port());
  }
  auto pc = co_await d->ListenPacket(ctx, "udp", "", rAddr);
  if (!pc) co_return fail(pc.error());
  // A failed connect is no error here; the flag makes ReadFrom compare senders with rAddr instead.
  bool connected = connectUDP(**pc, rAddr);
  // Spawned once nothing below can return an error, so the failure path and the watcher do not
  // both own the cleanup.
  runtime::Spawn(watchControl(control, *pc));
  auto spc = std::make_shared<socksPacketConn>(*pc, rAddr, control, connected);
  co_return newPacketConn(net::packet::NewEnhancePacketConn(std::move(spc)), *this,
                          [this](ContextPtr c, MetadataPtr md) { return ResolveUDP(std::move(c), std::move(md)); });
}

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option option, const BuildContext& ctx) {
  std::shared_ptr<ca::TLSConfig> tlsConfig;
  if (option.TLS) {
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = option.Server;
    cfg->InsecureSkipVerify = option.SkipCertVerify;
    auto done = ca::GetTLSConfig(ca::Option{cfg, option.Fingerprint, false, option.Certificate, option.PrivateKey});
    // A bad certificate or fingerprint setting fails here, when the outbound is built, and not at
    // the first dial.
    if (!done) return Fail(done.error());
    tlsConfig = std::move(*done);
  }
  auto b = NodeBaseOption(constant::AdapterType::Socks5, option.Name,
                          JoinHostPort(option.Server, std::to_string(option.Port)), option.UDP, option.Basic, ctx);
  // option is moved on the next line, while basic is still needed to make the dialer, which in
  // turn needs s for its options.
  auto basic = option.Basic;
  auto s = std::make_shared<Socks5>(std::move(b), std::move(option), std::move(tlsConfig));
  s->setDialer(basic.NewDialer(s->DialOptions(), ctx));
  return s;
}

namespace {
// Runs during static initialization and ties the type name "socks5" to NewSocks5.
const Registrar<Builder> kSocks5{{"socks5"}, &Typed<Socks5Option, &NewSocks5>};
}  // namespace

}  // namespace korvel::outbound
