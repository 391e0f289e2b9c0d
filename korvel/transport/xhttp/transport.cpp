/*
 * Sends HTTP requests over connections dialled on demand, with one transport each for HTTP/1.1,
 * HTTP/2 and HTTP/3, chosen from the ALPN list. HTTP/2 and HTTP/3 share one live connection
 * between requests and replace it when it breaks, while HTTP/1.1 gives each exchange a connection
 * of its own and reuses it once the response body has been read to its end. Mutexes guard the
 * shared state for short steps only and are released before a dial or network read. Once closed, a
 * transport refuses to dial again.
 */
#include <charconv>
#include <deque>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/http/chunked.h"
#include "korvel/component/http/h2.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/xhttp/internal.h"

namespace korvel::xhttp {
namespace {

using Clock = std::chrono::steady_clock;

// Reports the connection's addresses to a trace carried by the context, if there is one with this
// hook.
void traceGotConn(const ContextPtr& ctx, const net::ConnPtr& c) {
  if (auto t = httputils::ContextClientTrace(ctx); t && t->GotConn) t->GotConn(c->LocalAddr(), c->RemoteAddr());
}

// An async lock: one token in a one-slot channel.
class asyncTurn {
 public:
  asyncTurn() { c_.TrySend(0); }
  // Waits for the token or for the context to end. After an error the caller does not hold the
  // token and must not call Give; after success it owes exactly one Give.
  Task<Result<>> Take(const ContextPtr& ctx) {
    auto recv = [](Chan<int> c) -> Task<Result<>> {
      auto r = co_await c.Recv();
      if (!r) co_return Fail(ErrChanClosed());
      co_return Result<>{};
    };
    co_return co_await WithContext(recv(c_), ctx);
  }
  void Give() { c_.TrySend(0); }

 private:
  Chan<int> c_{1};
};

// Dials and then wraps the connection, passing h2 on to the wrapper. If wrapping fails the raw
// connection is closed here; on success the caller owns the result.
Task<Result<net::ConnPtr>> dialWrapped(const DialRawFunc& dial, const WrapTLSFunc& wrap, ContextPtr ctx, bool h2) {
  auto raw = co_await dial(ctx);
  if (!raw) co_return Fail(raw.error());
  auto t = co_await wrap(ctx, *raw, h2);
  if (!t) {
    (*raw)->Close();
    co_return Fail(t.error());
  }
  co_return std::move(*t);
}

// HTTP/2 with prior knowledge over one connection at a time, dialled again once it fails.
class h2Transport final : public Transport, public httputils::closeHttp2Connections {
 public:
  h2Transport(DialRawFunc d, WrapTLSFunc w, http::h2Health h) : dial_(std::move(d)), wrap_(std::move(w)), health_(h) {}
  ~h2Transport() override { CloseHttp2Connections(); }

  Task<Result<http::Response>> RoundTrip(ContextPtr ctx, Request req) override {
    auto c = co_await get(ctx);
    if (!c) co_return Fail(c.error());
    // Getting a connection may have taken a while, so the context is checked again before the
    // request goes out.
    if (ctx->Done()) co_return Fail(ctx->Err());
    traceGotConn(ctx, c->second);
    // A negative length means the size is unknown, so the body has to be sent as a stream.
    if (req.Body && req.Body->Len() < 0) req.StreamBody = true;
    auto h2 = c->first;
    co_return co_await h2->RoundTrip(ctx, std::move(req));
  }

  // Final for this transport: with closed_ set, get refuses to dial. The connection is moved out
  // under the lock and closed after it is released.
  void CloseHttp2Connections() override {
    std::shared_ptr<http::h2Conn> c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c = std::move(conn_);
    }
    if (c) c->Close();
  }

 private:
  using pair = std::pair<std::shared_ptr<http::h2Conn>, net::ConnPtr>;
  std::optional<pair> usable() {
    std::lock_guard lk(mu_);
    if (conn_ && conn_->Usable()) return pair{conn_, raw_};
    return std::nullopt;
  }

