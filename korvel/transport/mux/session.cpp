/*
 * Runs the smux and yamux framings over one connection: a shared core keeps the stream table and
 * the queues, and a subclass for each framing encodes and parses frames. Stream writes become
 * frames in out_, which a single writer task puts on the connection in order, while readLoop sorts
 * arriving data by stream id into the queues that Read drains. Streams own the session but the
 * table holds them weakly, so dropping a stream closes it. Failures of either loop and Close all
 * end in shutdown, which takes effect once and wakes all waiting streams. A session must belong to
 * a shared_ptr before Start is called.
 */
#include "korvel/transport/mux/session.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"

namespace korvel::mux {

namespace {

const Error& errReset() {
  static const Error e("stream reset");
  return e;
}

class framedSession;

// One stream: received bytes queue up in `in`; writes become frames of the session.
class stream final : public net::Conn {
 public:
  stream(std::shared_ptr<framedSession> s, uint32_t id);
  ~stream() override;
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  Error CloseWrite() override;
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  // Kept as raw clock ticks in an atomic, so it can be set while Read runs in another task. A
  // default time point is stored as 0, which Read takes as no deadline. A Read that is already
  // waiting keeps the deadline it loaded.
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_.store(t.time_since_epoch().count());
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    writeDeadline_.store(t.time_since_epoch().count());
    return {};
  }

  // Session side.
  Chan<std::string> in{1 << 14};
  // A signal that the peer granted more send window (yamux).
  Chan<int> window{1};
  // Bytes that may still be sent. It can be zero or negative after a smux update that leaves less
  // room than is in flight; Write then waits for the next one.
  std::atomic<int64_t> sendWindow{0};
  // Bytes handed to the session (window accounting of smux v2), counted with the window under mu.
  std::atomic<uint32_t> written{0};
  // Guards err, finSent and closed, and keeps smux's paired changes of sendWindow and written in
  // one step.
  std::mutex mu;
  Error err;  // why reads end, when not a clean end
  // finSent ends writing only; closed ends both directions and is set after the FIN was handed
  // over.
  bool finSent = false, closed = false;

  uint32_t id;

 private:
  net::Task<std::optional<std::string>> recv();
  // A held stream keeps its session alive. The session's table points back weakly, so the two do
  // not keep each other.
  std::shared_ptr<framedSession> s_;
  // What is left of the last received chunk, from off_ on. Neither field is locked, so a stream
  // takes one Read at a time.
  std::string pending_;
  size_t off_ = 0;
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
};

// The session machinery both framings share: the stream table, the accept queue and one writer task.
class framedSession : public Session, public std::enable_shared_from_this<framedSession> {
 public:
  framedSession(net::ConnPtr c, bool client, uint32_t firstId) : c_(std::move(c)), client_(client), nextId_(firstId) {}

  // Kept out of the constructor because shared_from_this needs an owning shared_ptr. Both tasks
  // own the session, so letting go of every outside reference does not end it; shutdown does.
  void Start() {
    auto self = shared_from_this();
    runtime::Spawn(writeLoop(self));
    runtime::Spawn(readLoopTask(self));
  }

