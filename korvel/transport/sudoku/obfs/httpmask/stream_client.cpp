/*
 * Makes a series of HTTP requests look like one connection: pullLoop repeats a GET and passes what
 * arrives to rxc, while pushLoop gathers payloads from writeCh and POSTs them. Both tasks share
 * ctx_ and the closed state; buf_ and raw_ are touched by the upload task alone. The first
 * shutdown leaves the last flush, the cancel and the close request to the upload task while that
 * runs, and does the cancel and the request itself afterwards. The dial functions obtain a
 * session, start the conn, then run the early handshake or the upgrade over it.
 */
#include "korvel/transport/sudoku/obfs/httpmask/stream_client.h"

#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/transport/sudoku/obfs/httpmask/poll_lines.h"

namespace korvel::sudoku::httpmask {

namespace {

using namespace std::chrono_literals;
// Limits the bytes one body carries. Poll text may be twice as long, 1048576 characters, which is
// also where the server's pollPush stops reading.
constexpr size_t kMaxUpload = 524288;

// Statuses that may pass with time. Others end the conn, among them the server's 403 for an
// unknown token and its 410 for a session whose write failed.
bool retryableStatus(int code) { return code == 408 || code == 429 || code >= 500; }

net::Task<void> drainAndClose(http::BodyPtr b) {
  std::vector<std::byte> buf(4096);
  // One read of at most 4096 bytes. Its result is ignored, since the status alone decides what
  // happens next.
  co_await b->Read(buf);
  b->Close();
}

}  // namespace

streamSplitConn::streamSplitConn(const sessionDialInfo& info, bool poll)
    : poll_(poll),
      client_(info.client),
      pushURL_(info.pushURL),
      pullURL_(info.pullURL),
      finURL_(info.finURL),
      closeURL_(info.closeURL),
      headerHost_(info.headerHost),
      auth_(info.auth),
      clock_(tunnelClockOr(info.clock)) {
  // Hangs from the background context and not from the dial's, so the conn lives on when the
  // context of the dial is cancelled.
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
    // Pairs with finishPush, which clears pushAlive_ and reads the closed state under the same
    // lock. Either this call sees the upload task alive and leaves the end to it, or the task is
    // past that point and the end is sent from here.
    std::lock_guard lk(closeMu_);
    first = closeWithError(std::move(err));
    pushing = pushAlive_;
  }
  // While the upload task runs, it sends what is still buffered first and then ends the session itself.
  if (first && pushing) return;
  // A repeated call also gets here while the upload task still runs, and then cuts its requests
  // short instead of waiting for them.
  cancel_();
  // The request holds the conn, so that the conn outlives whatever it still sends.
  runtime::Spawn([](std::shared_ptr<streamSplitConn> c) -> net::Task<void> {
    co_await bestEffortCloseSession(c->client_, c->closeURL_, c->headerHost_, c->mode(), c->auth_);
  }(self()));
}

net::Task<bool> streamSplitConn::waitOrClosed(std::chrono::nanoseconds d) {
  auto r = co_await FirstOf(clock_.Wait(ctx_, d), closed_.Recv());
  // The wait may be cut short by ctx_ and so yield false. The last test covers a conn that closed
  // just as the time ran out.
  co_return r.index() == 0 && std::get<0>(r) && !isClosed();
}

