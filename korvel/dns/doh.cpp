// DNS over HTTPS: RFC 8484 GET requests on one shared HTTP client, HTTP/2 when the server offers it, HTTP/3
// when QUIC wins the race against TLS (or when it is the only version allowed), rebuilt when it fails.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/base/format.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/http/client.h"
#include "korvel/component/http/transport.h"
#include "korvel/dns/dialer.h"
#include "korvel/dns/encrypted.h"
#include "korvel/dns/scheme.h"
#include "korvel/dns/replies.h"
#include "korvel/log/log.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::dns {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kClientWaitLimit = std::chrono::seconds(30);
constexpr int kMaxRetries = 2;

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool contextError(const Error& e) { return e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded()); }

// A time-out of the network layer or of the request's own limit, or a QUIC connection worth replacing.
bool shouldRetry(const Error& e) { return e.Is(ErrTimeout()) || isQUICRetryError(e); }

using quicDialFunc = std::function<Task<Result<quic::QuicConnPtr>>(ContextPtr)>;

// The HTTP/3 transport: one QUIC connection, dialled (with 0-RTT allowed) when none is cached or the cached one
// broke. Once closed it refuses every request.
class http3Transport {
 public:
  explicit http3Transport(quicDialFunc dial) : dial_(std::move(dial)) {}

  Task<Result<http::Response>> RoundTrip(ContextPtr ctx, http::Request req) {
    http3::ClientPtr c;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
      if (cached_ && !cached_->Broken()) c = cached_;
    }
    if (!c) {
      // No cached connection was available: a new one.
      auto conn = co_await dial_(ctx);
      if (!conn) co_return Fail(conn.error());
      auto fresh = http3::Client::New(*conn);
      if (!fresh) {
        (*conn)->CloseWithError(0x100, "");
        co_return Fail(fresh.error());
      }
      std::lock_guard lk(mu_);
      if (closed_) {
        (*fresh)->Close();
        co_return Fail(ErrNetClosing());
      }
      if (cached_ && !cached_->Broken()) {
        // Another request dialled meanwhile: share its connection.
        (*fresh)->Close();
        c = cached_;
      } else {
        if (cached_) cached_->Close();
        cached_ = c = *fresh;
      }
    }
    co_return co_await c->RoundTrip(ctx, std::move(req));
  }

  // Closes the cached connection when it has heard nothing back for three probe time-outs while packets wait: a
  // server that restarted answers it only with resets it cannot match, and the idle time-out is far off.
  void DropStalled() {
    http3::ClientPtr c;
    {
      std::lock_guard lk(mu_);
      if (!cached_ || !cached_->Conn()->Stalled()) return;
      c = std::move(cached_);
    }
    c->Close();
  }

  Error Close() {
    http3::ClientPtr c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c = std::move(cached_);
    }
    if (c) return c->Close();
    return {};
  }

 private:
  quicDialFunc dial_;
  std::mutex mu_;
  bool closed_ = false;
  http3::ClientPtr cached_;
};

struct httpClient {
  http::TransportPtr transport;  // HTTP/1.1 and HTTP/2; none for HTTP/3
  std::optional<http::Client> client;
  std::shared_ptr<http3Transport> h3;
  explicit httpClient(http::TransportPtr t) : transport(t), client(std::in_place, std::move(t)) {}
  explicit httpClient(std::shared_ptr<http3Transport> t) : h3(std::move(t)) {}
};
using httpClientPtr = std::shared_ptr<httpClient>;

Error closeClient(const httpClientPtr& c) {
  if (!c) return {};
  if (c->h3) return c->h3->Close();
  c->transport->CloseIdleConnections();
  c->transport->CloseHttp2Connections();
  return {};
}

// The QUIC settings of both DoH over HTTP/3 and DoQ: keep-alive, and address-validation tokens for one server.
quic::Config newQUICConfig() {
  quic::Config c;
  c.keepAlivePeriod = std::chrono::seconds(20);
  c.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
  c.sessions = std::make_shared<quic::SessionStore>(1);
  return c;
}

