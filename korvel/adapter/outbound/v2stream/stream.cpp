/*
 * Opens the connection to the server and stacks the configured transport on it. Dial comes first
 * and yields a connection; Stream then wraps it in TLS, WebSocket, HTTP/2 or HTTP as the network
 * name asks. For gRPC, the constructor builds a shared client that dials and sets up TLS by
 * itself, so Stream passes such connections through untouched. Close and the destructor shut down
 * the shared clients, not the single connections handed out.
 */
#include "korvel/adapter/outbound/v2stream/stream.h"

#include "korvel/common/base/format.h"
#include "korvel/common/convert/tables.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/transport/gun/gun.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/vmess/h2.h"
#include "korvel/transport/vmess/websocket.h"
#include "korvel/transport/xhttp/xhttp.h"

namespace korvel::outbound {

namespace {

void markTLSExtras(tls::TLSConfig& t, const V2StreamConfig& cfg) {
  t.Reality = cfg.Reality;
  t.ECH = cfg.ECH;
}

}  // namespace

// Does extra work only for "grpc"; other networks just store the config and the dialer.
V2Stream::V2Stream(V2StreamConfig cfg, constant::DialerPtr dialer) : cfg_(std::move(cfg)), dialer_(std::move(dialer)) {
  if (cfg_.Network != "grpc") return;
  const std::string addr = Addr();
  constant::DialerPtr d = dialer_;
  // Ignores the address arguments and dials the configured server; d and addr are captured by
  // value, so the closure does not depend on this object.
  gun::DialFn dial = [d, addr](ContextPtr ctx, const std::string&, const std::string&) -> net::Task<Result<net::ConnPtr>> {
    auto c = co_await d->DialContext(std::move(ctx), "tcp", addr);
    if (!c) co_return Fail(Errorf("%s connect error: %w", addr, c.error()));
    co_return std::move(*c);
  };
  gun::Config gc;
  gc.ServiceName = cfg_.GrpcOpts.GrpcServiceName;
  gc.UserAgent = cfg_.GrpcOpts.GrpcUserAgent;
  // Includes the port when no server name is set: for a.example and 443 it is "a.example:443",
  // while the TLS host below is just "a.example".
  gc.Host = cfg_.ServerName.empty() ? addr : cfg_.ServerName;
  gc.PingInterval = static_cast<int>(cfg_.GrpcOpts.PingInterval);
  // Stays empty without TLS, which tells the transport to run in plain text.
  std::optional<tls::TLSConfig> tc;
  if (cfg_.TLS) {
    tls::TLSConfig t;
    t.Host = cfg_.ServerName.empty() ? cfg_.Server : cfg_.ServerName;
    t.SkipCertVerify = cfg_.SkipCertVerify;
    t.FingerPrint = cfg_.Fingerprint;
    t.Certificate = cfg_.Certificate;
    t.PrivateKey = cfg_.PrivateKey;
    t.ClientFingerprint = cfg_.ClientFingerprint;
    t.NextProtos = {"h2"};
    markTLSExtras(t, cfg_);
    tc = std::move(t);
  }
  auto maker = [dial, tc, gc] { return gun::NewTransport(dial, tc, gc); };
  gun_ = std::make_shared<gun::Client>(maker, static_cast<int>(cfg_.GrpcOpts.MaxConnections),
                                       static_cast<int>(cfg_.GrpcOpts.MinStreams),
                                       static_cast<int>(cfg_.GrpcOpts.MaxStreams));
}

V2Stream::~V2Stream() {
  if (gun_) gun_->Close();
  if (xhttp_) xhttp_->Close();
}

std::string V2Stream::Addr() const { return JoinHostPort(cfg_.Server, std::to_string(cfg_.Port)); }

// Closes both clients even if the first fails. Two errors are joined by a newline, a single one is
// returned as it is, and with none the result is an empty Error.
Error V2Stream::Close() {
  Error a = gun_ ? gun_->Close() : Error();
  Error b = xhttp_ ? xhttp_->Close() : Error();
  if (a && b) return Error(a.Text() + "\n" + b.Text());
  return a ? a : b;
}

net::Task<Result<net::ConnPtr>> V2Stream::Dial(ContextPtr ctx) {
  if (gun_) {
    // The pool dials by itself: entry recovery must not retry other addresses for its failures.
    dialer::CompleteEntryHandshake(ctx);
    // The local copy keeps the client alive across the suspension.
    auto g = gun_;
    net::ConnPtr c = co_await g->Dial();
    co_return c;
  }
  if (xhttp_) {
    dialer::CompleteEntryHandshake(ctx);
    auto x = xhttp_;
    co_return co_await x->Dial(dialer::WithoutEntryRecovery(ctx));
  }
  auto d = dialer_;
  co_return co_await d->DialContext(std::move(ctx), "tcp", Addr());
}

// Returns the connection unchanged when TLS is off, so callers can run it unconditionally.
net::Task<Result<net::ConnPtr>> V2Stream::tlsLayer(ContextPtr ctx, net::ConnPtr c, bool h2) {
  if (!cfg_.TLS) co_return c;
  tls::TLSConfig t;
  t.Host = cfg_.ServerName.empty() ? cfg_.Server : cfg_.ServerName;
  t.SkipCertVerify = cfg_.SkipCertVerify;
  t.FingerPrint = cfg_.Fingerprint;
  t.Certificate = cfg_.Certificate;
  t.PrivateKey = cfg_.PrivateKey;
  t.ClientFingerprint = cfg_.ClientFingerprint;
  // HTTP/2 must be negotiated as "h2", so the configured ALPN list is ignored in that case.
  t.NextProtos = h2 ? std::vector<std::string>{"h2"} : cfg_.ALPN;
  markTLSExtras(t, cfg_);
  co_return co_await tls::StreamTLSConn(std::move(ctx), std::move(c), t);
}

// Prepares the TLS config but leaves the handshake to the WebSocket layer, which is why Stream
// must not run tlsLayer before it.
net::Task<Result<net::ConnPtr>> V2Stream::websocketLayer(ContextPtr ctx, net::ConnPtr c) {
  vmess::WebsocketConfig w;
  w.Host = cfg_.Server;
  w.Port = std::to_string(cfg_.Port);
  w.Path = cfg_.WSOpts.Path;
  w.MaxEarlyData = static_cast<int>(cfg_.WSOpts.MaxEarlyData);
  w.EarlyDataHeaderName = cfg_.WSOpts.EarlyDataHeaderName;
  w.V2rayHttpUpgrade = cfg_.WSOpts.V2rayHttpUpgrade;
  w.V2rayHttpUpgradeFastOpen = cfg_.WSOpts.V2rayHttpUpgradeFastOpen;
  w.ClientFingerprint = cfg_.ClientFingerprint;
  if (cfg_.ECH) w.ECH = cfg_.ECH->Client;
  for (const auto& [k, v] : cfg_.WSOpts.Headers) w.Headers.Set(http::CanonicalHeaderKey(k), v);
  if (cfg_.TLS) {
    auto tc = std::make_shared<ca::TLSConfig>();
    tc->ServerName = cfg_.Server;
    tc->InsecureSkipVerify = cfg_.SkipCertVerify;
    // The WebSocket upgrade is an HTTP/1.1 exchange, so the configured ALPN list is not used.
    tc->NextProtos = {"http/1.1"};
    ca::Option o;
    o.TLSConfig = tc;
    o.Fingerprint = cfg_.Fingerprint;
    o.Certificate = cfg_.Certificate;
    o.PrivateKey = cfg_.PrivateKey;
    auto done = ca::GetTLSConfig(std::move(o));
    if (!done) co_return Fail(done.error());
    // The order is ServerName, then the Host header, then Server, which was set above.
    if (!cfg_.ServerName.empty()) (*done)->ServerName = cfg_.ServerName;
    else if (w.Headers.Has("Host")) (*done)->ServerName = w.Headers.Get("Host");
    w.TLS = true;
    w.TLSConfig = *done;
  } else if (cfg_.WSRandomHost && !w.Headers.Has("Host")) {
    w.Headers.Set("Host", convert::RandHost());
    convert::SetUserAgent(w.Headers);
  }
  co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), w);
}

net::Task<Result<net::ConnPtr>> V2Stream::Stream(ContextPtr ctx, net::ConnPtr c) {
  const std::string& n = cfg_.Network;
  if (n == "grpc" || n == "xhttp") co_return c;
  if (n == "ws") co_return co_await websocketLayer(std::move(ctx), std::move(c));
  // Other names, such as "tcp", get no further layer and end up with this result.
  auto t = co_await tlsLayer(ctx, std::move(c), n == "h2");
  if (!t) co_return Fail(t.error());
  if (n == "h2") {
    vmess::H2Config h;
    h.Hosts = cfg_.HTTP2Opts.Host;
    h.Path = cfg_.HTTP2Opts.Path;
    co_return co_await vmess::StreamH2Conn(std::move(ctx), std::move(*t), std::move(h));
  }
  if (n == "http") {
    vmess::HTTPConfig h;
    h.Host = cfg_.Server;
    h.Method = cfg_.HTTPOpts.Method;
    h.Path = cfg_.HTTPOpts.Path;
    h.Headers = cfg_.HTTPOpts.Headers;
    co_return vmess::StreamHTTPConn(std::move(*t), std::move(h));
  }
  co_return std::move(*t);
}

}  // namespace korvel::outbound
