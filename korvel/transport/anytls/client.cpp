/*
 * Opens authenticated TLS connections for a session pool and hands out one proxied stream per
 * destination. CreateProxy asks the pool for a stream; when the pool needs a connection it calls
 * back through DialOut, which dials the server, runs the TLS handshake and sends the
 * authentication packet. The client and the pool share one padding holder, so a scheme stored
 * there shapes the packet of the next dial.
 */
#include "korvel/transport/anytls/client.h"

#include <openssl/evp.h>

#include <cstring>

#include "korvel/component/dialer/entry.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/uot/uot.h"

namespace korvel::anytls {

std::array<uint8_t, 32> PasswordSha256(std::string_view password) {
  std::array<uint8_t, 32> d{};
  unsigned n = 0;
  EVP_Digest(password.data(), password.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Only the first size of packet 0 counts, and an absent or non-positive one means no padding. A
// size of 30 gives 64 bytes: 32 of digest, the length as 0 and 30 (high byte first), then 30
// zeros.
std::vector<std::byte> AuthPacket(std::span<const uint8_t, 32> passwordSha256, const padding::PaddingFactory& f) {
  size_t p = 0;
  auto sizes = f.GenerateRecordPayloadSizes(0);
  if (!sizes.empty() && sizes[0] > 0) p = std::min(static_cast<size_t>(sizes[0]), MaxAuthPadding);
  std::vector<std::byte> out(34 + p, std::byte{0});
  std::memcpy(out.data(), passwordSha256.data(), 32);
  out[32] = std::byte(p >> 8);
  out[33] = std::byte(p);
  return out;
}

Result<std::vector<uint8_t>> EncodeDestination(const HostPort& destination) {
  std::vector<uint8_t> out;
  if (auto e = uot::AppendAddr(out, destination, uot::SocksForm)) return Fail(e);
  return out;
}

// Members initialise in their declaration order, so the password is hashed before cfg is moved
// from; declaring cfg_ ahead of passwordSha256_ would hash a moved-from string.
Client::Client(Private, ClientConfig cfg)
    : passwordSha256_(PasswordSha256(cfg.Password)), cfg_(std::move(cfg)),
      padding_(std::make_shared<padding::Holder>()) {}

std::shared_ptr<Client> Client::NewClient(ContextPtr ctx, ClientConfig cfg) {
  auto c = std::make_shared<Client>(Private{}, std::move(cfg));
  session::ClientOptions o;
  // The client owns the pool and the pool gets this callback, so a strong pointer here would form
  // a cycle. Once locked, self holds the client for the whole dial.
  std::weak_ptr<Client> weak = c;
  o.DialOut = [weak](ContextPtr dctx) -> net::Task<Result<net::ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(ErrClosedPipe());
    co_return co_await self->createOutboundTLSConnection(std::move(dctx));
  };
  o.Padding = c->padding_;
  o.IdleSessionCheckInterval = c->cfg_.IdleSessionCheckInterval;
  o.IdleSessionTimeout = c->cfg_.IdleSessionTimeout;
  o.MinIdleSession = c->cfg_.MinIdleSession;
  c->sessionClient_ = session::Client::NewClient(std::move(ctx), std::move(o));
  return c;
}

net::Task<Result<net::ConnPtr>> Client::createOutboundTLSConnection(ContextPtr ctx) {
  auto self = shared_from_this();
  std::function<net::Task<Result<net::ConnPtr>>(ContextPtr)> step = [self](ContextPtr c) {
    return self->dialOutboundTLSConnection(std::move(c));
  };
  co_return co_await dialer::DialEntryWithRecovery<net::ConnPtr>(std::move(ctx), "AnyTLS", cfg_.Server.String(), step);
}

net::Task<Result<net::ConnPtr>> Client::dialOutboundTLSConnection(ContextPtr ctx) {
  if (!cfg_.Dialer) co_return Fail(Error("anytls: no dialer"));
  auto raw = co_await cfg_.Dialer(ctx, cfg_.Server);
  if (!raw) co_return Fail(raw.error());
  auto packet = AuthPacket(passwordSha256_, *padding_->Load());
  tls::TLSConfig tc;
  tc.Host = cfg_.TLS.ServerName;
  tc.SkipCertVerify = cfg_.TLS.SkipCertVerify;
  tc.FingerPrint = cfg_.TLS.FingerPrint;
  tc.Certificate = cfg_.TLS.Certificate;
  tc.PrivateKey = cfg_.TLS.PrivateKey;
  tc.ClientFingerprint = cfg_.TLS.ClientFingerprint;
  tc.NextProtos = cfg_.TLS.NextProtos;
  if (cfg_.TLS.ECH) tc.ECH = std::make_shared<tls::ECHConfig>(tls::ECHConfig{*cfg_.TLS.ECH});
  auto t = co_await tls::StreamTLSConn(ctx, *raw, tc);
  if (!t) {
    (*raw)->Close();
    co_return Fail(t.error());
  }
  auto conn = *t;
  // The authentication packet must be the first data inside TLS, ahead of any session traffic.
  auto w = co_await conn->Write(packet);
  if (!w) {
    conn->Close();
    co_return Fail(w.error());
  }
  // Reached only once the packet is written; every earlier failure returns without marking the
  // handshake complete.
  dialer::CompleteEntryHandshake(ctx);
  co_return conn;
}

net::Task<Result<net::ConnPtr>> Client::CreateProxy(ContextPtr ctx, HostPort destination) {
  auto dest = EncodeDestination(destination);
  if (!dest) co_return Fail(dest.error());
  // With this local copy, nothing after the suspension touches the client's own members.
  auto pool = sessionClient_;
  auto stream = co_await pool->CreateStream(std::move(ctx));
  if (!stream) co_return Fail(stream.error());
  auto s = *stream;
  auto w = co_await s->Write(std::as_bytes(std::span(*dest)));
  if (!w) {
    s->Close();
    // When the stream gives a reason of its own, that is reported in place of the plain write
    // error.
    if (auto why = s->EndedUnheard()) co_return Fail(session::RefusedUnheard(why));
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(s);
}

Error Client::Close() { return sessionClient_->Close(); }

}  // namespace korvel::anytls
