// One TCP connection from hand-over to close: gate, fix-up, early peek, routing, dial with retries, tracking
// and relay.
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/common/base/async_lock.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/dialer/own_dials.h"
#include "korvel/component/loopback/detector.h"
#include "korvel/component/resolver/enhancer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/component/sniffer/dispatcher.h"
#include "korvel/constant/rule_type.h"
#include "korvel/tunnel/internal.h"
#include "korvel/tunnel/statistic/manager.h"

namespace korvel::tunnel {
namespace {

std::mutex sleepMu;
slowdown::SleepFunc sleepOverride;

class connContext final : public constant::ConnContext {
 public:
  connContext(net::BufferedConnPtr c, MetadataPtr m) : conn_(std::move(c)), m_(std::move(m)), id_(utils::NewUUIDV4()) {}
  net::BufferedConnPtr Conn() const override { return conn_; }
  std::array<uint8_t, 16> ID() const override { return id_.bytes; }
  MetadataPtr Metadata() const override { return m_; }

 private:
  net::BufferedConnPtr conn_;
  MetadataPtr m_;
  utils::UUID id_;
};

std::string upperNet(const constant::Metadata& m) {
  std::string s(constant::String(m.NetWork));
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Waits for the client's first byte for at most 200 ms, so that bytes sent early can ride the handshake; ends
// at once when the dial is over first. Holds `lock` (taken by the caller) until it ends.
Task<void> earlyPeek(net::BufferedConnPtr conn, AsyncLock& lock, const bool& dialed) {
  struct unlock {
    AsyncLock& l;
    ~unlock() { l.Unlock(); }
  } release{lock};
  if (dialed) co_return;
  conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(200));
  (void)co_await conn->Peek(1);
  conn->SetReadDeadline({});
}

Task<void> handleTCPConn(net::ConnPtr raw, MetadataPtr m) {
  if (!isHandle(m->Type)) {
    raw->Close();
    co_return;
  }
  auto cc = std::make_shared<connContext>(net::NewBufferedConn(std::move(raw)), m);
  auto conn = cc->Conn();
  struct closeInbound {
    net::BufferedConnPtr c;
    ~closeInbound() { c->Close(); }
  } closeIn{conn};

  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: %s", describeMetadata(*m));
    co_return;
  }
  fixMetadata(*m);
  Error preErr = preHandleMetadata(*m);
  if (preErr) log::Debugln("[Metadata PreHandle] error: %s", preErr);
  conn->ResetPeeked();
  if (auto d = activeSniffer()) {
    auto sniffed = co_await d->TCPSniff(conn, m);
    // The client sent nothing and is gone: dialing for it would only open an idle outbound.
    if (sniffed.Closed) co_return;
    if (sniffed.Sniffed) preErr = Error();
  }
  if (preErr) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 m->SourceDetail(), m->RemoteAddress());
    co_return;
  }

  // The early peek runs beside the routing and the dial, on this connection's strand; a dial that needs a
  // handshake waits for it, and the end of the dial ends it.
  AsyncLock lock;
  bool dialed = false;
  bool peeking = !conn->Peeked();
  if (peeking) lock.TryLock();

  constant::RulePtr rule;
  std::optional<constant::ConnPtr> out;
  size_t peeked = 0;
  auto routeAndDial = [&]() -> Task<void> {
    struct endPeek {
      net::BufferedConnPtr c;
      bool& dialed;
      bool peeking;
      ~endPeek() {
        dialed = true;
        if (peeking) c->SetReadDeadline(net::Clock::now());
      }
    } ender{conn, dialed, peeking};
    auto route = co_await resolveMetadata(m);
    if (!route) {
      log::Warnln("[Metadata] parse failed: %s", route.error());
      co_return;
    }
    auto proxy = route->proxy;
    rule = route->rule;

    MetadataPtr dialMetadata = m;
    if (auto hosts = resolver::HostsTable(); hosts && !m->Host.empty()) {
      auto [v, ok] = hosts->Search(m->Host, false);
      if (ok && v) {
        if (auto ip = v->RandIP(); ip && !resolver::IsFakeIP(*ip)) {
          m->DstIP = *ip;
          m->DNSMode = constant::DNSMode::Hosts;
        }
        if (m->DstIP.IsValid()) {
          dialMetadata = m->Clone();
          dialMetadata->Host.clear();
        }
      }
    }

    // A connection that one of the kernel's own dials brought here and that is routed to the same proxy again
    // would come back once more, without end: refused at its first return, and any chain of own hops at a bound.
    const auto hop = ownHopOf(*m, proxy->Name());
    if (!hop) {
      logMetadataErr(*m, rule, *proxy, hop.error());
      co_return;
    }

    auto [timedCtx, cancelDial] = Context::WithTimeout(Context::Background(), kDialTimeout);
    const ContextPtr dialCtx = dialer::WithHop(timedCtx, *hop);
    struct cancelOnExit {
      CancelFunc f;
      ~cancelOnExit() { f(); }
    } cancelGuard{cancelDial};

    std::function<Task<Result<constant::ConnPtr>>(ContextPtr)> attempt =
        [&proxy, &dialMetadata, &conn, &lock, &peeked](ContextPtr ctx) -> Task<Result<constant::ConnPtr>> {
      auto c = co_await proxy->DialContext(std::move(ctx), dialMetadata);
      if (!c) co_return Fail(c.error());
      if (!net::NeedHandshake(c->get())) co_return std::move(*c);
      // After the early peek: what the client has sent by then rides the handshake.
      if (!co_await lock.Lock()) {
        (*c)->Close();
        co_return Fail(ErrCanceled());
      }
      size_t n = conn->Buffered();
      auto p = co_await conn->Peek(n);
      std::vector<std::byte> payload(p.data.begin(), p.data.end());
      Error e = co_await writeHandshakePayload(*c, payload);
      if (!e) {
        peeked = payload.size();
        (void)co_await conn->Discard(payload.size());
      }
      lock.Unlock();
      if (!e) co_return std::move(*c);
      (*c)->Close();
      auto chains = (*c)->Chains();
      if (std::find(chains.begin(), chains.end(), "REJECT") != chains.end()) co_return std::move(*c);
      co_return Fail(e);
    };
    std::function<void(const Error&)> onError = [&m, &rule, &proxy](const Error& e) {
      logMetadataErr(*m, rule, *proxy, e);
    };
    auto r = co_await retry<constant::ConnPtr>(dialCtx, attempt, onError);
    if (r) out = std::move(*r);
  };
  if (peeking) {
    using boost::asio::experimental::awaitable_operators::operator&&;
    co_await OnStrand(earlyPeek(conn, lock, dialed) && routeAndDial());
    conn->SetReadDeadline({});
  } else {
    co_await routeAndDial();
  }
  if (!out) co_return;

  logMetadata(*m, rule, **out);
  auto tracker = statistic::NewTCPTracker(*out, statistic::DefaultManager(), m, rule,
                                          static_cast<int64_t>(peeked), 0, true);
  struct closeTracker {
    std::shared_ptr<constant::Conn> t;
    ~closeTracker() { t->Close(); }
  } closeT{tracker};
  // A node that refuses the client (wrong credentials, a refused target) often says so only on the first read,
  // after the dial has passed; without this line the client sees just an empty reply.
  // A clean end before any reply counts only when the client had sent something to answer.
  auto node = (*out)->Chains().Last();
  auto info = statistic::AsTracker(tracker)->Info();
  // A server that drops a refused client closes, or resets when what the client sent is still unread (a write
  // then fails as reset or broken): which one depends on when those bytes reached it, so all read as one refusal.
  co_await net::Relay(conn, tracker, [&m, &node, &info](const Error& e, bool leftSent) {
    if (e.Code() == ECONNRESET || e.Code() == EPIPE) {
      log::Warnln("[%s] read %s %s --> %s error: closed by the server before any reply (%s)", upperNet(*m), node,
                  m->SourceDetail(), m->RemoteAddress(), e);
    } else if (!e.Is(ErrEOF())) {
      log::Warnln("[%s] read %s %s --> %s error: %s", upperNet(*m), node, m->SourceDetail(), m->RemoteAddress(), e);
    } else if (leftSent || info->UploadTotal.load() > 0) {
      log::Warnln("[%s] read %s %s --> %s error: closed by the server before any reply", upperNet(*m), node,
                  m->SourceDetail(), m->RemoteAddress());
    }
  });
}

}  // namespace