  // Returns the live connection or dials one, with a single dial at a time. If three requests find
  // none, the first takes the turn and dials; the other two wait and then pick up its connection
  // in the second usable check.
  Task<Result<pair>> get(ContextPtr ctx) {
    if (auto c = usable()) co_return *c;
    // The turn is held across the dial, which suspends, so a mutex would not do here. Each return
    // below has to give it back.
    if (auto t = co_await turn_.Take(ctx); !t) co_return Fail(t.error());
    if (auto c = usable()) {
      turn_.Give();
      co_return *c;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        turn_.Give();
        co_return Fail(ErrNetClosing());
      }
    }
    auto c = co_await dialWrapped(dial_, wrap_, ctx, true);
    if (!c) {
      turn_.Give();
      co_return Fail(c.error());
    }
    auto h2 = http::newH2Conn(*c, health_);
    if (!h2) {
      (*c)->Close();
      turn_.Give();
      co_return Fail(h2.error());
    }
    std::shared_ptr<http::h2Conn> old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(conn_, *h2);
      raw_ = *c;
      // The transport may have been closed during the dial, when the new connection could not yet
      // be seen, so it is closed here and not kept.
      if (closed_) {
        conn_->Close();
        conn_ = nullptr;
      }
    }
    if (old) old->Close();
    // Given back only after conn_ is set, so the next waiter finds the new connection instead of
    // dialling again.
    turn_.Give();
    co_return pair{*h2, *c};
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  http::h2Health health_;
  asyncTurn turn_;
  std::mutex mu_;
  std::shared_ptr<http::h2Conn> conn_;
  // The connection beneath conn_, kept for the addresses reported to the trace.
  net::ConnPtr raw_;
  bool closed_ = false;
};

// ---- HTTP/1.1 ----

struct h1Shared {
  // Guards the fields below. Bodies and running exchanges share ownership of this state, so a body
  // that outlives its transport can still see that it is closed.
  std::mutex mu;
  std::deque<std::pair<net::ConnPtr, Clock::time_point>> idle;
  // Every dialled connection, idle or busy, so that Close can reach those in use. The pointers are
  // weak so that the list keeps none of them alive.
  std::vector<std::weak_ptr<net::Conn>> all;
  bool closed = false;
};

// A response body read from its connection: by length, in chunks, or to the connection's end. A body read to its
// end gives a kept-alive connection back.
class h1Body final : public http::Body {
 public:
  // The buffered text is what was read past the response head. A length of -1 without chunking
  // means the body runs until the connection ends.
  h1Body(net::ConnPtr c, std::string buffered, int64_t length, bool chunked, bool reusable,
         std::shared_ptr<h1Shared> shared)
      : c_(std::move(c)), buf_(std::move(buffered)), left_(length), chunked_(chunked), reusable_(reusable),
        shared_(std::move(shared)) {}
  // A body dropped before its end closes the connection, as unread bytes would be taken for the
  // next response.
  ~h1Body() override { Close(); }

  // Serves buffered bytes first and reads the connection only when none are left. Reaching the end
  // calls finish at once, even when this call still returns data; the following call then reports
  // the end.
  Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (closed_) co_return Fail(ErrNetClosing());
    if (done_) co_return Fail(ErrEOF());
    if (out.empty()) co_return 0;
    for (;;) {
      if (off_ < buf_.size()) {
        std::span<const std::byte> in = bytesOf(std::string_view(buf_).substr(off_));
        size_t n = 0;
        if (chunked_) {
          auto st = dec_.Decode(in, out);
          off_ += st.consumed;
          n = st.produced;
          if (dec_.Err()) co_return Fail(dec_.Err());
          if (dec_.Done()) finish();
        } else {
          n = in.size();
          if (left_ >= 0) n = std::min<size_t>(n, static_cast<size_t>(left_));
          n = std::min(n, out.size());
          std::memcpy(out.data(), in.data(), n);
          off_ += n;
          if (left_ >= 0) {
            left_ -= static_cast<int64_t>(n);
            if (left_ == 0) finish();
          }
        }
        if (n > 0) co_return n;
        if (done_) co_return Fail(ErrEOF());
        // The decoder may use up input without yielding data, for example when only a chunk's size
        // line has arrived, so more is fetched.
        continue;
      }
      // A body of length 0 ends here on its first Read, without touching the connection.
      if (!chunked_ && left_ == 0) {
        finish();
        co_return Fail(ErrEOF());
      }
      buf_.resize(16384);
      off_ = 0;
      auto c = c_;
      auto r = co_await c->Read(std::as_writable_bytes(std::span(buf_)));
      if (!r) {
        // The buffer was just enlarged to 16384 bytes, so without the clear a later Read would
        // hand out its filler as data.
        buf_.clear();
        // The connection's end is a normal end only for a body with no length and no chunks.
        // Elsewhere it means the body was cut short and becomes an unexpected end.
        if (r.error().Is(ErrEOF()) && !chunked_ && left_ < 0) {
          done_ = true;
          co_return Fail(ErrEOF());
        }
        co_return Fail(r.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : r.error());
      }
      buf_.resize(*r);
    }
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // A connection given back may already serve another request, so it must not be closed from
    // here.
    if (!givenBack_) c_->Close();
  }

 private:
  void finish() {
    done_ = true;
    // Leftover bytes rule out reuse: with a length of 10 and 16 bytes buffered, 6 remain that
    // belong to no request. The connection then stays with this body and is closed by Close.
    if (!reusable_ || off_ < buf_.size()) return;
    std::lock_guard lk(shared_->mu);
    if (shared_->closed) return;
    givenBack_ = true;
    shared_->idle.emplace_back(c_, Clock::now());
  }

  net::ConnPtr c_;
  std::string buf_;
  size_t off_ = 0;
  int64_t left_;
  bool chunked_;
  bool reusable_;
  std::shared_ptr<h1Shared> shared_;
  http::ChunkedDecoder dec_;
  bool done_ = false, closed_ = false, givenBack_ = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Sends the body in chunks, each with its size in hex: 32768 bytes go out behind "8000". A body
