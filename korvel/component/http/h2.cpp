/*
 * Carries many HTTP exchanges over one connection by driving an nghttp2 client session. RoundTrip
 * submits a request as a stream and flushes it; readLoop feeds received bytes to the session,
 * whose callbacks fill that stream's record and signal the coroutine waiting on it. The response
 * body then drains the record and gives window back as it goes. The session, the stream table and
 * the connection's flags are shared under mu_, which is released before a coroutine suspends, so
 * waiters look at the state under the lock, wait for a signal and look again. A connection must be
 * owned by a shared_ptr before start runs.
 */
#include "korvel/component/http/h2.h"

#include <nghttp2/nghttp2.h>

#include <boost/beast/http/status.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/http/h2_send.h"

namespace korvel::http {
namespace {

using Clock = std::chrono::steady_clock;

// The state of one exchange, shared by RoundTrip, the response body and the body pump. The session
// holds only a raw pointer to it, so the entry in streams_ keeps it alive until onClose or die
// takes it out.
struct stream {
  int32_t id = 0;
  int status = 0;
  Header headers;
  bool headersDone = false;
  std::deque<std::string> data;
  bool ended = false;
  bool discard = false;  // the reader is gone: what still comes is given back to the window at once
  Error err;
  std::string reqBody;
  size_t reqOff = 0;
  bool streaming = false;  // reqBody is refilled from the request's reader
  bool bodyEOF = false;
  // One slot is enough for each signal. One sent between a waiter's check and its wait stays in
  // the slot, and one dropped because the slot is full loses nothing, since the waiter looks at
  // the state again anyway.
  Chan<int> headSig{1};
  Chan<int> dataSig{1};
  Chan<int> bodySig{1};  // streamed body: what was handed over has been taken
  // Wakes the head waiter, the body reader and the body pump together, because the end of a stream
  // concerns whichever of them is waiting.
  void signal() {
    headSig.TrySend(0);
    dataSig.TrySend(0);
    bodySig.TrySend(0);
  }
};
using streamPtr = std::shared_ptr<stream>;

// Waits for a signal under ctx; ctx's error when it ends first.
Task<Result<>> waitSignal(Chan<int>& c, const ContextPtr& ctx) {
  auto recv = [](Chan<int>& c) -> Task<Result<>> {
    co_await c.Recv();
    co_return Result<>{};
  };
  co_return co_await WithContext(recv(c), ctx);
}

// readLoop and the response bodies hold strong references, so the connection outlives its callers'
// pointers while it is being read; healthLoop holds a weak one between its checks.
class conn final : public h2Conn, public std::enable_shared_from_this<conn> {
 public:
  conn(net::ConnPtr c, h2Health health) : c_(std::move(c)), health_(health) {}
  ~conn() override {
    if (s_) nghttp2_session_del(s_);
  }

  // Builds the session, queues the settings and then spawns the loops. It fails only before the
  // loops exist, so a failed start leaves no task behind.
  Error start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    // The window is given back as the reader takes the data, not as it arrives: a slow reader holds the
    // server to what the window allows instead of queueing without bound here.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&s_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Error(std::string("http2: ") + nghttp2_strerror(rv));
    // The settings frame sets the window of each stream (4 << 20 = 4194304 bytes) but cannot
    // change the connection's own, which is why stream 0 is enlarged separately below. Both calls
    // only queue frames; a later flush writes them.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, detail::kH2StreamWindow}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, detail::kH2ConnectionWindow);
    auto self = shared_from_this();
    // The connection is passed as a parameter, not captured: the coroutine frame keeps its
    // parameters, while the temporary lambda and its captures are gone once this statement ends.
    runtime::Spawn([](std::shared_ptr<conn> self) -> Task<void> { co_await self->readLoop(); }(self));
    if (health_.ReadIdleTimeout.count() > 0) {
      runtime::Spawn([](std::weak_ptr<conn> weak, h2Health h) -> Task<void> { co_await healthLoop(weak, h); }(
          weak_from_this(), health_));
    }
    return {};
  }

  // h2Conn
  bool Usable() const override {
    // This is only a snapshot: the connection may fail right after it, so submit tests both flags
    // again under the lock.
    std::lock_guard lk(mu_);
    return !dead_ && !goaway_;
  }

