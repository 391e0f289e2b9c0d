/*
 * Carries byte streams as length-prefixed gRPC messages over HTTP/2, as client and as server. Conn
 * does the framing for both, on top of a msgReader and a msgWriter that each side supplies. On the
 * client, Client picks a Transport, which shares one HTTP/2 connection among its streams and
 * starts a POST whose body comes from a pipe; the response body becomes the reader. The server
 * handler builds the same Conn from the request body and the response writer. Conn's opener runs
 * once, and reads wait for it.
 */
#include "korvel/transport/gun/gun.h"

#include <cstring>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/relay.h"
#include "korvel/component/http/h2.h"

namespace korvel::gun {
namespace {

// The object is never destroyed, so the reference stays valid while other statics are torn down at
// exit.
const Error& errInvalidLength() {
  static const Error* e = new Error("invalid length");
  return *e;
}

}  // namespace

const char* const kDefaultUserAgent = "grpc-go/1.36.0";

// A leading "/" marks a complete path; otherwise "abc" becomes "/abc/Tun". Client and server both
// derive their path here, so equal names meet.
std::string ServiceNameToPath(std::string_view name) {
  if (name.starts_with("/")) return std::string(name);
  return "/" + std::string(name) + "/Tun";
}

// Seven bits go into each byte: 127 takes one byte, 128 and 300 take two, the largest value ten.
size_t UVarintLen(uint64_t n) {
  size_t l = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++l;
  }
  return l;
}