  net::Task<Result<net::ConnPtr>> OpenStream() override {
    std::shared_ptr<stream> st;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrClosedPipe());
      uint32_t id = nextId_;
      // Steps by two: from 1 the client uses 1, 3, 5, and from 2 the server uses 2, 4, 6, so both
      // ends can open streams without agreeing on ids.
      nextId_ += 2;
      st = std::make_shared<stream>(shared_from_this(), id);
      st->sendWindow = initialWindow();
      streams_[id] = st;
    }
    // Sent after mu_ is released, since the queue may be full and the wait long. The stream is in
    // the table by then, so a quick answer from the peer finds it.
    if (auto e = co_await sendFrame(encodeOpen(st->id))) {
      remove(st->id);
      co_return Fail(e);
    }
    co_return net::ConnPtr(st);
  }

  net::Task<Result<net::ConnPtr>> AcceptStream() override {
    auto st = co_await accept_.Recv();
    if (!st) co_return Fail(closeErr());
    co_return std::move(*st);
  }

  size_t NumStreams() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  Error Close() override {
    shutdown(ErrClosedPipe());
    return {};
  }

  // Queues one encoded frame for the writer.
  net::Task<Error> sendFrame(std::string f) {
    // Waits while 64 frames are queued, which slows down writers that outrun the connection.
    // Success means queued, not sent: a later write failure reaches the streams through shutdown.
    auto r = co_await out_.Send(std::move(f));
    if (!r) co_return closeErr();
    co_return Error();
  }

  void remove(uint32_t id) {
    std::lock_guard lk(mu_);
    streams_.erase(id);
  }

  HostPort localAddr() const { return c_->LocalAddr(); }
  HostPort remoteAddr() const { return c_->RemoteAddr(); }

  // Framing hooks.
  virtual std::string encodeOpen(uint32_t id) = 0;
  virtual std::string encodeData(uint32_t id, std::span<const std::byte> b) = 0;
  virtual std::string encodeFin(uint32_t id) = 0;
  virtual size_t maxFrame() const = 0;
  virtual int64_t initialWindow() const { return 0; }  // 0: no window
  // The reader consumed n bytes of stream st (window accounting).
  virtual net::Task<void> consumed(stream&, size_t) { co_return; }
  virtual net::Task<Error> readLoop() = 0;

 protected:
  // Null stands for an unknown id as well as for a stream whose last owner has just let go.
  std::shared_ptr<stream> find(uint32_t id) {
    std::lock_guard lk(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.lock();
  }
  // A stream the peer opened.
  std::shared_ptr<stream> incoming(uint32_t id) {
    auto st = std::make_shared<stream>(shared_from_this(), id);
    st->sendWindow = initialWindow();
    {
      std::lock_guard lk(mu_);
      // st is declared before the lock and so is destroyed after it. Its destructor reaches
      // remove(), which takes mu_ again and would deadlock the other way round.
      if (closed_) return nullptr;
      streams_[id] = st;
    }
    // Never waits for room: this runs in the read loop, and a wait would hold up all streams of
    // the session until somebody accepts.
    if (!accept_.TrySend(st)) {
      // A peer that opens streams faster than they are accepted loses the excess.
      remove(id);
      return nullptr;
    }
    return st;
  }
  // The peer ended its side of the stream.
  static void finish(stream& st, Error why = {}) {
    {
      std::lock_guard lk(st.mu);
      // The first reason stays. It is stored before the queue closes, so a Read woken by the
      // closing finds it.
      if (why && !st.err) st.err = why;
    }
    st.in.Close();
    // Wakes a Write that waits for window; it then fails with err, or with ErrClosedPipe when
    // there is none.
    st.window.Close();
  }

  net::ConnPtr c_;
  bool client_;

 private:
  Error closeErr() {
    std::lock_guard lk(mu_);
    return err_ ? err_ : ErrClosedPipe();
  }
  void shutdown(Error why) {
    std::map<uint32_t, std::weak_ptr<stream>> all;
    {
      std::lock_guard lk(mu_);
      // Only the first call acts and sets the reason. Closing the connection makes the loops fail
      // in turn, and their own calls end here.
      if (closed_) return;
      closed_ = true;
      err_ = why;
      // Emptied under the lock but finished outside it: a stream locked below may lose its last
      // other owner meanwhile, and its destructor takes mu_ through remove().
      all.swap(streams_);
    }
    c_->Close();
    out_.Close();
    accept_.Close();
    for (auto& [id, w] : all)
      if (auto st = w.lock()) finish(*st, why);
  }
  // The only place that writes to the connection once the session runs, so frames of different
  // streams cannot mix. self is passed by value to keep the session alive in the coroutine.
  static net::Task<void> writeLoop(std::shared_ptr<framedSession> self) {
    for (;;) {
      auto f = co_await self->out_.Recv();
      if (!f) break;
      if (auto e = co_await net::WriteFull(*self->c_, std::as_bytes(std::span(*f)))) {
        self->shutdown(e);
        break;
      }
    }
  }
  static net::Task<void> readLoopTask(std::shared_ptr<framedSession> self) {
    auto e = co_await self->readLoop();
    // A read loop that ends without an error still closes the session.
    self->shutdown(e ? e : ErrClosedPipe());
  }

  mutable std::mutex mu_;
  std::map<uint32_t, std::weak_ptr<stream>> streams_;
  bool closed_ = false;
  Error err_;
  uint32_t nextId_;
  Chan<std::string> out_{64};
  Chan<std::shared_ptr<stream>> accept_{1024};

  friend class stream;
};

