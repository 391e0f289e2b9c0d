/*
 * Runs many TCP and UDP sub-connections over one stream by wrapping their data in frames marked
 * with a session id. EncodeFrame and ReadFrame do the wire work, while a session owns the stream:
 * one coroutine writes queued frames and another reads frames and hands them out by id.
 * Sub-connections share the session's outgoing queue, and each reads from a queue of its own.
 * ClientSession registers them locally, and ServeConn creates them from the peer's New frames.
 * XUDPConn needs no session and talks over its stream directly with id 0.
 */
#include "korvel/transport/muxcool/muxcool.h"

#include <cstring>
#include <map>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"

namespace korvel::muxcool {

const Error& ErrSessionClosed() {
  static const Error e("mux: session closed");
  return e;
}

namespace {

void put16(std::vector<std::byte>& out, size_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xFF));
}

Error appendTarget(std::vector<std::byte>& out, const HostPort& t) {
  put16(out, t.Port());
  if (t.IsIP()) {
    if (t.Addr().Is4()) {
      out.push_back(std::byte(AtypIPv4));
      for (uint8_t b : t.Addr().As4()) out.push_back(std::byte(b));
    } else {
      out.push_back(std::byte(AtypIPv6));
      for (uint8_t b : t.Addr().As16()) out.push_back(std::byte(b));
    }
    return {};
  }
  if (!t.IsFqdn()) return Error("mux: no target address");
  // The length goes out as a single byte, so a longer name would be cut and the peer would misread
  // what follows.
  if (t.Fqdn().size() > 255) return Error("mux: target name longer than 255 bytes");
  out.push_back(std::byte(AtypDomain));
  out.push_back(std::byte(t.Fqdn().size()));
  for (char c : t.Fqdn()) out.push_back(std::byte(c));
  return {};
}

}  // namespace

