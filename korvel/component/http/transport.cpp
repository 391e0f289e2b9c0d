/*
 * Carries HTTP requests over shared, pooled or newly dialed connections. RoundTrip looks for a
 * usable HTTP/2 connection first, then an idle HTTP/1.1 one, and dials only if the per-host limit
 * leaves a slot. On HTTP/1.1 it writes the request, reads the head with a Beast parser and hands
 * connection, parser and leftover bytes to an h1Body, which pools or closes the connection when
 * the body ends. Pools, dial marks and slot counts sit in Transport::Impl under one mutex.
 * Connections are closed outside that mutex, because closing a counted one calls back into Impl.
 */
#include "korvel/component/http/transport.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/http/h2.h"

namespace korvel::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::response_parser<bhttp::buffer_body>;

Error fromBeast(const boost::system::error_code& ec) { return Error("net/http: malformed response: " + ec.message()); }

// A connection with the bytes read past the last response.
struct persistConn {
  // Null when h2 is set: the HTTP/2 object was built on the connection and is used in its place.
  net::ConnPtr conn;
  std::string key;
  // True only for connections taken from the idle pool. RoundTrip retries a failed request only on
  // such a connection, since a fresh one cannot have gone stale while waiting.
  bool reused = false;
  std::shared_ptr<h2Conn> h2;  // set when the server agreed to HTTP/2
};

}  // namespace