stream::stream(std::shared_ptr<framedSession> s, uint32_t sid) : id(sid), s_(std::move(s)) {}
// Letting go of the last reference closes the stream, which also sends the FIN if none was sent.
stream::~stream() { Close(); }

HostPort stream::LocalAddr() const { return s_->localAddr(); }
HostPort stream::RemoteAddr() const { return s_->remoteAddr(); }

net::Task<std::optional<std::string>> stream::recv() { co_return co_await in.Recv(); }

net::Task<Result<size_t>> stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  // Leftover bytes are served first, without a look at closed or the deadline. With a chunk of
  // 1000 bytes and a buf of 300, four calls return 300, 300, 300 and 100 before the queue is asked
  // again.
  if (off_ >= pending_.size()) {
    {
      std::lock_guard lk(mu);
      if (closed) co_return Fail(ErrNetClosing());
    }
    std::optional<std::string> next;
    int64_t dl = readDeadline_.load();
    if (dl != 0) {
      // A deadline in the past fails at once, even if a chunk is waiting in the queue.
      auto left = net::Deadline(net::Deadline::duration(dl)) - net::Clock::now();
      if (left <= net::Clock::duration::zero()) co_return Fail(ErrTimeout());
      auto r = co_await FirstOf(recv(), Sleep(left));
      if (r.index() == 1) co_return Fail(ErrTimeout());
      next = std::move(std::get<0>(r));
    } else {
      next = co_await recv();
    }
    if (!next) {
      std::lock_guard lk(mu);
      // The stream's own Close takes precedence over the peer's reason; with no reason stored, the
      // end is a plain EOF.
      if (closed) co_return Fail(ErrNetClosing());
      co_return Fail(err ? err : ErrEOF());
    }
    pending_ = std::move(*next);
    off_ = 0;
  }
  size_t n = std::min(buf.size(), pending_.size() - off_);
  std::memcpy(buf.data(), pending_.data() + off_, n);
  off_ += n;
  // Reports bytes when the caller has taken them, not when they arrived, so the peer's window
  // follows the speed of the reader.
  co_await s_->consumed(*this, n);
  co_return n;
}

net::Task<Result<size_t>> stream::Write(std::span<const std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    {
      std::lock_guard lk(mu);
      // Tested again for each frame, so a Close in the middle of a long write stops it with an
      // error.
      if (closed || finSent) co_return Fail(ErrClosedPipe());
    }
    // With yamux's limit of 65536, a write of 150000 bytes goes out as frames of 65536, 65536 and
    // 18928, provided the window allows it.
    size_t n = std::min(buf.size() - done, s_->maxFrame());
    if (s_->initialWindow() > 0) {
      // The bytes count as written before their frame is queued: the peer's update for them can come back
      // before this task runs again, and one measured against the older count would shut the window for good.
      for (;;) {
        {
          std::lock_guard lk(mu);
          const int64_t w = sendWindow.load();
          if (w > 0) {
            // Sends what fits instead of waiting for room for the whole frame: with a window of
            // 1000 the frame carries 1000 bytes and the outer loop goes on with the rest.
            n = std::min<size_t>(n, static_cast<size_t>(w));
            sendWindow -= static_cast<int64_t>(n);
            written += static_cast<uint32_t>(n);
            break;
          }
        }
        // Waits without mu, which the smux reader needs to raise the window. A signal says only
        // that something changed, so the loop reads the window again.
        auto sig = co_await window.Recv();
        if (!sig) {
          std::lock_guard lk(mu);
          co_return Fail(err ? err : ErrClosedPipe());
        }
      }
    }
    if (auto e = co_await s_->sendFrame(s_->encodeData(id, buf.subspan(done, n)))) co_return Fail(e);
    done += n;
  }
  co_return buf.size();
}