Result<std::vector<std::byte>> EncodeFrame(FrameMeta m, std::span<const std::byte> data) {
  if (data.size() > 0xFFFF) return Fail(Error("mux: frame data over 65535 bytes"));
  // m is a by-value copy, so setting the option here does not reach the caller. A caller that
  // wants an empty datagram marked as data has to set it itself.
  if (!data.empty()) m.Option |= OptionData;
  std::vector<std::byte> out;
  out.reserve(2 + 4 + 1 + 2 + 1 + 256 + 8 + 2 + data.size());
  // Holds the place of the metadata length, which is known only once the target is written. The
  // length counts neither itself nor the data part: a New TCP frame to an IPv4 address has 4 + 1 +
  // 2 + 1 + 4 = 12 bytes of metadata.
  out.resize(2);
  put16(out, m.SessionID);
  out.push_back(std::byte(m.Status));
  out.push_back(std::byte(m.Option));
  if (m.Network != 0) {
    out.push_back(std::byte(m.Network));
    if (auto e = appendTarget(out, m.Target)) return Fail(e);
    if (m.Status == StatusNew && m.Network == NetworkUDP && m.XUDP)
      for (uint8_t b : *m.XUDP) out.push_back(std::byte(b));
  }
  const size_t metaLen = out.size() - 2;
  out[0] = std::byte(metaLen >> 8);
  out[1] = std::byte(metaLen & 0xFF);
  if (m.HasData()) {
    put16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// Parses the metadata after its length prefix. Id, status and option take the first four bytes,
// and a target is looked for only where the status allows one; trailing bytes that fit no field
// are ignored.
Result<FrameMeta> DecodeMeta(std::span<const uint8_t> b) {
  if (b.size() < 4) return Fail(Errorf("mux: metadata of %d bytes", int64_t(b.size())));
  FrameMeta m;
  m.SessionID = uint16_t(b[0] << 8 | b[1]);
  m.Status = b[2];
  m.Option = b[3];
  // A Keep frame names a target only for UDP (XUDP's per-datagram address).
  const bool target = m.Status == StatusNew || (m.Status == StatusKeep && b.size() > 4 && b[4] == NetworkUDP);
  if (!target) return m;
  // Eight bytes cover the four fixed ones, the network, the two-byte port and the address type, so
  // b[4] to b[7] can be read below and the address starts at 8.
  if (b.size() < 8) return Fail(Error("mux: short target"));
  m.Network = b[4];
  if (m.Network != NetworkTCP && m.Network != NetworkUDP)
    return Fail(Errorf("mux: unknown network %d", int64_t(m.Network)));
  const uint16_t port = uint16_t(b[5] << 8 | b[6]);
  size_t at = 8;
  switch (b[7]) {
    case AtypIPv4:
      if (b.size() < at + 4) return Fail(Error("mux: short target"));
      m.Target = HostPort(IP::FromBytes(b.data() + at, 4), port);
      at += 4;
      break;
    case AtypIPv6:
      if (b.size() < at + 16) return Fail(Error("mux: short target"));
      m.Target = HostPort(IP::FromBytes(b.data() + at, 16).Unmap(), port);
      at += 16;
      break;
    case AtypDomain: {
      // The first test protects the read of b[at] in the second, so their order matters.
      if (b.size() < at + 1 || b.size() < at + 1 + b[at]) return Fail(Error("mux: short target"));
      const size_t n = b[at];
      // A sub-connection to no name goes nowhere.
      if (n == 0) return Fail(Error("mux: empty target name"));
      m.Target = HostPort(std::string(reinterpret_cast<const char*>(b.data() + at + 1), n), port);
      at += 1 + n;
      break;
    }
    default:
      return Fail(Errorf("mux: unknown address type %d", int64_t(b[7])));
  }
  // The global id is optional: with fewer than eight bytes left after the address, the frame is
  // accepted without one.
  if (m.Status == StatusNew && m.Network == NetworkUDP && b.size() >= at + 8) {
    GlobalID id;
    std::memcpy(id.data(), b.data() + at, 8);
    m.XUDP = id;
  }
  return m;
}

// An end of stream at the first length is passed on as ErrEOF, since it falls between frames. Once
// a length has been read, the same end means a cut frame and becomes ErrUnexpectedEOF; ServeConn
// relies on this difference to tell a normal finish from a failure.
net::Task<Result<Frame>> ReadFrame(net::Conn& c) {
  std::array<uint8_t, 2> len;
  if (auto e = co_await net::ReadFull(c, len)) co_return Fail(e);
  const size_t metaLen = size_t(len[0]) << 8 | len[1];
  // Checked before the allocation, so the peer cannot choose a larger metadata buffer than the
  // limit.
  if (metaLen > MaxMetaLength) co_return Fail(Errorf("mux: metadata of %d bytes", int64_t(metaLen)));
  std::vector<uint8_t> meta(metaLen);
  if (auto e = co_await net::ReadFull(c, meta)) co_return Fail(e == ErrEOF() ? ErrUnexpectedEOF() : e);
  auto m = DecodeMeta(meta);
  if (!m) co_return Fail(m.error());
  Frame f;
  f.Meta = std::move(*m);
  if (f.Meta.HasData()) {
    if (auto e = co_await net::ReadFull(c, len)) co_return Fail(e == ErrEOF() ? ErrUnexpectedEOF() : e);
    f.Data.resize(size_t(len[0]) << 8 | len[1]);
    if (auto e = co_await net::ReadFull(c, f.Data)) co_return Fail(e == ErrEOF() ? ErrUnexpectedEOF() : e);
  }
  co_return f;
}

// ---- XUDP client ----

XUDPConn::XUDPConn(net::ConnPtr stream, HostPort destination, GlobalID id)
    : stream_(std::move(stream)), destination_(std::move(destination)), id_(id) {}

net::Task<Result<std::pair<size_t, HostPort>>> XUDPConn::ReadFrom(std::span<std::byte> buf) {
  // Holds a reference in the coroutine frame, so the object outlives its waits even if the caller
  // drops it.
  auto keep = shared_from_this();
  for (;;) {
    auto f = co_await ReadFrame(*stream_);
    if (!f) co_return Fail(f.error());
    if (f->Meta.Status == StatusEnd) co_return Fail(ErrEOF());
    // Frames of other ids, keep-alives and frames without data are read in full and skipped, which
    // leaves the stream at the next frame.
    if (f->Meta.SessionID != 0 || f->Meta.Status == StatusKeepAlive || !f->Meta.HasData()) continue;
    // The frame is already off the stream, so this datagram is lost and the next call reads the
    // one after it.
    if (f->Data.size() > buf.size()) co_return Fail(Error("short buffer"));
    std::memcpy(buf.data(), f->Data.data(), f->Data.size());
    HostPort from = f->Meta.Network == NetworkUDP && f->Meta.Target.IsValid() ? f->Meta.Target : destination_;
    co_return std::make_pair(f->Data.size(), std::move(from));
  }
}

net::Task<Result<size_t>> XUDPConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  auto keep = shared_from_this();
  FrameMeta m;
  m.SessionID = 0;
  m.Status = opened_ ? StatusKeep : StatusNew;
  m.Network = NetworkUDP;
  m.Target = to.IsValid() ? to : destination_;
  if (!opened_) m.XUDP = id_;
  // A New frame always carries data: its option tells the peer the session has a first datagram.
  m.Option = OptionData;
  auto f = EncodeFrame(m, buf);
  if (!f) co_return Fail(f.error());
  if (auto e = co_await net::WriteFull(*stream_, *f)) co_return Fail(e);
  // Set only after the whole frame was written. Until then each attempt is a New frame with the
  // global id; later datagrams go out as Keep frames.
  opened_ = true;
  co_return buf.size();
}

// ---- Sessions ----

class sub {
 public:
  virtual ~sub() = default;
  // One Keep frame's data for this sub-connection.
  virtual net::Task<void> deliver(Frame f) = 0;
  // The peer ended the session, or the whole session ended.
  virtual void finish(Error why) = 0;
};

// Shared by the sub-connections, the read loop and the write loop, each holding a shared_ptr to
// it. mu_ covers the id table and the closed flag, and no lock is held while a sub-connection is
// called or a frame is queued.
class session : public std::enable_shared_from_this<session> {
 public:
  session(net::ConnPtr c, bool client) : c_(std::move(c)), client_(client) {}

  // Cannot move into the constructor, since shared_from_this needs a shared_ptr that already owns
  // the object.
  void start() { runtime::Spawn(writeLoop(shared_from_this())); }

  // Success means the frame is queued, not that it was written; a later write error shows up
  // through shutdown. Waits while the queue is full, which slows down every sub-connection that
  // sends.
  net::Task<Error> send(std::vector<std::byte> f) {
    auto r = co_await out_.Send(std::move(f));
    if (!r) co_return ErrSessionClosed();
    co_return Error();
  }
  // An End frame; queued without waiting, so that closes never block.
  void sendEnd(uint16_t id) {
    FrameMeta m;
    m.SessionID = id;
    m.Status = StatusEnd;
    auto f = EncodeFrame(m, {});
    // The frame is passed without a move, so it is still whole for the spawned send when the queue
    // is full.
    if (!f || out_.TrySend(*f)) return;
    runtime::Spawn([](std::shared_ptr<session> s, std::vector<std::byte> f) -> net::Task<void> {
      co_await s->send(std::move(f));
    }(shared_from_this(), std::move(*f)));
  }

  Result<uint16_t> add(std::shared_ptr<sub> s) {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrSessionClosed());
    for (int tries = 0; tries < 0xFFFF; ++tries) {
      // The first id is 1, and after 65535 the counter wraps to 0, which is skipped along with ids
      // still in use.
      uint16_t id = ++next_;
      if (id == 0 || subs_.count(id)) continue;
      subs_[id] = std::move(s);
      return id;
    }
    return Fail(Error("mux: no free session id"));
  }
  // For ids chosen by the peer. A duplicate is refused and the sub-connection already registered
  // stays in place.
  bool addAt(uint16_t id, std::shared_ptr<sub> s) {
    std::lock_guard lk(mu_);
    if (closed_ || subs_.count(id)) return false;
    subs_[id] = std::move(s);
    return true;
  }
  // Returns a shared reference, so the sub-connection stays valid after the lock is released, even
  // if another thread removes it.
  std::shared_ptr<sub> find(uint16_t id) {
    std::lock_guard lk(mu_);
    auto it = subs_.find(id);
    return it == subs_.end() ? nullptr : it->second;
  }
  void remove(uint16_t id) {
    std::lock_guard lk(mu_);
    subs_.erase(id);
  }
  size_t count() const {
    std::lock_guard lk(mu_);
    return subs_.size();
  }

  // The first call wins and its reason reaches every sub-connection; later calls return at once.
  // The table is swapped out under the lock, but finish and any destructor run after it is
  // released: a sub-connection's Close takes the same non-recursive mutex and would deadlock.
  // Emptying the table also drops the references by which session and sub-connections hold each
  // other.
  void shutdown(Error why) {
    std::map<uint16_t, std::shared_ptr<sub>> all;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      all.swap(subs_);
    }
    c_->Close();
    out_.Close();
    for (auto& [id, s] : all) s->finish(why);
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Reads frames until the stream ends; hands New frames to onNew (server) and data to the sub-connections.
  net::Task<Error> readLoop(std::function<void(Frame)> onNew) {
    auto self = shared_from_this();
    Error why;
    for (;;) {
      auto f = co_await ReadFrame(*c_);
      if (!f) {
        why = f.error();
        break;
      }
      const uint16_t id = f->Meta.SessionID;
      switch (f->Meta.Status) {
        case StatusNew:
          // A client passes no callback, so New frames from its peer are dropped.
          if (onNew) onNew(std::move(*f));
          break;
        case StatusKeep:
          if (auto s = find(id)) {
            // Awaited, so data of one sub-connection stays in order, and a full TCP queue stops
            // this loop. UDP sub-connections return at once.
            co_await s->deliver(std::move(*f));
          } else if (!client_) {
            // Data for a session this side does not know: tell the peer it is gone.
            sendEnd(id);
          }
          break;
        case StatusEnd:
          if (auto s = find(id)) {
            // The local reference s keeps the object alive for finish after the table lets go of
            // it.
            remove(id);
            s->finish(f->Meta.Option & OptionError ? Error("mux: session ended by peer with error") : Error());
          }
          break;
        default:  // KeepAlive and unknown statuses carry nothing for a session
          break;
      }
    }
    // Does nothing if the session was already shut down elsewhere, but the read error is still
    // returned to the caller.
    shutdown(why);
    co_return why;
  }

  HostPort localAddr() const { return c_->LocalAddr(); }
  HostPort remoteAddr() const { return c_->RemoteAddr(); }

 private:
  // The only place that writes to the stream, so frames from different sub-connections never mix
  // their bytes. The parameter lives in the coroutine frame and keeps the session alive until the
  // queue closes or a write fails.
  static net::Task<void> writeLoop(std::shared_ptr<session> self) {
    for (;;) {
      auto f = co_await self->out_.Recv();
      if (!f) break;
      if (auto e = co_await net::WriteFull(*self->c_, *f)) {
        self->shutdown(e);
        break;
      }
    }
  }

  net::ConnPtr c_;
  bool client_;
  mutable std::mutex mu_;
  // Each entry owns its sub-connection, which in turn owns the session. This cycle lasts until
  // remove or shutdown takes the entry out.
  std::map<uint16_t, std::shared_ptr<sub>> subs_;
  uint16_t next_ = 0;
  bool closed_ = false;
  // Room for 64 frames from all sub-connections together; past that, senders wait for the write
  // loop.
  Chan<std::vector<std::byte>> out_{64};
};

