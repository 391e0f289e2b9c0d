// h2mux: cleartext HTTP/2 with prior knowledge. Every stream is a CONNECT request for "localhost"; the request
// body carries the client's bytes, the response body the server's. The server answers 200 as soon as a request
// arrives, so that both sides may write at once.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/transport/mux/session.h"

namespace korvel::mux {

namespace {

// Bytes a writer may hand over before it waits for the session to take them.
constexpr size_t kSendBuffer = 256 * 1024;
// A stream may have 1 MiB unread before its sender must stop; the connection window is 16 MiB, so
// sixteen streams with full windows can stall before the others feel it.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;
constexpr uint32_t kMaxStreams = 1024;
// DATA frames as large as the peer takes, up to this: 16 KiB frames cost a third of the throughput.
constexpr uint32_t kMaxFrame = 64 * 1024;

class h2Session;

// A stream's state, shared by the session's stream table and the caller's connection; guarded by the session.
struct h2State {
  // Stays -1 until nghttp2 has assigned or reported an id; afterwards it is the key in the
  // session's stream table.
  int32_t id = -1;
  // Received, not yet read.
  std::deque<std::string> in;
  // The sum of the sizes in the queue above; closeLocal returns this many bytes to the windows
  // when the caller leaves them unread.
  size_t inBytes = 0;
  bool remoteEnded = false;  // END_STREAM or reset seen, or the session ended
  Error err;                 // why reads end, when not a clean end
  bool responded = false;    // client: a 200 head arrived
  // To send.
  std::string out;
  // Bytes of out before this offset were already handed to nghttp2, so out.size() - outOff is what
  // still waits to be sent.
  size_t outOff = 0;
  bool finWanted = false, finSent = false;
  bool deferred = false;  // the data source waits for resume
  // localClosed means that arriving data has no reader any more; streamClosed means that nghttp2
  // has closed the stream, so its id must not be used for resuming, resetting or per-stream
  // consuming.
  bool localClosed = false, streamClosed = false;
  // One-slot signals that carry no data: repeated wakes collapse into one and a wake may be stale,
  // so Read and Write check the state again under the lock after each wait.
  Chan<int> readable{1};
  Chan<int> writable{1};
  void wakeAll() {
    readable.TrySend(1);
    writable.TrySend(1);
  }
};
using statePtr = std::shared_ptr<h2State>;

// The caller's end of one stream. It keeps the session alive through s_, and closed_ is read and
// written under the session's mutex, while the deadlines are atomics because their setters do not
// take that lock.
class h2Stream final : public net::Conn {
 public:
  h2Stream(std::shared_ptr<h2Session> s, statePtr st) : s_(std::move(s)), st_(std::move(st)) {}
  ~h2Stream() override { Close(); }
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  Error CloseWrite() override;
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_.store(t.time_since_epoch().count());
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    writeDeadline_.store(t.time_since_epoch().count());
    return {};
  }

 private:
  // Waits for a signal on c until the deadline d (0: none); false on time-out.
  static net::Task<bool> wait(Chan<int>& c, int64_t d);
  std::shared_ptr<h2Session> s_;
  statePtr st_;
  bool closed_ = false;
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
};

// Drives one nghttp2 session from two coroutines, readLoop feeding it and writeLoop draining it.
// The nghttp2 object is not thread-safe, so once the loops run each call that uses it happens
// under mu_; network I/O and stream wake-ups happen outside the lock.
class h2Session final : public Session, public std::enable_shared_from_this<h2Session> {
 public:
  h2Session(net::ConnPtr c, bool client) : c_(std::move(c)), client_(client) {}
  ~h2Session() override {
    if (s_) nghttp2_session_del(s_);
  }

