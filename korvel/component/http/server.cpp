#include "korvel/component/http/server.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <atomic>
#include <vector>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/http/chunked.h"
#include "korvel/component/ca/tls_client.h"

namespace korvel::http {
namespace {

namespace bhttp = boost::beast::http;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view asText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string statusLine(int code) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  return Sprintf("HTTP/1.1 %d %s\r\n", code, std::string(reason));
}

class h1Writer final : public ResponseWriter {
 public:
  h1Writer(net::ConnPtr c, std::unique_ptr<net::BufReader>& r) : c_(std::move(c)), r_(r) {}

  Header& Headers() override { return h_; }
  void WriteHeader(int code) override {
    if (!code_) code_ = code;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (hijacked_) co_return Fail(ErrNetClosing());
    if (!headSent_) {
      pending_.append(asText(b));
      co_return b.size();
    }
    if (auto e = co_await net::WriteFull(*c_, b)) co_return Fail(e);
    co_return b.size();
  }
  Task<Error> Flush() override {
    if (hijacked_) co_return ErrNetClosing();
    if (headSent_) co_return Error();
    // A flushed response has no length: it ends with the connection.
    streamed_ = true;
    if (watch_ && onStreamed_) std::exchange(onStreamed_, nullptr)();
    co_return co_await sendHead(-1);
  }
  bool CanHijack() const override { return !hijacked_; }
  void WatchClient() override { watch_ = true; }
  void onStreamed(std::function<void()> fn) { onStreamed_ = std::move(fn); }
  Result<Hijacked> Hijack() override {
    if (hijacked_) return Fail("http: connection already taken over");
    hijacked_ = true;
    return Hijacked{c_, std::move(r_)};
  }

  // After the handler: completes the response; false when the connection must not serve another request.
  Task<bool> finish() {
    if (hijacked_) co_return false;
    if (!headSent_) {
      Error e = co_await sendHead(static_cast<int64_t>(pending_.size()));
      if (e) co_return false;
    }
    co_return !streamed_;
  }
  bool hijacked() const { return hijacked_; }
  // The interim reply to "Expect: 100-continue", when no response has started.
  Task<Error> sendContinue() {
    if (headSent_ || hijacked_) co_return Error();
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    co_return co_await net::WriteFull(*c_, std::as_bytes(std::span(interim.data(), interim.size())));
  }
  // After the handler, when the request body broke its coding: 400 in place of the handler's response, when
  // that has not been sent yet. The connection is not used again either way.
  Task<void> badRequest() {
    if (hijacked_ || headSent_) co_return;
    headSent_ = true;
    static constexpr std::string_view reply =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: 15\r\n\r\n400 Bad Request";
    co_await net::WriteFull(*c_, std::as_bytes(std::span(reply.data(), reply.size())));
  }

 private:
  Task<Error> sendHead(int64_t length) {
    headSent_ = true;
    if (!code_) code_ = 200;
    std::string head = statusLine(code_);
    bool upgrade = code_ == 101;
    for (const auto& [k, vs] : h_.All()) {
      for (const auto& v : vs) head += k + ": " + v + "\r\n";
    }
    if (!upgrade) {
      if (length >= 0) {
        head += Sprintf("Content-Length: %d\r\n", length);
      } else {
        head += "Connection: close\r\n";
      }
    }
    head += "\r\n";
    head += pending_;
    pending_.clear();
    co_return co_await net::WriteFull(*c_, std::as_bytes(std::span(head.data(), head.size())));
  }

  net::ConnPtr c_;
  std::unique_ptr<net::BufReader>& r_;
  Header h_;
  int code_ = 0;
  bool headSent_ = false;
  bool streamed_ = false;
  bool hijacked_ = false;
  std::string pending_;
  std::function<void()> onStreamed_;
  bool watch_ = false;
};

// Ends a streamed request once its connection reads an end or an error (nothing else may arrive on it).
Task<void> watchGone(net::ConnPtr c, CancelFunc end) {
  std::byte b[64];
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
  }
  end();
}

