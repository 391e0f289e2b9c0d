/*
 * Wraps a proxy adapter with health tests and their results. URLTest dials through the adapter,
 * sends HEAD requests over that single connection and passes the measured delay to record, which
 * calls the hook and updates two sets of state: one for the proxy as a whole and one per test URL.
 * The alive and delay getters and MarshalJSON read that state, possibly while a test is running,
 * so it is kept in atomics, locked histories and a concurrent map. urlToMetadata turns the test
 * URL into the address to dial.
 */
#include "korvel/adapter/adapter.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <mutex>

#include "korvel/common/base/format.h"
#include "korvel/common/xsync/map.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/http/transport.h"
#include "korvel/log/log.h"

namespace korvel::adapter {
namespace {

using constant::AdapterType;
using constant::MetadataPtr;
using net::Task;

std::atomic<bool> unifiedDelay{false};
std::mutex hookMu;
DelayResultHookFn delayHook;

// Returns a copy so that the hook runs without hookMu held; a hook that calls SetDelayResultHook
// would otherwise lock up.
DelayResultHookFn currentHook() {
  std::lock_guard lk(hookMu);
  return delayHook;
}

// The last kMaxHistory results, oldest first. Empty until the first test: a node never tested (most of a big
// list) holds no buffer, where a deque would hold one of 512 bytes from its construction on.
class delayHistory {
 public:
  void Append(constant::DelayHistory h) {
    std::lock_guard lk(mu_);
    // Drops the oldest entry first, so the size never passes kMaxHistory. The erase shifts the
    // remaining entries, which is cheap while the history is short.
    if (items_.size() == kMaxHistory) items_.erase(items_.begin());
    items_.push_back(h);
  }
  std::vector<constant::DelayHistory> Copy() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  constant::DelayHistory Last() const {
    std::lock_guard lk(mu_);
    return items_.empty() ? constant::DelayHistory{} : items_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<constant::DelayHistory> items_;
};

struct internalProxyState {
  std::atomic<bool> alive{true};
  delayHistory history;
};

// One connection handed to the HTTP transport: its first dial takes it, a later one fails.
struct onceConn {
  std::mutex mu;
  net::ConnPtr conn;
  net::ConnPtr take() {
    std::lock_guard lk(mu);
    // Leaves null behind, so a second caller gets null and not a connection already in use.
    return std::exchange(conn, nullptr);
  }
};

// A delay of 0 means a failed test everywhere (history, hook, groups): a test that passed in under a
// millisecond, as on loopback or a LAN node, counts as 1 ms.
uint16_t clampDelay(std::chrono::steady_clock::duration d) {
  // Rounds down to whole milliseconds and limits the result to 1..65535: 0.4 ms gives 1, and 70000
  // ms gives 65535 instead of wrapping to 4464.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1) return 1;
  return ms > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(ms);
}

// Instances must be owned by a shared_ptr, as NewProxy makes them, because URLTest calls
// shared_from_this.
class Proxy final : public constant::Proxy, public std::enable_shared_from_this<Proxy> {
 public:
  explicit Proxy(constant::ProxyAdapterPtr a) : adapter_(std::move(a)) {}

  // Passed through.
  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override { return adapter_->Close(); }
  bool IsL3Protocol(const MetadataPtr& m) const override { return adapter_->IsL3Protocol(m); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const MetadataPtr& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  }

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override {
    // For the four group types the context goes on unchanged; for any other type it may lose entry
    // recovery first.
    switch (adapter_->Type()) {
      case AdapterType::Selector:
      case AdapterType::Fallback:
      case AdapterType::URLTest:
      case AdapterType::LoadBalance: break;
      default: {
        // A multiplexed session or a chained dialer is no single server whose other addresses could be tried.
        auto info = adapter_->ProxyInfo();
        if (info.SMUX || !info.DialerProxy.empty()) ctx = dialer::WithoutEntryRecovery(ctx);
      }
    }
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }

  bool AliveForTestUrl(const std::string& url) const override {
    // A URL that has not been tested yet falls back to the overall state, which is alive until a
    // test fails.
    auto [s, ok] = extra_.Load(url);
    if (ok) return s->alive.load();
    return alive_.load();
  }

  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }

  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override {
    std::map<std::string, constant::ProxyState> out;
    extra_.Range([&](const std::string& url, const std::shared_ptr<internalProxyState>& s) {
      out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
      // True tells Range to go on to the next entry.
      return true;
    });
    return out;
  }