// Counts the connections of one host toward MaxConnsPerHost: the slot is given back when the connection closes.
class countedConn final : public net::Conn {
 public:
  countedConn(net::ConnPtr c, std::function<void()> release) : c_(std::move(c)), release_(std::move(release)) {}
  // A connection dropped without Close must still free its slot, or requests waiting for the host
  // could wait for ever.
  ~countedConn() override { giveBack(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Error Close() override {
    auto e = c_->Close();
    giveBack();
    return e;
  }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  // Reads and writes pass through unchanged, so going past this wrapper for them loses nothing;
  // the slot count depends only on Close and the destructor.
  Wrapper* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  // Close and the destructor both come here. Swapping the callback out under the lock makes it run
  // at most once, so one connection cannot lower the count twice. It is called after unlocking
  // because it goes on to take Impl's mutex.
  void giveBack() {
    std::function<void()> r;
    {
      std::lock_guard lk(mu_);
      r.swap(release_);
    }
    if (r) r();
  }
  net::ConnPtr c_;
  std::mutex mu_;
  std::function<void()> release_;
};

// State shared by the Transport, its running requests and, weakly, its response bodies and counted
// connections. mu guards the maps, idleCount and closed; opt is filled in by the constructor and
// only read afterwards.
struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportOptions opt;
  std::mutex mu;
  struct idle {
    net::ConnPtr conn;
    // When the connection entered the pool; getIdle measures IdleConnTimeout from here.
    Clock::time_point since;
  };
  // New entries go to the back, so the front of each queue holds the longest unused connection. A
  // connection leaves the map while a request uses it.
  std::map<std::string, std::deque<idle>> idleConns;
  // Total over all hosts, checked against MaxIdleConns; it must change together with the queues.
  size_t idleCount = 0;
  // Unlike idle HTTP/1.1 connections, these stay listed while in use, so that many requests can
  // share one.
  std::map<std::string, std::vector<std::shared_ptr<h2Conn>>> h2conns;
  // Dials that may bring an HTTP/2 connection; others for the same key wait for them to share it.
  std::map<std::string, std::shared_ptr<Chan<int>>> dialing;
  // Set once by ~Transport. Requests still running may outlive it, and their connections are then
  // closed instead of stored.
  bool closed = false;
  // Connections per host (MaxConnsPerHost) and the requests waiting for one of them to close.
  std::map<std::string, int> connCount;
  std::map<std::string, std::vector<std::shared_ptr<Chan<int>>>> slotWaiters;

  // True when a connection to key may be opened (the slot is then taken); otherwise *wait is what to await.
  bool takeSlot(const std::string& key, std::shared_ptr<Chan<int>>* wait) {
    std::lock_guard lk(mu);
    // Without a limit nothing is counted, which is why dial gives slots back only when
    // MaxConnsPerHost is above zero.
    if (opt.MaxConnsPerHost <= 0) return true;
    int& n = connCount[key];
    if (n < opt.MaxConnsPerHost) {
      ++n;
      return true;
    }
    *wait = std::make_shared<Chan<int>>(0);
    // The waiter is listed under the same lock that found the host full, so a giveSlot cannot slip
    // in between and leave it asleep. With a limit of 2 and two open connections, the third caller
    // ends up here.
    slotWaiters[key].push_back(*wait);
    return false;
  }

  // A connection of key closed, or its dial failed: wake every waiter, which then tries again.
  void giveSlot(const std::string& key) {
    std::vector<std::shared_ptr<Chan<int>>> ws;
    {
      std::lock_guard lk(mu);
      // The decrement happens inside the condition; an entry that reaches zero is removed so the
      // map does not grow with every host ever contacted.
      if (auto it = connCount.find(key); it != connCount.end() && --it->second <= 0) connCount.erase(it);
      if (auto it = slotWaiters.find(key); it != slotWaiters.end()) {
        ws.swap(it->second);
        slotWaiters.erase(it);
      }
    }
    // All waiters wake although one slot came free. The losers fail takeSlot again and register a
    // new channel.
    for (auto& w : ws) w->Close();
  }

  // The dial a caller should wait for before dialing itself, or none when the caller is the one to dial; then
  // *mine is the caller's own mark, to be passed to dialDone.
  std::shared_ptr<Chan<int>> joinDial(const std::string& key, std::shared_ptr<Chan<int>>* mine) {
    std::lock_guard lk(mu);
    auto it = dialing.find(key);
    if (it != dialing.end()) return it->second;
    *mine = std::make_shared<Chan<int>>(0);
    // Later callers for this key wait on the mark until dialDone, so the owner must call dialDone
    // on success and on failure alike.
    dialing[key] = *mine;
    return nullptr;
  }

  void dialDone(const std::string& key, const std::shared_ptr<Chan<int>>& mine) {
    {
      std::lock_guard lk(mu);
      auto it = dialing.find(key);
      // Only the caller's own mark is removed. A caller that waited and then dials itself holds no
      // mark, and another caller may have set a new one meanwhile.
      if (it != dialing.end() && it->second == mine) dialing.erase(it);
    }
    mine->Close();
  }

  std::shared_ptr<h2Conn> getH2(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = h2conns.find(key);
    if (it == h2conns.end()) return nullptr;
    auto& v = it->second;
    // Dead connections are dropped from the list on lookup. The requests still holding one keep it
    // alive through their own shared_ptr.
    std::erase_if(v, [](const auto& c) { return !c->Usable(); });
    return v.empty() ? nullptr : v.front();
  }

  void putH2(const std::string& key, std::shared_ptr<h2Conn> c) {
    bool keep;
    {
      std::lock_guard lk(mu);
      keep = !closed;
      if (keep) h2conns[key].push_back(c);
    }
    // The transport was destroyed while the dial was running, so nobody would close this
    // connection later.
    if (!keep) c->Close();
  }

  std::optional<persistConn> getIdle(const std::string& key) {
    std::vector<net::ConnPtr> stale;
    std::optional<persistConn> out;
    {
      std::lock_guard lk(mu);
      auto it = idleConns.find(key);
      if (it == idleConns.end()) return out;
      auto now = Clock::now();
      // Most recently used first: the likeliest to be alive.
      while (!it->second.empty()) {
        auto c = std::move(it->second.back());
        it->second.pop_back();
        --idleCount;
        // For example, with a 90 s timeout a connection stored 91 s ago goes to stale, and the
        // search moves on to the next older entry, which expires too.
        if (now - c.since > opt.IdleConnTimeout) {
          stale.push_back(std::move(c.conn));
          continue;
        }
        out = persistConn{std::move(c.conn), key, true, nullptr};
        break;
      }
      if (it->second.empty()) idleConns.erase(it);
    }
    // Closing a counted connection runs giveSlot, which locks mu; doing it inside the block above
    // would deadlock on the non-recursive mutex.
    for (auto& c : stale) c->Close();
    return out;
  }

  // Takes ownership of the connection: it is either stored or closed. Both limits must have room,
  // so with MaxIdleConnsPerHost at 2 a third idle connection of the same host is closed.
  void putIdle(persistConn pc) {
    std::vector<std::shared_ptr<Chan<int>>> ws;
    bool kept = false;
    {
      std::lock_guard lk(mu);
      auto& q = idleConns[pc.key];
      if (!closed && static_cast<int>(q.size()) < opt.MaxIdleConnsPerHost &&
          static_cast<int>(idleCount) < opt.MaxIdleConns) {
        q.push_back(idle{std::move(pc.conn), Clock::now()});
        ++idleCount;
        kept = true;
        // A request waiting for the host's limit can take this one.
        if (auto it = slotWaiters.find(pc.key); it != slotWaiters.end()) {
          ws.swap(it->second);
          slotWaiters.erase(it);
        }
      } else if (q.empty()) {
        // The lookup with [] above may have created an empty queue for this key; it is removed
        // again.
        idleConns.erase(pc.key);
      }
    }
    for (auto& w : ws) w->Close();
    if (!kept) pc.conn->Close();
  }

  // Closes the idle HTTP/1.1 connections and the HTTP/2 ones without exchanges, or every HTTP/2 one.
  void closeIdle(bool allH2 = false) {
    std::map<std::string, std::deque<idle>> all;
    std::vector<std::shared_ptr<h2Conn>> h2;
    {
      std::lock_guard lk(mu);
      all.swap(idleConns);
      idleCount = 0;
      for (auto it = h2conns.begin(); it != h2conns.end();) {
        std::erase_if(it->second, [&](const auto& c) {
          if (!allH2 && !c->Idle()) return false;
          h2.push_back(c);
          return true;
        });
        it = it->second.empty() ? h2conns.erase(it) : std::next(it);
      }
    }
    for (auto& [k, q] : all)
      for (auto& c : q) c.conn->Close();
    for (auto& c : h2) c->Close();
  }

  // Expects the caller to have taken a slot already. From here on every failure must give it back:
  // directly while there is no connection, and afterwards by closing the counted one. The result
  // holds either a plain connection or an h2Conn, never both.
  Task<Result<persistConn>> dial(ContextPtr ctx, const URL& u) {
    std::string key = u.Scheme + "://" + u.HostPort();
    // One co_await per statement: g++ 12 miscompiles co_await inside a conditional expression.
    Result<net::ConnPtr> raw;
    if (opt.Dial) {
      raw = co_await opt.Dial(ctx, "tcp", u.HostPort());
    } else {
      raw = co_await dialer::DialContext(ctx, "tcp", u.HostPort());
    }
    if (!raw) {
      if (opt.MaxConnsPerHost > 0) giveSlot(key);
      co_return Fail(raw.error());
    }
    net::ConnPtr conn = *raw;
    if (opt.MaxConnsPerHost > 0) {
      // A strong pointer would make a cycle, since Impl's idle pool holds connections whose
      // callback would hold Impl.
      std::weak_ptr<Impl> weak = weak_from_this();
      conn = std::make_shared<countedConn>(conn, [weak, key] {
        if (auto self = weak.lock()) self->giveSlot(key);
      });
    }
    if (u.Scheme == "https") {
      // Works on a copy, because NextProtos may be filled in below and the caller's configuration
      // must not change.
      auto cfg = std::make_shared<ca::TLSConfig>(opt.TLSConfig ? *opt.TLSConfig : ca::TLSConfig{});
      if (cfg->NextProtos.empty())
        cfg->NextProtos = opt.ForceAttemptHTTP2 ? std::vector<std::string>{"h2", "http/1.1"}
                                                : std::vector<std::string>{"http/1.1"};
      // The handshake is bounded twice, by its own timeout and by the request's context.
      auto tls = co_await WithContext(WithTimeout(ca::Client(conn, cfg, u.Host), opt.TLSHandshakeTimeout), ctx);
      if (!tls) {
        // Closing the counted connection also frees the host's slot.
        conn->Close();
        if (tls.error().Is(ErrTimeout())) co_return Fail("net/http: TLS handshake timeout");
        co_return Fail(tls.error());
      }
      conn = *tls;
      // The server's choice during the handshake decides the protocol; any other answer, or none,
      // means HTTP/1.1.
      if ((*tls)->State().NegotiatedProtocol == "h2") {
        auto h2 = newH2Conn(conn, h2Health{opt.H2ReadIdleTimeout, opt.H2PingTimeout});
        if (!h2) {
          conn->Close();
          co_return Fail(h2.error());
        }
        co_return persistConn{nullptr, std::move(key), false, std::move(*h2)};
      }
    }
    co_return persistConn{std::move(conn), std::move(key), false, nullptr};
  }
};

namespace {

// A CR or LF in a name or value would end the header line early and let the rest be read as
// further headers. A colon or space in a name would shift where the value starts.
Error validateHeader(const std::string& name, const std::string& value) {
  for (char c : name)
    if (c == '\r' || c == '\n' || c == ':' || c == ' ' || c == '\0')
      return Error("net/http: invalid header field name \"" + name + "\"");
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return Error("net/http: invalid header field value for \"" + name + "\"");
  // An empty Error tests as false and means success throughout.
  return {};
}

Task<Error> writeAll(const net::ConnPtr& c, std::string_view s, const ContextPtr& ctx) {
  auto r = co_await WithContext(c->Write(std::as_bytes(std::span(s.data(), s.size()))), ctx);
  co_return r ? Error() : r.error();
}

Task<Error> writeHead(const persistConn& pc, const Request& req, const ContextPtr& ctx) {
  std::string head = req.Method + " " + req.Url.Target + " HTTP/1.1\r\n";
  std::string host = req.Headers.Has("Host") ? req.Headers.Get("Host") : req.Url.HostHeader();
  head += "Host: " + host + "\r\n";
  for (const auto& [name, values] : req.Headers.All()) {
    // Host was written first, and the two framing headers are derived from the body below; copying
    // them as well could send duplicates or contradict the real framing.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    for (const auto& v : values) head += name + ": " + v + "\r\n";
  }
  // A negative length means it is not known in advance. Len() of -1 gives a chunked body, 500
  // gives "Content-Length: 500", a POST without a body gives "Content-Length: 0", and a GET
  // without one gets neither header.
  int64_t len = req.Body ? req.Body->Len() : 0;
  bool chunked = req.Body && len < 0;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.Body || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    head += "Content-Length: " + std::to_string(len) + "\r\n";
  }
  head += "\r\n";
  co_return co_await writeAll(pc.conn, head, ctx);
}

// Must frame the body just as writeHead announced it, so both decide on chunking by the sign of
// Len().
Task<Error> writeBody(const persistConn& pc, const Request& req, const ContextPtr& ctx) {
  if (!req.Body) co_return Error();
  const bool chunked = req.Body->Len() < 0;
  std::string buf(32768, '\0');
  for (;;) {
    auto r = co_await req.Body->Read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
    if (!r) {
      // End of input is the normal way out; any other error leaves the message incomplete, and the
      // caller closes the connection.
      if (!r.error().Is(ErrEOF())) co_return r.error();
      break;
    }
    std::string_view data(buf.data(), *r);
    if (chunked) {
      // Chunk sizes are hexadecimal: a full buffer of 32768 bytes is announced as "8000". The
      // longest 64-bit size takes 16 digits, and with CR, LF and the terminating zero that is 19
      // bytes.
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      if (auto e = co_await writeAll(pc.conn, std::string(size) + std::string(data) + "\r\n", ctx)) co_return e;
    } else if (auto e = co_await writeAll(pc.conn, data, ctx)) {
      co_return e;
    }
  }
  // A chunk of size zero marks the end; without it the server would go on waiting for more.
  if (chunked) co_return co_await writeAll(pc.conn, "0\r\n\r\n", ctx);
  co_return Error();
}

// Turns a channel receive into a Result so it can be wrapped in WithContext. The channel carries
// no value here; closing it is the signal.
Task<Result<>> waitClosed(std::shared_ptr<Chan<int>> c) {
  co_await c->Recv();
  co_return Result<>{};
}

// Reads once from the connection into buf's free space.
Task<Error> fill(const net::ConnPtr& c, beast::flat_buffer& buf, const ContextPtr& ctx) {
  auto space = buf.prepare(16384);
  auto r = co_await WithContext(c->Read(std::span(static_cast<std::byte*>(space.data()), space.size())), ctx);
  if (!r) co_return r.error();
  // Only the bytes really read become part of the buffer; the rest of the prepared space is
  // dropped.
  buf.commit(*r);
  co_return Error();
}

// Streams a response body straight from the connection into the caller's buffer. It owns the
// connection until the message is complete, when finish pools or closes it, or until it is closed
// early.
class h1Body final : public Body {
 public:
  h1Body(persistConn pc, std::unique_ptr<Parser> p, beast::flat_buffer buf, ContextPtr ctx,
         std::weak_ptr<Transport::Impl> pool, bool keepAlive)
      : pc_(std::move(pc)), p_(std::move(p)), buf_(std::move(buf)), ctx_(std::move(ctx)), pool_(std::move(pool)),
        keepAlive_(keepAlive) {
    // Answers without a body, such as to HEAD, are complete already, so their connection is
    // released before anyone reads.
    if (p_->is_done()) finish();
  }
  ~h1Body() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (closed_) co_return Fail("http: read on closed response body");
    if (done_) co_return Fail(ErrEOF());
    if (out.empty()) co_return 0;
    for (;;) {
      // The parser writes directly into out and lowers body.size to the space left. With 4096
      // bytes offered and 1096 left afterwards, got is 3000.
      auto& body = p_->get().body();
      body.data = out.data();
      body.size = out.size();
      boost::system::error_code ec;
      if (buf_.size() > 0) {
        size_t n = p_->put(buf_.data(), ec);
        buf_.consume(n);
      }
      // Neither is a failure: need_buffer says out is full, need_more that the buffered bytes hold
      // no complete element yet.
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) co_return fail(fromBeast(ec));
      size_t got = out.size() - body.size;
      // Runs before the data is returned, so the connection can be reused as soon as the last
      // bytes are delivered; the next Read reports the end.
      if (p_->is_done()) finish();
      if (got > 0) co_return got;
      if (done_) co_return Fail(ErrEOF());
      if (auto e = co_await fill(pc_.conn, buf_, ctx_)) {
        if (!e.Is(ErrEOF())) co_return fail(e);
        // A body without a length ends with the connection.
        p_->put_eof(ec);
        // The parser refuses the end when a Content-Length was not reached or the final chunk is
        // absent, which tells a cut-off body from a finished one.
        if (ec) co_return fail(ErrUnexpectedEOF());
        keepAlive_ = false;
        if (p_->is_done()) finish();
        if (done_) co_return Fail(ErrEOF());
      }
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // A body left unread takes its connection with it.
    if (pc_.conn) pc_.conn->Close();
  }