namespace {

// Waits for a channel's next item until the deadline (0: none); nullopt with a timeout flag when it passed.
template <class T>
net::Task<std::pair<std::optional<T>, bool>> recvUntil(Chan<T>& ch, int64_t dl) {
  if (dl == 0) {
    auto v = co_await ch.Recv();
    co_return std::pair{std::move(v), false};
  }
  auto left = net::Deadline(net::Deadline::duration(dl)) - net::Clock::now();
  // A deadline already in the past counts as a timeout without a look at the queue, even if an
  // item is waiting there.
  if (left <= net::Clock::duration::zero()) co_return std::pair{std::optional<T>(), true};
  auto r = co_await FirstOf(ch.Recv(), Sleep(left));
  if (r.index() == 1) co_return std::pair{std::optional<T>(), true};
  co_return std::pair{std::move(std::get<0>(r)), false};
}

// One TCP sub-connection: received data queues in `in`; writes become Keep frames.
class subStream final : public net::Conn, public sub {
 public:
  subStream(std::shared_ptr<session> s, HostPort target) : s_(std::move(s)), target_(std::move(target)) {}
  // The session's table holds a reference as well, so dropping the user's pointer does not get
  // here while the entry remains; an explicit Close removes it.
  ~subStream() override { Close(); }

  void setId(uint16_t id) { id_ = id; }
  uint16_t id() const { return id_; }
  // The New frame goes out with the first write (client side), so that it can carry data.
  void setPendingNew(bool v) { pendingNew_ = v; }