// that fails midway closes the connection instead of sending the final chunk, so the server cannot
// take the cut body for a complete one.
Task<void> streamBody(net::ConnPtr c, http::ReaderPtr body) {
  std::string buf(32768, '\0');
  for (;;) {
    auto r = co_await body->Read(std::as_writable_bytes(std::span(buf)));
    if (!r) {
      if (r.error().Is(ErrEOF())) {
        auto w = co_await c->Write(bytesOf("0\r\n\r\n"));
        (void)w;
      } else {
        c->Close();
      }
      co_return;
    }
    std::string chunk = Sprintf("%x\r\n", static_cast<int64_t>(*r));
    chunk.append(buf.data(), *r);
    chunk += "\r\n";
    auto w = co_await c->Write(bytesOf(chunk));
    if (!w) co_return;
  }
}

class h1Transport final : public Transport, public httputils::closeIdleTransport, public httputils::closerTransport {
 public:
  h1Transport(DialRawFunc d, WrapTLSFunc w) : dial_(std::move(d)), wrap_(std::move(w)) {}
  ~h1Transport() override { Close(); }

  Task<Result<http::Response>> RoundTrip(ContextPtr ctx, Request req) override {
    // The copy keeps the pool state alive if the transport goes away while this coroutine is
    // suspended.
    auto shared = shared_;
    net::ConnPtr c;
    {
      std::lock_guard lk(shared->mu);
      if (shared->closed) co_return Fail(ErrNetClosing());
      // Takes the connection that has been idle longest and closes those idle for 300 seconds or
      // more on the way. Removing it from the queue makes this request its sole user.
      while (!shared->idle.empty()) {
        auto [ic, since] = shared->idle.front();
        shared->idle.pop_front();
        if (Clock::now() - since < std::chrono::seconds(300)) {
          c = ic;
          break;
        }
        ic->Close();
      }
    }
    if (!c) {
      auto d = co_await dialWrapped(dial_, wrap_, ctx, false);
      if (!d) co_return Fail(d.error());
      c = *d;
      std::lock_guard lk(shared->mu);
      // Clears out entries of connections that no longer exist, so the list does not grow with
      // every dial.
      std::erase_if(shared->all, [](const auto& w) { return w.expired(); });
      shared->all.push_back(c);
    }
    if (ctx->Done()) {
      c->Close();
      co_return Fail(ctx->Err());
    }
    traceGotConn(ctx, c);
    // The context ends the exchange: it closes the connection.
    auto reg = ctx->AfterFunc([c] { c->Close(); });
    auto r = co_await exchange(c, std::move(req), shared);
    if (!r) c->Close();
    // A body of known length frees the connection for others; a streamed one stays bound to the context.
    else if (r->ContentLength >= 0) reg.Stop();
    co_return r;
  }