// Writes 6 + UVarintLen(n) bytes and returns that count; out must have room for them. The
// big-endian length covers the 0x0A byte, the varint and the payload, but not the first five
// bytes. For n = 300 the varint takes two bytes, the length is 303, and the output is 00 00 00 01
// 2F 0A AC 02.
size_t putMessageHeader(std::byte* out, uint64_t n) {
  size_t l = UVarintLen(n);
  uint64_t rest = 1 + l + n;
  out[0] = std::byte(0);
  out[1] = std::byte(rest >> 24);
  out[2] = std::byte(rest >> 16);
  out[3] = std::byte(rest >> 8);
  out[4] = std::byte(rest);
  out[5] = std::byte(0x0A);
  size_t i = 6;
  while (n >= 0x80) {
    out[i++] = std::byte((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out[i++] = std::byte(n);
  return i;
}

// Returns the value and the bytes it used, or an empty optional when b ends before the varint
// does, which means more input is needed rather than an error. AC 02 gives 0x2C + (2 << 7) = 300
// with two bytes used.
Result<std::optional<std::pair<uint64_t, size_t>>> parseUVarint(std::span<const std::byte> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    auto c = static_cast<uint8_t>(b[i]);
    // Nine bytes hold 63 bits, so the tenth may add just one more; a larger value would overflow
    // 64 bits.
    if (i == 9 && c > 1) return Fail(errInvalidLength());
    v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
    if (!(c & 0x80)) return std::optional<std::pair<uint64_t, size_t>>(std::pair{v, i + 1});
    if (i == 9) return Fail(errInvalidLength());
  }
  return std::optional<std::pair<uint64_t, size_t>>();
}

// ---- Conn ----

Conn::Conn(InitFn init, std::shared_ptr<msgWriter> w, std::function<void()> onClose)
    : initFn_(std::move(init)), writer_(std::move(w)), onClose_(std::move(onClose)) {}

net::Task<Error> Conn::Init() {
  // The first caller runs the opener. Later ones wait for initDone_ to close and get the stored
  // outcome, so Read can call this every time.
  if (initStarted_.exchange(true)) {
    co_await initDone_.Recv();
    std::lock_guard lk(mu_);
    co_return initErr_;
  }
  NetAddr addr;
  auto r = co_await initFn_(addr);
  Error err;
  {
    // Close may have run while the opener was suspended. Checking closed_ and storing the reader
    // under one lock means that either Close finds the reader, or the branch below closes it.
    std::lock_guard lk(mu_);
    addr_ = addr;
    if (!r) {
      initErr_ = r.error();
    } else if (closed_) {
      (*r)->Close();
      initErr_ = ErrNetClosing();
    } else {
      reader_ = *r;
    }
    err = initErr_;
  }
  // A failed opener frees writes waiting in the request pipe; they report its error.
  if (!r) writer_->Close();
  // Comes after the result is stored, because waiting callers read initErr_ as soon as this
  // releases them.
  initDone_.Close();
  co_return err;
}

// The reader stays alive across a read that a concurrent Close overtakes.
std::shared_ptr<msgReader> Conn::currentReader() const {
  std::lock_guard lk(mu_);
  return reader_;
}

net::Task<Error> Conn::readExact(std::span<std::byte> b) {
  auto reader = currentReader();
  if (!reader) co_return ErrNetClosing();
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await reader->Read(b.subspan(got));
    // The end of the stream comes back as ErrEOF even when part of b is filled; the caller decides
    // whether that is a normal end.
    if (!n) co_return n.error().Is(ErrEOF()) ? ErrEOF() : n.error();
    got += *n;
  }
  co_return Error();
}

// remain_ holds the payload bytes of the current message not yet delivered and carries over
// between calls. While it is positive, reads go straight to the payload; at zero the next header
// is parsed first.
net::Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (auto e = co_await Init()) co_return Fail(e);
  if (b.empty()) co_return 0;
  for (;;) {
    if (remain_ > 0) {
      auto reader = currentReader();
      if (!reader) co_return Fail(ErrNetClosing());
      // Capping the read at remain_ keeps the next message's header out of the caller's data. A
      // 300-byte message read with a 100-byte buffer needs at least three calls before the next
      // header is parsed.
      auto n = co_await reader->Read(b.first(static_cast<size_t>(std::min<uint64_t>(b.size(), remain_))));
      if (!n) co_return Fail(n.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : n.error());
      remain_ -= *n;
      co_return *n;
    }
    // A body that ends inside a prefix ends like a finished stream.
    std::byte head[6];
    // These six bytes are discarded; the payload size is taken from the varint that follows.
    if (auto e = co_await readExact(head)) co_return Fail(e.Is(ErrEOF()) || e.Is(ErrUnexpectedEOF()) ? ErrEOF() : e);
    uint64_t v = 0;
    for (int i = 0;; ++i) {
      std::byte c;
      // The message has begun by now, so every read error inside the varint, the end of the stream
      // included, is reported as an invalid length.
      if (auto e = co_await readExact(std::span(&c, 1))) co_return Fail(errInvalidLength());
      auto u = static_cast<uint8_t>(c);
      if (i == 9 && u > 1) co_return Fail(errInvalidLength());
      v |= static_cast<uint64_t>(u & 0x7f) << (7 * i);
      if (!(u & 0x80)) break;
      if (i == 9) co_return Fail(errInvalidLength());
    }
    // An empty message leaves this at zero, and the loop goes on to the next header instead of
    // returning a zero-byte read.
    remain_ = v;
  }
}

// The common end of both write paths. A closed pipe may only be the effect of a failed opener, so
// Init is awaited and its error, if there is one, replaces the less telling one. Writers that can
// flush do so after each message.
net::Task<Error> Conn::sent(Error e) {
  if (e && e.Is(ErrClosedPipe())) {
    if (auto ie = co_await Init()) e = ie;
  }
  if (!e && writer_->CanFlush()) e = co_await writer_->Flush();
  co_return e;
}

// Copies the payload behind its header so that both go out in one write. An empty b still sends a
// message, with a zero length.
net::Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  auto buf = buf::NewSize(kFrontHeadroom + b.size());
  auto out = buf.FreeBytes();
  size_t h = putMessageHeader(out.data(), b.size());
  if (!b.empty()) std::memcpy(out.data() + h, b.data(), b.size());
  Error e = co_await sent(co_await writer_->Write(out.first(h + b.size())));
  if (e) co_return Fail(e);
  co_return b.size();
}

