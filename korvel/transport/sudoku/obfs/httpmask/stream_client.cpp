// g++ 12 takes Asio's coroutine frame allocator for a mismatched pair at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvel/transport/sudoku/obfs/httpmask/stream_client.h"

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"

namespace korvel::sudoku::httpmask {

namespace {

using namespace std::chrono_literals;
constexpr size_t kMaxUpload = 524288;

bool retryableStatus(int code) { return code == 408 || code == 429 || code >= 500; }

net::Task<void> drainAndClose(http::BodyPtr b) {
  std::vector<std::byte> buf(4096);
  co_await b->Read(buf);
  b->Close();
}

}  // namespace

streamSplitConn::streamSplitConn(const sessionDialInfo& info)
    : client_(info.client),
      pushURL_(info.pushURL),
      pullURL_(info.pullURL),
      finURL_(info.finURL),
      closeURL_(info.closeURL),
      headerHost_(info.headerHost),
      auth_(info.auth) {
  auto c = Context::WithCancel(Context::Background());
  ctx_ = c.first;
  cancel_ = c.second;
}

void streamSplitConn::start() {
  runtime::Spawn(self()->pullLoop());
  runtime::Spawn(self()->pushLoop());
}

void streamSplitConn::shutdown(Error err) {
  bool first = false, pushing = false;
  {
    std::lock_guard lk(closeMu_);
    first = closeWithError(std::move(err));
    pushing = pushAlive_;
  }
  // While the upload task runs, it sends what is still buffered first and then ends the session itself.
  if (first && pushing) return;
  cancel_();
  runtime::Spawn(bestEffortCloseSession(client_, closeURL_, headerHost_, "stream", auth_));
}

net::Task<bool> streamSplitConn::waitOrClosed(std::chrono::steady_clock::duration d) {
  auto r = co_await FirstOf(Sleep(d), closed_.Recv());
  co_return r.index() == 0 && std::get<0>(r) && !isClosed();
}

net::Task<void> streamSplitConn::pullLoop() {
  auto keep = self();
  auto u = http::URL::Parse(pullURL_);
  std::chrono::milliseconds backoff = 10ms;
  int attempts = 0;
  std::vector<std::byte> buf(32768);
  for (;;) {
    if (isClosed()) co_return;
    if (!u) {
      shutdown(Errorf("stream pull build request failed: %w", u.error()));
      co_return;
    }
    auto bounded = Context::WithTimeout(ctx_, std::chrono::seconds(120));
    http::Request req;
    req.Method = "GET";
    req.Url = *u;
    applyTunnelHeaders(req.Headers, headerHost_, "stream");
    applyTunnelAuth(&req, auth_, "stream", "GET", "/stream", std::chrono::system_clock::now());
    auto r = co_await client_->client.Do(bounded.first, std::move(req));
    if (!r) {
      bounded.second();
      if ((isDialError(r.error()) || isRetryableRequestError(r.error())) && attempts < 12) {
        closeIdleConnections(client_);
        if (!co_await waitOrClosed(backoff)) co_return;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 250ms);
        ++attempts;
        continue;
      }
      shutdown(Errorf("stream pull request failed: %w", r.error()));
      co_return;
    }
    if (r->StatusCode != 200) {
      if (retryableStatus(r->StatusCode)) {
        co_await drainAndClose(r->Body);
        bounded.second();
        closeIdleConnections(client_);
        if (!co_await waitOrClosed(10ms)) co_return;
        backoff = 20ms;
        attempts = 1;
        continue;
      }
      r->Body->Close();
      bounded.second();
      shutdown(Errorf("stream pull bad status: %s", r->Status));
      co_return;
    }
    bool got = false;
    Error readErr;
    for (;;) {
      auto n = co_await r->Body->Read(buf);
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) continue;
      Payload p(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      auto sent = co_await FirstOfSend(rxc, std::move(p), closed_.Recv());
      if (sent.index() != 0 || !std::get<0>(sent)) {
        r->Body->Close();
        bounded.second();
        co_return;
      }
      got = true;
    }
    r->Body->Close();
    bounded.second();
    if (readErr.Is(ErrEOF()) || readErr.Is(ErrUnexpectedEOF()) || isRetryableRequestError(readErr)) {
      backoff = 10ms;
      attempts = 0;
      if (!got && !co_await waitOrClosed(25ms)) co_return;
      continue;
    }
    shutdown(Errorf("stream pull read failed: %w", readErr));
    co_return;
  }
}

net::Task<streamSplitConn::flushResult> streamSplitConn::flushOnce(ContextPtr parent) {
  if (buf_.empty()) co_return flushResult{};
  auto u = http::URL::Parse(pushURL_);
  if (!u) co_return flushResult{u.error()};
  auto bounded = Context::WithTimeout(parent, std::chrono::seconds(20));
  http::Request req;
  req.Method = "POST";
  req.Url = *u;
  req.Body = http::StringReader(buf_);
  applyTunnelHeaders(req.Headers, headerHost_, "stream");
  applyTunnelAuth(&req, auth_, "stream", "POST", "/api/v1/upload", std::chrono::system_clock::now());
  req.Headers.Set("Content-Type", "application/octet-stream");
  auto r = co_await client_->client.Do(bounded.first, std::move(req));
  if (!r) {
    bounded.second();
    co_return flushResult{r.error()};
  }
  co_await drainAndClose(r->Body);
  bounded.second();
  if (r->StatusCode != 200) co_return flushResult{Error("bad status: " + r->Status), r->StatusCode};
  buf_.clear();
  co_return flushResult{};
}