  net::Task<void> deliver(Frame f) override {
    if (f.Data.empty()) co_return;
    // Waits while the reader is behind: the session's other sub-connections wait with it.
    co_await in_.Send(std::move(f.Data));
  }
  // The non-waiting form of deliver, for the New callback, which is a plain function and cannot
  // suspend.
  void offer(Frame f) {
    if (!f.Data.empty()) in_.TrySend(std::move(f.Data));
  }
  void finish(Error why) override {
    {
      // The error is stored before the queue closes, so a reader woken by the close finds the
      // reason. The first error is kept.
      std::lock_guard lk(mu_);
      if (why && !err_) err_ = why;
      peerEnded_ = true;
    }
    in_.Close();
  }

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto keep = shared_from_this();
    if (buf.empty()) co_return 0;
    // The queue is asked only when the last frame is used up. A 1000-byte frame read with a
    // 600-byte buffer gives 600 bytes, then 400 from pending_ without waiting.
    if (off_ >= pending_.size()) {
      {
        // The lock ends with this block, so it is not held across the wait below, where finish and
        // Close need it.
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(ErrNetClosing());
      }
      auto [next, timedOut] = co_await recvUntil(in_, readDeadline_.load());
      if (timedOut) co_return Fail(ErrTimeout());
      if (!next) {
        std::lock_guard lk(mu_);
        // Tested first because a local Close also closes the queue and must not look like an end
        // of stream. Otherwise the peer's error is reported, or ErrEOF if it ended without one.
        if (closed_) co_return Fail(ErrNetClosing());
        co_return Fail(err_ ? err_ : ErrEOF());
      }
      pending_ = std::move(*next);
      off_ = 0;
    }
    const size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto keep = shared_from_this();
    size_t done = 0;
    // The body runs at least once, so an empty first write still sends the New frame and opens the
    // sub-connection at the peer.
    do {
      {
        std::lock_guard lk(mu_);
        if (closed_ || endSent_) co_return Fail(ErrClosedPipe());
      }
      // Larger buffers are split over several frames, and closed_ is checked again before each, so
      // a Close in between fails the rest of the write.
      const size_t n = std::min(buf.size() - done, MaxFrameData);
      FrameMeta m;
      m.SessionID = id_;
      m.Status = StatusKeep;
      // Only the first frame names a network and target. Later ones leave Network unset, and
      // EncodeFrame then writes no address.
      if (pendingNew_) {
        m.Status = StatusNew;
        m.Network = NetworkTCP;
        m.Target = target_;
      }
      auto f = EncodeFrame(m, buf.subspan(done, n));
      if (!f) co_return Fail(f.error());
      if (auto e = co_await s_->send(std::move(*f))) co_return Fail(e);
      // Cleared only once the New frame is queued. If the send fails, Close still sees a
      // sub-connection the peer has not heard of.
      pendingNew_ = false;
      done += n;
    } while (done < buf.size());
    co_return buf.size();
  }