// The body of one request, read from the connection's reader. An "Expect: 100-continue" is answered on the
// first read, unless the response has started.
class requestBody : public Reader {
 public:
  requestBody(net::BufReader* r, h1Writer* expecting) : r_(r), expecting_(expecting) {}
  // Whether the connection is at the next request: the whole body was read.
  virtual bool Finished() const = 0;
  // Whether the body broke its coding (the request then fails with 400).
  virtual bool Malformed() const { return false; }
  // The connection goes on without this request: later reads end at once. A handler may leave a read of its body
  // running on another task; the connection's reader must outlive it, so that read is ended by closing `conn`
  // (the body is unfinished and the connection would close anyway) and waited for. A hijacked connection's reader
  // lives on with the hijacker.
  Task<void> Detach(net::Conn& conn, bool hijacked) {
    if (!hijacked && !mu_.TryLock()) {
      conn.Close();
      co_await mu_.Lock();
    } else if (hijacked) {
      co_await mu_.Lock();
    }
    r_ = nullptr;
    expecting_ = nullptr;
    mu_.Unlock();
  }

 protected:
  Task<Error> beforeRead() {
    if (auto* w = std::exchange(expecting_, nullptr)) co_return co_await w->sendContinue();
    co_return Error();
  }
  // Held for each read, so that Detach knows when none is in flight.
  struct readGuard {
    explicit readGuard(net::packet::AsyncMutex& m) : m_(m) {}
    ~readGuard() { m_.Unlock(); }
    net::packet::AsyncMutex& m_;
  };
  net::BufReader* r_;
  h1Writer* expecting_;
  net::packet::AsyncMutex mu_;
};

// At most `left` bytes.
class lengthBody final : public requestBody {
 public:
  lengthBody(net::BufReader* r, int64_t n, h1Writer* expecting) : requestBody(r, expecting), left_(n) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await mu_.Lock();
    readGuard held(mu_);
    if (left_ <= 0 || !r_) co_return Fail(ErrEOF());
    if (auto e = co_await beforeRead()) co_return Fail(e);
    if (static_cast<int64_t>(b.size()) > left_) b = b.first(static_cast<size_t>(left_));
    auto n = co_await r_->Read(b);
    if (!n) co_return Fail(n.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : n.error());
    left_ -= static_cast<int64_t>(*n);
    co_return *n;
  }
  int64_t Len() const override { return left_; }
  bool Finished() const override { return left_ <= 0; }

 private:
  int64_t left_;
};

// Transfer-Encoding: chunked. Takes no byte past the body's end, so that a pipelined request stays unread.
class chunkedBody final : public requestBody {
 public:
  using requestBody::requestBody;
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await mu_.Lock();
    readGuard held(mu_);
    if (d_.Done() || !r_) co_return Fail(ErrEOF());
    if (d_.Err()) co_return Fail(d_.Err());
    if (auto e = co_await beforeRead()) co_return Fail(e);
    if (b.empty()) co_return 0;
    for (;;) {
      auto unread = r_->Unread();
      if (!unread.empty()) {
        auto st = d_.Decode(unread, b);
        r_->Consume(st.consumed);
        if (st.produced > 0) co_return st.produced;
        if (d_.Err()) co_return Fail(d_.Err());
        if (d_.Done()) co_return Fail(ErrEOF());
        continue;
      }
      auto peek = co_await r_->Peek(1);
      if (peek.data.empty()) co_return Fail(!peek.err || peek.err.Is(ErrEOF()) ? ErrUnexpectedEOF() : peek.err);
    }
  }
  bool Finished() const override { return d_.Done(); }
  bool Malformed() const override { return static_cast<bool>(d_.Err()); }

 private:
  ChunkedDecoder d_;
};

}  // namespace