class dnsOverHTTPS final : public dnsClient, public std::enable_shared_from_this<dnsOverHTTPS> {
 public:
  dnsOverHTTPS(http::URL url, std::vector<std::string> versions, DNSDialerPtr dialer, bool skipCertVerify)
      : url_(std::move(url)), addr_(url_.String()), httpVersions_(std::move(versions)), dialer_(std::move(dialer)),
        skipCertVerify_(skipCertVerify) {}
  ~dnsOverHTTPS() override { ResetConnection(); }

  // dnsClient
  std::string Address() override { return addr_; }

  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    // The caller's message keeps its id; the copy travels with id 0 (cache friendly, as RFC 8484 asks).
    uint16_t id = MsgID(m);
    Msg q = std::move(m);
    SetMsgID(q, 0);
    auto g = co_await getClient(ctx);
    if (g.err) co_return Fail(Errorf("failed to init http client: %w", g.err));
    auto c = g.client;
    auto r = co_await exchangeHTTPS(ctx, c, q);
    for (int i = 0; g.existed && i < kMaxRetries && !r && shouldRetry(r.error()) && !ctx->Done(); ++i) {
      auto [nc, rerr] = co_await resetClient(ctx, r.error());
      if (rerr) co_return Fail(Errorf("failed to reset http client: %w", rerr));
      c = nc;
      r = co_await exchangeHTTPS(ctx, c, q);
    }
    if (!r) {
      // Even when the caller gave up first and the client stays, a connection that stopped hearing back goes.
      if (c->h3) c->h3->DropStalled();
      if (contextError(r.error())) co_return Fail(r.error());
      // The next query must not use the client that failed.
      auto [nc, rerr] = co_await resetClient(ctx, r.error());
      co_return Fail(Errorf("%w (resErr:%s)", r.error(), rerr ? rerr.Text() : std::string("<nil>")));
    }
    if (Error e = checkReplyQuestion(q, *r)) co_return Fail(e);
    SetMsgID(*r, id);
    co_return r;
  }

  quic::TokenStorePtr tokenStore() {
    std::lock_guard lk(quicMu_);
    return quicConfig_.tokenStore;
  }

  void ResetConnection() override {
    httpClientPtr old;
    {
      std::lock_guard lk(mu_);
      old = std::move(client_);
    }
    closeClient(old);
  }

 private:
  struct got {
    httpClientPtr client;
    bool existed = false;
    Error err;
  };

  Task<got> getClient(ContextPtr ctx) {
    auto start = SteadyClock::now();
    {
      std::lock_guard lk(mu_);
      if (client_) co_return got{client_, true, {}};
    }
    // Building (probes included) runs under the build lock; waiting for it is bounded.
    co_await build_.Lock();
    got out;
    {
      std::lock_guard lk(mu_);
      if (client_) out = {client_, true, {}};
    }
    auto waited = SteadyClock::now() - start;
    if (!out.client && waited > kClientWaitLimit) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
      out.err = Errorf("timeout exceeded: %dms", ms);
    } else if (!out.client) {
      log::Debugln("creating a new http client");
      auto c = co_await createClient(ctx);
      if (c) {
        std::lock_guard lk(mu_);
        client_ = *c;
        out.client = *c;
      } else {
        out.err = c.error();
      }
    }
    build_.Unlock();
    co_return out;
  }

  Task<std::pair<httpClientPtr, Error>> resetClient(ContextPtr ctx, Error why) {
    co_await build_.Lock();
    httpClientPtr old, fresh;
    Error err;
    if (why.Is(quic::Err0RTTRejected())) {
      // Tokens of the server that forgot us are no use: a new, empty store.
      std::lock_guard lk(quicMu_);
      quicConfig_.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
    }
    {
      std::lock_guard lk(mu_);
      old = std::move(client_);
    }
    if (Error e = closeClient(old)) log::Warnln("warning: failed to close the old http client: %v", e);
    log::Debugln("re-creating the http client due to %v", why);
    auto c = co_await createClient(ctx);
    if (c) {
      std::lock_guard lk(mu_);
      client_ = fresh = *c;
    } else {
      err = c.error();
    }
    build_.Unlock();
    co_return std::pair<httpClientPtr, Error>{fresh, err};
  }

  Task<Result<httpClientPtr>> createClient(ContextPtr ctx) {
    auto t = co_await createTransport(ctx);
    if (!t) co_return Fail(Errorf("[%s] initializing http transport: %w", addr_, t.error()));
    co_return std::move(*t);
  }

  Task<Result<httpClientPtr>> createTransport(ContextPtr ctx) {
    http::TransportOptions o;
    auto d = dialer_;
    o.Dial = [d](ContextPtr ctx, std::string network, std::string address) {
      return d->DialContext(std::move(ctx), std::move(network), std::move(address));
    };
    o.IdleConnTimeout = std::chrono::seconds(300);
    o.MaxConnsPerHost = 2;
    o.MaxIdleConns = 2;
    o.MaxIdleConnsPerHost = 2;
    if (url_.Scheme == "http") co_return std::make_shared<httpClient>(std::make_shared<http::Transport>(std::move(o)));

    ca::Option co;
    co.TLSConfig = std::make_shared<ca::TLSConfig>();
    co.TLSConfig->InsecureSkipVerify = skipCertVerify_;
    co.TLSConfig->NextProtos = httpVersions_;
    auto cfg = ca::GetTLSConfig(std::move(co));
    if (!cfg) co_return Fail(cfg.error());
    Error h3Err;
    if (has(httpVersions_, "h3")) {
      auto h3 = co_await createTransportH3(ctx, *cfg);
      if (h3) {
        log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", addr_);
        co_return std::make_shared<httpClient>(std::move(*h3));
      }
      h3Err = h3.error();
    }
    log::Debugln("[%s] using HTTP/2 for this upstream: %s", addr_, h3Err ? h3Err.Text() : std::string("<nil>"));
    if (!has(httpVersions_, "http/1.1") && !has(httpVersions_, "h2")) {
      co_return Fail("HTTP1/1 and HTTP2 are not supported by this upstream");
    }
    // Over TCP only what this transport speaks is offered: "h3" is for QUIC.
    std::erase((*cfg)->NextProtos, std::string("h3"));
    o.TLSConfig = *cfg;
    o.ForceAttemptHTTP2 = true;
    o.H2ReadIdleTimeout = std::chrono::seconds(30);
    co_return std::make_shared<httpClient>(std::make_shared<http::Transport>(std::move(o)));
  }

  Task<Result<std::shared_ptr<http3Transport>>> createTransportH3(ContextPtr ctx, ca::TLSConfigPtr cfg) {
    if (!has(httpVersions_, "h3")) co_return Fail("HTTP3 support is not enabled");
    auto addr = co_await probeH3(ctx, cfg);
    if (!addr) co_return Fail(addr.error());
    // Whatever address the HTTP/3 layer would name, the dial goes to the probed one.
    std::weak_ptr<dnsOverHTTPS> weak = shared_from_this();
    HostPort to = *addr;
    co_return std::make_shared<http3Transport>([weak, to, cfg](ContextPtr c) -> Task<Result<quic::QuicConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return Fail(ErrNetClosing());
      co_return co_await self->dialQuic(c, to, cfg, self->currentQUICConfig(), true);
    });
  }

  quic::Config currentQUICConfig() {
    std::lock_guard lk(quicMu_);
    return quicConfig_;
  }

  std::string hostOnly() const { return url_.Host; }

  // The HTTP/3 race: QUIC against TLS, the first report decides.
  Task<Result<HostPort>> probeH3(ContextPtr ctx, ca::TLSConfigPtr cfg) {
    auto udp = co_await dialer_->DialContext(ctx, "udp", url_.HostPort());
    if (!udp) co_return Fail(Errorf("failed to dial: %w", udp.error()));
    HostPort addr = (*udp)->RemoteAddr();
    (*udp)->Close();
    if (!has(httpVersions_, "http/1.1") && !has(httpVersions_, "h2")) co_return addr;

    // Probes neither resume sessions nor leave tickets behind.
    auto probeCfg = std::make_shared<ca::TLSConfig>(*cfg);
    probeCfg->VerifyConnection = nullptr;
    quic::Config qc = currentQUICConfig();
    qc.sessions = nullptr;
    struct report {
      bool quic = false;
      Error err;
    };
    Chan<report> reports(2);
    auto self = shared_from_this();
    // The loser is cut short once the race is decided: left running, its dial outlives the query (and a closing
    // program).
    auto [probeCtx, cancelProbes] = Context::WithCancel(ctx);
    struct cancelOnExit {
      CancelFunc f;
      ~cancelOnExit() { f(); }
    } cancelGuard{cancelProbes};
    runtime::Spawn([](std::shared_ptr<dnsOverHTTPS> self, ContextPtr ctx, HostPort addr, ca::TLSConfigPtr cfg,
                      quic::Config qc, Chan<report> out) -> Task<void> {
      auto start = SteadyClock::now();
      auto c = co_await self->dialQuic(ctx, addr, cfg, qc, false);
      if (c) {
        (*c)->CloseWithError(0, "");
        out.TrySend(report{true, {}});
        log::Debugln("elapsed on establishing a QUIC connection: %s", fmtElapsed(SteadyClock::now() - start));
      } else {
        out.TrySend(report{true, Errorf("opening QUIC connection to %s: %w", self->addr_, c.error())});
      }
    }(self, probeCtx, addr, probeCfg, qc, reports));
    runtime::Spawn([](std::shared_ptr<dnsOverHTTPS> self, ContextPtr ctx, ca::TLSConfigPtr cfg,
                      Chan<report> out) -> Task<void> {
      auto start = SteadyClock::now();
      auto c = co_await self->tlsDial(ctx, cfg);
      if (c) {
        (*c)->Close();
        out.TrySend(report{false, {}});
        log::Debugln("elapsed on establishing a TLS connection: %s", fmtElapsed(SteadyClock::now() - start));
      } else {
        out.TrySend(report{false, Errorf("opening TLS connection: %w", c.error())});
      }
    }(self, probeCtx, probeCfg, reports));
    auto first = co_await reports.Recv();
    if (!first) co_return Fail(ErrCanceled());
    if (first->quic) {
      if (first->err) co_return Fail(first->err);
      co_return addr;
    }
    if (first->err) {
      log::Debugln("probing TLS: %v", first->err);
      co_return addr;
    }
    co_return Fail("TLS was faster than QUIC, prefer it");
  }

  static std::string fmtElapsed(SteadyClock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0) + "ms";
  }

  Task<Result<quic::QuicConnPtr>> dialQuic(ContextPtr ctx, HostPort to, ca::TLSConfigPtr cfg, quic::Config qc,
                                           bool early) {
    auto pc = co_await dialer_->ListenPacket(ctx, "udp", to.String());
    if (!pc) co_return Fail(pc.error());
    quic::ClientTLS t;
    t.config = cfg;
    t.serverName = hostOnly();
    t.alpn = {"h3"};
    qc.early = early;
    // The QUIC connection owns the socket and closes it on failure.
    // Named awaitables: g++ 12 mishandles the temporaries of a conditional inside co_await.
    Result<quic::QuicConnPtr> c = Fail("no dial");
    if (early) {
      auto op = quic::QuicConn::DialEarly(*pc, to, std::move(t), std::move(qc));
      c = co_await WithContext(std::move(op), ctx);
    } else {
      auto op = quic::QuicConn::Dial(*pc, to, std::move(t), std::move(qc));
      c = co_await WithContext(std::move(op), ctx);
    }
    co_return c;
  }

  Task<Result<net::ConnPtr>> tlsDial(ContextPtr ctx, ca::TLSConfigPtr cfg) {
    auto raw = co_await dialer_->DialContext(ctx, "tcp", url_.HostPort());
    if (!raw) co_return Fail(raw.error());
    auto c = std::make_shared<ca::TLSConfig>(*cfg);
    std::erase(c->NextProtos, std::string("h3"));
    auto tls = co_await WithTimeout(WithContext(ca::Client(*raw, c, hostOnly()), ctx), std::chrono::seconds(10));
    if (!tls) {
      (*raw)->Close();
      co_return Fail(tls.error());
    }
    co_return net::ConnPtr(*tls);
  }

  Task<Result<Msg>> exchangeHTTPS(ContextPtr ctx, httpClientPtr c, const Msg& q) {
    http::Request req;
    req.Method = "GET";
    req.Url = url_;
    req.Url.Target = url_.Target + "?dns=" + base64URL(q);
    req.Headers.Set("Accept", "application/dns-message");
    // No User-Agent: the transport adds none.
    std::string shown = req.Url.String();
    auto op = roundTrip(c, ctx, std::move(req), shown);
    auto r = co_await WithTimeout(std::move(op), kRequestTimeout);
    if (!r) {
      // The limit itself ran out (errors from inside are wrapped already).
      if (r.error().Text() == ErrTimeout().Text()) co_return Fail(Errorf("requesting %s: %w", shown, r.error()));
      co_return Fail(r.error());
    }
    co_return checkDoHReply(r->first, r->second, shown);
  }

  // The request and its whole body: what the 5 s limit covers.
  static Task<Result<std::pair<int, std::string>>> roundTrip(httpClientPtr c, ContextPtr ctx, http::Request req,
                                                             std::string shown) {
    Result<http::Response> resp = Fail("no transport");
    if (c->h3) resp = co_await c->h3->RoundTrip(ctx, std::move(req));
    else resp = co_await c->client->Do(ctx, std::move(req));
    if (!resp) co_return Fail(Errorf("requesting %s: %w", shown, resp.error()));
    auto body = co_await resp->Body->ReadAll(kMaxDoHBody);
    resp->Body->Close();
    if (!body) co_return Fail(Errorf("reading %s: %w", shown, body.error()));
    co_return std::pair<int, std::string>{resp->StatusCode, std::move(*body)};
  }

  const http::URL url_;
  const std::string addr_;
  const std::vector<std::string> httpVersions_;
  DNSDialerPtr dialer_;
  const bool skipCertVerify_;
  std::mutex mu_;  // guards client_
  net::packet::AsyncMutex build_;  // one build or rebuild at a time, probes included
  httpClientPtr client_;
  std::mutex quicMu_;
  quic::Config quicConfig_ = newQUICConfig();
};

}  // namespace