  // The protocol has no half-close: End ends the sub-connection for both sides, so it waits for Close.
  Error CloseWrite() override { return {}; }
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      endSent_ = true;
    }
    in_.Close();
    // After a shutdown the table is already empty and the stream closed, so there is neither an
    // End to send nor an entry to remove.
    if (!s_->closed()) {
      // A client sub-connection never written to was never opened on the wire.
      if (!pendingNew_) s_->sendEnd(id_);
      s_->remove(id_);
    }
    return {};
  }
  HostPort LocalAddr() const override { return s_->localAddr(); }
  HostPort RemoteAddr() const override { return s_->remoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override {
    // Stored as a tick count in which 0 stands for no deadline. A read that is already waiting
    // keeps the value it loaded; the change applies from the next one.
    readDeadline_.store(t.time_since_epoch().count());
    return {};
  }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<session> s_;
  HostPort target_;
  uint16_t id_ = 0;
  bool pendingNew_ = false;
  // Up to 64 frames wait here for the reader; when it is full, deliver holds up the session's read
  // loop.
  Chan<std::vector<std::byte>> in_{64};
  std::mutex mu_;
  Error err_;
  bool closed_ = false, endSent_ = false, peerEnded_ = false;
  // The frame being read, consumed up to off_.
  std::vector<std::byte> pending_;
  size_t off_ = 0;
  std::atomic<int64_t> readDeadline_{0};
};

