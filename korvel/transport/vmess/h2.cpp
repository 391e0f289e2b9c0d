/*
 * Wraps a dialled stream in one of two HTTP shapes. h2StreamConn delays its PUT request to the
 * first Read or Write; after that, writes feed the request body through a pipe and reads come from
 * the response body. httpConn puts a request head in front of its first write and strips the reply
 * head at its first read, leaving the bytes after them as they are. Both pass deadlines and
 * addresses to the stream below.
 */
#include "korvel/transport/vmess/h2.h"

#include <atomic>
#include <random>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/common/net/bufio.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/component/http/h2.h"
#include "korvel/component/http/http.h"

namespace korvel::vmess {
namespace {

size_t h2Draw(size_t n) {
  auto& g = ThreadEngine<std::mt19937_64>();
  return n ? static_cast<size_t>(g() % n) : 0;
}

// The read end of the request-body pipe as a request body.
class pipeBody final : public http::Reader {
 public:
  explicit pipeBody(std::shared_ptr<net::deadline::PipeEnd> r) : r_(std::move(r)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return r_->Read(b); }

 private:
  std::shared_ptr<net::deadline::PipeEnd> r_;
};

class h2StreamConn final : public net::Conn {
 public:
  h2StreamConn(net::ConnPtr c, std::shared_ptr<http::h2Conn> cc, H2Config cfg)
      : c_(std::move(c)), cc_(std::move(cc)), cfg_(std::move(cfg)) {}

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!open_.load()) {
      if (auto e = co_await establish()) co_return Fail(e);
    }
    co_return co_await res_.Body->Read(b);
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!open_.load()) {
      if (auto e = co_await establish()) co_return Fail(e);
    }
    co_return co_await pw_->Write(b);
  }
  // pw_ is set only once the request is open, hence the test. The lower stream is closed whatever
  // the pipe returned, and the pipe's error wins over the stream's.
  Error Close() override {
    Error e;
    if (open_.load()) e = pw_->Close();
    cc_->Close();
    Error ce = c_->Close();
    return e ? e : ce;
  }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }

 private:
  // Opens the request once; a second caller waits for the first and shares its request.
  net::Task<Error> establish() {
    // The one-slot channel serves as a lock that suspends the coroutine: a second caller waits in
    // Send until TryRecv empties the slot, then finds open_ or openErr_ set.
    co_await opening_.Send(0);
    Error e;
    if (!open_.load()) {
      // A failed opening is final: later calls get the stored error and no second request is sent.
      if (openErr_) {
        e = openErr_;
      } else {
        auto [r, w] = net::deadline::Pipe();
        http::Request req;
        req.Method = "PUT";
        const auto& host = cfg_.Hosts[h2Draw(cfg_.Hosts.size())];
        req.Url.Scheme = "https";
        req.Url.Host = host;
        req.Url.Target = cfg_.Path.empty() ? "/" : cfg_.Path;
        req.Headers.Set("Accept-Encoding", "identity");
        req.Body = std::make_shared<pipeBody>(r);
        req.StreamBody = true;
        // The pipe's write end is published only after this returns, so RoundTrip has to deliver
        // the response while the request body is still open and empty.
        auto res = co_await cc_->RoundTrip(Context::Background(), std::move(req));
        if (!res) {
          r->Close();
          e = openErr_ = res.error();
        } else {
          res_ = std::move(*res);
          pw_ = w;
          // Stored last, because Read and Write use res_ and pw_ without the lock as soon as they
          // see it true.
          open_.store(true);
        }
      }
    }
    opening_.TryRecv();
    co_return e;
  }

  net::ConnPtr c_;
  std::shared_ptr<http::h2Conn> cc_;
  H2Config cfg_;
  Chan<int> opening_{1};
  std::atomic<bool> open_{false};
  Error openErr_;
  std::shared_ptr<net::deadline::PipeEnd> pw_;
  http::Response res_;
};