net::Task<void> streamSplitConn::pullLoop() {
  // Keeps the conn alive while this task is suspended, even when the caller has let go of it.
  auto keep = self();
  auto u = http::URL::Parse(pullURL_);
  std::chrono::milliseconds backoff = 10ms;
  int attempts = 0;
  std::vector<std::byte> buf(32768);
  const std::string m = mode();
  for (;;) {
    if (isClosed()) co_return;
    if (!u) {
      shutdown(poll_ ? ErrClosedPipe() : Errorf("stream pull build request failed: %w", u.error()));
      co_return;
    }
    // Covers the whole exchange, body included, because the context is released only after the
    // body has been closed. Each way out of the loop body has to call bounded.second().
    auto bounded = Context::WithTimeout(ctx_, std::chrono::seconds(poll_ ? 30 : 120));
    http::Request req;
    req.Method = "GET";
    req.Url = *u;
    applyTunnelHeaders(req.Headers, headerHost_, m);
    applyTunnelAuth(&req, auth_, m, "GET", "/stream", std::chrono::system_clock::now());
    auto r = co_await client_->client.Do(bounded.first, std::move(req));
    if (!r) {
      bounded.second();
      // Up to twelve retries in a row, with waits of 10, 20, 40, 80, 160 and then 250 ms. The
      // count starts again once a download has ended normally.
      if ((isDialError(r.error()) || isRetryableRequestError(r.error())) && attempts < 12) {
        closeIdleConnections(client_);
        if (!co_await waitOrClosed(backoff)) co_return;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 250ms);
        ++attempts;
        continue;
      }
      shutdown(Errorf("%s pull request failed: %w", m, r.error()));
      co_return;
    }
    if (r->StatusCode != 200) {
      if (retryableStatus(r->StatusCode)) {
        co_await drainAndClose(r->Body);
        bounded.second();
        closeIdleConnections(client_);
        if (!co_await waitOrClosed(10ms)) co_return;
        // Leaves the state as it is after one failed request: one attempt used and 20 ms as the
        // next wait.
        backoff = 20ms;
        attempts = 1;
        continue;
      }
      r->Body->Close();
      bounded.second();
      shutdown(Errorf("%s pull bad status: %s", m, r->Status));
      co_return;
    }
    bool got = false;
    Error readErr;
    Error lineErr;          // poll: a line that does not decode
    pollLineReader lines;   // poll: the body's text
    for (;;) {
      auto n = co_await r->Body->Read(buf);
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) continue;
      std::vector<Payload> out;
      // Stream bytes pass on as they came, while poll text goes through the line reader, which
      // keeps an unfinished line for the next Feed. An overlong line counts as a read error and is
      // reported as a scan failure; any other bad line is a decode failure.
      if (!poll_) {
        out.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      } else if (auto e = lines.Feed({reinterpret_cast<const char*>(buf.data()), *n}, out)) {
        (e.Text() == "token too long" ? readErr : lineErr) = e;
      }
      // Payloads decoded before a bad line are delivered first; the errors are looked at after
      // this loop.
      for (auto& p : out) {
        // Waits for room in rxc, so a slow reader holds the download back. Racing against closed_
        // keeps a closed conn from hanging here.
        auto sent = co_await FirstOfSend(rxc, std::move(p), closed_.Recv());
        if (sent.index() != 0 || !std::get<0>(sent)) {
          r->Body->Close();
          bounded.second();
          co_return;
        }
        got = true;
      }
      if (lineErr || readErr) break;
    }
    r->Body->Close();
    bounded.second();
    // The last line of a poll may end without its LF.
    if (poll_ && !lineErr && readErr.Is(ErrEOF())) {
      std::vector<Payload> out;
      // Done after a clean end only, as a body that broke off may have stopped in the middle of a
      // line.
      lineErr = lines.Finish(out);
      for (auto& p : out) {
        auto sent = co_await FirstOfSend(rxc, std::move(p), closed_.Recv());
        if (sent.index() != 0 || !std::get<0>(sent)) co_return;
      }
    }
    if (lineErr) {
      shutdown(Errorf("poll pull decode failed: %w", lineErr));
      co_return;
    }
    // A download that ended, or was cut off in a way worth retrying, is part of normal running:
    // the next request follows with a fresh retry count.
    if (readErr.Is(ErrEOF()) || readErr.Is(ErrUnexpectedEOF()) || isRetryableRequestError(readErr)) {
      backoff = 10ms;
      attempts = 0;
      // A poll asks again at once; an empty stream download waits a little first.
      if (!poll_ && !got && !co_await waitOrClosed(25ms)) co_return;
      continue;
    }
    shutdown(poll_ ? Errorf("poll pull scan failed: %w", readErr) : Errorf("stream pull read failed: %w", readErr));
    co_return;
  }
}