std::optional<std::string> RequestCookie(const Header& h, std::string_view name) {
  const auto* values = h.Values("Cookie");
  if (!values || name.empty()) return std::nullopt;
  for (const auto& line : *values) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimmed(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trimmed(part.substr(0, eq)) != name) continue;
      std::string_view v = trimmed(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

Task<void> NotFound(ResponseWriter& w) {
  static constexpr std::string_view body = "404 page not found";
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  co_await w.Write(std::as_bytes(std::span(body.data(), body.size())));
}

headParse parseRequestHead(std::string_view data, size_t maxHeaderBytes) {
  headParse out;
  bhttp::request_parser<bhttp::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  p.eager(false);
  // The parser reads no body here: its 1 MiB default would refuse a larger declared length with no answer.
  p.body_limit(boost::none);
  boost::system::error_code ec;
  size_t n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == bhttp::error::need_more) {
    if (data.size() >= maxHeaderBytes) {
      out.err = Error("http: request head too large");
      out.tooLarge = true;
    }
    return out;
  }
  if (ec == bhttp::error::header_limit) {
    out.err = Error("http: request head too large");
    out.tooLarge = true;
    return out;
  }
  // The head parsed; an empty body reports "end of stream" here, which is no fault.
  if (ec && !p.is_header_done()) {
    out.err = Error("http: read request: " + ec.message());
    return out;
  }
  out.done = true;
  out.consumed = n;
  const auto& m = p.get();
  auto& r = out.req;
  r.Method = std::string(m.method_string());
  r.Target = std::string(m.target());
  r.Path = r.Target.substr(0, r.Target.find('?'));
  r.Proto = Sprintf("HTTP/%d.%d", m.version() / 10, m.version() % 10);
  for (const auto& f : m) {
    if (f.name() == bhttp::field::host) {
      r.Host = std::string(f.value());
      continue;
    }
    r.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  out.chunked = p.chunked();
  if (auto len = p.content_length()) r.ContentLength = static_cast<int64_t>(*len);
  // The parser takes a body as chunked when "chunked" is the last coding; only chunked alone is undone here,
  // and any other coding leaves the body's end unknown.
  if (auto it = m.find(bhttp::field::transfer_encoding); it != m.end()) {
    out.unsupportedCoding = !boost::beast::iequals(trimmed(it->value()), "chunked");
  }
  if (m.version() >= 11 && (out.chunked || r.ContentLength > 0)) {
    out.expectContinue = boost::beast::iequals(trimmed(m[bhttp::field::expect]), "100-continue");
  }
  return out;
}

namespace {

// The answer to a request that will not be read, before the close. What the client still sends is read and
// dropped for a moment (bounded), as a close with unread bytes would reset the connection and could take the
// answer with it.
Task<void> refuse(net::ConnPtr conn, net::BufReader& reader, std::string_view reply) {
  if (co_await net::WriteFull(*conn, std::as_bytes(std::span(reply.data(), reply.size())))) co_return;
  (void)conn->CloseWrite();
  conn->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
  std::vector<std::byte> sink(16384);
  for (size_t drained = 0; drained < (size_t(4) << 20);) {
    auto n = co_await reader.Read(sink);
    if (!n) break;
    drained += *n;
  }
}

}  // namespace

Task<void> ServeConn(net::ConnPtr conn, Handler h, ServerOptions opt) {
  if (auto* t = net::Cast<ca::TLSConn>(conn.get()); t && t->State().NegotiatedProtocol == "h2") {
    co_await ServeH2(conn, std::move(h), opt);
    co_return;
  }
  // Shutdown closes the connection while it waits for a request head; one being served finishes first.
  struct stopState {
    std::atomic<bool> stopping{false}, idle{true};
  };
  auto stop = std::make_shared<stopState>();
  Context::Registration stopReg;
  if (opt.Shutdown) {
    stopReg = opt.Shutdown->AfterFunc([stop, conn] {
      stop->stopping.store(true);
      if (stop->idle.load()) conn->Close();
    });
  }
  struct unregister {
    Context::Registration& r;
    ~unregister() { r.Stop(); }
  } unreg{stopReg};
  auto reader = std::make_unique<net::BufReader>(conn, opt.MaxHeaderBytes);
  // Cleartext HTTP/2 opens with its preface; anything that parts from it early is HTTP/1.1.
  static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  conn->SetReadDeadline(net::Clock::now() + opt.IdleTimeout);
  for (;;) {
    auto have = asText(reader->Unread());
    size_t n = std::min(have.size(), preface.size());
    if (have.substr(0, n) != preface.substr(0, n)) break;
    if (n == preface.size()) {
      conn->SetReadDeadline({});
      stopReg.Stop();
      co_await ServeH2(net::WarpConnWithBioReader(conn, std::move(reader)), std::move(h), opt);
      co_return;
    }
    if (auto peek = co_await reader->Peek(reader->Buffered() + 1); peek.err) {
      conn->Close();
      co_return;
    }
  }
  for (;;) {
    stop->idle.store(true);
    if (stop->stopping.load()) break;
    conn->SetReadDeadline(net::Clock::now() + opt.IdleTimeout);
    headParse hp;
    for (;;) {
      auto unread = reader->Unread();
      if (!unread.empty()) {
        hp = parseRequestHead(asText(unread), opt.MaxHeaderBytes);
        if (hp.err || hp.done) break;
      }
      auto peek = co_await reader->Peek(reader->Buffered() + 1);
      if (peek.err) {
        hp.err = peek.err;
        break;
      }
    }
    if (hp.err) {
      if (hp.tooLarge && opt.AnswerOversize) {
        const auto unread = asText(reader->Unread());
        const bool lineTooLong = unread.substr(0, opt.MaxHeaderBytes).find('\n') == std::string_view::npos;
        conn->SetReadDeadline({});
        co_await refuse(conn, *reader,
                        lineTooLong ? "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
                                    : "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
                                      "Content-Length: 0\r\n\r\n");
      }
      break;
    }
    stop->idle.store(false);
    // A shutdown that closed the connection as the head came in: nothing more is sent on it.
    if (stop->stopping.load()) break;
    conn->SetReadDeadline({});
    reader->Consume(hp.consumed);
    if (opt.AnswerOversize && opt.MaxBodyBytes >= 0 && hp.req.ContentLength > opt.MaxBodyBytes) {
      co_await refuse(conn, *reader,
                      "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      break;
    }
    if (hp.unsupportedCoding) {
      // A coding other than chunked alone cannot be undone here, and its body's end would be unknown.
      static constexpr std::string_view refuse =
          "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      co_await net::WriteFull(*conn, std::as_bytes(std::span(refuse.data(), refuse.size())));
      break;
    }
    auto req = std::move(hp.req);
    req.RemoteAddr = conn->RemoteAddr();
    req.LocalAddr = conn->LocalAddr();
    h1Writer w(conn, reader);
    h1Writer* expecting = hp.expectContinue ? &w : nullptr;
    std::shared_ptr<requestBody> body;
    if (hp.chunked) {
      req.ContentLength = -1;
      body = std::make_shared<chunkedBody>(reader.get(), expecting);
    } else {
      body = std::make_shared<lengthBody>(reader.get(), req.ContentLength, expecting);
    }
    req.Body = body;
    auto done = Context::WithCancel(Context::Background());
    req.Done = done.first;
    w.onStreamed([conn, body, end = done.second] {
      if (body->Finished()) runtime::Spawn(watchGone(conn, end));
    });
    co_await h(w, req);
    done.second();
    // A body the handler kept must not read the next request's bytes, nor reach this writer.
    co_await body->Detach(*conn, w.hijacked());
    if (w.hijacked()) co_return;
    if (body->Malformed()) {
      co_await w.badRequest();
      break;
    }
    bool again = co_await w.finish();
    // The rest of an unread body would be taken for the next request.
    if (!again || !body->Finished()) break;
  }
  conn->Close();
}

}  // namespace korvel::http
