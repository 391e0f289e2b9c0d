// DNS over TLS: the stream framing of DNS over TCP inside TLS, over a small pool of idle connections.
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/deque/deque.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/dns/dialer.h"
#include "korvel/dns/encrypted.h"
#include "korvel/dns/scheme.h"
#include "korvel/dns/exchange.h"

namespace korvel::dns {
namespace {

constexpr int kMaxIdle = 8;

// What an exchange needs; shared with exchanges that outlive their caller (they may still pool their
// connection) and with the client.
struct dotState {
  std::string host, port;
  DNSDialerPtr dialer;
  bool skipCertVerify = false;
  bool disableReuse = false;
  std::mutex mu;
  deque::Deque<net::ConnPtr> pool;
  bool closed = false;

  Task<Result<net::ConnPtr>> dialContext(ContextPtr ctx) {
    auto raw = co_await dialer->DialContext(ctx, "tcp", JoinHostPort(host, port));
    if (!raw) co_return Fail(raw.error());
    ca::Option o;
    o.TLSConfig = std::make_shared<ca::TLSConfig>();
    o.TLSConfig->ServerName = host;
    o.TLSConfig->InsecureSkipVerify = skipCertVerify;
    auto cfg = ca::GetTLSConfig(std::move(o));
    if (!cfg) {
      (*raw)->Close();
      co_return Fail(cfg.error());
    }
    auto tls = co_await WithContext(ca::Client(*raw, *cfg, host), ctx);
    if (!tls) {
      (*raw)->Close();
      co_return Fail(tls.error());
    }
    co_return net::ConnPtr(*tls);
  }

  net::ConnPtr takeIdle() {
    std::lock_guard lk(mu);
    if (pool.Len() == 0) return nullptr;
    return pool.PopBack();
  }

  void putIdle(net::ConnPtr c) {
    net::ConnPtr evicted;
    {
      std::lock_guard lk(mu);
      if (!closed) {
        if (pool.Len() >= kMaxIdle) evicted = pool.PopFront();
        pool.PushBack(std::move(c));
      }
    }
    if (c) c->Close();  // the client was closed meanwhile
    if (evicted) runtime::Go([evicted] { evicted->Close(); });
  }

  Task<Result<Msg>> exchange(ContextPtr ctx, Msg m) {
    for (;;) {
      if (ctx->Done()) co_return Fail(ctx->Err());
      net::ConnPtr conn = disableReuse ? nullptr : takeIdle();
      bool pooled = conn != nullptr;
      if (!conn) {
        auto d = co_await dialContext(ctx);
        if (!d) co_return Fail(d.error());
        conn = *d;
      }
      // Bounded by the exchange's own deadlines, not by the caller's context.
      auto reply = co_await connExchange(conn, false, m);
      if (reply) {
        if (disableReuse) {
          conn->Close();
        } else {
          putIdle(std::move(conn));
        }
        co_return reply;
      }
      conn->Close();
      // A pooled connection the server dropped: try the next one, then a fresh one.
      if (!pooled) co_return Fail(reply.error());
    }
  }

  void reset() {
    if (disableReuse) return;
    std::vector<net::ConnPtr> all;
    {
      std::lock_guard lk(mu);
      while (pool.Len() > 0) all.push_back(pool.PopFront());
    }
    for (auto& c : all) runtime::Go([c] { c->Close(); });
  }
};

class dnsOverTLS final : public dnsClient {
 public:
  explicit dnsOverTLS(std::shared_ptr<dotState> s) : s_(std::move(s)) {}
  ~dnsOverTLS() override {
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
    }
    s_->reset();
  }

  // dnsClient
  std::string Address() override { return "tls://" + JoinHostPort(s_->host, s_->port); }
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    if (ctx->Done()) co_return Fail(ctx->Err());
    // The exchange runs as a task of its own: a caller that gives up leaves it to finish (and pool its
    // connection) without it.
    Chan<Result<Msg>> ch(1);
    runtime::Spawn([](std::shared_ptr<dotState> s, ContextPtr ctx, Msg m, Chan<Result<Msg>> ch) -> Task<void> {
      auto r = co_await s->exchange(std::move(ctx), std::move(m));
      ch.TrySend(std::move(r));
    }(s_, ctx, std::move(m), ch));
    auto recv = [](Chan<Result<Msg>> ch) -> Task<Result<Msg>> {
      auto r = co_await ch.Recv();
      if (!r) co_return Fail(ErrCanceled());
      co_return std::move(*r);
    };
    auto wait = recv(ch);
    co_return co_await WithContext(std::move(wait), ctx);
  }
  void ResetConnection() override { s_->reset(); }

 private:
  std::shared_ptr<dotState> s_;
};

}  // namespace

dnsClientPtr newDoTClient(const std::string& addr, ResolverPtr r, const std::map<std::string, std::string>& params,
                          ProxyAdapterPtr adapter, const std::string& proxyName) {
  auto s = std::make_shared<dotState>();
  if (auto hp = SplitHostPort(addr)) {
    s->host = hp->first;
    s->port = hp->second;
  } else {
    s->host = addr;  // dialing reports the malformed address
  }
  s->dialer = NewDNSDialer()(std::move(r), std::move(adapter), proxyName);
  s->skipCertVerify = flagParam(params, "skip-cert-verify");
  s->disableReuse = flagParam(params, "disable-reuse");
  return std::make_shared<dnsOverTLS>(std::move(s));
}

namespace {
const Registrar<Scheme> kTLSScheme{
    {"tls"}, {[](const SchemeURL& u) -> Result<SchemeServer> {
                auto a = hostWithDefaultPort(u.hostPort, "853");
                if (!a) return Fail(a.error());
                return SchemeServer{"tls", std::move(*a)};
              },
              [](const NameServer& ns, const ResolverPtr& r) {
                return newDoTClient(ns.Addr, r, ns.Params, ns.ProxyAdapter, ns.ProxyName);
              }}};
}  // namespace

}  // namespace korvel::dns