// Sends all of buf_ as one POST. The buffer is emptied only after a 200, so retryingFlush can send
// the same bytes again. A code of 0 beside an error means that no status came back at all.
net::Task<streamSplitConn::flushResult> streamSplitConn::flushOnce(ContextPtr parent) {
  if (buf_.empty()) co_return flushResult{};
  auto u = http::URL::Parse(pushURL_);
  if (!u) co_return flushResult{u.error()};
  auto bounded = Context::WithTimeout(parent, std::chrono::seconds(20));
  http::Request req;
  req.Method = "POST";
  req.Url = *u;
  req.Body = http::StringReader(buf_);
  applyTunnelHeaders(req.Headers, headerHost_, mode());
  applyTunnelAuth(&req, auth_, mode(), "POST", "/api/v1/upload", std::chrono::system_clock::now());
  req.Headers.Set("Content-Type", poll_ ? "text/plain" : "application/octet-stream");
  auto r = co_await client_->client.Do(bounded.first, std::move(req));
  if (!r) {
    bounded.second();
    co_return flushResult{r.error()};
  }
  co_await drainAndClose(r->Body);
  bounded.second();
  if (r->StatusCode != 200) co_return flushResult{Error("bad status: " + r->Status), r->StatusCode};
  buf_.clear();
  raw_ = 0;
  co_return flushResult{};
}

// Tries at most 13 times, with 12 waits that add up to about 2 s (10, 20, 40, 80, 160, then seven
// of 250 ms). On a closed conn the first wait fails, so the upload made while closing gets a
// single attempt.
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

// Runs once as the upload task ends. With sawClose false and the conn still open, only the write
// side has finished: the session is kept for the download, and a later shutdown sends the close
// request itself.
net::Task<void> streamSplitConn::finishPush(bool sawClose) {
  bool closedNow = false;
  {
    std::lock_guard lk(closeMu_);
    pushAlive_ = false;
    closedNow = isClosed();
  }
  if (!sawClose && !closedNow) co_return;
  cancel_();
  co_await bestEffortCloseSession(client_, closeURL_, headerHost_, mode(), auth_);
}

net::Task<Error> streamSplitConn::addPayload(Payload p) {
  if (!poll_) {
    // Checked before appending, so that what is already buffered leaves first and the new payload
    // starts the next body.
    if (buf_.size() + p.size() > kMaxUpload) {
      if (auto err = co_await retryingFlush(ctx_)) co_return err;
    }
    buf_.append(reinterpret_cast<const char*>(p.data()), p.size());
    raw_ += p.size();
    co_return Error();
  }
  // Poll: lines of at most 16 KiB each, a body of at most 512 KiB of bytes and 1 MiB of text.
  for (size_t off = 0; off < p.size(); off += 16384) {
    // A payload of 40000 bytes becomes lines for 16384, 16384 and 7232 bytes.
    const size_t n = std::min<size_t>(16384, p.size() - off);
    std::string line;
    appendPollLine(line, std::span(p).subspan(off, n));
    // Both limits are needed: raw_ counts payload bytes, while many tiny payloads, each on a line
    // of its own, make the text grow much faster than that.
    if (raw_ + n > kMaxUpload || buf_.size() + line.size() > 2 * kMaxUpload) {
      if (auto err = co_await retryingFlush(ctx_)) co_return err;
    }
    buf_ += line;
    raw_ += n;
  }
  co_return Error();
}