Result<dialer::Hop> ownHopOf(const constant::Metadata& m, const std::string& proxy) {
  auto from = dialer::OwnDialFrom(m.SrcIP, m.SrcPort, m.InIP, m.InPort);
  if (!from) return dialer::Hop{0, proxy};
  if (from->proxy == proxy || from->depth + 1 >= kMaxOwnHops)
    return Fail(Error::Wrap(loopback::ErrReject().Text() + " to: " + m.RemoteAddress(), {loopback::ErrReject()}));
  return dialer::Hop{from->depth + 1, proxy};
}

Task<void> tunnelValue::HandleTCPConn(net::ConnPtr conn, MetadataPtr m) {
  return handleTCPConn(std::move(conn), std::move(m));
}

void setRetrySleep(slowdown::SleepFunc f) {
  std::lock_guard lk(sleepMu);
  sleepOverride = std::move(f);
}

slowdown::SleepFunc retrySleep() {
  std::lock_guard lk(sleepMu);
  return sleepOverride;
}

bool shouldStopRetry(const Error& err) {
  return dialer::StopEntryRetry(err) || err.Is(resolver::NoAddressError()) || err.Is(resolver::WrongFamilyError()) ||
         err.Is(resolver::IPv6OffError()) || err.Is(loopback::ErrReject());
}