  void CloseIdleConnections() override {
    std::deque<std::pair<net::ConnPtr, Clock::time_point>> idle;
    {
      std::lock_guard lk(shared_->mu);
      // Swapped out so that the closing happens without the lock. Connections in use are not
      // touched.
      idle.swap(shared_->idle);
    }
    for (auto& [c, t] : idle) c->Close();
  }
  // Ends idle and busy connections alike. The closed flag makes later requests fail and stops
  // bodies from returning their connections to the pool.
  Error Close() override {
    std::vector<std::weak_ptr<net::Conn>> all;
    {
      std::lock_guard lk(shared_->mu);
      shared_->closed = true;
      shared_->idle.clear();
      all.swap(shared_->all);
    }
    for (auto& w : all)
      if (auto c = w.lock()) c->Close();
    return {};
  }

 private:
  // Writes one request and reads the response head, leaving the rest of the response to h1Body. It
  // is static and owns its arguments, so it does not depend on the transport staying alive.
  static Task<Result<http::Response>> exchange(net::ConnPtr c, Request req, std::shared_ptr<h1Shared> shared) {
    std::string head = req.Method + " " + req.Url.Target + " HTTP/1.1\r\n";
    head += "Host: " + (req.Headers.Has("Host") ? req.Headers.Get("Host") : req.Url.HostHeader()) + "\r\n";
    for (const auto& [name, values] : req.Headers.All()) {
      // Host is already written, and the two framing headers are derived from the actual body
      // below, so copies given by the caller could contradict them.
      if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
      for (const auto& v : values) {
        // A line break inside a value would end the header early and turn the remainder into
        // further header lines.
        if (v.find_first_of("\r\n") != std::string::npos) co_return Fail(Errorf("invalid header value for %q", name));
        head += name + ": " + v + "\r\n";
      }
    }
    const int64_t len = req.Body ? req.Body->Len() : 0;
    const bool streamed = req.Body && len < 0;
    // An unknown length is sent in chunks. Otherwise a POST without a body still states
    // "Content-Length: 0", while a GET without one states nothing.
    if (streamed) head += "Transfer-Encoding: chunked\r\n";
    else if (req.Body || req.Method != "GET") head += "Content-Length: " + std::to_string(len) + "\r\n";
    head += "\r\n";
    if (req.Body && !streamed && len > 0) {
      // A body of known length is collected behind the head, so both leave in one write.
      std::string buf(static_cast<size_t>(std::min<int64_t>(len, 1 << 20)), '\0');
      for (;;) {
        auto r = co_await req.Body->Read(std::as_writable_bytes(std::span(buf)));
        if (!r) {
          if (r.error().Is(ErrEOF())) break;
          co_return Fail(r.error());
        }
        head.append(buf.data(), *r);
      }
    }
    if (auto w = co_await c->Write(bytesOf(head)); !w) co_return Fail(w.error());
    // Runs as its own task so that the response can be read while the upload is still going on.
    if (streamed) runtime::Spawn(streamBody(c, req.Body));
    // The head of the answer.
    std::string in;
    size_t end = std::string::npos;
    std::string buf(16384, '\0');
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 65536) co_return Fail(Error("net/http: response head too large"));
      auto r = co_await c->Read(std::as_writable_bytes(std::span(buf)));
      if (!r) co_return Fail(r.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : r.error());
      in.append(buf.data(), *r);
    }
    std::string_view h(in.data(), end);
    http::Response resp;
    size_t eol = h.find("\r\n");
    std::string_view status = h.substr(0, eol);
    // Twelve characters are the least that holds version and code, as in "HTTP/1.1 200"; the fixed
    // offsets 8, 9 and 12 below depend on this check.
    if (!status.starts_with("HTTP/1.") || status.size() < 12) co_return Fail(Errorf("malformed HTTP response %q", std::string(status)));
    resp.Proto = std::string(status.substr(0, 8));
    int code = 0;
    std::from_chars(status.data() + 9, status.data() + 12, code);
    resp.StatusCode = code;
    resp.Status = std::string(status.substr(9));
    bool chunked = false;
    int64_t length = -1;
    bool keep = resp.Proto == "HTTP/1.1";
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      resp.Headers.Add(name, std::string(v));
      auto ln = lower(name);
      if (ln == "transfer-encoding" && lower(v).find("chunked") != std::string::npos) chunked = true;
      if (ln == "content-length") std::from_chars(v.data(), v.data() + v.size(), length);
      if (ln == "connection" && lower(v) == "close") keep = false;
    }
    // Chunked framing marks its own end and overrides any Content-Length.
    if (chunked) length = -1;
    if (code == 204 || code == 304 || req.Method == "HEAD") length = 0;
    resp.ContentLength = length;
    resp.Url = req.Url;
    // A streamed upload may still be writing when the response ends, and a body without length or
    // chunks ends only with the connection, so neither kind is reused.
    bool reusable = keep && !streamed && (chunked || length >= 0);
    // Bytes that arrived together with the head already belong to the body and are handed over.
    resp.Body = std::make_shared<h1Body>(c, in.substr(end + 4), length, chunked, reusable, shared);
    co_return resp;
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  std::shared_ptr<h1Shared> shared_ = std::make_shared<h1Shared>();
};

