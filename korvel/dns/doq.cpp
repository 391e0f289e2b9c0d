// DNS over QUIC (RFC 9250): one QUIC connection per server shared by every query, a bidirectional stream per
// query carrying the 2-byte length and the message (id 0), replaced when an exchange on it fails.
#include <mutex>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/component/ca/ca.h"
#include "korvel/dns/dialer.h"
#include "korvel/dns/encrypted.h"
#include "korvel/dns/replies.h"
#include "korvel/dns/scheme.h"
#include "korvel/log/log.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::dns {

namespace {

// RFC 9250 §4.3: DOQ_NO_ERROR and DOQ_INTERNAL_ERROR.
constexpr uint64_t kNoError = 0;
constexpr uint64_t kInternalError = 1;
// With the first attempt this allows three exchanges for one query.
constexpr int kMaxDoQRetries = 2;

// An error of the chain that wraps sentinel, or the empty error.
Error wrapperOf(const Error& e, const Error& sentinel) {
  // Depth first through the causes. The wrapper is returned, not the sentinel, because its text
  // holds the close code; a bare sentinel with no wrapper gives the empty error.
  for (auto& c : e.Causes()) {
    if (c == sentinel) return e;
    if (Error w = wrapperOf(c, sentinel)) return w;
  }
  return {};
}

// "Application error 0x0 ..." / "Transport error 0x0 ...": a close with code 0.
bool closedWithCodeZero(const Error& e, const Error& sentinel, std::string_view prefix) {
  Error w = wrapperOf(e, sentinel);
  if (!w) return false;
  const std::string& t = w.Text();
  std::string p = std::string(prefix) + " 0x0";
  // The character after the code must end it: "Application error 0x0 ..." matches, while
  // "Application error 0x01" has a '1' there and does not.
  return t.starts_with(p) && (t.size() == p.size() || t[p.size()] == ' ' || t[p.size()] == ':');
}

// Loops because one Read may return fewer bytes than asked. An end of stream before the first byte
// stays ErrEOF; after at least one byte it becomes ErrUnexpectedEOF, so callers can tell no answer
// from a cut one.
Task<Result<>> readFull(const quic::StreamPtr& st, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await st->Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrEOF()) && got > 0) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Result<>{};
}

// Locks nest in the order open_, connMu_, quicMu_. The two std::mutexes are released before any
// co_await; open_ is the one held across them.
class dnsOverQUIC final : public dnsClient {
 public:
  dnsOverQUIC(std::string addr, DNSDialerPtr dialer, bool skipCertVerify)
      : addr_(std::move(addr)), dialer_(std::move(dialer)), skipCertVerify_(skipCertVerify) {
    quicConfig_.keepAlivePeriod = std::chrono::seconds(20);
    quicConfig_.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
  }
  ~dnsOverQUIC() override { Close(); }

  std::string Address() override { return addr_; }