  // Must be called on an object already owned by a shared_ptr, since shared_from_this is used.
  // Each loop holds such a pointer, so the session outlives its callers' references until die
  // makes the loops end.
  Error start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cb, readLength);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Windows open as the caller reads, so that a slow reader holds its peer back instead of piling up bytes.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = client_ ? nghttp2_session_client_new2(&s_, cb, this, opt) : nghttp2_session_server_new2(&s_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Error(std::string("h2mux: ") + nghttp2_strerror(rv));
    // These settings and the window below are submitted without the lock, which works only because
    // neither loop has been spawned yet.
    std::vector<nghttp2_settings_entry> settings = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                                    {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                                    {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame}};
    // Only a client may turn push off; a server does not send this setting.
    if (client_) settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // The initial window setting covers streams only. The connection's window, stream 0, starts at
    // 65535 bytes and has to be raised separately.
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    auto self = shared_from_this();
    runtime::Spawn(writeLoop(self));
    runtime::Spawn(readLoop(self));
    kick();
    return {};
  }

  // Returns without waiting for the server's answer, so the caller can write at once; a refusal
  // shows up later as an error from Read or Write.
  net::Task<Result<net::ConnPtr>> OpenStream() override {
    if (!client_) co_return Fail("h2mux: server cannot open streams");
    auto st = std::make_shared<h2State>();
    {
      std::lock_guard lk(mu_);
      if (dead_) co_return Fail(deadErr_);
      // After a GOAWAY the streams already open carry on, but new ones are refused.
      if (goaway_) co_return Fail("h2mux: connection is going away");
      std::string method = "CONNECT", authority = "localhost";
      nghttp2_nv nva[] = {nv(":method", method), nv(":authority", authority)};
      nghttp2_data_provider prd{};
      prd.read_callback = readBody;
      // nghttp2 copies the header values, so the local strings may go away. readBody cannot run
      // before the table entry below exists, because the writer needs mu_ to reach it.
      int32_t id = nghttp2_submit_request(s_, nullptr, nva, 2, &prd, st.get());
      if (id < 0) co_return Fail(std::string("h2mux: ") + nghttp2_strerror(id));
      st->id = id;
      streams_[id] = st;
    }
    kick();
    co_return net::ConnPtr(std::make_shared<h2Stream>(shared_from_this(), st));
  }

  net::Task<Result<net::ConnPtr>> AcceptStream() override {
    auto st = co_await accept_.Recv();
    // An empty result means that die closed the channel; the reason was stored before that, so it
    // can be returned here.
    if (!st) {
      std::lock_guard lk(mu_);
      co_return Fail(deadErr_ ? deadErr_ : ErrClosedPipe());
    }
    co_return net::ConnPtr(std::make_shared<h2Stream>(shared_from_this(), std::move(*st)));
  }