// One UDP sub-connection: datagrams with their addresses queue in `in`; a full queue drops.
class subPacket final : public net::PacketConn, public sub {
 public:
  subPacket(std::shared_ptr<session> s, HostPort target, bool xudp)
      : s_(std::move(s)), target_(std::move(target)), xudp_(xudp) {}
  ~subPacket() override { Close(); }

  void setId(uint16_t id) { id_ = id; }
  void setPendingNew(std::optional<GlobalID> id) {
    pendingNew_ = true;
    globalID_ = id;
  }

  // Never waits, so a slow datagram reader cannot hold up the other sub-connections.
  net::Task<void> deliver(Frame f) override {
    offer(std::move(f));
    co_return;
  }
  void offer(Frame f) {
    if (f.Data.empty()) return;
    // Refreshed before queueing, so a datagram dropped for lack of room still counts as activity;
    // an empty one does not.
    lastActive_.store(nowTicks());
    HostPort from = f.Meta.Network == NetworkUDP && f.Meta.Target.IsValid() ? f.Meta.Target : target_;
    // The address is queued with the data because XUDP datagrams of one sub-connection may come
    // from different peers.
    in_.TrySend(std::pair{std::move(f.Data), std::move(from)});
  }
  void finish(Error why) override {
    {
      std::lock_guard lk(mu_);
      if (why && !err_) err_ = why;
    }
    in_.Close();
  }

  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    auto keep = shared_from_this();
    std::optional<std::pair<std::vector<std::byte>, HostPort>> next;
    for (;;) {
      const int64_t dl = readDeadline_.load();
      // Without the idle bound a read would wait, holding this sub-connection, as long as the stream lives.
      int64_t until = dl;
      bool idle = false;
      if (idle_.count() > 0) {
        // Waits until the earlier of deadline and idle limit. With the last datagram at 100 s, an
        // idle limit of 60 s and a deadline at 200 s, the wait ends at 160 s. A write at 130 s
        // moves the limit to 190 s, and the check after the wait then loops again.
        const int64_t lapse = lastActive_.load() + idle_.count();
        if (dl == 0 || lapse < dl) {
          until = lapse;
          idle = true;
        }
      }
      auto [got, timedOut] = co_await recvUntil(in_, until);
      if (!timedOut) {
        next = std::move(got);
        break;
      }
      // A datagram written meanwhile keeps it open.
      if (idle && lastActive_.load() + idle_.count() > nowTicks()) continue;
      co_return Fail(ErrTimeout());
    }
    if (!next) {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
      co_return Fail(err_ ? err_ : ErrEOF());
    }
    // The datagram has left the queue by now, so it is lost rather than cut to fit.
    if (next->first.size() > buf.size()) co_return Fail(Error("short buffer"));
    std::memcpy(buf.data(), next->first.data(), next->first.size());
    co_return std::make_pair(next->first.size(), std::move(next->second));
  }

  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    auto keep = shared_from_this();
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrClosedPipe());
    }
    FrameMeta m;
    m.SessionID = id_;
    m.Status = StatusKeep;
    // Set explicitly because EncodeFrame marks data only for a non-empty buffer, and an empty
    // datagram should still be sent as one.
    m.Option = OptionData;
    if (pendingNew_) {
      m.Status = StatusNew;
      m.Network = NetworkUDP;
      m.Target = target_;
      m.XUDP = globalID_;
    } else if (xudp_) {
      // Every XUDP datagram names its peer: the destination on the way out, the source on the way back.
      m.Network = NetworkUDP;
      // An invalid address falls back to the target given at opening. Without XUDP, Keep frames
      // carry no address and the argument goes unused.
      m.Target = to.IsValid() ? to : target_;
    }
    auto f = EncodeFrame(m, buf);
    if (!f) co_return Fail(f.error());
    if (auto e = co_await s_->send(std::move(*f))) co_return Fail(e);
    pendingNew_ = false;
    lastActive_.store(nowTicks());
    co_return buf.size();
  }

  // Reads end with a time-out once no datagram went either way for d.
  void setIdleTimeout(std::chrono::seconds d) {
    // Call before the first read, since idle_ is not atomic. Setting the activity time starts the
    // count from now; left at 0, the limit would lie far in the past and the first read would time
    // out at once.
    idle_ = std::chrono::duration_cast<net::Deadline::duration>(d);
    lastActive_.store(nowTicks());
  }

  Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      // Set before the queue closes, so that a reader woken by it reports ErrNetClosing, and a
      // second Close returns early.
      closed_ = true;
    }
    in_.Close();
    if (!s_->closed()) {
      if (!pendingNew_) s_->sendEnd(id_);
      s_->remove(id_);
    }
    return {};
  }
  HostPort LocalAddr() const override { return s_->localAddr(); }
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_.store(t.time_since_epoch().count());
    return {};
  }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<session> s_;
  HostPort target_;
  bool xudp_;
  uint16_t id_ = 0;
  bool pendingNew_ = false;
  std::optional<GlobalID> globalID_;
  static int64_t nowTicks() { return net::Clock::now().time_since_epoch().count(); }

  // Holds 128 datagrams; further ones are dropped until the reader catches up.
  Chan<std::pair<std::vector<std::byte>, HostPort>> in_{128};
  std::mutex mu_;
  Error err_;
  bool closed_ = false;
  std::atomic<int64_t> readDeadline_{0};
  // Zero turns the idle limit off, which is how client sub-connections run.
  net::Deadline::duration idle_{0};
  std::atomic<int64_t> lastActive_{0};
};

}  // namespace

