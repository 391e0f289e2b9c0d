#include "korvel/listener/http/http.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/socket.h>

#include <cstring>
#include <sstream>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/transport.h"
#include "korvel/listener/config/accept.h"
#include "korvel/listener/http/request.h"
#include "korvel/transport/socks5/socks5.h"

namespace korvel::listener::http {
using net::Task;
namespace beast = boost::beast;
namespace khttp = korvel::http;

namespace {

constexpr size_t kReadChunk = 16384;
// Body bytes of an unserved request that are read past to reach the next request; more ends the connection.
constexpr int64_t kDrainLimit = 1 << 20;

std::atomic<int64_t> keepAliveIdleNs{std::chrono::nanoseconds(kKeepAliveIdle).count()};

inbound::Additions defaultAdditions() { return {inbound::WithInName("DEFAULT-HTTP"), inbound::WithSpecialRules("")}; }

// The reading side of one client connection: bytes received but not yet taken by a parser, and the read lock
// that the request reader and the disconnect watch share.
struct clientReader {
  net::BufferedConnPtr conn;
  beast::flat_buffer buf;
  Chan<int> lock{1};

  // Reads once into the buffer.
  Task<Error> fill() {
    auto space = buf.prepare(kReadChunk);
    auto r = co_await conn->Read(std::span(static_cast<std::byte*>(space.data()), space.size()));
    if (!r) co_return r.error();
    buf.commit(*r);
    co_return Error();
  }
  std::string_view pending() const {
    return {static_cast<const char*>(buf.data().data()), buf.size()};
  }
};

// Reads a head into p; every byte behind it stays in the reader's buffer.
Task<Error> readHead(clientReader& r, requestParser& p) {
  for (;;) {
    auto step = feedHead(p, r.pending());
    r.buf.consume(step.consumed);
    if (step.err) co_return step.err;
    if (step.done) co_return Error();
    if (auto e = co_await r.fill()) co_return e;
  }
}

// Moves body bytes of the parser's message into out; 0 at the end of the body.
template <class Parser, class Fill>
Task<Result<size_t>> readBody(Parser& p, beast::flat_buffer& buf, Fill&& fill, std::span<std::byte> out) {
  if (out.empty()) co_return 0;
  for (;;) {
    if (p.is_done()) co_return 0;
    auto& body = p.get().body();
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    size_t used = 0;
    if (buf.size() > 0) {
      used = p.put(buf.data(), ec);
      buf.consume(used);
    }
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
    if (ec) co_return Fail("read body: " + ec.message());
    size_t got = out.size() - body.size;
    if (got > 0) co_return got;
    if (p.is_done()) co_return 0;
    // A chunk header or trailer was taken: what is buffered may hold more.
    if (used > 0 && buf.size() > 0) continue;
    if (auto e = co_await fill()) {
      if (!e.Is(ErrEOF())) co_return Fail(e);
      p.put_eof(ec);
      if (ec) co_return Fail(ErrUnexpectedEOF());
      if (p.is_done()) co_return 0;
    }
  }
}

// Per-connection state shared with the request bodies and the disconnect watch.
struct connState {
  clientReader reader;
  std::unique_ptr<requestParser> parser;
  ContextPtr ctx;
  CancelFunc cancel;
  bool bodyDone = true;
  std::function<void()> onBodyDone;
  // Closes the upstream connections made for this client.
  std::function<void()> closeUpstreams;
};

// A request body streamed from the client to the upstream.
class requestBody final : public khttp::Reader {
 public:
  // A client that sent "Expect: 100-continue" is told to go on when the body is first read: by then the
  // upstream has asked for it (or kept silent for the transport's continue wait).
  requestBody(std::shared_ptr<connState> s, bool sendContinue) : s_(std::move(s)), sendContinue_(sendContinue) {
    if (auto n = s_->parser->content_length()) len_ = static_cast<int64_t>(*n);
  }
  Task<Result<size_t>> Read(std::span<std::byte> out) override {
    auto s = s_;
    if (std::exchange(sendContinue_, false)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto w = co_await s->reader.conn->Write(std::as_bytes(std::span(kContinue.data(), kContinue.size())));
      if (!w) co_return Fail(w.error());
    }
    auto fill = [s]() { return s->reader.fill(); };
    auto r = co_await readBody(*s->parser, s->reader.buf, fill, out);
    if (!r) co_return Fail(r.error());
    if (*r == 0) {
      finished();
      co_return Fail(ErrEOF());
    }
    co_return *r;
  }
  int64_t Len() const override { return len_; }