  uint16_t LastDelayForTestUrl(const std::string& url) const override {
    auto [s, ok] = extra_.Load(url);
    // 0xFFFF stands for "no usable delay" and so sorts behind real results. Unlike
    // AliveForTestUrl, an untested URL does not fall back to the overall state here.
    if (!ok || !s->alive.load()) return 0xFFFF;
    auto last = s->history.Last();
    return last.Delay == 0 ? 0xFFFF : last.Delay;
  }

  Task<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected) override {
    // Keeps this object alive while the coroutine is suspended, even if the last outside owner
    // drops it during the test.
    auto self = shared_from_this();
    uint16_t delay = 0;
    bool satisfied = false;
    Error err = co_await self->urlTest(ctx, url, expected, delay, satisfied);
    // Failures are recorded too, with delay 0. An unexpected status is not an error here: the
    // caller still gets the delay, and just the state for this URL is marked as down.
    self->record(url, err ? 0 : delay, !err, satisfied);
    if (err) co_return Fail(err);
    co_return delay;
  }

  Result<std::string> MarshalJSON() const override {
    auto inner = adapter_->MarshalJSON();
    if (!inner) return Fail(inner.error());
    std::map<std::string, boost::json::value> m;
    boost::system::error_code ec;
    auto parsed = boost::json::parse(*inner, ec);
    if (!ec && parsed.is_object()) {
      // The adapter's own fields go in first, so the ones set below replace those of the same
      // name. If its text does not parse to an object, the result holds only the fields below.
      for (auto& kv : parsed.as_object()) m[std::string(kv.key())] = kv.value();
    }
    boost::json::array hist;
    for (auto& h : DelayHistory()) hist.push_back(boost::json::value_from(h));
    boost::json::object extra;
    for (auto& [url, st] : ExtraDelayHistories()) extra[url] = boost::json::value_from(st);
    auto info = ProxyInfo();
    m["history"] = std::move(hist);
    m["extra"] = std::move(extra);
    m["alive"] = alive_.load();
    m["name"] = Name();
    m["udp"] = SupportUDP();
    m["uot"] = SupportUOT();
    m["xudp"] = info.XUDP;
    m["tfo"] = info.TFO;
    m["mptcp"] = info.MPTCP;
    m["smux"] = info.SMUX;
    m["interface"] = info.Interface;
    m["routing-mark"] = info.RoutingMark;
    m["provider-name"] = info.ProviderName;
    m["dialer-proxy"] = info.DialerProxy;
    boost::json::object o;
    for (auto& [k, v] : m) o[k] = std::move(v);
    return boost::json::serialize(o);
  }