// ---- Client ----

ClientSession::ClientSession(net::ConnPtr stream) : s_(std::make_shared<session>(std::move(stream), true)) {
  s_->start();
  // The read loop gets its own reference to the session, so it does not depend on this object's
  // lifetime. It ends when shutdown closes the stream and the pending read fails.
  runtime::Spawn([](std::shared_ptr<session> s) -> net::Task<void> {
    co_await s->readLoop(nullptr);
  }(s_));
}

ClientSession::~ClientSession() { Close(); }

// Sends nothing and does not wait for the peer: the target travels with the first write, so an
// unreachable one shows up only in later reads or writes. Fails if the session has ended or no id
// is free.
net::Task<Result<net::ConnPtr>> ClientSession::OpenStream(HostPort target) {
  auto st = std::make_shared<subStream>(s_, std::move(target));
  auto id = s_->add(st);
  if (!id) co_return Fail(id.error());
  st->setId(*id);
  st->setPendingNew(true);
  co_return net::ConnPtr(st);
}

net::Task<Result<net::PacketConnPtr>> ClientSession::OpenPacket(HostPort target, std::optional<GlobalID> id) {
  // Giving an id also switches on an address for each datagram; without one, all datagrams go to
  // the target.
  auto pc = std::make_shared<subPacket>(s_, std::move(target), id.has_value());
  auto sid = s_->add(pc);
  if (!sid) co_return Fail(sid.error());
  pc->setId(*sid);
  pc->setPendingNew(id);
  co_return net::PacketConnPtr(pc);
}