  bool Idle() const override {
    std::lock_guard lk(mu_);
    // A stream leaves the table when it closes, so a response whose last bytes are still queued
    // for its reader no longer counts here.
    return streams_.empty();
  }

  void Close() override {
    die(Error("http2: client connection closed"));
  }

  Task<Result<Response>> RoundTrip(ContextPtr ctx, Request req) override {
    auto self = shared_from_this();
    auto st = std::make_shared<stream>();
    st->streaming = req.Body && req.StreamBody;
    // A body that is not streamed is read to its end before anything is submitted. Its length is
    // then known for content-length, and a read error returns without having opened a stream.
    if (req.Body && !st->streaming) {
      std::string buf(16384, '\0');
      for (;;) {
        auto r = co_await req.Body->Read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
        if (!r) {
          if (!r.error().Is(ErrEOF())) co_return Fail(r.error());
          break;
        }
        st->reqBody.append(buf.data(), *r);
      }
    }
    // The names with a colon come first because HTTP/2 requires pseudo-header fields ahead of the
    // ordinary ones.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", req.Method}, {":scheme", req.Url.Scheme}, {":authority", req.Url.HostHeader()},
        {":path", req.Url.Target}};
    // A classic CONNECT names only its authority (RFC 9113 §8.5).
    if (req.Method == "CONNECT") fields = {{":method", req.Method}, {":authority", req.Url.HostHeader()}};
    for (const auto& [name, values] : req.Headers.All()) {
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // These fields belong to an HTTP/1 connection or are expressed differently here: the host
      // travels in :authority, and content-length is computed below from the bytes really read. A
      // streamed body goes out without a length.
      if (lower == "host" || lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" ||
          lower == "proxy-connection" || lower == "upgrade" || lower == "content-length")
        continue;
      for (const auto& v : values) fields.emplace_back(lower, v);
    }
    if (req.Body && !st->streaming) fields.emplace_back("content-length", std::to_string(st->reqBody.size()));
    // The entries point into the strings of fields, so fields must not change or go away before
    // submit returns; the session makes its own copy there.
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd{};
    prd.read_callback = readBody;
    // Without a provider the header frame also ends the request. The pump starts only after this
    // call because it needs the stream id that submit assigns.
    Error submitErr = submit(st, nva, req.Body ? &prd : nullptr);
    if (submitErr) co_return Fail(submitErr);
    if (st->streaming) runtime::Spawn(pumpBody(self, st, req.Body));
    if (auto e = co_await flush()) co_return Fail(e);
    for (;;) {
      bool done, ended;
      Error err;
      {
        std::lock_guard lk(mu_);
        done = st->headersDone;
        ended = st->ended;
        err = st->err;
      }
      // The head is tested before the end: an answer without a body, such as a 204, can set both
      // flags in one callback, and it is a response, not a failure.
      if (done) break;
      if (ended) co_return Fail(err ? err : Error("http2: stream ended without a response"));
      if (auto w = co_await waitSignal(st->headSig, ctx); !w) {
        // The caller has stopped waiting, but the server has not been told; resetting the stream
        // ends the exchange on its side too.
        co_await cancel(st);
        co_return Fail(w.error());
      }
    }
    Response resp;
    {
      std::lock_guard lk(mu_);
      resp.StatusCode = st->status;
      resp.Headers = st->headers;
    }
    resp.Status = std::to_string(resp.StatusCode) + " " +
                  std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(resp.StatusCode)));
    resp.Proto = "HTTP/2.0";
    if (auto cl = resp.Headers.Get("Content-Length"); !cl.empty()) {
      // A length that is not a number, or is too large, makes stoll throw; ContentLength then
      // keeps its default and the response is still returned.
      try {
        resp.ContentLength = std::stoll(cl);
      } catch (...) {
      }
    }
    resp.Url = req.Url;
    resp.Body = std::make_shared<body>(self, st, ctx);
    co_return resp;
  }

 private:
  // Reads from the stream's queue under the connection's mutex. Its strong reference keeps the
  // connection and its session alive until the reader is done.
  class body final : public Body {
   public:
    body(std::shared_ptr<conn> c, streamPtr st, ContextPtr ctx) : c_(std::move(c)), st_(std::move(st)), ctx_(std::move(ctx)) {}
    ~body() override { Close(); }
    Task<Result<size_t>> Read(std::span<std::byte> out) override {
      if (closed_) co_return Fail("http: read on closed response body");
      for (;;) {
        size_t n = 0;
        bool ended, update = false;
        Error err;
        {
          std::lock_guard lk(c_->mu_);
          if (!st_->data.empty()) {
            auto& front = st_->data.front();
            // Hands out at most one queued chunk per call. With a 4096-byte buffer, a chunk of
            // 10000 bytes is returned as 4096, 4096 and 1808, and the same amounts are given back
            // to the window.
            n = std::min(out.size(), front.size());
            std::memcpy(out.data(), front.data(), n);
            front.erase(0, n);
            if (front.empty()) st_->data.pop_front();
            update = c_->consume(st_->id, n);
          }
          // The end counts only once the queue is empty, so bytes that arrived before a reset or a
          // lost connection are still delivered ahead of the error.
          ended = st_->ended && st_->data.empty();
          err = st_->err;
        }
        // The result is dropped because the bytes are already in the caller's buffer and must be
        // returned whatever happens to the window update.
        if (update) (void)co_await c_->flush();
        if (n > 0) co_return n;
        if (ended) co_return Fail(err ? err : ErrEOF());
        if (auto w = co_await waitSignal(st_->dataSig, ctx_); !w) co_return Fail(w.error());
      }
    }
  // Also runs from the destructor, where nothing can be awaited. It therefore only queues the
  // reset and the window update, and a spawned task with its own reference to the connection
  // writes them.
  void Close() override {
      if (closed_) return;
      closed_ = true;
      bool open, update = false;
      {
        std::lock_guard lk(c_->mu_);
        open = !st_->ended && !c_->dead_;
        if (open) nghttp2_submit_rst_stream(c_->s_, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
        // What nobody will read now is given back to the connection's window.
        size_t unread = 0;
        for (const auto& d : st_->data) unread += d.size();
        st_->data.clear();
        // Set under the same lock that empties the queue, so onData cannot add a chunk in between
        // that nobody would count or read.
        st_->discard = true;
        update = c_->consume(st_->id, unread);
      }
      if (open || update) runtime::Spawn([](std::shared_ptr<conn> c) -> Task<void> { co_await c->flush(); }(c_));
    }

   private:
    std::shared_ptr<conn> c_;
    streamPtr st_;
    ContextPtr ctx_;
    bool closed_ = false;
  };

  // Feeds a streamed request body: one read at a time, the next only once the session has taken the last.
  static Task<void> pumpBody(std::shared_ptr<conn> self, streamPtr st, ReaderPtr body) {
    std::string buf(16384, '\0');
    for (;;) {
      auto r = co_await body->Read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
      {
        std::lock_guard lk(self->mu_);
        // The read above ran without the lock, so the stream may have ended meanwhile; its id must
        // not be resumed then, and the bytes just read are dropped.
        if (st->ended || self->dead_) co_return;
        if (r) {
          st->reqBody.append(buf.data(), *r);
        } else {
          st->bodyEOF = true;
        }
        // After readBody has deferred, the session does not ask for this stream's data again until
        // it is resumed here.
        nghttp2_session_resume_data(self->s_, st->id);
      }
      if (auto e = co_await self->flush()) {
        self->die(e);
        co_return;
      }
      if (!r) co_return;
      for (;;) {
        {
          std::lock_guard lk(self->mu_);
          if (st->ended || self->dead_) co_return;
          // A signal may be left over from an earlier round, so the offset decides. If the window
          // lets only 10000 of 16384 bytes through, the pump waits for the other 6384; the buffer
          // thus never holds more than one read.
          if (st->reqOff == st->reqBody.size()) {
            st->reqBody.clear();
            st->reqOff = 0;
            break;
          }
        }
        co_await st->bodySig.Recv();
      }
    }
  }

  // Submitting and registering happen under one lock, so no callback can meet the new id before
  // find knows it. A connection that died since the caller's check returns the reason it died.
  Error submit(const streamPtr& st, std::vector<nghttp2_nv>& nva, nghttp2_data_provider* prd) {
    std::lock_guard lk(mu_);
    if (dead_) return deadErr_;
    if (goaway_) return Error("http2: connection is going away");
    int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), prd, st.get());
    if (id < 0) return Error(std::string("http2: ") + nghttp2_strerror(id));
    st->id = id;
    streams_[id] = st;
    return {};
  }

  Task<void> cancel(const streamPtr& st) {
    bool open;
    {
      std::lock_guard lk(mu_);
      // A stream that has already ended, or died with the connection, needs no reset, and then
      // there is nothing to flush either.
      open = !st->ended && !dead_;
      if (open) nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    }
    if (open) co_await flush();
  }

  // A connection that went quiet is pinged; one that stays quiet after the ping is dead (a silent peer or a
  // broken path would otherwise hold every exchange on it).
  static Task<void> healthLoop(std::weak_ptr<conn> weak, h2Health h) {
    auto wait = h.ReadIdleTimeout;
    for (;;) {
      co_await Sleep(wait);
      auto self = weak.lock();
      if (!self || !self->Usable()) co_return;
      auto quiet = Clock::now() - self->lastRecv();
      if (quiet < h.ReadIdleTimeout) {
        // Sleeps only for what is left of the idle period: with a timeout of 30 s and the last
        // bytes 10 s ago, the next check comes in 20 s.
        wait = h.ReadIdleTimeout - quiet;
        continue;
      }
      {
        std::lock_guard lk(self->mu_);
        if (self->dead_) co_return;
        nghttp2_submit_ping(self->s_, NGHTTP2_FLAG_NONE, nullptr);
      }
      // Taken before the write, so an answer that arrives while flush is still running counts as
      // later than the ping.
      auto sent = Clock::now();
      if (auto e = co_await self->flush()) {
        self->die(e);
        co_return;
      }
      // Dropped for the sleep so that waiting for the answer does not keep an otherwise unused
      // connection alive.
      self.reset();
      co_await Sleep(h.PingTimeout);
      self = weak.lock();
      if (!self) co_return;
      // Anything received since the ping proves the peer alive, not just the answer to it.
      if (self->lastRecv() < sent) {
        self->die(Error("http2: client connection lost"));
        co_return;
      }
      wait = h.ReadIdleTimeout;
    }
  }

  Clock::time_point lastRecv() const {
    std::lock_guard lk(mu_);
    return lastRecv_;
  }

  // The only place that reads the connection. Each round feeds the session under the lock and then
  // flushes, since received frames can queue replies or open the window for request data that was
  // held back.
  Task<void> readLoop() {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto r = co_await c_->Read(std::as_writable_bytes(std::span(buf)));
      if (!r) {
        die(r.error().Is(ErrEOF()) ? Error("http2: server closed the connection") : r.error());
        co_return;
      }
      ssize_t rv = 0;
      bool dead;
      {
        std::lock_guard lk(mu_);
        dead = dead_;
        lastRecv_ = Clock::now();
        if (!dead) rv = nghttp2_session_mem_recv(s_, buf.data(), *r);
      }
      if (dead) co_return;
      if (rv < 0) {
        die(Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv))));
        co_return;
      }
      if (auto e = co_await flush()) {
        die(e);
        co_return;
      }
    }
  }

  // Sends what the session has queued; the turn keeps frames in the order the session made them.
  Task<Error> flush() { return detail::SendQueuedFrames(s_, mu_, turn_, dead_, *c_); }

  // n bytes of stream id taken by its reader, with mu_ held; true when a WINDOW_UPDATE waits to be sent.
  bool consume(int32_t id, size_t n) {
    // The session may hold an update back until enough has been consumed; asking whether it wants
    // to write spares the caller a needless flush.
    if (n == 0 || dead_) return false;
    nghttp2_session_consume(s_, id, n);
    return nghttp2_session_want_write(s_) != 0;
  }

  // Only the first call has an effect, so the first reason is the one reported. The records are
  // moved out of the table under the lock, then signalled and the connection closed after its
  // release.
  void die(Error why) {
    std::map<int32_t, streamPtr> streams;
    {
      std::lock_guard lk(mu_);
      if (dead_) return;
      dead_ = true;
      deadErr_ = why;
      streams.swap(streams_);
      for (auto& [id, st] : streams) {
        // The session outlives these records: a send still running must not reach them through its callbacks.
        nghttp2_session_set_stream_user_data(s_, id, nullptr);
        // A stream that had already ended keeps its own outcome, so a complete response can still
        // be read after the connection is gone.
        if (!st->ended) {
          st->ended = true;
          st->err = why;
        }
      }
    }
    for (auto& [id, st] : streams) st->signal();
    c_->Close();
  }

  // Needs mu_ held. Returns null for a stream that has closed, was never registered or is the
  // connection itself (id 0).
  streamPtr find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // nghttp2 callbacks, run inside mem_recv with mu_ held.
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<conn*>(ud);
    auto st = self->find(f->hd.stream_id);
    if (!st || f->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // Fields are taken only until the final head is complete; trailers that follow the body are
      // ignored.
      st->status = std::atoi(std::string(v).c_str());
    } else if (!st->headersDone && !n.empty() && n[0] != ':') {
      st->headers.Add(n, std::string(v));
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<conn*>(ud);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      // Streams already in the table carry on; the flag only makes Usable and submit refuse new
      // ones.
      self->goaway_ = true;
      return 0;
    }
    auto st = self->find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
      // An interim 1xx head is followed by the real one.
      if (!st->headersDone && st->status >= 200) {
        st->headersDone = true;
        st->headSig.TrySend(0);
      } else if (!st->headersDone) {
        // Drops the interim fields so they do not mix with the final ones: after a 103 with a Link
        // field and then a 200, only the fields of the 200 remain.
        st->headers = Header();
      }
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->ended = true;
      st->signal();
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* self = static_cast<conn*>(ud);
    auto st = self->find(id);
    if (!st || st->discard) {
      // The readLoop's flush after this receive sends the update.
      nghttp2_session_consume(self->s_, id, len);
      return 0;
    }
    // Copied because the session's buffer is valid only during this callback.
    st->data.emplace_back(reinterpret_cast<const char*>(data), len);
    st->dataSig.TrySend(0);
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* self = static_cast<conn*>(ud);
    auto st = self->find(id);
    if (!st) return 0;
    // A stream that ended normally keeps its clean result. Otherwise a reset code becomes the
    // error, as in "stream error: stream ID 5; CANCEL", and a close before the head is an error
    // even without a code.
    if (!st->ended) {
      st->ended = true;
      if (code != NGHTTP2_NO_ERROR)
        st->err = Error("stream error: stream ID " + std::to_string(id) + "; " + nghttp2_http2_strerror(code));
      else if (!st->headersDone)
        st->err = Error("http2: stream closed without a response");
    }
    st->signal();
    self->streams_.erase(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void*);

  net::ConnPtr c_;
  h2Health health_;
  // Starts at the time of construction, so a new connection gets a full idle period before its
  // first ping.
  Clock::time_point lastRecv_ = Clock::now();
  nghttp2_session* s_ = nullptr;
  // Guards the session, the stream table, the stream records the callbacks write, and the flags
  // below. It is not recursive, so code run from a session callback must not lock it.
  mutable std::mutex mu_;
  std::map<int32_t, streamPtr> streams_;
  bool dead_ = false;
  bool goaway_ = false;
  Error deadErr_;
  Chan<int> turn_{1};
};