 private:
  Result<size_t> fail(Error e) {
    done_ = true;
    keepAlive_ = false;
    if (pc_.conn) pc_.conn->Close();
    return Fail(std::move(e));
  }
  void finish() {
    done_ = true;
    auto pool = pool_.lock();
    // Bytes left over after the message would be taken for the start of the next response, so such
    // a connection is not reused. keep_alive() reflects the response's version and Connection
    // header; an expired pool pointer means there is nowhere to put it.
    if (keepAlive_ && p_->keep_alive() && buf_.size() == 0 && pool) {
      pool->putIdle(std::move(pc_));
      pc_.conn.reset();
      return;
    }
    if (pc_.conn) pc_.conn->Close();
    pc_.conn.reset();
  }

  persistConn pc_;
  std::unique_ptr<Parser> p_;
  beast::flat_buffer buf_;
  // The request's context also governs reading the body, long after RoundTrip has returned.
  ContextPtr ctx_;
  std::weak_ptr<Transport::Impl> pool_;
  bool keepAlive_;
  bool done_ = false;
  bool closed_ = false;
};

// buf may already hold the first body bytes, since a read does not stop at the end of the head; it
// must travel with the parser.
struct headResult {
  std::unique_ptr<Parser> parser;
  beast::flat_buffer buf;
};