// Waits for a payload, the upload tick or the end of the write side. Bytes leave when the timer
// ticks or as soon as a body is full, which joins small writes into one POST. A flush that fails
// for good shuts the conn down.
net::Task<void> streamSplitConn::pushLoop() {
  auto keep = self();
  const std::chrono::nanoseconds period = poll_ ? 50ms : 25ms;
  // The upload timer ticks every period from the last flush; while nothing is buffered a tick has nothing to
  // do, so it is only waited for when bytes are buffered (an idle conn does not wake 40 times a second).
  SysTime due = clock_.Now() + period;
  const std::string m = mode();
  auto failed = [this, m](const Error& e) { shutdown(Errorf("%s push flush failed: %w", m, e)); };
  auto restart = [&] { due = clock_.Now() + period; };
  enum class event { payload, tick, cut, stop };
  for (;;) {
    // Starts as stop, so a wait won by writeStop_ needs no assignment of its own.
    event what = event::stop;
    std::optional<Payload> p;
    if (buf_.empty()) {
      auto idle = co_await FirstOf(writeCh.Recv(), writeStop_.Recv());
      if (idle.index() == 0) {
        what = event::payload;
        p = std::move(std::get<0>(idle));
      }
    } else {
      const auto now = clock_.Now();
      // Moves due past now in whole periods and so keeps the timer's rhythm. With a period of 25
      // ms, due at 100 and now at 160, three periods are added and the next tick is at 175.
      if (due <= now) due += period * ((now - due) / period + 1);
      // Keeps the wait within one period, even if the clock has gone back since due was set.
      auto left = std::min<std::chrono::nanoseconds>(due - now, period);
      auto got = co_await FirstOf(writeCh.Recv(), FirstOf(clock_.Wait(ctx_, left), writeStop_.Recv()));
      if (got.index() == 0) {
        what = event::payload;
        p = std::move(std::get<0>(got));
      } else if (std::get<1>(got).index() == 0) {
        what = std::get<0>(std::get<1>(got)) ? event::tick : event::cut;
      }
    }
    if (what == event::payload) {
      if (!p || p->empty()) continue;
      if (buf_.empty()) {
        // The first bytes since the last flush leave at the next tick of the running timer.
        const auto now = clock_.Now();
        if (due <= now) due += period * ((now - due) / period + 1);
      }
      if (auto err = co_await addPayload(std::move(*p))) {
        failed(err);
        break;
      }
      // A full body leaves without waiting for the tick, and the next period is then counted from
      // this flush.
      if (raw_ >= kMaxUpload) {
        if (auto err = co_await retryingFlush(ctx_)) {
          failed(err);
          break;
        }
        restart();
      }
      continue;
    }
    // A wait cut short by the conn's end is no tick: the end is handled below.
    if (what == event::cut && !writeStop_.Closed()) continue;
    if (what == event::tick) {
      if (auto err = co_await retryingFlush(ctx_)) {
        failed(err);
        break;
      }
      restart();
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
    // Takes what is queued without waiting, since writeStop_ may win the race while payloads are
    // still in the channel.
    while (auto p = writeCh.TryRecv()) {
      if (p->empty()) continue;
      if (auto err = co_await addPayload(std::move(*p))) {
        failed(err);
        ok = false;
        break;
      }
    }
    if (ok) {
      co_await retryingFlush(ctx_);
      co_await bestEffortCloseWriteSession(client_, finURL_, headerHost_, mode(), auth_);
    }
    // After a failure, shutdown has left the close request to this task. Otherwise the session
    // stays open for the download, unless the conn was closed in the meantime.
    co_await finishPush(!ok);
    co_return;
  }
  // Reached only by the breaks after failed(), whose shutdown relies on this task to cancel and to
  // send the close request.
  co_await finishPush(true);
}

std::shared_ptr<streamSplitConn> newStreamSplitConnFromInfo(const sessionDialInfo& info) {
  if (!info.client) return nullptr;
  auto c = std::make_shared<streamSplitConn>(info, false);
  c->start();
  return c;
}

std::shared_ptr<streamSplitConn> newPollConnFromInfo(const sessionDialInfo& info) {
  if (!info.client) return nullptr;
  auto c = std::make_shared<streamSplitConn>(info, true);
  c->start();
  return c;
}

namespace {
net::Task<Result<net::ConnPtr>> finishDial(Result<sessionDialInfo> info, bool poll, const TunnelDialOptions& opts) {
  if (!info) co_return Fail(info.error());
  auto c = poll ? newPollConnFromInfo(*info) : newStreamSplitConnFromInfo(*info);
  if (!c) co_return Fail(poll ? "failed to build poll conn" : "failed to build stream split conn");
  auto up = co_await applyEarlyHandshakeOrUpgrade(c, opts);
  if (!up) {
    // The two tasks hold the conn themselves, so dropping c would not stop them; without this call
    // they would go on asking the server.
    c->shutdown(ErrClosedPipe());
    co_return Fail(up.error());
  }
  co_return *up;
}
}  // namespace

net::Task<Result<net::ConnPtr>> dialSessionConn(ContextPtr ctx, std::string serverAddress, std::string mode,
                                                TunnelDialOptions opts) {
  // Read before mode is moved into the call below.
  const bool poll = mode == "poll";
  auto info = co_await dialSession(std::move(ctx), std::move(serverAddress), std::move(mode), opts);
  co_return co_await finishDial(std::move(info), poll, opts);
}

net::Task<Result<net::ConnPtr>> dialSessionConnWithClient(ContextPtr ctx, tunnelHTTPClientPtr client,
                                                          httpClientTarget target, std::string mode,
                                                          TunnelDialOptions opts) {
  const bool poll = mode == "poll";
  auto info = co_await dialSessionWithClient(std::move(ctx), std::move(client), std::move(target), std::move(mode), opts);
  co_return co_await finishDial(std::move(info), poll, opts);
}

}  // namespace korvel::sudoku::httpmask
