// DNS over HTTPS: RFC 8484 GET requests on one shared HTTP client, HTTP/2 when the server offers it, rebuilt
// when it fails.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/client.h"
#include "korvel/component/http/transport.h"
#include "korvel/dns/dialer.h"
#include "korvel/dns/encrypted.h"
#include "korvel/dns/scheme.h"
#include "korvel/dns/replies.h"
#include "korvel/log/log.h"

namespace korvel::dns {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kClientWaitLimit = std::chrono::seconds(30);
constexpr int kMaxRetries = 2;

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool contextError(const Error& e) { return e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded()); }

// A time-out of the network layer or of the request's own limit.
bool shouldRetry(const Error& e) { return e.Is(ErrTimeout()); }

struct httpClient {
  http::TransportPtr transport;
  http::Client client;
  explicit httpClient(http::TransportPtr t) : transport(t), client(std::move(t)) {}
};
using httpClientPtr = std::shared_ptr<httpClient>;

void closeClient(const httpClientPtr& c) {
  if (!c) return;
  c->transport->CloseIdleConnections();
  c->transport->CloseHttp2Connections();
}

class dnsOverHTTPS final : public dnsClient {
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
    auto [c, existed, err] = getClient();
    if (err) co_return Fail(Errorf("failed to init http client: %w", err));
    auto r = co_await exchangeHTTPS(ctx, c, q);
    for (int i = 0; existed && i < kMaxRetries && !r && shouldRetry(r.error()) && !ctx->Done(); ++i) {
      auto [nc, rerr] = resetClient(r.error());
      if (rerr) co_return Fail(Errorf("failed to reset http client: %w", rerr));
      c = nc;
      r = co_await exchangeHTTPS(ctx, c, q);
    }
    if (!r) {
      if (contextError(r.error())) co_return Fail(r.error());
      // The next query must not use the client that failed.
      auto [nc, rerr] = resetClient(r.error());
      co_return Fail(Errorf("%w (resErr:%s)", r.error(), rerr ? rerr.Text() : std::string("<nil>")));
    }
    SetMsgID(*r, id);
    co_return r;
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

  got getClient() {
    auto start = SteadyClock::now();
    std::lock_guard lk(mu_);
    if (client_) return {client_, true, {}};
    auto waited = SteadyClock::now() - start;
    if (waited > kClientWaitLimit) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
      return {nullptr, false, Errorf("timeout exceeded: %dms", ms)};
    }
    log::Debugln("creating a new http client");
    auto c = createClient();
    if (!c) return {nullptr, false, c.error()};
    client_ = *c;
    return {client_, false, {}};
  }

  std::pair<httpClientPtr, Error> resetClient(const Error& why) {
    httpClientPtr old, fresh;
    Error err;
    {
      std::lock_guard lk(mu_);
      old = std::move(client_);
      log::Debugln("re-creating the http client due to %v", why);
      auto c = createClient();
      if (c) {
        client_ = fresh = *c;
      } else {
        err = c.error();
      }
    }
    closeClient(old);
    return {fresh, err};
  }

  Result<httpClientPtr> createClient() {
    auto t = createTransport();
    if (!t) return Fail(Errorf("[%s] initializing http transport: %w", addr_, t.error()));
    return std::make_shared<httpClient>(*t);
  }

  Result<http::TransportPtr> createTransport() {
    http::TransportOptions o;
    auto d = dialer_;
    o.Dial = [d](ContextPtr ctx, std::string network, std::string address) {
      return d->DialContext(std::move(ctx), std::move(network), std::move(address));
    };
    o.IdleConnTimeout = std::chrono::seconds(300);
    o.MaxConnsPerHost = 2;
    o.MaxIdleConns = 2;
    o.MaxIdleConnsPerHost = 2;
    if (url_.Scheme == "http") return std::make_shared<http::Transport>(std::move(o));

    ca::Option co;
    co.TLSConfig = std::make_shared<ca::TLSConfig>();
    co.TLSConfig->InsecureSkipVerify = skipCertVerify_;
    co.TLSConfig->NextProtos = httpVersions_;
    auto cfg = ca::GetTLSConfig(std::move(co));
    if (!cfg) return Fail(cfg.error());
    Error h3Err;
    if (has(httpVersions_, "h3")) {
      h3Err = createTransportH3();
      // Never taken while HTTP/3 is missing: createTransportH3 always fails.
    }
    log::Debugln("[%s] using HTTP/2 for this upstream: %s", addr_, h3Err ? h3Err.Text() : std::string("<nil>"));
    if (!has(httpVersions_, "http/1.1") && !has(httpVersions_, "h2")) {
      return Fail("HTTP1/1 and HTTP2 are not supported by this upstream");
    }
    // Over TCP only what this transport speaks is offered: "h3" is for QUIC.
    std::erase((*cfg)->NextProtos, std::string("h3"));
    o.TLSConfig = *cfg;
    o.ForceAttemptHTTP2 = true;
    o.H2ReadIdleTimeout = std::chrono::seconds(30);
    return std::make_shared<http::Transport>(std::move(o));
  }

  // HTTP/3 needs QUIC, which this build lacks: nothing is sent.
  Error createTransportH3() const {
    if (!has(httpVersions_, "h3")) return Error("HTTP3 support is not enabled");
    return Error("HTTP/3 is not supported yet");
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
    auto resp = co_await c->client.Do(ctx, std::move(req));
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
  std::mutex mu_;
  httpClientPtr client_;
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