// Reads the response head; 1xx interim answers are skipped. Each head read (interim or final) is announced on
// heads with its status, when given; heads is closed when the read fails.
Task<Result<headResult>> readHead(const persistConn& pc, bool head, const ContextPtr& ctx, bool* gotBytes,
                                  std::shared_ptr<Chan<int>> heads) {
  struct closeOnExit {
    std::shared_ptr<Chan<int>> c;
    // Runs on every way out, so a body sender waiting for its cue is released at once instead of
    // sitting out the full wait.
    ~closeOnExit() {
      if (c) c->Close();
    }
  } closer{heads};
  headResult h;
  for (;;) {
    // A parser handles a single message, so each interim answer needs a new one, while h.buf is
    // kept across rounds.
    h.parser = std::make_unique<Parser>();
    // 1 << 20 is 1048576 bytes, the most a head may take before parsing fails.
    h.parser->header_limit(1 << 20);
    h.parser->body_limit(boost::none);
    // Makes the parser stop after the head, leaving body bytes in h.buf until a target buffer is
    // set.
    h.parser->eager(false);
    // An answer to HEAD may announce a Content-Length yet carries no body; without this the body
    // would wait for bytes that do not come.
    if (head) h.parser->skip(true);
    for (;;) {
      boost::system::error_code ec;
      // Buffered bytes are parsed before reading again, because one read may bring both "100
      // Continue" and the final head.
      if (h.buf.size() > 0) {
        size_t n = h.parser->put(h.buf.data(), ec);
        h.buf.consume(n);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) co_return Fail(fromBeast(ec));
        if (h.parser->is_header_done()) break;
      }
      if (auto e = co_await fill(pc.conn, h.buf, ctx)) co_return Fail(e);
      *gotBytes = true;
    }
    int code = h.parser->get().result_int();
    // Three digits parse as "032" too; no status below 100 exists.
    if (code < 100) co_return Fail(Errorf("malformed HTTP status code \"%03d\"", int64_t(code)));
    // The send is not awaited, so head reading goes on even when the wait has run out and nobody
    // listens.
    if (heads) heads->TrySend(code);
    // 101 is handed to the caller as the final answer, since no other HTTP head follows it.
    if (code >= 100 && code < 200 && code != 101) {
      // The interim answer has no body; what follows is the real head.
      continue;
    }
    h.parser->eager(true);
    co_return h;
  }
}

