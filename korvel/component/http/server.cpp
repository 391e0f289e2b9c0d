#include "korvel/component/http/server.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "korvel/common/base/format.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/ca/tls_client.h"

namespace korvel::http {
namespace {

namespace bhttp = boost::beast::http;

std::string_view asText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The body of one request: at most `left` bytes of the connection's reader.
class lengthBody final : public Reader {
 public:
  lengthBody(net::BufReader* r, int64_t n) : r_(r), left_(n) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (left_ <= 0 || !r_) co_return Fail(ErrEOF());
    if (static_cast<int64_t>(b.size()) > left_) b = b.first(static_cast<size_t>(left_));
    auto n = co_await r_->Read(b);
    if (!n) co_return Fail(n.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : n.error());
    left_ -= static_cast<int64_t>(*n);
    co_return *n;
  }
  int64_t Len() const override { return left_; }
  int64_t Left() const { return left_; }
  void Detach() { r_ = nullptr; }

 private:
  net::BufReader* r_;
  int64_t left_;
};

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
    co_return co_await sendHead(-1);
  }
  bool CanHijack() const override { return !hijacked_; }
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
};

}  // namespace

headParse parseRequestHead(std::string_view data, size_t maxHeaderBytes) {
  headParse out;
  bhttp::request_parser<bhttp::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  p.eager(false);
  boost::system::error_code ec;
  size_t n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == bhttp::error::need_more) {
    if (data.size() >= maxHeaderBytes) out.err = Error("http: request head too large");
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
  return out;
}

Task<void> ServeConn(net::ConnPtr conn, Handler h, ServerOptions opt) {
  if (auto* t = net::Cast<ca::TLSConn>(conn.get()); t && t->State().NegotiatedProtocol == "h2") {
    co_await ServeH2(conn, std::move(h), opt);
    co_return;
  }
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
      co_await ServeH2(net::WarpConnWithBioReader(conn, std::move(reader)), std::move(h), opt);
      co_return;
    }
    if (auto peek = co_await reader->Peek(reader->Buffered() + 1); peek.err) {
      conn->Close();
      co_return;
    }
  }
  for (;;) {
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
    if (hp.err) break;
    conn->SetReadDeadline({});
    reader->Consume(hp.consumed);
    if (hp.chunked) {
      // Streamed request bodies are not taken.
      static const std::string refuse = "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      co_await net::WriteFull(*conn, std::as_bytes(std::span(refuse.data(), refuse.size())));
      break;
    }
    auto req = std::move(hp.req);
    req.RemoteAddr = conn->RemoteAddr();
    req.LocalAddr = conn->LocalAddr();
    auto body = std::make_shared<lengthBody>(reader.get(), req.ContentLength);
    req.Body = body;
    h1Writer w(conn, reader);
    co_await h(w, req);
    if (w.hijacked()) {
      body->Detach();
      co_return;
    }
    bool again = co_await w.finish();
    // The rest of an unread body would be taken for the next request.
    if (!again || body->Left() > 0) break;
  }
  conn->Close();
}

}  // namespace korvel::http