class httpConn final : public net::Conn {
 public:
  httpConn(net::ConnPtr c, HTTPConfig cfg) : c_(std::move(c)), cfg_(std::move(cfg)) {}

  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (whandshake_) co_return co_await c_->Write(b);
    // Content-Length covers this first write alone; later writes follow as raw bytes. Head and
    // data are joined into one buffer, and the returned count leaves the head out.
    std::string req = buildDisguiseHead(cfg_, b.size());
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
    if (auto e = co_await net::WriteFull(*c_, std::as_bytes(std::span(req.data(), req.size())))) co_return Fail(e);
    whandshake_ = true;
    co_return b.size();
  }
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!r_) {
      r_ = std::make_unique<net::BufReader>(c_, 4096);
      headSkipper skip;
      while (!skip.Done()) {
        if (r_->Buffered() == 0) {
          auto p = co_await r_->Peek(1);
          if (p.err) co_return Fail(p.err.Is(ErrEOF()) ? ErrUnexpectedEOF() : p.err);
        }
        // Feed stops behind the blank line, so body bytes that came with the head stay in r_; that
        // is why later reads go through r_ as well.
        r_->Consume(skip.Feed(r_->Unread()));
      }
    }
    co_return co_await r_->Read(b);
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
  HTTPConfig cfg_;
  bool whandshake_ = false;
  std::unique_ptr<net::BufReader> r_;
};

}  // namespace

// The state lives in the members, so the head may be split at any byte. For HTTP/1.1 200 OK, CR
// LF, CR LF, abc it returns 19: the first LF ends the status line, the second finds an empty line.
// CR is not counted, so a bare LF works too.
size_t headSkipper::Feed(std::span<const std::byte> b) {
  size_t i = 0;
  while (i < b.size() && !done_) {
    char c = static_cast<char>(b[i++]);
    if (c == '\n') {
      if (lineLen_ == 0 && !statusLine_) done_ = true;
      statusLine_ = false;
      lineLen_ = 0;
    } else if (c != '\r') {
      ++lineLen_;
    }
  }
  return i;
}

std::string buildDisguiseHead(const HTTPConfig& cfg, size_t n) {
  std::string path = cfg.Path.empty() ? "/" : cfg.Path[h2Draw(cfg.Path.size())];
  std::string host = cfg.Host;
  // A Host entry in the headers beats cfg.Host; the loop below leaves it out so that the line is
  // sent once.
  if (auto it = cfg.Headers.find("Host"); it != cfg.Headers.end() && !it->second.empty())
    host = it->second[h2Draw(it->second.size())];
  http::Header h;
  for (const auto& [k, vs] : cfg.Headers) {
    // A header without values has nothing to send.
    if (vs.empty() || http::CanonicalHeaderKey(k) == "Host") continue;
    h.Set(k, vs[h2Draw(vs.size())]);
  }
  if (!h.Has("User-Agent")) h.Set("User-Agent", http::UA());
  // A configured length would contradict the one for n written at the end.
  h.Del("Content-Length");
  std::string out = (cfg.Method.empty() ? std::string("GET") : cfg.Method) + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [k, vs] : h.All()) {
    for (const auto& v : vs) out += k + ": " + v + "\r\n";
  }
  out += "Content-Length: " + std::to_string(n) + "\r\n\r\n";
  return out;
}

net::Task<Result<net::ConnPtr>> StreamH2Conn(ContextPtr ctx, net::ConnPtr stream, H2Config cfg) {
  if (ctx->Done()) co_return Fail(ctx->Err());
  // h2Draw needs one entry to index, so an empty list becomes a single empty host.
  if (cfg.Hosts.empty()) cfg.Hosts.push_back("");
  auto cc = http::newH2Conn(stream);
  if (!cc) co_return Fail(cc.error());
  net::ConnPtr out = std::make_shared<h2StreamConn>(stream, *cc, std::move(cfg));
  co_return out;
}

net::ConnPtr StreamHTTPConn(net::ConnPtr stream, HTTPConfig cfg) {
  return std::make_shared<httpConn>(std::move(stream), std::move(cfg));
}

}  // namespace korvel::vmess