size_t ClientSession::NumSessions() const { return s_->count(); }

Error ClientSession::Close() {
  s_->shutdown(ErrSessionClosed());
  return {};
}

// ---- Server ----

namespace {

// The handler is a frame parameter: a coroutine lambda's captures live in the function object, not the frame.
template <class C>
net::Task<void> runHandler(std::function<net::Task<void>(C, HostPort)> fn, C c, HostPort target) {
  co_await fn(std::move(c), std::move(target));
}

}  // namespace

// Runs for the lifetime of the stream and returns when its read loop ends. Handlers are spawned
// rather than awaited, so a long-running one does not keep other sub-connections from being
// served.
net::Task<Error> ServeConn(net::ConnPtr conn, ServerHandler h) {
  auto s = std::make_shared<session>(std::move(conn), false);
  s->start();
  auto onNew = [s, h](Frame f) {
    const uint16_t id = f.Meta.SessionID;
    const HostPort target = f.Meta.Target;
    if (f.Meta.Network == NetworkTCP) {
      auto st = std::make_shared<subStream>(s, target);
      // The id must be set before addAt makes the object visible to others, and before the handler
      // can write with it.
      st->setId(id);
      if (!s->addAt(id, st)) return;
      // The queue is empty: the first data goes in ahead of any later frame.
      st->offer(std::move(f));
      // With no handler the sub-connection is closed at once, which queues an End frame so the
      // peer does not wait for an answer.
      if (h.NewConnection) runtime::Spawn(runHandler<net::ConnPtr>(h.NewConnection, st, target));
      else st->Close();
      return;
    }
    // DecodeMeta refuses networks other than TCP and UDP, so what arrives here is UDP.
    auto pc = std::make_shared<subPacket>(s, target, f.Meta.XUDP.has_value());
    pc->setId(id);
    // Frees sub-connections whose peer goes silent without an End frame: the handler's read times
    // out, and it can then close.
    pc->setIdleTimeout(UDPIdleTimeout);
    if (!s->addAt(id, pc)) return;
    pc->offer(std::move(f));
    if (h.NewPacketConnection) runtime::Spawn(runHandler<net::PacketConnPtr>(h.NewPacketConnection, pc, target));
    else pc->Close();
  };
  auto e = co_await s->readLoop(onNew);
  // An end between frames and a local close are normal ways to finish and give no error. A stream
  // cut inside a frame, or a malformed frame, is returned to the caller.
  if (e.Is(ErrEOF()) || e.Is(ErrNetClosing()) || e.Is(ErrSessionClosed())) co_return Error();
  co_return e;
}

}  // namespace korvel::muxcool