dnsClientPtr newDoHClient(const std::string& url, ResolverPtr r, bool preferH3,
                          const std::map<std::string, std::string>& params, ProxyAdapterPtr adapter,
                          const std::string& proxyName) {
  std::vector<std::string> versions{"http/1.1", "h2"};
  if (preferH3) versions.push_back("h3");
  if (flagParam(params, "h3")) versions = {"h3"};
  auto u = http::URL::Parse(url);
  if (!u) return newFailingClient(url, Errorf("DNS over HTTPS %s: %w", url, u.error()));
  // The server URL carries no query of its own: "dns=" is the whole query string.
  if (auto q = u->Target.find('?'); q != std::string::npos) u->Target.resize(q);
  auto d = NewDNSDialer()(std::move(r), std::move(adapter), proxyName);
  return std::make_shared<dnsOverHTTPS>(std::move(*u), std::move(versions), std::move(d),
                                        flagParam(params, "skip-cert-verify"));
}

std::shared_ptr<quic::TokenStore> DoHTokenStore(const dnsClientPtr& c) {
  auto d = std::dynamic_pointer_cast<dnsOverHTTPS>(c);
  return d ? d->tokenStore() : nullptr;
}

namespace {

Result<SchemeServer> parseHTTPSURL(std::string_view scheme, const SchemeURL& u) {
  auto a = hostWithDefaultPort(u.hostPort, scheme == "https" ? "443" : "80");
  if (!a) return Fail(a.error());
  // The query is dropped: the client builds its own.
  std::string rebuilt = std::string(scheme) + "://";
  if (u.userinfo) rebuilt += *u.userinfo + "@";
  rebuilt += *a;
  rebuilt += u.path;
  return SchemeServer{"https", std::move(rebuilt)};
}

dnsClientPtr buildDoH(const NameServer& ns, const ResolverPtr& r) {
  return newDoHClient(ns.Addr, r, ns.PreferH3, ns.Params, ns.ProxyAdapter, ns.ProxyName);
}

const Registrar<Scheme> kHTTPSScheme{{"https"}, {[](const SchemeURL& u) { return parseHTTPSURL("https", u); }, &buildDoH}};
const Registrar<Scheme> kHTTPScheme{{"http"}, {[](const SchemeURL& u) { return parseHTTPSURL("http", u); }, &buildDoH}};

}  // namespace

}  // namespace korvel::dns