  // Retries happen just when a connection was there before the query, since that one may have died
  // unnoticed while idle. A failure on a newly opened connection is reported at once.
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    uint16_t id = MsgID(m);
    Msg q = std::move(m);
    SetMsgID(q, 0);
    // Sampled before the exchange, which opens a connection itself and would make this true every
    // time it succeeds in doing so.
    bool had = hasConnection();
    auto r = co_await exchangeQUIC(ctx, q);
    for (int i = 0; had && i < kMaxDoQRetries && !r && isQUICRetryError(r.error()) && !ctx->Done(); ++i) {
      log::Debugln("re-creating the QUIC connection and retrying due to %v", r.error());
      // Clears conn_, so the next exchange has to open a new connection instead of reusing the
      // failed one.
      closeConnWithError(r.error());
      r = co_await exchangeQUIC(ctx, q);
    }
    if (!r) {
      // The failed connection is dropped here too, so the next query starts by opening its own.
      closeConnWithError(r.error());
      co_return Fail(r.error());
    }
    if (Error e = checkReplyQuestion(q, *r)) co_return Fail(e);
    // The caller matches replies by its own id: a query with id 0x1a2b travels as 0 and its reply
    // gets 0x1a2b back.
    SetMsgID(*r, id);
    co_return r;
  }

  // The empty error means a close with code 0 and leaves the token store in place.
  void ResetConnection() override { closeConnWithError({}); }

  Error Close() {
    std::lock_guard lk(connMu_);
    if (!conn_) return {};
    auto e = conn_->CloseWithError(kNoError, "");
    conn_ = nullptr;
    return e;
  }

 private:
  bool hasConnection() {
    std::lock_guard lk(connMu_);
    return conn_ != nullptr;
  }

  Task<Result<Msg>> exchangeQUIC(ContextPtr ctx, const Msg& q) {
    // 65535 is the largest length the two-byte prefix can hold.
    if (q.size() > 65535) co_return Fail(Errorf("DNS message is too large: %d > %d", q.size(), 65535));
    std::vector<std::byte> framed(2 + q.size());
    // Big-endian length: a 300-byte query gives 0x01 0x2c and a 302-byte frame.
    framed[0] = std::byte(q.size() >> 8);
    framed[1] = std::byte(q.size() & 0xff);
    std::memcpy(framed.data() + 2, q.data(), q.size());

    auto conn = co_await getConnection(ctx, true);
    if (!conn) co_return Fail(conn.error());
    auto st = co_await openStream(ctx, *conn);
    if (!st) co_return Fail(st.error());
    // The caller's end makes a blocked write or read fail at once.
    std::weak_ptr<quic::Stream> ws = *st;
    // The weak pointer keeps the callback from prolonging the stream's life; if the stream is
    // gone, it does nothing.
    auto watch = ctx->AfterFunc([ws] {
      if (auto s = ws.lock()) s->SetDeadline(net::Clock::now());
    });
    auto r = co_await talk(*st, framed);
    watch.Stop();
    (*st)->Close();
    co_return r;
  }

  // Sends the framed query, then reads the length prefix and as many bytes as it announces. The
  // frame is taken by reference, so it must outlive this coroutine; exchangeQUIC awaits it in
  // place.
  Task<Result<Msg>> talk(quic::StreamPtr st, std::vector<std::byte>& framed) {
    auto w = co_await st->Write(framed);
    if (!w) co_return Fail(Errorf("failed to write to a QUIC stream: %w", w.error()));
    // The end of the sending side tells the server the query is complete.
    st->CloseWrite();
    std::vector<std::byte> in(2);
    if (auto r = co_await readFull(st, in); !r)
      co_return Fail(Errorf("reading response length from %s: %w", addr_, r.error()));
    // Bytes 0x00 0x3c give n = 60, so the buffer grows to 62 and the body is read behind the
    // prefix. With n = 0 nothing more is read and checkDoQReply gets the two prefix bytes alone.
    size_t n = (size_t(in[0]) << 8) | size_t(in[1]);
    if (n > 0) {
      in.resize(2 + n);
      if (auto r = co_await readFull(st, std::span(in).subspan(2)); !r)
        co_return Fail(Errorf("reading response from %s: %w", addr_, r.error()));
    }
    co_return checkDoQReply(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()), addr_);
  }

  // With allowCached false a present connection is closed and a new one opened, which is how
  // openStream gets past a connection that yields no stream.
  Task<Result<quic::QuicConnPtr>> getConnection(ContextPtr ctx, bool allowCached) {
    {
      std::lock_guard lk(connMu_);
      if (conn_ && allowCached) co_return conn_;
      // Not usable: closed, and replaced below.
      if (conn_) conn_->CloseWithError(kNoError, "");
    }
    // Openings run one at a time. The wait spans network calls, hence an async mutex, and connMu_
    // is free meanwhile so that other queries can still look at conn_.
    co_await open_.Lock();
    auto c = co_await openConnection(ctx);
    if (c) {
      std::lock_guard lk(connMu_);
      conn_ = *c;
    }
    // Failures come back as values, so both outcomes reach this unlock; an early co_return added
    // above it would block every later opening.
    open_.Unlock();
    co_return c;
  }

  Task<Result<quic::StreamPtr>> openStream(ContextPtr ctx, quic::QuicConnPtr conn) {
    // Waits while the server's stream limit is reached.
    auto st = co_await WithContext(conn->OpenStreamSync(), ctx);
    if (st) co_return st;
    // One replacement is tried; if its stream fails to open as well, that error goes to the
    // caller.
    auto fresh = co_await getConnection(ctx, false);
    if (!fresh) co_return Fail(fresh.error());
    co_return co_await WithContext((*fresh)->OpenStreamSync(), ctx);
  }

  Task<Result<quic::QuicConnPtr>> openConnection(ContextPtr ctx) {
    // This dial serves to turn the host name into an address: the remote end is read, the socket
    // closed, and the QUIC connection gets a packet socket of its own.
    auto udp = co_await dialer_->DialContext(ctx, "udp", addr_);
    if (!udp) co_return Fail(Errorf("failed to open a QUIC connection: %w", udp.error()));
    HostPort to = (*udp)->RemoteAddr();
    (*udp)->Close();
    auto pc = co_await dialer_->ListenPacket(ctx, "udp", to.String());
    if (!pc) co_return Fail(pc.error());
    auto host = SplitHostPort(addr_);
    // The TLS name is the host without its port, or the whole address if it does not split.
    std::string name = host ? host->first : addr_;
    ca::Option o;
    o.TLSConfig = std::make_shared<ca::TLSConfig>();
    o.TLSConfig->ServerName = name;
    o.TLSConfig->InsecureSkipVerify = skipCertVerify_;
    o.TLSConfig->NextProtos = {"doq"};
    auto cfg = ca::GetTLSConfig(std::move(o));
    // No connection owns the socket yet, so it has to be closed by hand here.
    if (!cfg) {
      (*pc)->Close();
      co_return Fail(cfg.error());
    }
    quic::ClientTLS t;
    t.config = *cfg;
    t.serverName = name;
    t.alpn = {"doq"};
    quic::Config qc;
    {
      std::lock_guard lk(quicMu_);
      // The copy shares the token store by pointer, so tokens from one connection can serve the
      // next, while a store swapped in later leaves this attempt alone.
      qc = quicConfig_;
    }
    // The connection owns the socket and closes it on failure.
    auto op = quic::QuicConn::Dial(*pc, to, std::move(t), std::move(qc));
    auto c = co_await WithContext(std::move(op), ctx);
    if (!c) co_return Fail(Errorf("opening quic connection to %s: %w", addr_, c.error()));
    co_return *c;
  }

  // Does nothing without a connection, so several failing queries may call it in turn. An error
  // closes with code 1, none with code 0.
  void closeConnWithError(const Error& err) {
    std::lock_guard lk(connMu_);
    if (!conn_) return;
    // Tokens kept from a server that rejected 0-RTT are discarded; other errors keep the store.
    if (err && err.Is(quic::Err0RTTRejected())) {
      std::lock_guard q(quicMu_);
      quicConfig_.tokenStore = std::make_shared<quic::TokenStore>(1, 10);
    }
    if (Error e = conn_->CloseWithError(err ? kInternalError : kNoError, ""))
      log::Errorln("failed to close the conn: %v", e);
    conn_ = nullptr;
  }

  const std::string addr_;
  DNSDialerPtr dialer_;
  const bool skipCertVerify_;
  std::mutex connMu_;
  quic::QuicConnPtr conn_;
  net::packet::AsyncMutex open_;
  std::mutex quicMu_;
  quic::Config quicConfig_;
};