Error stream::CloseWrite() {
  {
    std::lock_guard lk(mu);
    // Makes a second call do nothing, so the peer gets one FIN at most from this stream.
    if (finSent || closed) return {};
    finSent = true;
  }
  auto s = s_;
  // TrySend below gets a copy, so f is still whole for the task that waits when the queue is full.
  auto f = s->encodeFin(id);
  // Queued in order behind data already handed to the writer by this stream's task.
  if (!s->out_.TrySend(f)) runtime::Spawn([](std::shared_ptr<framedSession> s, std::string f) -> net::Task<void> {
      // Session and frame come in as parameters, not captures: the closure is a temporary that is
      // gone before the task ends, while parameters live in the coroutine.
      co_await s->sendFrame(std::move(f));
    }(s, std::move(f)));
  return {};
}

Error stream::Close() {
  // Has to come before closed is set, because CloseWrite returns early on a closed stream and the
  // peer would get no FIN.
  CloseWrite();
  {
    std::lock_guard lk(mu);
    if (closed) return {};
    closed = true;
  }
  in.Close();
  window.Close();
  // From here on find() returns null for this id, and late frames for it are read and dropped.
  s_->remove(id);
  return {};
}

// smux: ver(1) cmd(1) length(2, little-endian) stream id(4, little-endian); version 2 adds UPD frames.
class smuxSession final : public framedSession {
 public:
  smuxSession(net::ConnPtr c, bool client, const SmuxConfig& cfg)
      : framedSession(std::move(c), client, client ? 1 : 2), cfg_(cfg) {}
  enum : uint8_t { cmdSYN = 0, cmdFIN = 1, cmdPSH = 2, cmdNOP = 3, cmdUPD = 4 };
  // The window a version 2 writer assumes before the peer's first update.
  static constexpr int64_t kInitialPeerWindow = 262144;

  // A data frame of 300 bytes for stream 3 in version 1 starts 01 02 2C 01 03 00 00 00. The length
  // has 16 bits on the wire, matching the cap of 65535 that VerifySmuxConfig puts on MaxFrameSize.
  std::string header(uint8_t cmd, uint32_t id, size_t len) const {
    std::string h(8, '\0');
    h[0] = static_cast<char>(cfg_.Version);
    h[1] = static_cast<char>(cmd);
    h[2] = static_cast<char>(len);
    h[3] = static_cast<char>(len >> 8);
    for (int i = 0; i < 4; i++) h[4 + i] = static_cast<char>(id >> (8 * i));
    return h;
  }
  std::string encodeOpen(uint32_t id) override { return header(cmdSYN, id, 0); }
  std::string encodeFin(uint32_t id) override { return header(cmdFIN, id, 0); }
  std::string encodeData(uint32_t id, std::span<const std::byte> b) override {
    auto f = header(cmdPSH, id, b.size());
    f.append(reinterpret_cast<const char*>(b.data()), b.size());
    return f;
  }
  size_t maxFrame() const override { return static_cast<size_t>(cfg_.MaxFrameSize); }
  int64_t initialWindow() const override { return cfg_.Version == 2 ? kInitialPeerWindow : 0; }

  // Version 2: the consumed count goes back on the first read and whenever half the stream buffer was read.
  net::Task<void> consumed(stream& st, size_t n) override {
    if (cfg_.Version != 2 || n == 0) co_return;
    uint32_t report = 0;
    bool send = false;
    {
      std::lock_guard lk(readMu_);
      auto& r = reads_[st.id];
      r.total += static_cast<uint32_t>(n);
      r.incr += n;
      // The total equals n on the first read, which forces a report. With a MaxStreamBuffer of
      // 65536 and reads of 20000, the first reports 20000, the second brings incr to 20000 and
      // stays silent, and the third brings it to 40000, over 32768, and reports 60000.
      if (r.incr >= static_cast<size_t>(cfg_.MaxStreamBuffer / 2) || r.total == static_cast<uint32_t>(n)) {
        report = r.total;
        r.incr = 0;
        send = true;
      }
    }
    if (!send) co_return;
    // Sent after readMu_ is released, since the queue may make it wait. The frame carries the
    // total read so far, not the increase, and then the window size.
    auto f = header(cmdUPD, st.id, 8);
    for (int i = 0; i < 4; i++) f.push_back(static_cast<char>(report >> (8 * i)));
    const auto window = static_cast<uint32_t>(cfg_.MaxStreamBuffer);
    for (int i = 0; i < 4; i++) f.push_back(static_cast<char>(window >> (8 * i)));
    co_await sendFrame(std::move(f));
  }