  // A stream counts until nghttp2 closes it, so one whose caller has already called Close may
  // still be included.
  size_t NumStreams() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return dead_;
  }
  bool CanTakeNewRequest() const override {
    std::lock_guard lk(mu_);
    if (dead_ || goaway_) return false;
    // The limit is the one the peer announced, not kMaxStreams. OpenStream does not check it, so
    // callers should ask here first.
    return streams_.size() < nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  Error Close() override {
    die(ErrClosedPipe());
    return {};
  }

  HostPort localAddr() const { return c_->LocalAddr(); }
  HostPort remoteAddr() const { return c_->RemoteAddr(); }

  // Stream side, all under mu_.
  std::mutex& mu() { return mu_; }
  Error deadErr() const { return deadErr_ ? deadErr_ : ErrClosedPipe(); }
  bool dead() const { return dead_; }
  // The caller read n bytes of the stream: the windows open by as much.
  void consumed(h2State& st, size_t n) {
    if (dead_ || n == 0) return;
    // A closed stream has no window left to open, but its unread bytes still count against the
    // shared connection window and must be given back there.
    if (st.streamClosed)
      nghttp2_session_consume_connection(s_, n);
    else
      nghttp2_session_consume(s_, st.id, n);
  }
  // More to send on the stream.
  void resume(h2State& st) {
    // Resuming is only meaningful after readBody has returned DEFERRED; otherwise the data source
    // is still scheduled and will find the new bytes by itself.
    if (dead_ || st.streamClosed || !st.deferred) return;
    st.deferred = false;
    nghttp2_session_resume_data(s_, st.id);
  }
  // The caller closed the stream: what it did not read is dropped, the peer is told when its side still runs.
  void closeLocal(h2State& st) {
    st.localClosed = true;
    // Without this, each abandoned stream would permanently take its unread bytes out of the
    // connection window that all streams share.
    consumed(st, st.inBytes);
    st.in.clear();
    st.inBytes = 0;
    if (dead_ || st.streamClosed) return;
    st.finWanted = true;
    // The peer has finished, so an ordinary END_STREAM after the queued bytes completes the stream
    // and no reset is needed.
    if (st.remoteEnded) {
      resume(st);
    } else if (st.outOff >= st.out.size()) {
      // Nothing is queued and the peer may still be sending, so the stream is reset at once.
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    } else {
      // Reset once the last bytes went out (onFrameSend).
      resume(st);
    }
  }

  // Wakes the writer.
  void kick() { wake_.TrySend(1); }

 private:
  static nghttp2_nv nv(const char* name, std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)), reinterpret_cast<uint8_t*>(value.data()),
            std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME};
  }

  // Ends the session once; later calls return early and the first reason stays. It takes mu_
  // itself, so it must not be called with the lock held or from an nghttp2 callback.
  void die(Error why) {
    std::map<int32_t, statePtr> all;
    {
      std::lock_guard lk(mu_);
      if (dead_) return;
      dead_ = true;
      deadErr_ = why;
      // The table is emptied under the lock and the local map keeps the states alive while they
      // are woken after it is released.
      all.swap(streams_);
      for (auto& [id, st] : all) {
        // A stream whose peer had already finished keeps its clean end; the others report the
        // session's error, though Read still hands out buffered bytes first.
        if (!st->remoteEnded) {
          st->remoteEnded = true;
          if (!st->err) st->err = why;
        }
        st->streamClosed = true;
      }
    }
    for (auto& [id, st] : all) st->wakeAll();
    // Closing the connection and both channels is what releases the loops and a waiting
    // AcceptStream.
    c_->Close();
    wake_.Close();
    accept_.Close();
  }

  static net::Task<void> readLoop(std::shared_ptr<h2Session> self) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = co_await self->c_->Read(std::as_writable_bytes(std::span(buf)));
      if (!r) {
        self->die(r.error());
        co_return;
      }
      ssize_t rv;
      {
        std::lock_guard lk(self->mu_);
        if (self->dead_) co_return;
        // Runs the receive callbacks synchronously, which is why they can use the tables without
        // locking.
        rv = nghttp2_session_mem_recv(self->s_, buf.data(), *r);
      }
      self->flushWoken();
      if (rv < 0) {
        self->die(Error(std::string("h2mux: ") + nghttp2_strerror(static_cast<int>(rv))));
        co_return;
      }
      // Receiving can leave something to send: setting acknowledgements, a 200 head, a reset, or
      // DATA that was held back by a closed window.
      self->kick();
    }
  }

  // Streams touched while the lock was held are woken after it.
  void flushWoken() {
    std::vector<statePtr> w;
    {
      std::lock_guard lk(mu_);
      w.swap(woken_);
    }
    // Waking outside the lock keeps a resumed reader or writer from running into mu_ while this
    // coroutine still holds it.
    for (auto& st : w) st->wakeAll();
    std::vector<statePtr> a;
    {
      std::lock_guard lk(mu_);
      a.swap(accepted_);
    }
    for (auto& st : a) {
      if (!accept_.TrySend(st)) {
        // A peer that opens streams faster than they are accepted loses the excess.
        std::lock_guard lk(mu_);
        if (!dead_ && !st->streamClosed) nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      }
    }
  }

  // Collects frames under the lock, writes them without it, and sleeps only after a pass that
  // produced nothing. A kick that arrives in between stays in wake_'s slot, so work queued just
  // before Recv is not missed.
  static net::Task<void> writeLoop(std::shared_ptr<h2Session> self) {
    std::string out;
    for (;;) {
      out.clear();
      bool done = false;
      {
        std::lock_guard lk(self->mu_);
        if (self->dead_) break;
        for (;;) {
          const uint8_t* p = nullptr;
          ssize_t n = nghttp2_session_mem_send(self->s_, &p);
          if (n < 0) {
            done = true;
            break;
          }
          if (n == 0) break;
          // The pointer from nghttp2 is valid only until the next send call, so the bytes are
          // copied; this also lets the network write run after unlocking.
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
          // Bounds a batch to roughly 256 KiB so that the lock is released regularly; the rest
          // follows in the next pass.
          if (out.size() >= 256 * 1024) break;
        }
        // nghttp2 wants neither input nor output, for instance when a GOAWAY has been handled and
        // the last stream is gone, so the session is over.
        if (!done && out.empty() && !nghttp2_session_want_read(self->s_) && !nghttp2_session_want_write(self->s_))
          done = true;
      }
      self->flushWoken();
      if (!out.empty()) {
        if (auto e = co_await net::WriteFull(*self->c_, std::as_bytes(std::span(out)))) {
          self->die(e);
          break;
        }
        continue;
      }
      if (done) {
        self->die(Error("h2mux: session ended"));
        break;
      }
      if (!co_await self->wake_.Recv()) break;
    }
  }

  statePtr find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void touched(const statePtr& st) { woken_.push_back(st); }

  // nghttp2 callbacks run with mu_ held.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<h2Session*>(ud);
    // Only a server creates state here; a client's streams were entered in the table by
    // OpenStream.
    if (self->client_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<h2State>();
    st->id = f->hd.stream_id;
    self->streams_[st->id] = st;
    nghttp2_session_set_stream_user_data(self->s_, st->id, st.get());
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<h2Session*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    // Headers arrive one by one, so the status is kept until onFrameRecv sees the complete block
    // and judges it.
    if (self->client_ && n == ":status") self->status_[f->hd.stream_id] = std::string(v);
    if (!self->client_ && n == ":method" && v != "CONNECT") self->badMethod_[f->hd.stream_id] = true;
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<h2Session*>(ud);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      return 0;
    }
    auto st = self->find(f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
      if (self->client_) {
        auto status = self->status_[st->id];
        self->status_.erase(st->id);
        // A 1xx head does not answer the request; the stream keeps waiting for the final status.
        if (!st->responded && !status.empty() && status[0] == '1') return 0;  // interim head
        if (!st->responded) {
          if (status != "200") {
            st->remoteEnded = true;
            st->err = Error("h2mux: unexpected status: " + status);
            nghttp2_submit_rst_stream(self->s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
            self->touched(st);
            return 0;
          }
          st->responded = true;
        }
      } else if (f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        bool bad = self->badMethod_.erase(st->id) > 0;
        std::string status = bad ? "405" : "200";
        nghttp2_nv nva[] = {nv(":status", status)};
        if (bad) {
          // Without a data provider the response head itself carries END_STREAM. The stream is
          // never offered to AcceptStream, and localClosed makes onData discard whatever body
          // follows.
          nghttp2_submit_response(self->s_, st->id, nva, 1, nullptr);
          st->localClosed = true;
          return 0;
        }
        nghttp2_data_provider prd{};
        prd.read_callback = readBody;
        nghttp2_submit_response(self->s_, st->id, nva, 1, &prd);
        // Only queued here because the lock is held; flushWoken moves it to accept_ afterwards.
        self->accepted_.push_back(st);
      }
    }
    // nghttp2 reports the DATA frame after its chunks went through onData, so the last bytes are
    // already queued when the end is marked.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->remoteEnded = true;
      self->touched(st);
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* self = static_cast<h2Session*>(ud);
    auto st = self->find(id);
    if (!st || st->localClosed) {
      // Nobody reads these: the windows must not shrink for them.
      nghttp2_session_consume(self->s_, id, len);
      return 0;
    }
    st->in.emplace_back(reinterpret_cast<const char*>(data), len);
    st->inBytes += len;
    self->touched(st);
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<h2Session*>(ud);
    if (f->hd.type != NGHTTP2_DATA || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto st = self->find(f->hd.stream_id);
    // closeLocal left bytes to be sent first. Now that END_STREAM is out and the peer still has
    // not finished, the reset tells it to stop sending.
    if (st && st->localClosed && !st->remoteEnded)
      nghttp2_submit_rst_stream(self->s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* self = static_cast<h2Session*>(ud);
    self->status_.erase(id);
    self->badMethod_.erase(id);
    auto st = self->find(id);
    if (!st) return 0;
    // A stream closed with NO_ERROR ends as a plain end of file for the reader; any other code
    // becomes an error.
    if (!st->remoteEnded) {
      st->remoteEnded = true;
      if (!st->err) st->err = code == NGHTTP2_NO_ERROR ? Error() : Error("stream reset");
    }
    // Keeps a client from taking a stream that never got its 200 for an empty but successful one.
    if (self->client_ && !st->responded && !st->err) st->err = Error("h2mux: stream closed without a response");
    st->streamClosed = true;
    self->streams_.erase(id);
    self->touched(st);
    return 0;
  }

  static ssize_t readLength(nghttp2_session* s, uint8_t, int32_t, int32_t sessionWindow, int32_t streamWindow,
                            uint32_t remoteMaxFrame, void*) {
    (void)s;
    // The smallest limit wins: with open windows and a peer maximum of 16384 the frame is 16384
    // bytes; with a peer maximum of 1 MiB it is capped at 65536; with 500 bytes of stream window
    // left it is 500.
    int64_t n = std::min<int64_t>({sessionWindow, streamWindow, remoteMaxFrame, kMaxFrame});
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
  }

  // Supplies request and response bodies alike from the stream's out buffer, called by nghttp2
  // while writeLoop drains it.
  static ssize_t readBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud) {
    auto* self = static_cast<h2Session*>(ud);
    auto st = self->find(id);
    (void)s;
    // This error makes nghttp2 reset the one stream and keeps the session running.
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t left = st->out.size() - st->outOff;
    if (left == 0) {
      // The queue was already empty when the end was requested, so an empty DATA frame carries
      // END_STREAM.
      if (st->finWanted) {
        st->finSent = true;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // Tells nghttp2 to leave this stream alone until resume is called, instead of asking again
      // at once.
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, left);
    std::memcpy(buf, st->out.data() + st->outOff, n);
    st->outOff += n;
    if (st->outOff == st->out.size()) {
      st->out.clear();
      st->outOff = 0;
      // The end travels with the last bytes, which saves an extra empty frame.
      if (st->finWanted) {
        st->finSent = true;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
    } else if (st->outOff >= kSendBuffer) {
      // Moving the rest to the front only after 256 KiB were consumed avoids a copy per frame;
      // since at most 256 KiB are unsent, out stays within 512 KiB.
      st->out.erase(0, st->outOff);
      st->outOff = 0;
    }
    // Room was made in the buffer, so a Write waiting on writable can go on.
    self->touched(st);
    return static_cast<ssize_t>(n);
  }

  net::ConnPtr c_;
  bool client_;
  nghttp2_session* s_ = nullptr;
  mutable std::mutex mu_;
  std::map<int32_t, statePtr> streams_;
  std::map<int32_t, std::string> status_;
  std::map<int32_t, bool> badMethod_;
  // Filled by the callbacks under mu_ and emptied by flushWoken; a stream may appear several times
  // in woken_, which costs only a redundant wake.
  std::vector<statePtr> woken_, accepted_;
  bool dead_ = false, goaway_ = false;
  Error deadErr_;
  Chan<int> wake_{1};
  Chan<statePtr> accept_{1024};
};

HostPort h2Stream::LocalAddr() const { return s_->localAddr(); }
HostPort h2Stream::RemoteAddr() const { return s_->remoteAddr(); }

net::Task<bool> h2Stream::wait(Chan<int>& c, int64_t d) {
  if (d == 0) {
    co_await c.Recv();
    co_return true;
  }
  auto left = net::Deadline(net::Deadline::duration(d)) - net::Clock::now();
  // Read and Write come here only when they cannot proceed, so data already buffered is still
  // returned after the deadline has passed.
  if (left <= net::Clock::duration::zero()) co_return false;
  auto r = co_await FirstOf(c.Recv(), Sleep(left));
  co_return r.index() == 0;
}

net::Task<Result<size_t>> h2Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    {
      std::lock_guard lk(s_->mu());
      if (closed_) co_return Fail(ErrNetClosing());
      if (!st_->in.empty()) {
        size_t n = 0;
        // Joins chunks to fill the buffer. With chunks of 10 and 20 bytes and room for 16, the
        // first is removed, 6 bytes come from the second, and 14 stay queued.
        while (n < buf.size() && !st_->in.empty()) {
          auto& front = st_->in.front();
          size_t k = std::min(buf.size() - n, front.size());
          std::memcpy(buf.data() + n, front.data(), k);
          n += k;
          if (k == front.size())
            st_->in.pop_front();
          else
            front.erase(0, k);
        }
        st_->inBytes -= n;
        s_->consumed(*st_, n);
        // The window update produced by consumed goes out only when the writer runs.
        s_->kick();
        co_return n;
      }
      // Checked after the queue, so bytes received before the end or an error are delivered first.
      if (st_->remoteEnded) co_return Fail(st_->err ? st_->err : ErrEOF());
    }
    if (!co_await wait(st_->readable, readDeadline_.load())) co_return Fail(ErrTimeout());
  }
}