dnsClientPtr buildDoQ(const NameServer& ns, const ResolverPtr& r) {
  return newDoQ(ns.Addr, r, ns.Params, ns.ProxyAdapter, ns.ProxyName);
}

// Registered during static initialisation. A URL without a port gets 853, and its path and user
// info are not carried into the server address.
const Registrar<Scheme> kQUICScheme{{"quic"},
                                    {[](const SchemeURL& u) -> Result<SchemeServer> {
                                       auto a = hostWithDefaultPort(u.hostPort, "853");
                                       if (!a) return Fail(a.error());
                                       return SchemeServer{"quic", std::move(*a)};
                                     },
                                     &buildDoQ}};

}  // namespace

// These errors suggest that the connection ended rather than that the query was refused, so a new
// connection may succeed. Closes with a code other than 0 do not count. The DoH client uses the
// same test for HTTP/3.
bool isQUICRetryError(const Error& e) {
  return e.Is(quic::Err0RTTRejected()) || e.Is(quic::ErrIdleTimeout()) || e.Is(quic::ErrStatelessReset()) ||
         closedWithCodeZero(e, quic::ErrApplicationClose(), "Application error") ||
         closedWithCodeZero(e, quic::ErrTransportClose(), "Transport error");
}

dnsClientPtr newDoQ(const std::string& addr, ResolverPtr r, const std::map<std::string, std::string>& params,
                    ProxyAdapterPtr adapter, const std::string& proxyName) {
  // The builder is read once, here, so a dialer installed later does not reach clients already
  // made.
  auto d = NewDNSDialer()(std::move(r), std::move(adapter), proxyName);
  return std::make_shared<dnsOverQUIC>(addr, std::move(d), flagParam(params, "skip-cert-verify"));
}

}  // namespace korvel::dns