// The body of a request that expects 100-continue: sent on "100 Continue" or after wait; not at all when a
// final answer (or a failure) comes first, which *skipped tells.
Task<Error> writeBodyAfterContinue(const persistConn& pc, const Request& req, const ContextPtr& ctx,
                                   std::shared_ptr<Chan<int>> heads, Clock::duration wait, bool* skipped) {
  auto r = co_await FirstOf(heads->Recv(), Sleep(wait));
  // Index 0 is the channel, index 1 the timer. When the timer wins the body is sent anyway, as a
  // server may ignore the Expect header.
  if (r.index() == 0) {
    auto code = std::get<0>(r);
    if (!code || *code != 100) {
      *skipped = true;
      co_return Error();
    }
  }
  co_return co_await writeBody(pc, req, ctx);
}

bool expectsContinue(const Request& req) {
  const auto* values = req.Headers.Values("Expect");
  if (!values) return false;
  for (const auto& v : *values) {
    // "100-continue" has 12 characters, so other lengths are passed over before lowercasing.
    // "100-Continue" matches as well.
    if (v.size() != 12) continue;
    std::string low;
    for (char c : v) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == "100-continue") return true;
  }
  return false;
}

}  // namespace

Transport::Transport(TransportOptions opt) : impl_(std::make_shared<Impl>()) { impl_->opt = std::move(opt); }