// The request body comes from the stream record set as the stream's user data.
ssize_t conn::readBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                       nghttp2_data_source*, void*) {
  auto* st = static_cast<stream*>(nghttp2_session_get_stream_user_data(s, id));
  // die has cleared the pointer: the record may be gone, so the session is told to give up this
  // stream only.
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n = std::min(length, st->reqBody.size() - st->reqOff);
  if (n) std::memcpy(buf, st->reqBody.data() + st->reqOff, n);
  st->reqOff += n;
  bool drained = st->reqOff == st->reqBody.size();
  if (!st->streaming || st->bodyEOF) {
    if (drained) *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (drained) {
    st->bodySig.TrySend(0);
    // Nothing to send yet, but not the end: the session sets the stream aside until pumpBody
    // resumes it. This also covers a first call made before the pump has read anything. At the end
    // of the body, zero bytes with the EOF flag close the request instead.
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

// Ownership is set up before start because start calls shared_from_this. If start fails, dropping
// the pointer frees the session and releases the connection.
Result<std::shared_ptr<h2Conn>> newH2Conn(net::ConnPtr c, h2Health health) {
  auto h = std::make_shared<conn>(std::move(c), health);
  if (auto e = h->start()) return Fail(e);
  // The preface and settings go out with the first request's frames.
  return std::shared_ptr<h2Conn>(h);
}

}  // namespace korvel::http