  void startKeepAlive() {
    if (cfg_.KeepAliveDisabled) return;
    // The timers hold the session weakly and lock it only between sleeps, so they do not keep an
    // otherwise unused session alive.
    std::weak_ptr<smuxSession> weak = std::static_pointer_cast<smuxSession>(shared_from_this());
    runtime::Spawn([](std::weak_ptr<smuxSession> weak, std::chrono::milliseconds every) -> net::Task<void> {
      for (;;) {
        co_await Sleep(every);
        auto s = weak.lock();
        if (!s || s->IsClosed()) co_return;
        co_await s->sendFrame(s->header(cmdNOP, 0, 0));
      }
    }(weak, cfg_.KeepAliveInterval));
    runtime::Spawn([](std::weak_ptr<smuxSession> weak, std::chrono::milliseconds every) -> net::Task<void> {
      for (;;) {
        co_await Sleep(every);
        auto s = weak.lock();
        if (!s || s->IsClosed()) co_return;
        // A peer that sent nothing for a whole time-out is gone.
        if (!s->heard_.exchange(false)) {
          s->Close();
          co_return;
        }
      }
    }(weak, cfg_.KeepAliveTimeout));
  }

  net::Task<Error> readLoop() override {
    uint8_t h[8];
    std::string body;
    for (;;) {
      if (auto e = co_await net::ReadFull(*c_, std::span(h, 8))) co_return e;
      // Set by a frame of any kind, so the peer's NOPs count as a sign of life.
      heard_.store(true);
      if (h[0] != cfg_.Version) co_return Error("smux: invalid protocol version " + std::to_string(h[0]));
      size_t len = static_cast<size_t>(h[2] | h[3] << 8);
      uint32_t id = static_cast<uint32_t>(h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24);
      // The body is read for every command and before the stream is looked up; otherwise its bytes
      // would be taken for the next header.
      body.assign(len, '\0');
      if (len > 0) {
        if (auto e = co_await net::ReadFull(*c_, std::as_writable_bytes(std::span(body)))) co_return e;
      }
      switch (h[1]) {
        case cmdNOP: break;
        case cmdSYN:
          // A second SYN for an id still in the table is ignored.
          if (!find(id)) incoming(id);
          break;
        case cmdFIN:
          // Ends reading only. The stream stays in the table until it is closed at this end.
          if (auto st = find(id)) finish(*st);
          break;
        case cmdPSH:
          if (len == 0) break;
          if (auto st = find(id)) {
            // A full stream queue holds the whole session back, like smux's shared receive buffer.
            co_await st->in.Send(std::move(body));
          }
          break;
        case cmdUPD: {
          if (cfg_.Version != 2 || len != 8) co_return Error("smux: invalid command " + std::to_string(h[1]));
          auto u32 = [&body](size_t at) {
            const auto* p = reinterpret_cast<const uint8_t*>(body.data()) + at;
            return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
          };
          if (auto st = find(id)) {
            const uint32_t consumed = u32(0), window = u32(4);
            {
              // With the writer's own step: its count and its window change together.
              std::lock_guard lk(st->mu);
              // Both counts are 32 bits and wrap alike, so the difference holds across the wrap:
              // written 5 and consumed 4294967290 give 11 in flight.
              const uint32_t inflight = st->written.load() - consumed;
              // Replaces the window instead of adding to it. With 300000 written, 200000 consumed
              // and a window of 262144, 100000 are in flight and 162144 may still go out.
              st->sendWindow = static_cast<int64_t>(window) - static_cast<int64_t>(inflight);
            }
            // The channel holds one signal. If one is already waiting this is dropped without
            // harm, as Write reads the window itself.
            st->window.TrySend(1);
          }
          break;
        }
        default:
          co_return Error("smux: invalid command " + std::to_string(h[1]));
      }
    }
  }