 private:
  void finished() {
    if (s_->bodyDone) return;
    s_->bodyDone = true;
    if (s_->onBodyDone) std::exchange(s_->onBodyDone, nullptr)();
  }
  std::shared_ptr<connState> s_;
  bool sendContinue_;
  int64_t len_ = -1;
};

// Watches for the client going away while a forwarded request is in flight: peeks one byte under the read lock
// (taken by the caller before the spawn) and, when the peek fails, cancels the connection's context and closes
// its upstream connections, which ends the exchange in flight.
Task<void> disconnectWatch(std::shared_ptr<connState> s) {
  auto p = co_await s->reader.conn->Peek(1);
  bool gone = p.data.empty();
  // Cancelled before the lock goes: the request loop, once it holds the lock, must see that the client left.
  if (gone) {
    s->cancel();
    if (s->closeUpstreams) s->closeUpstreams();
  }
  s->reader.lock.TryRecv();
}

void startWatch(const std::shared_ptr<connState>& s) {
  // Bytes already waiting are the next request: the client is still there.
  if (s->reader.buf.size() > 0) return;
  if (!s->reader.lock.TrySend(0)) return;
  runtime::Spawn(disconnectWatch(s));
}

// Writes a whole text.
Task<Error> writeAll(const net::ConnPtr& c, std::string_view s) {
  auto r = co_await c->Write(std::as_bytes(std::span(s.data(), s.size())));
  co_return r ? Error() : r.error();
}

bool hasToken(const khttp::Header& h, std::string_view name, std::string_view token) {
  const auto* vs = h.Values(name);
  if (!vs) return false;
  for (const auto& v : *vs) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto t = rest.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (t.size() == token.size() &&
          std::equal(t.begin(), t.end(), token.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A reply as it goes back to the client.
struct reply {
  int code = 0;
  std::string reason;
  unsigned version = 11;  // 10 or 11
  khttp::Header headers;
  int64_t contentLength = -1;
  bool chunked = false;  // the upstream sent it chunked
  bool clientChunks = true;  // the client speaks HTTP/1.1 and so reads chunked bodies
  bool close = false;    // marked to close the connection
  khttp::BodyPtr body;   // none: no body
};

reply generated(int code, const request& req) {
  reply r;
  r.code = code;
  r.reason = statusText(code);
  r.version = req.Major * 10 + req.Minor;
  r.contentLength = 0;
  return r;
}

bool bodyless(int code, const std::string& method) {
  return method == "HEAD" || (code >= 100 && code < 200) || code == 204 || code == 304;
}

// The head in HTTP/1.x form, written by Beast, with the framing of the body that follows.
std::string formatHead(const reply& r, bool noBody, bool& chunkedOut, bool& untilClose) {
  bhttp::response_header<> h;
  h.version(r.version);
  h.result(static_cast<unsigned>(r.code));
  h.reason(r.reason);
  for (const auto& [name, values] : r.headers.All()) {
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
    for (const auto& v : values) h.insert(name, v);
  }
  chunkedOut = false;
  untilClose = false;
  bool close = r.close;
  if (r.contentLength >= 0) {
    if (r.code != 204 && (r.code < 100 || r.code >= 200))
      h.set(bhttp::field::content_length, std::to_string(r.contentLength));
  } else if (!noBody) {
    if (r.chunked && r.version >= 11 && r.clientChunks) {
      chunkedOut = true;
      h.set(bhttp::field::transfer_encoding, "chunked");
    } else {
      // Only the end of the connection can tell the client where the body ends.
      untilClose = true;
      close = true;
    }
  }
  if (close) {
    h.set(bhttp::field::connection, "close");
  } else {
    for (const auto& v : r.headers.Values("Connection") ? *r.headers.Values("Connection") : std::vector<std::string>{})
      h.insert(bhttp::field::connection, v);
  }
  std::ostringstream os;
  os << h;
  return os.str();
}

// A body copied to the client, as it came or in chunks: one buffer with room before the data for a chunk's size
// line and behind it for its CRLF, so that each chunk goes out in one write without a copy.
class bodyCopier {
 public:
  explicit bodyCopier(bool chunked, size_t size = 32768) : chunked_(chunked), buf_(kHead + size + 2) {}
  std::span<std::byte> space() { return std::span(buf_).subspan(kHead, buf_.size() - kHead - 2); }
  // Writes the first n bytes of space().
  Task<Error> write(const net::ConnPtr& c, size_t n) {
    size_t from = kHead, len = n;
    if (chunked_) {
      char size[kHead + 1];
      int k = std::snprintf(size, sizeof size, "%zx\r\n", n);
      from -= static_cast<size_t>(k);
      std::memcpy(buf_.data() + from, size, static_cast<size_t>(k));
      buf_[kHead + n] = std::byte{'\r'};
      buf_[kHead + n + 1] = std::byte{'\n'};
      len += static_cast<size_t>(k) + 2;
    }
    auto r = co_await c->Write(std::span(buf_.data() + from, len));
    co_return r ? Error() : r.error();
  }
  Task<Error> finish(const net::ConnPtr& c) {
    if (!chunked_) co_return Error();
    co_return co_await writeAll(c, "0\r\n\r\n");
  }

 private:
  static constexpr size_t kHead = 18;  // 16 hex digits and CRLF
  bool chunked_;
  std::vector<std::byte> buf_;
};

// Writes the reply; the reply's close mark may grow when the body can only end with the connection. With ahead
// (the bytes the upstream connection holds in memory, see readAhead), a body that is passed on as it came is
// gathered into large writes while more of it is at hand; never while a read could wait.
Task<Error> writeReply(const net::ConnPtr& c, reply& r, const std::string& method, const size_t* ahead) {
  bool noBody = bodyless(r.code, method);
  bool chunked = false, untilClose = false;
  std::string head = formatHead(r, noBody, chunked, untilClose);
  if (untilClose) r.close = true;
  if (auto e = co_await writeAll(c, head)) co_return e;
  if (noBody || !r.body) co_return Error();
  const bool gather = ahead && !chunked;
  bodyCopier out(chunked, gather ? 1 << 17 : 32768);
  for (bool end = false; !end;) {
    auto space = out.space();
    size_t have = 0;
    Error readErr;
    for (;;) {
      auto n = co_await r.body->Read(space.subspan(have));
      if (!n) {
        end = true;
        if (!n.error().Is(ErrEOF())) readErr = n.error();
        break;
      }
      have += *n;
      if (!gather || have == space.size() || *ahead == 0) break;
    }
    if (have > 0) {
      if (auto e = co_await out.write(c, have)) co_return e;
    }
    if (readErr) {
      r.close = true;
      co_return readErr;
    }
  }
  r.body->Close();
  co_return co_await out.finish(c);
}

// Whether a reply asked its connection to close (HTTP/1.0 without keep-alive, or "Connection: close").
bool replyAsksClose(const khttp::Response& resp) {
  if (hasToken(resp.Headers, "Connection", "close")) return true;
  return resp.Proto == "HTTP/1.0" && !hasToken(resp.Headers, "Connection", "keep-alive");
}

// The tunnel's end of a socket pair. The upstream's end of its stream ends the pair, as with the in-memory pipe:
// a kept-alive connection that the upstream closed must not outlive it in the tunnel until this client goes.
class tunnelSide final : public net::ForwardConn {
 public:
  using ForwardConn::ForwardConn;
  Error CloseWrite() override { return Close(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

// The two ends of the stream between this client's requests and the tunnel. A socket pair lets the tunnel's
// relay splice the upstream's bytes into it and lets each side run on its own strand without waiting for the
// other, where the in-memory pipe hands over every chunk in lock-step; that pipe is kept for when no descriptors
// are to be had.
std::pair<net::ConnPtr, net::ConnPtr> tunnelEnds() {
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0) {
    auto a = net::NewTCPConn(fd[0]);
    auto b = net::NewTCPConn(fd[1]);
    if (a && b) return {*a, std::make_shared<tunnelSide>(*b)};
    if (a) (*a)->Close();
    if (b) (*b)->Close();
  }
  auto [near, far] = net::deadline::Pipe();
  return {near, far};
}

// The tunnel stream as the HTTP client reads it: one large read serves its many small ones from memory, without a
// trip through the socket and the scheduler each. The buffer is held only while it has bytes.
// *ahead tells, after each read, how many bytes are left in memory: the client's reads are one at a time, so it
// speaks of the connection last read.
class readAhead final : public net::ForwardConn {
 public:
  readAhead(net::ConnPtr c, std::shared_ptr<size_t> ahead) : ForwardConn(std::move(c)), ahead_(std::move(ahead)) {}
  Task<Result<size_t>> Read(std::span<std::byte> out) override {
    *ahead_ = 0;
    if (out.empty()) co_return size_t{0};
    if (pos_ == len_) {
      if (out.size() >= kSize) co_return co_await inner_->Read(out);
      if (!buf_) buf_ = std::make_unique<std::byte[]>(kSize);
      auto r = co_await inner_->Read(std::span(buf_.get(), kSize));
      if (!r) {
        buf_.reset();
        co_return Fail(r.error());
      }
      pos_ = 0;
      len_ = *r;
    }
    size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.get() + pos_, n);
    pos_ += n;
    *ahead_ = len_ - pos_;
    if (pos_ == len_) buf_.reset();
    co_return n;
  }
  // Through Read, so that nothing bypasses the buffer.
  Task<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }

 private:
  static constexpr size_t kSize = 1 << 17;
  std::shared_ptr<size_t> ahead_;
  std::unique_ptr<std::byte[]> buf_;
  size_t pos_ = 0, len_ = 0;
};

// A stream to addr through the tunnel, described as a plain HTTP request of the client's.
Result<net::ConnPtr> dialThroughTunnel(const std::string& address, const net::Conn& client,
                                       const constant::TunnelPtr& tunnel, const inbound::Additions& additions) {
  auto target = socks5::ParseAddr(address);
  if (!target) return Fail(socks5::ReplyError(socks5::ErrAddressNotSupported));
  auto [near, far] = tunnelEnds();
  auto m = inbound::NewHTTP(*target, client, additions);
  runtime::Spawn(tunnel->HandleTCPConn(std::move(far), std::move(m)));
  return near;
}

std::string formatRequestHead(const request& req) {
  bhttp::request_header<> h;
  h.method_string(req.Method);
  h.target(req.Url.Target.empty() ? "/" : req.Url.Target);
  h.version(11);
  h.set(bhttp::field::host, req.Host);
  for (const auto& [name, values] : req.Headers.All())
    for (const auto& v : values) h.insert(name, v);
  std::ostringstream os;
  os << h;
  return os.str();
}

// A WebSocket or other upgrade: the client connection is relayed to the upstream once it answers 101.
Task<void> handleUpgrade(std::shared_ptr<connState> s, request req, constant::TunnelPtr tunnel,
                         inbound::Additions additions) {
  auto client = s->reader.conn;
  removeProxyHeaders(req.Headers);
  removeExtraHTTPHostPort(req);
  std::string address = req.Host;
  if (!SplitHostPort(address)) address = JoinHostPort(req.Url.Host, "80");
  auto upstream = dialThroughTunnel(address, *client, tunnel, additions);
  if (!upstream) {
    client->Close();
    co_return;
  }
  net::ConnPtr up = *upstream;
  auto done = [&] {
    up->Close();
    client->Close();
  };
  if (co_await writeAll(up, formatRequestHead(req))) {
    done();
    co_return;
  }
  // Bytes the client sent behind the head belong to the upstream.
  if (s->reader.buf.size() > 0) {
    auto e = co_await writeAll(up, s->reader.pending());
    s->reader.buf.clear();
    if (e) {
      done();
      co_return;
    }
  }
  bhttp::response_parser<bhttp::buffer_body> rp;
  rp.body_limit(boost::none);
  rp.eager(false);
  beast::flat_buffer ubuf;
  auto ufill = [&]() -> Task<Error> {
    auto space = ubuf.prepare(kReadChunk);
    auto r = co_await up->Read(std::span(static_cast<std::byte*>(space.data()), space.size()));
    if (!r) co_return r.error();
    ubuf.commit(*r);
    co_return Error();
  };
  for (;;) {
    boost::system::error_code ec;
    if (ubuf.size() > 0) {
      size_t n = rp.put(ubuf.data(), ec);
      ubuf.consume(n);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
      if (rp.is_header_done()) break;
    }
    if (co_await ufill()) break;
  }
  if (!rp.is_header_done()) {
    done();
    co_return;
  }
  rp.eager(true);
  const auto& m = rp.get();
  reply r;
  r.code = m.result_int();
  r.reason = std::string(m.reason());
  r.version = m.version();
  for (const auto& f : m) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  removeProxyHeaders(r.headers);
  if (r.code == 101) {
    bhttp::response_header<> h;
    h.version(r.version);
    h.result(101);
    h.reason(r.reason);
    for (const auto& [name, values] : r.headers.All())
      for (const auto& v : values) h.insert(name, v);
    std::ostringstream os;
    os << h;
    if (co_await writeAll(client, os.str())) {
      done();
      co_return;
    }
    net::ConnPtr upConn = up;
    if (ubuf.size() > 0) {
      std::vector<std::byte> early(static_cast<const std::byte*>(ubuf.data().data()),
                                   static_cast<const std::byte*>(ubuf.data().data()) + ubuf.size());
      upConn = net::NewCachedConn(up, std::move(early));
    }
    co_await net::Relay(client, upConn);
    up->Close();
    co_return;
  }
  // Any other answer goes back as it came, and the path ends.
  if (auto n = rp.content_length()) r.contentLength = static_cast<int64_t>(*n);
  r.chunked = rp.chunked();
  r.headers.Del("Transfer-Encoding");
  r.close = true;
  bool chunked = false, untilClose = false;
  std::string head = formatHead(r, bodyless(r.code, req.Method), chunked, untilClose);
  if (!co_await writeAll(client, head) && !bodyless(r.code, req.Method)) {
    bodyCopier out(chunked);
    for (;;) {
      auto n = co_await readBody(rp, ubuf, ufill, out.space());
      if (!n || *n == 0) break;
      if (co_await out.write(client, *n)) break;
    }
    co_await out.finish(client);
  }
  done();
}

// Reads past the rest of a request body the upstream never took; false when the connection cannot go on.
Task<bool> drainBody(const std::shared_ptr<connState>& s) {
  if (s->bodyDone) co_return true;
  std::vector<std::byte> buf(16384);
  int64_t total = 0;
  auto fill = [s]() { return s->reader.fill(); };
  for (;;) {
    auto n = co_await readBody(*s->parser, s->reader.buf, fill, buf);
    if (!n) co_return false;
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > kDrainLimit) co_return false;
  }
  s->bodyDone = true;
  s->onBodyDone = nullptr;
  co_return true;
}

}  // namespace

std::chrono::steady_clock::duration KeepAliveIdle() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(keepAliveIdleNs.load()));
}

void SetKeepAliveIdle(std::chrono::steady_clock::duration d) {
  keepAliveIdleNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Error Listener::Close() {
  closedFlag_->store(true);
  return listener_->Close();
}

Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                inbound::Additions additions) {
  bool isDefault = additions.empty();
  if (isDefault) additions = defaultAdditions();
  auto l = ListenAuthServer(cfg);
  if (!l) return Fail(l.error());
  auto out = std::make_shared<Listener>(*l, cfg.Listen);
  runtime::Spawn(
      AcceptAuthClients(*l, out->closedFlag_, cfg, std::move(tunnel), std::move(additions), isDefault, &HandleConn));
  return out;
}

Task<void> HandleConn(net::ConnPtr raw, constant::TunnelPtr tunnel, AuthStorePtr store,
                      inbound::Additions additions) {
  auto s = std::make_shared<connState>();
  s->reader.conn = net::NewBufferedConn(std::move(raw));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s->ctx = ctx;
  s->cancel = cancel;
  net::BufferedConnPtr conn = s->reader.conn;
  const std::string clientAddr = conn->RemoteAddr().String();

  // The last slot carries the user of the request being served; dials read the list as it is at that moment.
  auto adds = std::make_shared<inbound::Additions>(std::move(additions));
  adds->push_back(inbound::Placeholder());
  auto mu = std::make_shared<std::mutex>();

  khttp::TransportOptions topt;
  topt.MaxIdleConns = 100;
  topt.IdleConnTimeout = std::chrono::seconds(90);
  topt.TLSHandshakeTimeout = std::chrono::seconds(10);
  topt.ExpectContinueTimeout = std::chrono::seconds(1);
  // "https" URLs are checked against the kernel's trust store (custom certificates included).
  if (auto tc = ca::GetTLSConfig(ca::Option{})) topt.TLSConfig = *tc;
  std::weak_ptr<net::BufferedConn> weakConn = conn;
  // The upstream connections made for this client: they go when it goes, whatever the upstream's keep-alive.
  auto dialed = std::make_shared<std::vector<std::weak_ptr<net::Conn>>>();
  auto ahead = std::make_shared<size_t>(0);
  // A dial for a client that has gone fails, so that an exchange the disconnect watch ended is not tried again;
  // the watch cancels the context before it closes what was dialed, both under mu.
  topt.Dial = [weakConn, tunnel, adds, mu, dialed, ahead, ctx = s->ctx](
                  ContextPtr, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") co_return Fail("unsupported network " + network);
    auto client = weakConn.lock();
    if (!client) co_return Fail(ErrClosedPipe());
    std::lock_guard lk(*mu);
    if (ctx->Done()) co_return Fail(ErrClosedPipe());
    auto up = dialThroughTunnel(address, *client, tunnel, *adds);
    if (!up) co_return up;
    net::ConnPtr c = std::make_shared<readAhead>(*up, ahead);
    std::erase_if(*dialed, [](const std::weak_ptr<net::Conn>& w) { return w.expired(); });
    dialed->push_back(c);
    co_return c;
  };
  auto closeUpstreams = [mu, dialed] {
    std::vector<std::weak_ptr<net::Conn>> ups;
    {
      std::lock_guard lk(*mu);
      ups.swap(*dialed);
    }
    for (auto& w : ups) {
      if (auto c = w.lock()) c->Close();
    }
  };
  s->closeUpstreams = closeUpstreams;
  auto client = std::make_shared<khttp::Transport>(std::move(topt));

  std::shared_ptr<const auth::Authenticator> authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = authenticator == nullptr;
  std::string lastUser;       // the user that last passed on this connection
  std::string previousUser;   // the user of the previous forwarded request
  bool handedOver = false;

  // The first head comes under the handshake deadline set at accept; later ones under the idle limit.
  for (bool first = true;; first = false) {
    if (!first) conn->SetReadDeadline(net::Clock::now() + KeepAliveIdle());
    s->parser = newRequestParser();
    co_await s->reader.lock.Send(0);
    // The disconnect watch saw the client leave (and took the end of its stream): nothing more to read.
    if (s->ctx->Done()) {
      s->reader.lock.TryRecv();
      break;
    }
    Error readErr = co_await readHead(s->reader, *s->parser);
    s->reader.lock.TryRecv();
    if (readErr) break;
    // A body or a reply may take as long as it takes.
    conn->SetDeadline(net::Deadline{});
    s->parser->eager(true);
    request req = fromParser(*s->parser);
    s->bodyDone = !req.HasBody;
    s->onBodyDone = nullptr;
    bool keepAlive = keepAliveRequested(req.Headers);

    auto a = authenticate(req.Headers, authenticator.get(), clientAddr);
    std::string user;
    std::optional<reply> rep;
    bool fromPlainUpstream = false;  // the reply's bytes come straight from a readAhead connection
    if (a.status == 0) {
      if (authenticator) {
        trusted = true;
        lastUser = a.user;
      }
      user = a.user;
    } else if (a.status == 407 && trusted) {
      user = lastUser;
    } else if (a.status == 403) {
      // A credential that fails is never served, whatever passed earlier on this connection.
      rep = generated(403, req);
    } else {
      rep = generated(407, req);
      rep->headers.Set("Proxy-Authenticate", "Basic");
    }
    {
      std::lock_guard lk(*mu);
      adds->back() = inbound::WithInUser(user);
    }

    if (!rep && req.Method == "CONNECT") {
      char line[64];
      std::snprintf(line, sizeof line, "HTTP/%u.%u %03d %s\r\n\r\n", req.Major, req.Minor, 200,
                    "Connection established");
      if (co_await writeAll(conn, line)) break;
      inbound::Additions now;
      {
        std::lock_guard lk(*mu);
        now = *adds;
      }
      auto m = inbound::NewHTTPS(req.Host, *conn, now);
      net::ConnPtr handed = conn;
      if (s->reader.buf.size() > 0) {
        auto pend = s->reader.pending();
        std::vector<std::byte> early(reinterpret_cast<const std::byte*>(pend.data()),
                                     reinterpret_cast<const std::byte*>(pend.data()) + pend.size());
        s->reader.buf.clear();
        handed = net::NewCachedConn(conn, std::move(early));
      }
      handedOver = true;
      cancel();
      client->CloseIdleConnections();
      co_await tunnel->HandleTCPConn(std::move(handed), std::move(m));
      co_return;
    }

    if (!rep) {
      if (auto h = s->parser->get()[bhttp::field::host]; !h.empty()) req.Host = std::string(h);
      if (isUpgrade(req.Headers)) {
        inbound::Additions now;
        {
          std::lock_guard lk(*mu);
          now = *adds;
        }
        cancel();
        client->CloseIdleConnections();
        co_await handleUpgrade(s, std::move(req), tunnel, std::move(now));
        co_return;
      }
      if (user != previousUser) client->CloseIdleConnections();
      previousUser = user;
      removeHopByHopHeaders(req.Headers);
      removeExtraHTTPHostPort(req);
      if (req.Url.Scheme.empty() || req.Url.Host.empty()) {
        rep = generated(400, req);
      } else {
        khttp::Request out;
        out.Method = req.Method;
        out.Url = req.Url;
        out.Headers = req.Headers;
        if (req.HasBody) {
          const bool expects = req.Major * 10 + req.Minor >= 11 && hasToken(req.Headers, "Expect", "100-continue");
          out.Body = std::make_shared<requestBody>(s, expects);
          std::weak_ptr<connState> weak = s;
          s->onBodyDone = [weak] {
            if (auto st = weak.lock()) startWatch(st);
          };
        } else {
          startWatch(s);
        }
        // The exchange is ended by the disconnect watch closing its connection, not by a context raced against
        // every read of the body.
        auto resp = co_await client->RoundTrip(Context::Background(), std::move(out));
        if (!resp) {
          rep = generated(502, req);
        } else {
          reply r;
          r.code = resp->StatusCode;
          r.reason = resp->Status.size() > 4 ? resp->Status.substr(4) : statusText(r.code);
          r.version = resp->Proto == "HTTP/1.0" ? 10 : 11;
          r.contentLength = resp->ContentLength;
          r.chunked = hasToken(resp->Headers, "Transfer-Encoding", "chunked");
          r.clientChunks = req.Major * 10 + req.Minor >= 11;
          r.close = replyAsksClose(*resp);
          r.headers = std::move(resp->Headers);
          r.body = resp->Body;
          removeHopByHopHeaders(r.headers);
          rep = std::move(r);
          fromPlainUpstream = req.Url.Scheme == "http";
        }
      }
    }

    // The connection can only go on once the request's body has been read past.
    bool drained = co_await drainBody(s);
    if (!keepAlive) {
      rep->close = true;
    } else if (rep->contentLength > 0) {
      rep->close = false;
    }
    if (!drained) rep->close = true;
    if (!rep->close) {
      rep->headers.Set("Proxy-Connection", "keep-alive");
      rep->headers.Set("Connection", "keep-alive");
      rep->headers.Set("Keep-Alive", "timeout=4");
    }
    Error we = co_await writeReply(conn, *rep, req.Method, fromPlainUpstream ? ahead.get() : nullptr);
    if (rep->body) rep->body->Close();
    if (we || rep->close) break;
  }
  if (!handedOver) conn->Close();
  cancel();
  client->CloseIdleConnections();
  closeUpstreams();
}

}  // namespace korvel::listener::http