 private:
  // delay and satisfied are written only at the successful end; on an error return the caller's
  // initial values stand.
  Task<Error> urlTest(ContextPtr ctx, const std::string& url, const utils::IntRanges<uint16_t>& expected,
                      uint16_t& delay, bool& satisfied) {
    bool unified = UnifiedDelay();
    auto md = urlToMetadata(url);
    if (!md) co_return md.error();
    auto u = http::URL::Parse(url);
    if (!u) co_return u.error();

    // The clock starts before dialing, so a non-unified delay covers the connection set-up, any
    // TLS handshake and the first reply.
    auto start = std::chrono::steady_clock::now();
    auto c = co_await DialContext(ctx, std::make_shared<constant::Metadata>(std::move(*md)));
    if (!c) co_return c.error();
    auto conn = *c;
    // Closes the connection on every way out. It is declared before closeIdle and so destroyed
    // after it: the transport drops its idle connections first.
    struct closer {
      net::ConnPtr c;
      ~closer() { c->Close(); }
    } closeConn{conn};

    auto cfg = ca::GetTLSConfig(ca::Option{});
    if (!cfg) co_return cfg.error();

    auto once = std::make_shared<onceConn>();
    once->conn = conn;
    http::TransportOptions topt;
    // The transport gets the connection already dialed through the proxy. If it tried to open
    // another for the second request, the dial would fail, so the unified delay cannot include a
    // new connection.
    topt.Dial = [once](ContextPtr, std::string, std::string) -> Task<Result<net::ConnPtr>> {
      auto c = once->take();
      if (!c) co_return Fail("the test's connection is already in use");
      co_return c;
    };
    topt.TLSConfig = *cfg;
    topt.MaxIdleConns = 100;
    topt.IdleConnTimeout = std::chrono::seconds(90);
    topt.TLSHandshakeTimeout = std::chrono::seconds(10);
    topt.ExpectContinueTimeout = std::chrono::seconds(1);
    auto transport = std::make_shared<http::Transport>(std::move(topt));
    struct idleCloser {
      std::shared_ptr<http::Transport> t;
      ~idleCloser() { t->CloseIdleConnections(); }
    } closeIdle{transport};

    http::Request req;
    req.Method = "HEAD";
    req.Url = *u;

    auto send = [&](ContextPtr c) -> Task<Result<http::Response>> {
      // Each request has its own limit of 30 seconds within the caller's context; cancel releases
      // the timer as soon as the reply or error is there.
      auto [rctx, cancel] = Context::WithTimeout(c, std::chrono::seconds(30));
      auto r = co_await transport->RoundTrip(rctx, req);
      cancel();
      if (r) r->Body->Close();
      co_return r;
    };
    auto first = co_await send(ctx);
    if (!first) co_return first.error();
    int status = first->StatusCode;

    // In unified mode the second request on the open connection is what counts: with 300 ms for
    // dialing and the first reply and 80 ms for the second, the delay is 80. If the second fails,
    // the first status and start time stay and the test still passes.
    if (unified) {
      auto second = std::chrono::steady_clock::now();
      auto again = co_await send(ctx);
      if (again) {
        status = again->StatusCode;
        start = second;
      } else if (url.starts_with("http://")) {
        log::Errorln("%s failed to get the second response from %s: %v", Name(), url, again.error());
        log::Warnln(
            "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better "
            "reliability. Due to some proxy providers hijacking test addresses and not being compatible with "
            "repeated HEAD requests, using HTTP may result in failed tests.");
      }
    }
    // The range is checked before the cast, which would otherwise wrap a larger number into an
    // acceptable status.
    satisfied = status >= 0 && status <= 0xFFFF && expected.Check(static_cast<uint16_t>(status));
    delay = clampDelay(std::chrono::steady_clock::now() - start);
    co_return Error();
  }

  void record(const std::string& url, uint16_t delay, bool ok, bool satisfied) {
    // Runs before the new state is stored, so a hook that queries this proxy still sees the
    // previous result.
    if (auto hook = currentHook()) hook(url, Name(), delay);
    alive_.store(ok);
    constant::DelayHistory h{std::chrono::system_clock::now(), ok ? delay : uint16_t{0}};
    history_.Append(h);
    auto [state, loaded] =
        extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); });
    (void)loaded;
    // Overall, any reply counts as alive; for the URL the status must also be an expected one. If
    // 204 is expected and 404 arrives after 90 ms, the overall history gets 90 while the URL's
    // gets 0 and is marked as down.
    bool urlOk = ok && satisfied;
    state->alive.store(urlOk);
    state->history.Append(constant::DelayHistory{h.Time, urlOk ? delay : uint16_t{0}});
  }

  constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  delayHistory history_;
  xsync::Map<std::string, std::shared_ptr<internalProxyState>> extra_;
};

}  // namespace

void SetUnifiedDelay(bool on) { unifiedDelay.store(on); }
bool UnifiedDelay() { return unifiedDelay.load(); }

void SetDelayResultHook(DelayResultHookFn hook) {
  std::lock_guard lk(hookMu);
  delayHook = std::move(hook);
}

std::shared_ptr<constant::Proxy> NewProxy(constant::ProxyAdapterPtr adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

Result<constant::Metadata> urlToMetadata(std::string_view rawURL) {
  auto u = boost::urls::parse_uri(rawURL);
  if (!u) return Fail(Errorf("parse %s: %s", Quote(rawURL), u.error().message()));
  std::string port(u->port());
  if (port.empty()) {
    if (u->scheme_id() == boost::urls::scheme::http) {
      port = "80";
    } else if (u->scheme_id() == boost::urls::scheme::https) {
      port = "443";
    } else {
      return Fail(Errorf("%s scheme not Support", rawURL));
    }
  }
  // host_name is empty for address literals, so IPv6 and IPv4 hosts are taken from host_address
  // instead.
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                                     : std::string(u->host_name());
  if (u->host_type() == boost::urls::host_type::ipv4) host = std::string(u->host_address());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  constant::Metadata m;
  if (auto e = m.SetRemoteAddress(host + ":" + port)) return Fail(e);
  return m;
}

}  // namespace korvel::adapter