Transport::~Transport() {
  {
    std::lock_guard lk(impl_->mu);
    // Set before the pools are emptied, so a request finishing in between cannot put a connection
    // back after them.
    impl_->closed = true;
  }
  impl_->closeIdle(true);
}

void Transport::CloseIdleConnections() { impl_->closeIdle(); }
void Transport::CloseHttp2Connections() { impl_->closeIdle(true); }

Task<Result<Response>> Transport::RoundTrip(ContextPtr ctx, Request req) {
  // Keeps the shared state alive while this coroutine is suspended, even if the Transport is
  // destroyed.
  auto impl = impl_;
  // Refused before any connection is made.
  for (const auto& [name, values] : req.Headers.All())
    for (const auto& v : values)
      if (auto e = validateHeader(name, v)) co_return Fail(e);
  std::string key = req.Url.Scheme + "://" + req.Url.HostPort();
  // A retry needs the body from its beginning: either there is none, or Replay() can supply a new
  // one.
  bool replayable = !req.Body || req.Body->Replay();
  for (int attempt = 0;; ++attempt) {
    if (auto h2 = impl->getH2(key)) co_return co_await h2->RoundTrip(ctx, std::move(req));
    std::optional<persistConn> pc = impl->getIdle(key);
    if (!pc) {
      std::shared_ptr<Chan<int>> mine;
      if (impl->opt.ForceAttemptHTTP2 && req.Url.Scheme == "https") {
        // Whoever waited looks for the shared connection once. If that dial failed or gave
        // HTTP/1.1, it goes on to dial itself without a mark.
        if (auto other = impl->joinDial(key, &mine)) {
          co_await WithContext(waitClosed(other), ctx);
          if (ctx->Done()) co_return Fail(ctx->Err());
          if (auto h2 = impl->getH2(key)) co_return co_await h2->RoundTrip(ctx, std::move(req));
        }
      }
      // Over the host's connection limit: wait until one closes, then look for a shared or idle one again.
      std::shared_ptr<Chan<int>> slotWait;
      if (!impl->takeSlot(key, &slotWait)) {
        // Ends the mark before sleeping, so that others do not wait on a dial that has not
        // started.
        if (mine) impl->dialDone(key, mine);
        co_await WithContext(waitClosed(slotWait), ctx);
        if (ctx->Done()) co_return Fail(ctx->Err());
        // Offsets the loop's increment: waiting for a slot is not a failed attempt and must not
        // use up the retry.
        --attempt;
        continue;
      }
      auto d = co_await impl->dial(ctx, req.Url);
      // Must come before dialDone, whose waiters look for the HTTP/2 connection as soon as they
      // wake.
      if (d && d->h2) impl->putH2(key, d->h2);
      if (mine) impl->dialDone(key, mine);
      if (!d) co_return Fail(d.error());
      pc = std::move(*d);
    }
    if (pc->h2) co_return co_await pc->h2->RoundTrip(ctx, std::move(req));
    // The first attempt may have consumed part of the body.
    if (attempt > 0 && req.Body) req.Body = req.Body->Replay();
    bool gotBytes = false, bodySkipped = false;
    Error e = co_await writeHead(*pc, req, ctx);
    std::optional<headResult> h;
    const bool waitContinue = req.Body && impl->opt.ExpectContinueTimeout.count() > 0 && expectsContinue(req);
    if (!e && !waitContinue) e = co_await writeBody(*pc, req, ctx);
    if (!e && waitContinue) {
      // The head is read while the body waits for its cue; both end before the answer is looked at.
      using boost::asio::experimental::awaitable_operators::operator&&;
      // Room for one status, so it can be stored before the body side starts to receive.
      auto heads = std::make_shared<Chan<int>>(1);
      auto both = co_await OnStrand(
          readHead(*pc, req.Method == "HEAD", ctx, &gotBytes, heads) &&
          writeBodyAfterContinue(*pc, req, ctx, heads, impl->opt.ExpectContinueTimeout, &bodySkipped));
      // No structured binding: g++ 12 mislays them in coroutine frames.
      auto& r = std::get<0>(both);
      // The read error takes precedence below, but a write error fails the exchange even when a
      // head arrived.
      Error we = std::get<1>(both);
      if (r) {
        h = std::move(*r);
      } else {
        e = r.error();
      }
      if (!e && we) e = we;
    } else if (!e) {
      Result<headResult> r;
      if (impl->opt.ResponseHeaderTimeout.count() > 0) {
        auto heads = readHead(*pc, req.Method == "HEAD", ctx, &gotBytes, nullptr);
        auto bounded = WithTimeout(std::move(heads), impl->opt.ResponseHeaderTimeout);
        r = co_await std::move(bounded);
        // Only the transport's own limit gets this message; once the context is done, its error is
        // kept.
        if (!r && r.error().Is(ErrTimeout()) && !ctx->Done()) r = Fail("net/http: timeout awaiting response headers");
      } else {
        r = co_await readHead(*pc, req.Method == "HEAD", ctx, &gotBytes, nullptr);
      }
      if (r) {
        h = std::move(*r);
      } else {
        e = r.error();
      }
    }
    if (e) {
      pc->conn->Close();
      // A pooled connection the server closed meanwhile: try once more on a fresh one.
      if (pc->reused && !gotBytes && replayable && !ctx->Done() && attempt == 0) continue;
      co_return Fail(e);
    }
    auto& msg = h->parser->get();
    Response resp;
    resp.StatusCode = msg.result_int();
    resp.Status = std::to_string(resp.StatusCode) + " " + std::string(msg.reason());
    resp.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) resp.Headers.Add(std::string(f.name_string()), std::string(f.value()));
    // Set only when the response announces a length; chunked bodies and those ended by closing
    // leave the field at its default.
    if (auto n = h->parser->content_length()) resp.ContentLength = static_cast<int64_t>(*n);
    resp.Url = req.Url;
    // A body that was announced but never sent leaves the server waiting for it: the connection is not reused.
    bool keepAlive = req.Headers.Get("Connection") != "close" && !bodySkipped;
    // The body gets the pool weakly, so one kept by the caller does not hold the transport's state
    // alive.
    resp.Body = std::make_shared<h1Body>(std::move(*pc), std::move(h->parser), std::move(h->buf), ctx,
                                         std::weak_ptr<Impl>(impl), keepAlive);
    co_return resp;
  }
}

}  // namespace korvel::http