net::Task<Error> streamSplitConn::retryingFlush(ContextPtr parent) {
  std::chrono::milliseconds backoff = 10ms;
  for (int attempt = 0;; ++attempt) {
    auto f = co_await flushOnce(parent);
    if (!f.err) co_return Error();
    const bool retry = f.code ? retryableStatus(f.code) : (isDialError(f.err) || isRetryableRequestError(f.err));
    if (!retry || attempt > 11) co_return f.err;
    closeIdleConnections(client_);
    if (!co_await waitOrClosed(backoff)) co_return closedErr();
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 250ms);
  }
}

net::Task<void> streamSplitConn::finishPush(bool sawClose) {
  bool closedNow = false;
  {
    std::lock_guard lk(closeMu_);
    pushAlive_ = false;
    closedNow = isClosed();
  }
  if (!sawClose && !closedNow) co_return;
  cancel_();
  co_await bestEffortCloseSession(client_, closeURL_, headerHost_, "stream", auth_);
}

net::Task<void> streamSplitConn::pushLoop() {
  auto keep = self();
  auto due = std::chrono::steady_clock::now() + 25ms;
  auto failed = [this](const Error& e) { shutdown(Errorf("stream push flush failed: %w", e)); };
  for (;;) {
    auto left = std::max<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(), 0ms);
    auto r = co_await FirstOf(writeCh.Recv(), FirstOf(Sleep(left), writeStop_.Recv()));
    if (r.index() == 0) {
      auto& p = std::get<0>(r);
      if (!p || p->empty()) continue;
      if (buf_.size() + p->size() > kMaxUpload) {
        if (auto err = co_await retryingFlush(ctx_)) {
          failed(err);
          break;
        }
        due = std::chrono::steady_clock::now() + 25ms;
      }
      buf_.append(reinterpret_cast<const char*>(p->data()), p->size());
      if (buf_.size() >= kMaxUpload) {
        if (auto err = co_await retryingFlush(ctx_)) {
          failed(err);
          break;
        }
        due = std::chrono::steady_clock::now() + 25ms;
      }
      continue;
    }
    if (std::get<1>(r).index() == 0) {
      if (auto err = co_await retryingFlush(ctx_)) {
        failed(err);
        break;
      }
      due = std::chrono::steady_clock::now() + 25ms;
      continue;
    }
    if (isClosed()) {
      // What the caller wrote before closing still goes out, within 5 s, before the session ends.
      auto bounded = Context::WithTimeout(ctx_, std::chrono::seconds(5));
      co_await retryingFlush(bounded.first);
      bounded.second();
      co_await finishPush(true);
      co_return;
    }
    // The write side ended: everything queued, one last upload, then the half-close.
    bool ok = true;
    while (auto p = writeCh.TryRecv()) {
      if (p->empty()) continue;
      if (buf_.size() + p->size() > kMaxUpload) {
        if (auto err = co_await retryingFlush(ctx_)) {
          failed(err);
          ok = false;
          break;
        }
      }
      buf_.append(reinterpret_cast<const char*>(p->data()), p->size());
    }
    if (ok) {
      co_await retryingFlush(ctx_);
      co_await bestEffortCloseWriteSession(client_, finURL_, headerHost_, "stream", auth_);
    }
    co_await finishPush(!ok);
    co_return;
  }
  co_await finishPush(true);
}

std::shared_ptr<streamSplitConn> newStreamSplitConnFromInfo(const sessionDialInfo& info) {
  if (!info.client) return nullptr;
  auto c = std::make_shared<streamSplitConn>(info);
  c->start();
  return c;
}

namespace {
net::Task<Result<net::ConnPtr>> finishStreamDial(Result<sessionDialInfo> info, const TunnelDialOptions& opts) {
  if (!info) co_return Fail(info.error());
  auto c = newStreamSplitConnFromInfo(*info);
  if (!c) co_return Fail("failed to build stream split conn");
  auto up = co_await applyEarlyHandshakeOrUpgrade(c, opts);
  if (!up) {
    c->shutdown(ErrClosedPipe());
    co_return Fail(up.error());
  }
  co_return *up;
}
}  // namespace

net::Task<Result<net::ConnPtr>> dialStreamSplit(ContextPtr ctx, std::string serverAddress, TunnelDialOptions opts) {
  auto info = co_await dialSession(std::move(ctx), std::move(serverAddress), "stream", opts);
  co_return co_await finishStreamDial(std::move(info), opts);
}

net::Task<Result<net::ConnPtr>> dialStreamSplitWithClient(ContextPtr ctx, tunnelHTTPClientPtr client,
                                                          httpClientTarget target, TunnelDialOptions opts) {
  auto info = co_await dialSessionWithClient(std::move(ctx), std::move(client), std::move(target), "stream", opts);
  co_return co_await finishStreamDial(std::move(info), opts);
}

}  // namespace korvel::sudoku::httpmask