 private:
  // total runs for the life of the stream and may wrap; incr starts again at each report.
  struct readCount {
    uint32_t total = 0;
    size_t incr = 0;
  };
  SmuxConfig cfg_;
  std::atomic<bool> heard_{true};
  // Streams of one session are read in different tasks but share reads_.
  std::mutex readMu_;
  std::map<uint32_t, readCount> reads_;
};

// yamux: ver(1)=0 type(1) flags(2) stream id(4) length(4), big-endian.
class yamuxSession final : public framedSession {
 public:
  yamuxSession(net::ConnPtr c, bool client) : framedSession(std::move(c), client, client ? 1 : 2) {}
  enum : uint8_t { typeData = 0, typeWindow = 1, typePing = 2, typeGoAway = 3 };
  enum : uint16_t { flagSYN = 1, flagACK = 2, flagFIN = 4, flagRST = 8 };
  static constexpr int64_t kWindow = 256 * 1024;

  // A data frame of 300 bytes for stream 1 is 00 00 00 00, 00 00 00 01, 00 00 01 2C. For window
  // frames len is the number of bytes granted, not a body size.
  static std::string header(uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
    std::string h(12, '\0');
    h[0] = 0;
    h[1] = static_cast<char>(type);
    h[2] = static_cast<char>(flags >> 8);
    h[3] = static_cast<char>(flags);
    for (int i = 0; i < 4; i++) h[4 + i] = static_cast<char>(id >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) h[8 + i] = static_cast<char>(len >> (24 - 8 * i));
    return h;
  }
  // Opens with a window frame that grants 0 extra bytes; both ends start from kWindow.
  std::string encodeOpen(uint32_t id) override { return header(typeWindow, flagSYN, id, 0); }
  std::string encodeFin(uint32_t id) override { return header(typeWindow, flagFIN, id, 0); }
  std::string encodeData(uint32_t id, std::span<const std::byte> b) override {
    auto f = header(typeData, 0, id, static_cast<uint32_t>(b.size()));
    f.append(reinterpret_cast<const char*>(b.data()), b.size());
    return f;
  }
  size_t maxFrame() const override { return 64 * 1024; }
  int64_t initialWindow() const override { return kWindow; }

  net::Task<void> consumed(stream& st, size_t n) override {
    uint32_t delta = 0;
    {
      std::lock_guard lk(ackMu_);
      auto& c = unacked_[st.id];
      c += n;
      // Grants go out in lots of at least half a window, 131072 bytes. After two reads of 100000
      // the first sends nothing and the second grants 200000. Unlike smux this is an increase, so
      // the count starts over.
      if (c >= kWindow / 2) {
        delta = static_cast<uint32_t>(c);
        unacked_.erase(st.id);
      }
    }
    if (delta > 0) co_await sendFrame(header(typeWindow, 0, st.id, delta));
  }