// Avoids the copy in Write by putting the header into the free space before the payload. Its size
// must be known first, as the header has to end exactly where the data begins: 300 bytes need 8 in
// front. With less room than that it falls back to Write.
net::Task<Error> Conn::WriteBuffer(buf::Buffer b) {
  size_t n = b.Len();
  size_t h = 6 + UVarintLen(n);
  if (b.Start() < h) {
    auto r = co_await Write(b.Bytes());
    co_return r ? Error() : r.error();
  }
  auto head = b.ExtendHeader(h);
  putMessageHeader(head.data(), n);
  co_return co_await sent(co_await writer_->Write(b.Bytes()));
}

// The reader and the callback are moved out under the lock but used after it is released, so
// neither runs with mu_ held. The closed_ check makes the callback run at most once, which keeps
// the transport's stream count right.
Error Conn::Close() {
  std::shared_ptr<msgReader> r;
  std::function<void()> onClose;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    r = std::move(reader_);
    onClose = std::move(onClose_);
  }
  Error e = writer_->Close();
  if (r) r->Close();
  if (onClose) onClose();
  return e;
}

// Holds the default value until Init has stored what the opener reported.
HostPort Conn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return addr_.local;
}
HostPort Conn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return addr_.remote;
}

// An expired deadline closes the whole conn. Each call raises the generation, so a timer started
// earlier wakes, finds another number and does nothing; a zero deadline therefore only cancels.
// The timer holds a weak pointer and does not keep the conn alive.
Error Conn::SetDeadline(net::Deadline t) {
  uint64_t gen = ++deadlineGen_;
  if (t == net::Deadline{}) return Error();
  auto now = net::Clock::now();
  if (t <= now) return Close();
  std::weak_ptr<net::Conn> weak = weak_from_this();
  // The values are passed as parameters, not captured: parameters live in the coroutine frame,
  // while captures would vanish with the temporary lambda.
  runtime::Spawn([](std::weak_ptr<net::Conn> weak, net::Clock::duration d, uint64_t gen) -> net::Task<void> {
    co_await Sleep(d);
    auto c = std::static_pointer_cast<Conn>(weak.lock());
    if (c && c->deadlineGen_.load() == gen) c->Close();
  }(weak, t - now, gen));
  return Error();
}

// ---- client ----

namespace {

// The client's sending half: what is written here comes out of pipeBody as the request body.
class pipeWriter final : public msgWriter {
 public:
  explicit pipeWriter(std::shared_ptr<net::deadline::PipeEnd> w) : w_(std::move(w)) {}
  net::Task<Error> Write(std::span<const std::byte> b) override { co_return co_await net::WriteFull(*w_, b); }
  Error Close() override { return w_->Close(); }
  // The request body's reader sees its end, and the request stream ends (END_STREAM).
  Error CloseWrite() override { return w_->Close(); }

 private:
  std::shared_ptr<net::deadline::PipeEnd> w_;
};

class pipeBody final : public http::Reader {
 public:
  explicit pipeBody(std::shared_ptr<net::deadline::PipeEnd> r) : r_(std::move(r)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return r_->Read(b); }

 private:
  std::shared_ptr<net::deadline::PipeEnd> r_;
};

class responseReader final : public msgReader {
 public:
  explicit responseReader(http::BodyPtr b) : b_(std::move(b)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return b_->Read(b); }
  void Close() override { b_->Close(); }

 private:
  http::BodyPtr b_;
};

}  // namespace

// Kept apart from Transport and shared with the openers, so a request still starting can outlive
// the Transport object. mu guards conn and connAddr; dialing serves as a lock that can be held
// across a co_await.
struct Transport::state {
  DialFn dial;
  std::optional<tls::TLSConfig> tls;
  Config cfg;
  ContextPtr ctx;
  CancelFunc cancel;
  std::mutex mu;
  std::shared_ptr<http::h2Conn> conn;
  NetAddr connAddr;  // of the connection in `conn`
  Chan<int> dialing{1};
  std::atomic<bool> closed{false};