// Returns once everything is queued, not sent. A 300 KiB write into an empty queue stores 256 KiB
// and waits with the other 44 until readBody takes some; on a time-out the part already queued
// remains queued.
net::Task<Result<size_t>> h2Stream::Write(std::span<const std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    {
      std::lock_guard lk(s_->mu());
      // After finWanted nothing may be appended, because readBody ends the stream as soon as the
      // queue is empty.
      if (closed_ || st_->finWanted) co_return Fail(ErrClosedPipe());
      if (s_->dead() || st_->streamClosed) co_return Fail(st_->err ? st_->err : s_->deadErr());
      size_t queued = st_->out.size() - st_->outOff;
      if (queued < kSendBuffer) {
        size_t n = std::min(buf.size() - done, kSendBuffer - queued);
        st_->out.append(reinterpret_cast<const char*>(buf.data() + done), n);
        done += n;
        s_->resume(*st_);
        s_->kick();
        continue;
      }
    }
    if (!co_await wait(st_->writable, writeDeadline_.load())) co_return Fail(ErrTimeout());
  }
  co_return buf.size();
}

// Ends only the sending side: queued bytes still go out, followed by END_STREAM, and Read keeps
// working.
Error h2Stream::CloseWrite() {
  std::lock_guard lk(s_->mu());
  if (closed_ || st_->finWanted) return {};
  st_->finWanted = true;
  s_->resume(*st_);
  s_->kick();
  return {};
}

Error h2Stream::Close() {
  {
    std::lock_guard lk(s_->mu());
    if (closed_) return {};
    closed_ = true;
    s_->closeLocal(*st_);
  }
  s_->kick();
  // A Read or Write still waiting on this stream wakes, finds closed_ set and returns an error.
  st_->wakeAll();
  return {};
}

}  // namespace

Result<SessionPtr> NewH2MuxSession(net::ConnPtr conn, bool client) {
  auto s = std::make_shared<h2Session>(conn, client);
  // Success means only that the loops were started; nothing has been exchanged with the peer yet.
  // On failure no loop exists to close the connection, so it is closed here.
  if (auto e = s->start()) {
    conn->Close();
    return Fail(e);
  }
  return SessionPtr(s);
}

}  // namespace korvel::mux