  net::Task<Error> readLoop() override {
    uint8_t h[12];
    std::string body;
    for (;;) {
      if (auto e = co_await net::ReadFull(*c_, std::span(h, 12))) co_return e;
      if (h[0] != 0) co_return Error("yamux: invalid protocol version " + std::to_string(h[0]));
      uint8_t type = h[1];
      uint16_t flags = static_cast<uint16_t>(h[2] << 8 | h[3]);
      uint32_t id = static_cast<uint32_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
      uint32_t len = static_cast<uint32_t>(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11];
      switch (type) {
        case typePing:
          // Returns the ping's own value in len, by which the sender can match the answer. An
          // arriving ACK needs no action.
          if (flags & flagSYN) co_await sendFrame(header(typePing, flagACK, 0, len));
          continue;
        case typeGoAway:
          co_return Error("yamux: remote end is not accepting connections");
        case typeData:
        case typeWindow:
          break;
        default:
          co_return Error("yamux: invalid message type " + std::to_string(type));
      }
      std::shared_ptr<stream> st;
      // The SYN may ride on a data or a window frame, so handling goes on below with the new
      // stream and the frame's own content.
      if (flags & flagSYN) {
        st = find(id);
        if (!st) {
          // The ACK goes out before the stream is handed over, so that it precedes the stream's first data.
          co_await sendFrame(header(typeWindow, flagACK, id, 0));
          st = incoming(id);
          if (!st) co_await sendFrame(header(typeWindow, flagRST, id, 0));
        }
      } else {
        st = find(id);
      }
      if (type == typeData) {
        // Checked before the body is allocated, so a header cannot ask for more than 262144 bytes
        // of memory.
        if (len > static_cast<uint32_t>(kWindow)) co_return Error("yamux: receive window exceeded");
        body.assign(len, '\0');
        if (len > 0) {
          // Read even when no stream was found, to stay in step with the frames that follow.
          if (auto e = co_await net::ReadFull(*c_, std::as_writable_bytes(std::span(body)))) co_return e;
          if (st) co_await st->in.Send(std::move(body));
        }
      } else if (st && len > 0) {
        // Adds the grant to what is left, as yamux sends increases.
        st->sendWindow += len;
        st->window.TrySend(1);
      }
      // Comes after the data, so bytes in the same frame are queued before the stream's queue
      // closes.
      if (st && (flags & flagFIN)) finish(*st);
      if (st && (flags & flagRST)) finish(*st, errReset());
    }
  }

 private:
  std::mutex ackMu_;
  std::map<uint32_t, size_t> unacked_;
};

}  // namespace

// Returns the first rule that is broken, or an empty Error. The keep-alive times are not looked at
// when keep-alive is disabled.
Error VerifySmuxConfig(const SmuxConfig& c) {
  if (c.Version != 1 && c.Version != 2) return Error("unsupported protocol version");
  if (!c.KeepAliveDisabled) {
    if (c.KeepAliveInterval.count() <= 0) return Error("keep-alive interval must be positive");
    // Equal values pass in spite of the wording of the message.
    if (c.KeepAliveTimeout < c.KeepAliveInterval)
      return Error("keep-alive timeout must be larger than keep-alive interval");
  }
  if (c.MaxFrameSize <= 0) return Error("max frame size must be positive");
  if (c.MaxFrameSize > 65535) return Error("max frame size must not be larger than 65535");
  if (c.MaxReceiveBuffer <= 0) return Error("max receive buffer must be positive");
  if (c.MaxStreamBuffer <= 0) return Error("max stream buffer must be positive");
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer)
    return Error("max stream buffer must not be larger than max receive buffer");
  if (c.MaxStreamBuffer > 2147483647) return Error("max stream buffer cannot be larger than 2147483647");
  return {};
}

SessionPtr NewSmuxSession(net::ConnPtr conn, bool client) { return NewSmuxSession(std::move(conn), client, {}); }

SessionPtr NewSmuxSession(net::ConnPtr conn, bool client, const SmuxConfig& config) {
  auto s = std::make_shared<smuxSession>(std::move(conn), client, config);
  // Must follow make_shared, since Start and startKeepAlive both take a pointer to the session
  // from itself.
  s->Start();
  s->startKeepAlive();
  return s;
}

SessionPtr NewYamuxSession(net::ConnPtr conn, bool client) {
  auto s = std::make_shared<yamuxSession>(std::move(conn), client);
  s->Start();
  return s;
}

Result<SessionPtr> NewSession(Protocol p, net::ConnPtr conn, bool client) {
  switch (p) {
    case Protocol::Smux: return NewSmuxSession(std::move(conn), client);
    case Protocol::Yamux: return NewYamuxSession(std::move(conn), client);
    case Protocol::H2Mux: return NewH2MuxSession(std::move(conn), client);
  }
  // The caller has handed the connection over, so a value outside the enum has to close it here.
  conn->Close();
  return Fail("unknown protocol: " + std::to_string(static_cast<int>(p)));
}

}  // namespace korvel::mux