// HTTP/3 on one QUIC connection at a time, dialled when there is none or the last one broke.
class h3Transport final : public Transport, public httputils::closerTransport {
 public:
  h3Transport(DialQUICFunc d, QUICSettings s) : dial_(std::move(d)), settings_(s) {}
  ~h3Transport() override { closeAll(); }

  Task<Result<http::Response>> RoundTrip(ContextPtr ctx, Request req) override {
    auto c = co_await get(ctx);
    if (!c) co_return Fail(c.error());
    if (req.Body && req.Body->Len() < 0) req.StreamBody = true;
    co_return co_await (*c)->RoundTrip(ctx, std::move(req));
  }

  Error Close() override {
    closeAll();
    return {};
  }

 private:
  // Dials outside the lock and without a turn, so two requests may dial at once. The state is
  // therefore checked again afterwards, and the later one closes its own connection and uses the
  // first.
  Task<Result<http3::ClientPtr>> get(ContextPtr ctx) {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
      if (client_ && !client_->Broken()) co_return client_;
    }
    if (!dial_) co_return Fail(Error("xhttp HTTP/3: no QUIC dialer"));
    auto conn = co_await dial_(ctx, settings_);
    if (!conn) co_return Fail(conn.error());
    auto fresh = http3::Client::New(*conn);
    if (!fresh) {
      (*conn)->CloseWithError(0x100, "");
      co_return Fail(fresh.error());
    }
    std::lock_guard lk(mu_);
    // Close may have run during the dial and could not see this client, so it is closed here.
    if (closed_) {
      (*fresh)->Close();
      co_return Fail(ErrNetClosing());
    }
    if (client_ && !client_->Broken()) {
      // Another request dialled meanwhile: its connection is shared.
      (*fresh)->Close();
      co_return client_;
    }
    client_ = *fresh;
    co_return client_;
  }

  void closeAll() {
    http3::ClientPtr c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c = std::move(client_);
    }
    if (c) c->Close();
  }

  DialQUICFunc dial_;
  QUICSettings settings_;
  std::mutex mu_;
  bool closed_ = false;
  http3::ClientPtr client_;
};

}  // namespace

// Only a list with exactly one entry selects HTTP/3 or HTTP/1.1; an empty or longer list, such as
// "h2" with "http/1.1", gives HTTP/2.
TransportPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC, std::vector<std::string> alpn,
                          std::chrono::seconds keepAlive) {
  if (alpn.size() == 1 && alpn[0] == "h3") {
    QUICSettings s;
    // Zero selects the default of 10 seconds, a negative value becomes 0, and a positive one such
    // as 15 is used as given.
    s.KeepAlivePeriod = keepAlive.count() == 0 ? std::chrono::seconds(10) : keepAlive.count() < 0 ? std::chrono::seconds(0) : keepAlive;
    return std::make_shared<h3Transport>(std::move(dialQUIC), s);
  }
  if (alpn.size() == 1 && alpn[0] == "http/1.1") return std::make_shared<h1Transport>(std::move(dialRaw), std::move(wrapTLS));
  // Here zero means 45 seconds, and a negative value leaves the health settings at their initial
  // state.
  http::h2Health h;
  if (keepAlive.count() == 0) h.ReadIdleTimeout = std::chrono::seconds(45);
  else if (keepAlive.count() > 0) h.ReadIdleTimeout = keepAlive;
  return std::make_shared<h2Transport>(std::move(dialRaw), std::move(wrapTLS), h);
}

}  // namespace korvel::xhttp
