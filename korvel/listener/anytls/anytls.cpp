/*
 * Accepts AnyTLS clients and feeds the streams they open to the tunnel. New validates the
 * settings, opens and wraps a socket per listen address, and starts accepting once all are up. An
 * accepted connection runs HandleConn, which looks the password digest up, skips the padding and
 * runs a server session that passes opened streams to serveStream. userMap_ and handler_ are
 * filled before accepting starts and not changed afterwards, so connection tasks read them without
 * a lock.
 */
#include "korvel/listener/anytls/anytls.h"

#include <cstring>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/ca/ca.h"
#include "korvel/listener/config/engine_tls.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/anytls/client.h"
#include "korvel/transport/anytls/session/session.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::listener::anytls {
namespace {

namespace at = ::korvel::anytls;

// The largest authentication packet: what one 16384-byte buffer holds.
constexpr size_t kAuthBuffer = 16384;

// One stream the client opened: its destination, the open report, then the tunnel.
net::Task<void> serveStream(sing::ListenerHandlerPtr h, ContextPtr ctx, HostPort source, at::session::StreamPtr st) {
  auto dest = co_await uot::ReadAddr(*st, uot::SocksForm);
  if (!dest) {
    st->Close();
    co_return;
  }
  // Success is reported before the handler sees the destination, so it tells the client only that
  // the address was read.
  if (auto e = co_await st->HandshakeSuccess()) {
    st->Close();
    co_return;
  }
  sing::ConnMetadata m{std::string(constant::String(constant::Type::ANYTLS)), std::move(source), std::move(*dest)};
  if (auto e = co_await h->NewConnection(ctx, st, std::move(m))) h->NewError(ctx, e);
  st->Close();
}

}  // namespace

Listener::~Listener() { Close(); }

Result<ListenerPtr> Listener::New(const config::AnyTLSServer& cfg, constant::TunnelPtr tunnel,
                                  inbound::Additions additions) {
  auto l = std::make_shared<Listener>(Private{});
  l->config_ = cfg;
  // Every failure after a socket opened closes what opened.
  auto fail = [&l](Error e) -> Result<ListenerPtr> {
    l->Close();
    return Fail(std::move(e));
  };

  TLSServerConfig tls;
  tls.Time = [] { return ntp::Now(); };
  const bool certificate = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  if (certificate) {
    auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!loader) return Fail(loader.error());
    tls.Certificate = std::move(*loader);
  }
  if (auto e = SetClientAuth(tls, cfg.ClientAuthType, cfg.ClientAuthCert)) return Fail(e);

  // Keyed by digest, so a login is one lookup; two users with the same password share an entry,
  // and the later one keeps it.
  for (const auto& [user, password] : cfg.Users) l->userMap_[at::PasswordSha256(password)] = user;

  l->padding_ = std::make_shared<at::padding::Holder>();
  if (!cfg.PaddingScheme.empty() && !at::padding::UpdatePaddingScheme(cfg.PaddingScheme, *l->padding_))
    return Fail(Error("incorrect padding scheme format"));

  sing::ListenerConfig hc;
  hc.Tunnel = std::move(tunnel);
  hc.Type = constant::Type::ANYTLS;
  hc.Additions = std::move(additions);
  l->handler_ = sing::NewListenerHandler(std::move(hc));

  for (const auto& addr : SplitAddresses(cfg.Listen)) {
    auto sock = inbound::ListenContext(Context::Background(), "tcp", addr);
    if (!sock) return fail(sock.error());
    net::ListenerPtr s = *sock;
    if (certificate) {
      // OpenSSL's server has no ECH: the own engine serves a port with ECH keys.
      auto t = cfg.EchKey.empty() ? NewTLSListener(s, tls) : NewEngineTLSListener(s, tls, cfg.EchKey);
      if (!t) {
        // This socket is not in sockets_ yet, so fail would miss it; it has to be closed by hand.
        s->Close();
        return fail(t.error());
      }
      s = *t;
    } else if (!cfg.AllowInsecure) {
      s->Close();
      return fail(Error("disallow using AnyTLS without certificates/allow-insecure config"));
    }
    l->sockets_.Add(s);
  }
  // The callback holds the listener weakly: a shared pointer kept by sockets_, itself a member of
  // the listener, would stop the listener from ever being destroyed. A connection that arrives
  // after it is gone is just closed.
  std::weak_ptr<Listener> weak = l;
  l->sockets_.Start([weak](net::ConnPtr c) {
    if (auto me = weak.lock()) runtime::Spawn(me->HandleConn(std::move(c), me->handler_));
    else c->Close();
  });
  return l;
}

net::Task<void> Listener::HandleConn(net::ConnPtr conn, sing::ListenerHandlerPtr h) {
  // Keeps the listener alive across the awaits, since user points into userMap_ and padding_ is
  // still needed for the session.
  auto self = shared_from_this();
  // One deadline for the TLS handshake (run by the first read) and the whole authentication packet.
  conn->SetReadDeadline(net::Clock::now() + std::chrono::steady_clock::duration(authTimeout_.load()));
  std::vector<std::byte> b(kAuthBuffer);
  size_t n = 0;
  // Tops b up to at least want bytes in total, counted from its start, and keeps whatever extra a
  // read brings. A read error or a zero-length read gives false.
  auto fill = [&](size_t want) -> net::Task<bool> {
    while (n < want) {
      auto r = co_await conn->Read(std::span(b).subspan(n));
      if (!r || *r == 0) co_return false;
      n += *r;
    }
    co_return true;
  };
  if (!co_await fill(32)) {
    conn->Close();
    co_return;
  }
  std::array<uint8_t, 32> digest;
  std::memcpy(digest.data(), b.data(), 32);
  auto user = userMap_.find(digest);
  if (user == userMap_.end() || !co_await fill(34)) {
    conn->Close();
    co_return;
  }
  // Big-endian length: 0x01 0x2C gives 300, so the packet ends at 334. A length above 16350 would
  // not fit the buffer and ends the connection.
  const size_t padding = static_cast<size_t>(b[32]) << 8 | static_cast<size_t>(b[33]);
  if (34 + padding > kAuthBuffer || !co_await fill(34 + padding)) {
    conn->Close();
    co_return;
  }
  // Lifted here, or the authentication limit would cut off the session's own reads.
  conn->SetReadDeadline(net::Deadline{});
  net::ConnPtr rest = conn;
  // Reads may run past the packet: with n at 400 and 300 bytes of padding, the 66 bytes from 334
  // on belong to the session, which must see them first.
  if (n > 34 + padding) rest = net::NewCachedConn(conn, std::vector<std::byte>(b.begin() + 34 + padding, b.begin() + n));

  auto ctx = sing::WithUser(Context::Background(), user->second);
  const HostPort source = conn->RemoteAddr();
  auto sess = at::session::Session::NewServerSession(rest, padding_, [h, ctx, source](at::session::StreamPtr st) {
    return serveStream(h, ctx, source, std::move(st));
  });
  co_await sess->Run();
  sess->Close();
  conn->Close();
}

Error Listener::Close() { return sockets_.Close(); }

std::vector<HostPort> Listener::AddrList() const { return sockets_.AddrList(); }

}  // namespace korvel::listener::anytls