Task<Error> writeHandshakePayload(constant::ConnPtr c, std::span<const std::byte> payload) {
  auto w = co_await c->Write(payload);
  Error e;
  if (!w) {
    e = w.error();
  } else if (*w < payload.size()) {
    e = ErrShortWrite();
  }
  if (e && !payload.empty()) co_return dialer::NoEntryRetry(e);
  co_return e;
}

void logMetadata(const constant::Metadata& m, const constant::RulePtr& rule, const constant::Connection& c) {
  auto net = upperNet(m);
  auto src = m.SourceDetail();
  auto dst = m.RemoteAddress();
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, src, dst, c.Chains().String());
  } else if (rule) {
    std::string type(constant::String(rule->RuleType()));
    auto payload = rule->Payload();
    std::string what = payload.empty() ? type : Sprintf("%s(%s)", type, payload);
    log::Infoln("[%s] %s --> %s match %s using %s", net, src, dst, what, c.Chains().String());
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", net, src, dst);
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", net, src, dst);
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, src, dst, c.Chains().String());
  }
}

void logMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule, const constant::ProxyAdapter& a,
                    const Error& err) {
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", upperNet(m), a.Name(),
                std::string(constant::String(rule->RuleType())), rule->Payload(), m.SourceDetail(),
                m.RemoteAddress(), err);
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", upperNet(m), a.Name(), m.SourceDetail(), m.RemoteAddress(), err);
  }
}

std::string describeMetadata(const constant::Metadata& m) {
  return Sprintf(
      "&constant.Metadata{NetWork:%s, Type:%s, SrcIP:%s, DstIP:%s, SrcPort:%d, DstPort:%d, InIP:%s, InPort:%d, "
      "InName:%s, InUser:%s, Host:%s, DNSMode:%s, Uid:%d, Process:%s, ProcessPath:%s, SpecialProxy:%s, "
      "SpecialRules:%s, RemoteDst:%s, DSCP:%d, SniffHost:%s}",
      std::string(constant::String(m.NetWork)), std::string(constant::String(m.Type)), Quote(m.SrcIP.String()),
      Quote(m.DstIP.String()), m.SrcPort, m.DstPort, Quote(m.InIP.String()), m.InPort, Quote(m.InName),
      Quote(m.InUser), Quote(m.Host), std::string(constant::String(m.DNSMode)), m.Uid, Quote(m.Process),
      Quote(m.ProcessPath), Quote(m.SpecialProxy), Quote(m.SpecialRules), Quote(m.RemoteDst), m.DSCP,
      Quote(m.SniffHost));
}

}  // namespace korvel::tunnel