  // The HTTP/2 connection, dialled again when the last one broke.
  net::Task<Result<std::shared_ptr<http::h2Conn>>> h2() {
    // Filling the single slot takes the lock, and TryRecv below frees it. Callers that arrive
    // during a dial wait here and then find the new connection, instead of dialling one each.
    co_await dialing.Send(0);
    std::shared_ptr<http::h2Conn> c;
    {
      std::lock_guard lk(mu);
      if (conn && conn->Usable()) c = conn;
    }
    Result<std::shared_ptr<http::h2Conn>> out = c;
    if (!c) out = co_await dialNew();
    dialing.TryRecv();
    co_return out;
  }

  net::Task<Result<std::shared_ptr<http::h2Conn>>> dialNew() {
    // The five seconds cover the dial and the TLS handshake together. Every path out of these
    // steps calls cancel.
    auto [dctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
    auto raw = co_await dial(dctx, "tcp", cfg.Host);
    if (!raw) {
      cancel();
      co_return Fail(raw.error());
    }
    net::ConnPtr c = *raw;
    if (tls) {
      auto t = co_await tls::StreamTLSConn(dctx, c, *tls);
      if (!t) {
        cancel();
        c->Close();
        co_return Fail(t.error());
      }
      c = *t;
      // Only non-Reality connections are checked for the negotiated protocol; anything but "h2",
      // an empty name included, is refused.
      if (!tls->Reality) {
        auto st = tls::GetTLSConnectionState(c.get());
        std::string proto = st ? st->NegotiatedProtocol : "";
        if (proto != "h2") {
          cancel();
          c->Close();
          co_return Fail(Errorf("http2: unexpected ALPN protocol %s, want %s", proto, "h2"));
        }
      }
    }
    cancel();
    http::h2Health health;
    health.ReadIdleTimeout = std::chrono::seconds(cfg.PingInterval);
    auto h = http::newH2Conn(c, health);
    if (!h) {
      c->Close();
      co_return Fail(h.error());
    }
    std::lock_guard lk(mu);
    // Close sets the flag before it takes mu to collect conn. So either the flag is seen here and
    // the new connection is closed, or Close finds it stored.
    if (closed.load()) {
      (*h)->Close();
      co_return Fail(ErrNetClosing());
    }
    conn = *h;
    connAddr = {c->LocalAddr(), c->RemoteAddr()};
    co_return *h;
  }
};

Transport::Transport(DialFn dial, std::optional<tls::TLSConfig> tls, Config cfg) : s_(std::make_shared<state>()) {
  s_->dial = std::move(dial);
  s_->tls = std::move(tls);
  if (s_->tls) s_->tls->NextProtos = {"h2"};
  s_->cfg = std::move(cfg);
  std::tie(s_->ctx, s_->cancel) = Context::WithCancel(Context::Background());
}

Transport::~Transport() { Close(); }

TransportPtr NewTransport(DialFn dial, std::optional<tls::TLSConfig> tls, Config cfg) {
  return std::make_shared<Transport>(std::move(dial), std::move(tls), std::move(cfg));
}

// Returns a Conn before the HTTP/2 connection or the response exists. The opener runs in a task of
// its own, and its failure surfaces through the Conn's reads and writes.
net::Task<ConnPtr> Transport::Dial() {
  auto s = s_;
  auto [r, w] = net::deadline::Pipe();
  auto started = std::make_shared<Chan<int>>(0);
  std::weak_ptr<Transport> weak = weak_from_this();
  auto init = [s, r = r, started](NetAddr& addr) -> net::Task<Result<std::shared_ptr<msgReader>>> {
    started->Close();
    auto cc = co_await s->h2();
    if (!cc) co_return Fail(cc.error());
    {
      std::lock_guard lk(s->mu);
      addr = s->connAddr;
    }
    http::Request req;
    req.Method = "POST";
    req.Url.Scheme = "https";
    // A host with a port ("host:port", "[v6]:port") goes into the authority as it is, not as one bracketed name.
    if (auto hp = SplitHostPort(s->cfg.Host)) {
      req.Url.Host = hp->first;
      req.Url.Port = hp->second;
    } else {
      req.Url.Host = s->cfg.Host;
    }
    req.Url.Target = ServiceNameToPath(s->cfg.ServiceName.empty() ? "GunService" : s->cfg.ServiceName);
    req.Headers.Set("Content-Type", "application/grpc");
    req.Headers.Set("User-Agent", s->cfg.UserAgent.empty() ? kDefaultUserAgent : s->cfg.UserAgent);
    req.Body = std::make_shared<pipeBody>(r);
    req.StreamBody = true;
    // The request runs under the transport's own context, so closing the transport cancels it.
    auto res = co_await (*cc)->RoundTrip(s->ctx, std::move(req));
    if (!res) co_return Fail(res.error());
    std::shared_ptr<msgReader> out = std::make_shared<responseReader>(res->Body);
    co_return out;
  };
  // The weak pointer lets open streams report their end without keeping the transport alive.
  auto conn = std::make_shared<Conn>(init, std::make_shared<pipeWriter>(w), [weak] {
    if (auto t = weak.lock()) --t->count_;
  });
  ++count_;
  // Passing the pointer as a parameter keeps the Conn alive until its opener has finished.
  runtime::Spawn([](ConnPtr c) -> net::Task<void> { co_await c->Init(); }(conn));
  // Waits only until the opener has begun to run, not for its result.
  co_await started->Recv();
  co_return conn;
}

Error Transport::Close() {
  if (s_->closed.exchange(true)) return Error();
  s_->cancel();
  std::shared_ptr<http::h2Conn> c;
  {
    std::lock_guard lk(s_->mu);
    c = std::move(s_->conn);
  }
  if (c) c->Close();
  return Error();
}

// With no limit set at all, everything shares one connection.
Client::Client(std::function<TransportPtr()> maker, int maxConnections, int minStreams, int maxStreams)
    : maker_(std::move(maker)), maxConnections_(maxConnections), minStreams_(minStreams), maxStreams_(maxStreams) {
  if (maxConnections_ == 0 && minStreams_ == 0 && maxStreams_ == 0) maxConnections_ = 1;
}

// Starts from the transport with the fewest streams and takes it at once if idle. A positive
// maxConnections_ takes precedence over maxStreams_: with 4 connections and minStreams_ 8, two
// transports at 8 and 9 streams lead to a third, a count of 7 is reused, and from four transports
// on the least loaded is always chosen. With only maxStreams_ 16, a count of 15 is reused and 16
// opens another.
TransportPtr Client::getTransport() {
  std::lock_guard lk(mu_);
  TransportPtr best;
  for (const auto& t : transports_) {
    if (!best || t->Count() < best->Count()) best = t;
  }
  auto fresh = [&] {
    transports_.push_back(maker_());
    return transports_.back();
  };
  if (!best) return fresh();
  if (best->Count() == 0) return best;
  if (maxConnections_ > 0) {
    if (static_cast<int>(transports_.size()) >= maxConnections_ || best->Count() < minStreams_) return best;
    return fresh();
  }
  if (maxStreams_ > 0 && best->Count() < maxStreams_) return best;
  return fresh();
}

// The lock is held for the choice alone, not the dial; the temporary pointer keeps the transport
// alive until the dial returns.
net::Task<ConnPtr> Client::Dial() { co_return co_await getTransport()->Dial(); }

// One failing transport does not stop the others from being closed; the error texts are joined
// with line feeds.
Error Client::Close() {
  std::lock_guard lk(mu_);
  std::vector<Error> errs;
  for (auto& t : transports_) {
    if (auto e = t->Close()) errs.push_back(e);
  }
  transports_.clear();
  if (errs.empty()) return Error();
  std::string text;
  for (auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
  return Error::Wrap(text, errs);
}

size_t Client::Transports() const {
  std::lock_guard lk(mu_);
  return transports_.size();
}

// ---- server ----

namespace {

class requestBody final : public msgReader {
 public:
  explicit requestBody(http::ReaderPtr b) : b_(std::move(b)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto r = co_await b_->Read(b);
    // The end of the body passes through unchanged because Conn::Read tests for it; other errors
    // get the "h2: " prefix.
    if (!r && !r.error().Is(ErrEOF())) co_return Fail(Errorf("h2: %s", r.error().Text()));
    co_return r;
  }
  void Close() override {}

 private:
  http::ReaderPtr b_;
};

// Refers to a response that lives only as long as the handler call, which is why the callback's
// stream is wrapped in h2ConnWrapper. CanFlush makes Conn flush after each message instead of
// leaving it buffered.
class responseWriter final : public msgWriter {
 public:
  explicit responseWriter(http::ResponseWriter& w) : w_(w) {}
  net::Task<Error> Write(std::span<const std::byte> b) override {
    auto r = co_await w_.Write(b);
    co_return r ? Error() : r.error();
  }
  bool CanFlush() const override { return true; }
  net::Task<Error> Flush() override { co_return co_await w_.Flush(); }

 private:
  http::ResponseWriter& w_;
};

// The stream the callback gets: once the call is over, writes fail instead of reaching the ended response.
class h2ConnWrapper final : public net::Conn {
 public:
  explicit h2ConnWrapper(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The slot is held for the whole write, so writes run one at a time and CloseWrapper cannot
    // finish in the middle of one.
    co_await access_.Send(0);
    // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
    Result<size_t> r = Fail(ErrNetClosing());
    if (!closed_) r = co_await c_->Write(b);
    access_.TryRecv();
    co_return r;
  }
  net::Task<Error> WriteBuffer(buf::Buffer b) override {
    co_await access_.Send(0);
    Error e = ErrNetClosing();
    if (!closed_) e = co_await c_->WriteBuffer(std::move(b));
    access_.TryRecv();
    co_return e;
  }
  // Waits for a write in progress. Once it returns, no write through this wrapper touches the
  // response writer, and the handler may end.
  net::Task<void> CloseWrapper() {
    co_await access_.Send(0);
    closed_ = true;
    access_.TryRecv();
  }
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  Chan<int> access_{1};
  bool closed_ = false;
};

}  // namespace

bool isGunRequest(const http::ServerRequest& r, std::string_view path) {
  // The prefix match also accepts subtypes such as "application/grpc+proto".
  return r.Path == path && r.Method == "POST" && r.Headers.Get("Content-Type").starts_with("application/grpc");
}

http::Handler NewServerHandler(std::string serviceName, ConnCallback cb, http::Handler fallback) {
  if (!fallback) {
    fallback = [](http::ResponseWriter& w, http::ServerRequest&) -> net::Task<void> { co_await http::NotFound(w); };
  }
  auto path = ServiceNameToPath(serviceName);
  // Requests that do not match go to the fallback untouched. For the others the status is set
  // before the callback runs, and the response stays open until the callback returns.
  return [path, cb, fallback](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
    if (!isGunRequest(r, path)) {
      co_await fallback(w, r);
      co_return;
    }
    w.Headers().Set("Content-Type", "application/grpc");
    w.Headers().Set("TE", "trailers");
    w.WriteHeader(200);
    auto body = r.Body;
    HostPort local = r.LocalAddr, remote = r.RemoteAddr;
    auto init = [body, local, remote](NetAddr& a) -> net::Task<Result<std::shared_ptr<msgReader>>> {
      a.local = local;
      a.remote = remote;
      std::shared_ptr<msgReader> out = std::make_shared<requestBody>(body);
      co_return out;
    };
    auto c = std::make_shared<Conn>(init, std::make_shared<responseWriter>(w), nullptr);
    // This opener has nothing to wait for; running it now gives the Conn its reader and addresses
    // before the callback sees it.
    co_await c->Init();
    auto wrapped = std::make_shared<h2ConnWrapper>(net::NewDeadlineConn(c));
    co_await cb(wrapped);
    // Must come before the handler returns, since a callback may have left tasks behind that still
    // hold the stream.
    co_await wrapped->CloseWrapper();
  };
}

}  // namespace korvel::gun
