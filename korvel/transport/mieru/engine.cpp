/*
 * Carries many byte-stream sessions over one encrypted TCP connection or UDP flow, for a client
 * that dials and a server that accepts. A session's Write cuts its bytes into segments that its
 * underlay seals and sends; on the way in the underlay opens each segment and deliver routes it by
 * session id into the queue that Read drains. Over UDP the underlay also keeps order,
 * acknowledgements, retransmission and windows, driven by arriving datagrams and a ticker. Each
 * session starts with a SOCKS5 request and reply: DialContext sends the request, and serveSession
 * parses it before Accept hands the session out. Store must come before Start, and Start before
 * dialing or accepting.
 */
#include "korvel/transport/mieru/engine.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/mieru/congestion.h"
#include "korvel/ntp/time.h"

namespace korvel::mieru {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The limit is tested before a segment is added, so a queue can pass 4 MiB by one segment. It
// binds only the pushes that may wait, which are those of the TCP read loop.
constexpr size_t kSessionQueueBytes = 4u << 20;
// What a UDP session takes in without being read: its receive window, in segments.
constexpr uint16_t kUDPReceiveQueue = 512;
// The first transmission counts. With a 200 ms time-out growing by half up to 10 s, and only the
// ticker resending, the 20 time-outs add up to about 123 s before the session is given up.
constexpr int kMaxTransmissions = 20;
// The grain of everything the ticker does: a retransmission or a deferred ACK can be late by about
// this much.
constexpr auto kTick = 10ms;
constexpr auto kMaxRTO = Congestion::MaxRTO;
// An idle UDP session still acknowledges every 5 s or a little more.
constexpr auto kHeartbeat = 5s;
constexpr int kHeartbeatJitterMs = 1000;
// Used on both sides: the client's wait for the SOCKS5 reply, and the server's waits for a
// connection's first block and for a new session's request.
constexpr auto kHandshakeWait = 10s;
constexpr auto kIdleUnderlay = 60s;
// Named, so that no co_await holds a temporary span.
constexpr std::span<const uint8_t> kNoPayload;

uint32_t randU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}
// A number from 0 to n - 1, and 0 when n is 0 or less. Callers pass a limit plus one, so a padding
// limit of 0 gives randBelow(1), which is 0: no padding.
int randBelow(int n) { return n <= 0 ? 0 : static_cast<int>(randU32() % static_cast<uint32_t>(n)); }

// Frees an AsyncMutex on every way out of a scope, co_return included. Taking the lock needs a
// co_await, which a constructor cannot do, so each user locks first and then makes this guard.
struct unlock {
  net::packet::AsyncMutex& m;
  ~unlock() { m.Unlock(); }
};

// n must not be negative, since the cast would turn it into a huge size; the callers pass lengths
// drawn by randBelow.
std::vector<uint8_t> padding(int n) {
  std::vector<uint8_t> p(static_cast<size_t>(n));
  if (n > 0) RAND_bytes(p.data(), n);
  return p;
}

class underlay;

// One session: its receive queue (filled by the underlay) and its sends (through the underlay).
class session final : public net::Conn {
 public:
  // The session keeps its underlay alive and the underlay's map keeps the session. That cycle is
  // broken when remove or endAll takes the session out of the map.
  session(std::shared_ptr<underlay> u, uint32_t id) : u_(std::move(u)), id_(id) {}

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Error Close() override;
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  // A read waits on the queue alone, so a passed deadline leaves nothing half-read.
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_ = t;
    // Wakes a Read that is already waiting, so that it goes round its loop and takes up the new
    // deadline.
    readable_.TrySend(0);
    return {};
  }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

  // From the underlay.
  net::Task<void> push(std::vector<uint8_t> data, bool wait);
  void end(Error e);
  // Segments received and not yet read.
  size_t queued() {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  uint32_t id() const { return id_; }
  const std::shared_ptr<underlay>& u() const { return u_; }

  // Open, data and close segments each take a number from here. A bare UDP ACK only quotes the
  // next one without taking it.
  std::atomic<uint32_t> sendSeq{0};
  std::atomic<bool> opened{false};  // the open request went out (client) or came in (server)
  std::atomic<bool> localClosed{false};
  std::atomic<bool> peerClosed{false};
  // Data goes out in low-entropy form in this mode (0: off) and mask rotation.
  std::atomic<int> lowEntropyMode{0}, maskRotation{0};

  // UDP reliability, under the underlay's lock.
  struct outgoing {
    // Kept as first built. retransmit refreshes the time and the acknowledgement fields in a copy,
    // while the sequence number stays, so the peer can recognise a repeat.
    Metadata md;
    std::vector<uint8_t> payload;
    Steady::time_point due, sent;
    Steady::duration rto = Congestion::InitialRTO;
    int tx = 0;  // towards giving up; an acknowledgement that the peer has no room starts it again
    // Bars the segment from giving a round-trip sample, because an ACK does not tell which copy it
    // answers.
    bool resent = false;
  };
  // Keyed by sequence number, so begin() is the oldest unacknowledged segment, the one that probes
  // and fast repairs resend. Open and close segments are held here too.
  std::map<uint32_t, outgoing> inflight;
  // The next sequence number due in order. All before it has been taken, and it goes to the peer
  // as UnAckSeq.
  uint32_t recvNext = 0;
  // Segments that came ahead of a gap. An arrival is kept only when it lies less than roomOf ahead
  // of recvNext, so at most 511 can wait here.
  std::map<uint32_t, std::pair<Metadata, std::vector<uint8_t>>> ooo;
  // Asks for an ACK with the present datagram or, when set by a reader, at the next tick.
  // ackPending counts segments taken since the last acknowledgement; fillAck clears both.
  bool ackNow = false;
  int ackPending = 0;
  // Taken as a full window until the first acknowledgement tells the real one. At 0 sendLimit lets
  // a single probe out.
  uint16_t peerWindow = kUDPReceiveQueue;
  // The furthest acknowledgement seen so far. An older one that arrives late is ignored whole, its
  // window included.
  uint32_t peerUnAck = 0;
  // Where the last bare ACK stood; a further bare ACK at the same place counts in dupAcks.
  uint32_t lastAck = 0;
  int dupAcks = 0;
  // closeSent covers the close request and the close response alike: whichever goes first is the
  // session's only closing segment over UDP.
  bool closeSent = false, closeAcked = false;
  Congestion cc;
  // Stays at its zero value until the first datagram is queued, and until then the ticker sends no
  // heartbeat.
  Steady::time_point heartbeatAt{};
  // The window last told to the peer; a read that reopens a nearly closed one tells it again.
  std::atomic<uint16_t> advertised{kUDPReceiveQueue};
  // One slot is enough: a token only means "look again", and the waiting sender tests every
  // condition anew.
  Chan<int> sendSpace{1};

 private:
  std::shared_ptr<underlay> u_;
  uint32_t id_;
  // Guards the receive queue, the segment being read and the end state below. It may be taken
  // while the underlay's lock is held, so nothing may call into the underlay while holding it.
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> q_;
  // Bytes in q_ only; the segment already moved to cur_ is no longer counted.
  size_t qBytes_ = 0;
  std::vector<uint8_t> cur_;
  size_t curOff_ = 0;
  // Set once by end. Read gives out what is queued first and reports err_ after that.
  bool eof_ = false;
  Error err_;
  Chan<int> readable_{1};
  Chan<int> space_{1};
  std::atomic<net::Deadline> readDeadline_{net::Deadline{}};
};
using sessionPtr = std::shared_ptr<session>;

// One TCP connection or UDP flow and its sessions.
class underlay : public std::enable_shared_from_this<underlay> {
 public:
  underlay(bool client, std::string user, Shaping shaping)
      : client_(client), user_(std::move(user)), shaping_(std::move(shaping)) {
    uint8_t b = 0;
    RAND_bytes(&b, 1);
    padBit_ = b & 1;
  }
  virtual ~underlay() = default;

  // Sends one segment of s (open, data or close) in order.
  virtual net::Task<Error> send(sessionPtr s, Proto type, uint8_t status, std::span<const uint8_t> payload) = 0;
  // The most plain bytes one data segment of s carries.
  virtual size_t maxPayload(const session& s) const = 0;
  // s's reader took a segment.
  virtual void taken(session&) {}
  virtual void close() = 0;
  virtual HostPort local() const = 0;
  virtual HostPort remote() const = 0;
  virtual bool isUDP() const = 0;

  bool client() const { return client_; }
  const std::string& user() const { return user_; }
  bool closed() const { return closed_; }
  // Sessions stay counted until they are removed, which over UDP is after their last segments are
  // acknowledged. An underlay that is still closing sessions is therefore not idle.
  size_t sessionCount() {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }
  Steady::time_point lastUsed() {
    std::lock_guard lk(mu_);
    return lastUsed_;
  }
  // Payload bytes of both directions, without padding, tags or retransmissions. pick compares this
  // with its limit when it looks for an underlay to share.
  uint64_t traffic() const { return traffic_; }

  // A new client session with a fresh non-zero id.
  sessionPtr newSession() {
    std::lock_guard lk(mu_);
    for (;;) {
      uint32_t id = randU32();
      // An id closed within the last minute is passed over too, so that late segments of the old
      // session cannot land in the new one.
      if (id == 0 || sessions_.count(id) || recent_.count(id)) continue;
      auto s = std::make_shared<session>(shared_from_this(), id);
      // Only client sessions start with the configured mode. A server session starts at 0 and gets
      // its mode in deliver, with the first low-entropy data.
      s->lowEntropyMode = shaping_.LowEntropyMode;
      s->maskRotation = shaping_.MaskRotation;
      sessions_[id] = s;
      lastUsed_ = Steady::now();
      return s;
    }
  }
  sessionPtr find(uint32_t id) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // May be called twice for one id: the second call erases nothing and so does not report an empty
  // underlay again.
  void remove(uint32_t id) {
    bool last = false;
    {
      std::lock_guard lk(mu_);
      if (sessions_.erase(id)) {
        recent_[id] = Steady::now();
        lastUsed_ = Steady::now();
        last = sessions_.empty();
      }
      // Old entries are cleared only here, so an id counts as recently closed for at least a
      // minute, and longer when no session is removed meanwhile.
      for (auto it = recent_.begin(); it != recent_.end();)
        it = Steady::now() - it->second > 60s ? recent_.erase(it) : std::next(it);
    }
    // Called with mu_ free, because the callback may close the underlay and endAll takes mu_
    // again.
    if (last && onEmpty) onEmpty(*this);
  }
  bool recentlyClosed(uint32_t id) {
    std::lock_guard lk(mu_);
    return recent_.count(id) != 0;
  }
  // A copy of the list, so that callers can work on the sessions without holding mu_, and removals
  // cannot upset their loop.
  std::vector<sessionPtr> all() {
    std::lock_guard lk(mu_);
    std::vector<sessionPtr> v;
    for (auto& [_, s] : sessions_) v.push_back(s);
    return v;
  }
  // Every session ended with e; the map emptied.
  void endAll(Error e) {
    // The sessions are moved out under the lock and ended after it. Neither recent_ nor onEmpty is
    // touched, so closing an underlay does not call back into itself.
    std::map<uint32_t, sessionPtr> m;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      m.swap(sessions_);
    }
    for (auto& [_, s] : m) s->end(e);
  }

  // Server: a session that came in with an open request; client: the last session closed.
  std::function<void(sessionPtr)> onOpen;
  std::function<void(underlay&)> onEmpty;

 protected:
  // Fills what both carriers share; the caller adds the sequence number and the padding lengths.
  // PayloadLen has 16 bits, so the payload must already be cut to maxPayload.
  Metadata metadataFor(const session& s, Proto type, uint8_t status, size_t payloadLen) {
    Metadata md;
    md.Type = type;
    md.Timestamp = MinutesOf(ntp::Now());
    md.SessionID = s.id();
    md.Status = status;
    md.PayloadLen = static_cast<uint16_t>(payloadLen);
    if (IsLowEntropyProto(type)) MakeLowEntropy(md, s.lowEntropyMode, s.maskRotation, payloadLen);
    return md;
  }
  // A received segment of a known or new session, in order.
  net::Task<void> deliver(const Metadata& md, std::vector<uint8_t> payload, bool wait);
  void countTraffic(size_t n) { traffic_ += n; }

  bool client_;
  std::string user_;
  Shaping shaping_;
  bool padBit_ = false;  // the low-entropy padding bit, one per sender
  std::mutex mu_;
  std::map<uint32_t, sessionPtr> sessions_;
  std::map<uint32_t, Steady::time_point> recent_;
  std::atomic<bool> closed_{false};
  Steady::time_point lastUsed_ = Steady::now();
  std::atomic<uint64_t> traffic_{0};
};

// Hands out at most one segment's bytes per call. A segment of 1000 bytes read with a 400-byte
// buffer comes as 400, 400 and 200, with cur_ and curOff_ holding the place between calls.
net::Task<Result<size_t>> session::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  for (;;) {
    bool took = false;
    size_t got = 0;
    {
      std::lock_guard lk(mu_);
      if (curOff_ >= cur_.size() && !q_.empty()) {
        cur_ = std::move(q_.front());
        q_.pop_front();
        curOff_ = 0;
        qBytes_ -= cur_.size();
        // Lets a push that waits for queue space look again.
        space_.TrySend(0);
        took = true;
      }
      if (curOff_ < cur_.size()) {
        size_t n = std::min(b.size(), cur_.size() - curOff_);
        std::memcpy(b.data(), cur_.data() + curOff_, n);
        curOff_ += n;
        got = n;
      } else if (eof_) {
        co_return Fail(err_ ? err_ : ErrEOF());
      }
    }
    // Only after mu_ is released: over UDP taken asks for the queue's length, which takes mu_
    // again, and then takes the underlay's own lock.
    if (took) u_->taken(*this);
    if (got) co_return got;
    {
      std::lock_guard lk(mu_);
      // A segment or the end may have come since the first look, and then there is nothing to wait
      // for.
      if (!q_.empty()) continue;
      if (eof_) co_return Fail(err_ ? err_ : ErrEOF());
    }
    auto r = readable_;
    const net::Deadline dl = readDeadline_;
    if (dl == net::Deadline{}) {
      (void)co_await r.Recv();
      // A token may be left over from a segment that is already read, so a wake-up proves nothing
      // and the queue is looked at again.
      continue;
    }
    const auto now = net::Clock::now();
    // Reached only with nothing to read, so queued data is still given out after the deadline has
    // passed. The result of the timed wait below is dropped, because the next round finds either
    // data or the passed deadline.
    if (dl <= now) co_return Fail(ErrTimeout());
    (void)co_await WithTimeout(
        [](Chan<int> r) -> net::Task<Result<int>> {
          auto v = co_await r.Recv();
          co_return v.value_or(0);
        }(r),
        dl - now);
  }
}

// TCP pushes with wait set: a full queue then holds up the connection's read loop, and with it its
// other sessions. UDP pushes without waiting, since the advertised window already bounds the
// unread segments.
net::Task<void> session::push(std::vector<uint8_t> data, bool wait) {
  if (data.empty()) co_return;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // What arrives after the end is dropped. This also frees a push that was waiting for space
      // when the session ended.
      if (eof_) co_return;
      if (!wait || qBytes_ < kSessionQueueBytes) {
        qBytes_ += data.size();
        q_.push_back(std::move(data));
        readable_.TrySend(0);
        co_return;
      }
    }
    auto sp = space_;
    (void)co_await sp.Recv();
  }
}

void session::end(Error e) {
  {
    std::lock_guard lk(mu_);
    // The first reason stays. After a local Close the reader sees ErrNetClosing even when the
    // peer's close arrives later.
    if (!eof_) {
      eof_ = true;
      err_ = std::move(e);
    }
  }
  // Each waiter must be woken, as no further event may come: a Read, a push held by a full queue,
  // and a UDP send held by the window.
  readable_.TrySend(0);
  space_.TrySend(0);
  sendSpace.TrySend(0);
}

net::Task<Result<size_t>> session::Write(std::span<const std::byte> b) {
  if (localClosed || peerClosed) co_return Fail(ErrNetClosing());
  auto u = u_;
  auto self = std::static_pointer_cast<session>(shared_from_this());
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  const bool lowEntropy = lowEntropyMode != 0;
  // The exchange lets just one of several concurrent writers send the open request. On the server
  // deliver has already set the flag, so server writes go straight to data segments.
  if (!opened.exchange(true) && u->client()) {
    // Low-entropy data never rides in the open request, which has no low-entropy form.
    const bool carry = bytes.size() <= MaxSessionPayload && !lowEntropy;
    if (auto e = co_await u->send(self, Proto::OpenSessionRequest, 0, carry ? bytes : std::span<const uint8_t>()))
      co_return Fail(e);
    // The whole buffer went with the open request. Otherwise the request went out empty and all
    // the bytes follow as data segments.
    if (carry) co_return b.size();
  }
  const Proto type = u->client() ? (lowEntropy ? Proto::DataClientToServerLowEntropy : Proto::DataClientToServer)
                                  : (lowEntropy ? Proto::DataServerToClientLowEntropy : Proto::DataServerToClient);
  const size_t max = u->maxPayload(*this);
  // With max 1000, a write of 2500 bytes goes as 1000, 1000 and 500. A failure part of the way is
  // reported as an error, without telling how much went out. An empty buffer sends no data
  // segment.
  for (size_t off = 0; off < bytes.size();) {
    const size_t n = std::min(max, bytes.size() - off);
    if (auto e = co_await u->send(self, type, 0, bytes.subspan(off, n))) co_return Fail(e);
    off += n;
  }
  co_return b.size();
}

Error session::Close() {
  // A second Close does nothing, so one close request at most is started here.
  if (localClosed.exchange(true)) return {};
  end(ErrNetClosing());
  auto self = std::static_pointer_cast<session>(shared_from_this());
  // Close is no coroutine and cannot wait for the send, so a task of its own does it. The task
  // holds the session, which may have no other owner by then.
  runtime::Spawn([](sessionPtr s) -> net::Task<void> {
    auto u = s->u();
    // A peer that closed first has been answered by deliver already, and a closed underlay can
    // carry nothing.
    if (!s->peerClosed && !u->closed()) {
      (void)co_await u->send(s, Proto::CloseSessionRequest, 0, kNoPayload);
    }
    // Over UDP the session must stay known until its close segment is acknowledged, so there the
    // ticker removes it.
    if (!u->isUDP()) u->remove(s->id());
  }(std::move(self)));
  return {};
}

HostPort session::LocalAddr() const { return u_->local(); }
HostPort session::RemoteAddr() const { return u_->remote(); }

// Acts on one segment that is next in order: the TCP loop calls it for each segment read,
// onSegment for those it has put in sequence. Bare ACKs have no effect here.
net::Task<void> underlay::deliver(const Metadata& md, std::vector<uint8_t> payload, bool wait) {
  auto s = find(md.SessionID);
  switch (md.Type) {
    case Proto::OpenSessionRequest: {
      if (client_ || md.SessionID == 0) co_return;
      if (!s) {
        // A late copy of an open request must not bring a closed session back to life.
        if (recentlyClosed(md.SessionID)) co_return;
        std::lock_guard lk(mu_);
        s = std::make_shared<session>(shared_from_this(), md.SessionID);
        sessions_[md.SessionID] = s;
        lastUsed_ = Steady::now();
      }
      // Over UDP onSegment has already put the session in the map, unopened, so this flag and not
      // the map tells a first open request from a repeat.
      if (s->opened.exchange(true)) co_return;
      // The payload, which may hold the start of the SOCKS5 request, is queued before onOpen
      // starts the reader. The queue of a new session is empty, so there is no need to wait.
      co_await s->push(std::move(payload), false);
      (void)co_await send(s, Proto::OpenSessionResponse, 0, kNoPayload);
      if (onOpen) onOpen(s);
      co_return;
    }
    // Needs no action: the client's Write went on without it, and success is told by the SOCKS5
    // reply.
    case Proto::OpenSessionResponse:
      co_return;
    case Proto::CloseSessionRequest:
      if (s) {
        s->peerClosed = true;
        // Data queued before this stays readable, and ErrEOF comes after it.
        s->end(ErrEOF());
        (void)co_await send(s, Proto::CloseSessionResponse, 0, kNoPayload);
        if (!isUDP()) remove(s->id());
      }
      co_return;
    case Proto::CloseSessionResponse:
      if (s) {
        s->peerClosed = true;
        s->end(ErrEOF());
        if (!isUDP()) remove(s->id());
      }
      co_return;
    case Proto::DataClientToServerLowEntropy:
      // The answer goes low-entropy too: in this side's own mode, else in the client's.
      if (s && !client_ && s->lowEntropyMode == 0) {
        // The rotation is set before the mode, so that a Write which sees a mode other than 0
        // finds the rotation in place.
        s->maskRotation = shaping_.LowEntropyMode ? shaping_.MaskRotation : md.MaskRotation;
        s->lowEntropyMode = shaping_.LowEntropyMode ? shaping_.LowEntropyMode : md.LowEntropyMode;
      }
      [[fallthrough]];
    case Proto::DataClientToServer:
    case Proto::DataServerToClient:
    case Proto::DataServerToClientLowEntropy:
      if (s) {
        countTraffic(payload.size());
        co_await s->push(std::move(payload), wait);
      }
      co_return;
    default:
      co_return;
  }
}

// ---- TCP ----

class tcpUnderlay final : public underlay {
 public:
  tcpUnderlay(bool client, std::string user, Shaping shaping, net::ConnPtr c, Key key)
      : underlay(client, std::move(user), std::move(shaping)), conn_(std::move(c)), key_(key) {
    // One nonce serves the whole sending direction: it goes out once ahead of the first segment
    // and is then incremented after each seal, in step with the reader.
    sendNonce_ = NewNonce(shaping_, user_, true);
  }

  size_t maxPayload(const session& s) const override {
    const int mode = s.lowEntropyMode;
    return mode ? MaxLowEntropyTCPPayload(mode) : MaxTCPPayload;
  }
  bool isUDP() const override { return false; }
  HostPort local() const override { return conn_->LocalAddr(); }
  HostPort remote() const override { return conn_->RemoteAddr(); }
  void close() override {
    // The sessions end before the connection closes, so their reason is ErrNetClosing and not the
    // read error that the closing causes.
    endAll(ErrNetClosing());
    conn_->Close();
  }

  net::Task<Error> send(sessionPtr s, Proto type, uint8_t status, std::span<const uint8_t> payload) override {
    // Held until the segment is fully written. Nonces are counted, not sent, so segments must
    // reach the wire in the order in which they were sealed.
    co_await wmu_.Lock();
    unlock g{wmu_};
    if (closed_) co_return ErrNetClosing();
    Metadata md = metadataFor(*s, type, status, payload.size());
    md.Seq = s->sendSeq++;
    const bool session = IsSessionProto(type);
    // Session segments carry no prefix padding, only a suffix; datagram keeps the same rule for
    // UDP.
    if (!session) md.PrefixLen = static_cast<uint8_t>(randBelow(shaping_.MaxPrefix + 1));
    md.SuffixLen = static_cast<uint8_t>(randBelow(shaping_.MaxSuffix + 1));
    std::vector<uint8_t> out;
    out.reserve(NonceSize + SealedMetadataSize + md.PrefixLen + md.PayloadLen + TagSize + md.SuffixLen);
    if (!nonceSent_) {
      out.insert(out.end(), sendNonce_.begin(), sendNonce_.end());
      nonceSent_ = true;
    }
    auto plain = EncodeMetadata(md);
    size_t at = out.size();
    out.resize(at + SealedMetadataSize);
    Seal(key_, sendNonce_, plain, out.data() + at);
    // The same key and nonce must not seal twice, and the receiver counts along: a missed step
    // makes the next segment fail to open.
    Increment(sendNonce_);
    auto pre = padding(md.PrefixLen);
    out.insert(out.end(), pre.begin(), pre.end());
    // An empty payload is neither sealed nor counted, so a segment uses one nonce without payload
    // and two with it. loop tests PayloadLen to the same effect.
    if (!payload.empty()) {
      SealPayload(key_, sendNonce_, md, padBit_, payload, out);
      Increment(sendNonce_);
    }
    auto suf = padding(md.SuffixLen);
    out.insert(out.end(), suf.begin(), suf.end());
    countTraffic(payload.size());
    auto c = conn_;
    if (shaping_.Fragment && out.size() > 16) {
      // Pieces between sqrt(len)+1 and len/2, with short sleeps between them.
      size_t off = 0;
      while (off < out.size()) {
        const size_t left = out.size() - off;
        // With 1000 bytes left, lo is 31 + 1 = 32 and hi is 500, so the piece has 32 to 500 bytes.
        // With 1 byte left both are 2, and the cap at left brings the piece down to 1.
        size_t lo = static_cast<size_t>(std::sqrt(double(left))) + 1, hi = std::max(lo, left / 2);
        size_t n = std::min(left, lo + static_cast<size_t>(randBelow(int(hi - lo + 1))));
        auto e = co_await net::WriteFull(*c, std::span<const uint8_t>(out.data() + off, n));
        if (e) co_return e;
        off += n;
        // Waits 0 to MaxSleepMs milliseconds, and not after the last piece. The write lock stays
        // held, so no other segment gets between the pieces.
        if (off < out.size() && shaping_.MaxSleepMs > 0) co_await Sleep(std::chrono::milliseconds(randBelow(shaping_.MaxSleepMs + 1)));
      }
      co_return Error();
    }
    co_return co_await net::WriteFull(*c, std::span<const uint8_t>(out));
  }

  // Reads segments until the connection ends; first is the already-opened first metadata (server side).
  net::Task<void> readLoop(std::optional<Nonce> recvNonce, std::optional<Metadata> first) {
    // Keeps the underlay alive while the loop runs, whatever its other owners do.
    auto self = std::static_pointer_cast<tcpUnderlay>(shared_from_this());
    Error err = co_await loop(recvNonce, first);
    endAll(err ? err : ErrEOF());
    conn_->Close();
  }

 private:
  // A client passes neither argument and reads the peer's nonce first. The server passes the first
  // metadata, which it opened to find the user, with the nonce already moved past it.
  net::Task<Error> loop(std::optional<Nonce> nonce, std::optional<Metadata> first) {
    auto c = conn_;
    std::vector<uint8_t> buf;
    for (;;) {
      Metadata md;
      if (first) {
        md = *first;
        first.reset();
      } else {
        if (!nonce) {
          Nonce n{};
          // The nonce comes once per connection, so a later round goes straight to the sealed
          // metadata.
          if (auto e = co_await net::ReadFull(*c, std::span<uint8_t>(n))) co_return e;
          nonce = n;
        }
        uint8_t sealed[SealedMetadataSize], plain[MetadataSize];
        if (auto e = co_await net::ReadFull(*c, std::span<uint8_t>(sealed))) co_return e;
        // Ends the whole connection and not one session: the lengths of what follows are in this
        // block, so without it the next segment cannot be found.
        if (!Open(key_, *nonce, sealed, plain)) co_return Error("mieru: metadata does not authenticate");
        Increment(*nonce);
        auto m = DecodeMetadata(std::span<const uint8_t, MetadataSize>(plain), ntp::Now());
        if (!m) co_return m.error();
        md = *m;
      }
      // A sealed payload is longer than PayloadLen by its tag, and an empty one has no tag either.
      // With prefix 10, payload 100 and suffix 5, the read below takes 115 bytes plus TagSize.
      const size_t sealedLen = md.PayloadLen ? md.PayloadLen + TagSize : 0;
      buf.resize(md.PrefixLen + sealedLen + md.SuffixLen);
      if (!buf.empty())
        if (auto e = co_await net::ReadFull(*c, std::span<uint8_t>(buf))) co_return e;
      std::vector<uint8_t> payload;
      if (sealedLen) {
        // PayloadLen is the length on the wire. In low-entropy form the plain length differs, and
        // PlainLen gives it.
        payload.resize(PlainLen(md));
        if (!OpenPayload(key_, *nonce, md, std::span<const uint8_t>(buf.data() + md.PrefixLen, sealedLen),
                         payload.data()))
          co_return Error("mieru: payload does not authenticate");
        Increment(*nonce);
      }
      // Tested only after the payload is read and opened, so that the stream position and the
      // nonce are right for the next segment. Data of a session closed a short while ago is not
      // answered; deliver drops it.
      if (md.Type != Proto::AckClientToServer && md.Type != Proto::AckServerToClient && !find(md.SessionID) &&
          md.Type != Proto::OpenSessionRequest && md.Type != Proto::CloseSessionResponse &&
          md.Type != Proto::CloseSessionRequest && !recentlyClosed(md.SessionID)) {
        // Data of a session this side does not know: ask the peer to close it.
        auto ghost = std::make_shared<session>(shared_from_this(), md.SessionID);
        (void)co_await send(ghost, Proto::CloseSessionRequest, 0, kNoPayload);
        continue;
      }
      // A full session queue holds this loop here, so nothing more is read from the connection
      // until its reader catches up.
      co_await deliver(md, std::move(payload), true);
    }
  }

  net::ConnPtr conn_;
  Key key_;
  Nonce sendNonce_;
  bool nonceSent_ = false;
  // Guards sendNonce_ and nonceSent_ as well as the order of writes.
  net::packet::AsyncMutex wmu_;
};

// ---- UDP ----

class udpUnderlay final : public underlay {
 public:
  udpUnderlay(bool client, std::string user, Shaping shaping, net::PacketConnPtr pc, HostPort peer, Key key, int mtu)
      : underlay(client, std::move(user), std::move(shaping)), pc_(std::move(pc)), peer_(std::move(peer)), key_(key),
        mtu_(mtu) {}

  size_t maxPayload(const session& s) const override {
    // Room is kept for the longest padding on both sides. The floor of 256 keeps a small MTU with
    // large padding limits from giving zero or less; datagram then shortens the padding instead.
    const size_t room =
        static_cast<size_t>(std::max(mtu_ - int(UDPOverhead) - shaping_.MaxPrefix - shaping_.MaxSuffix, 256));
    const int mode = s.lowEntropyMode;
    return mode ? LowEntropyFit(mode, room) : room;
  }
  bool isUDP() const override { return true; }
  HostPort local() const override { return pc_->LocalAddr(); }
  HostPort remote() const override { return peer_; }
  void close() override {
    endAll(ErrNetClosing());
    // A server's flows share the listening socket, so only a client may close it here. That ends
    // udpClientLoop.
    if (client_) pc_->Close();
  }
  const Key& key() const { return key_; }

  // A reader that reopened a window the peer saw nearly closed tells it at the next tick.
  void taken(session& s) override {
    // Two marks, so that not each read costs an ACK: the last told window was under 128 segments,
    // and at least 256 are free now.
    if (s.advertised >= kUDPReceiveQueue / 4) return;
    if (roomOf(s) < kUDPReceiveQueue / 2) return;
    std::lock_guard lk(rmu_);
    s.ackNow = true;
  }

  net::Task<Error> send(sessionPtr s, Proto type, uint8_t status, std::span<const uint8_t> payload) override {
    // Goes round until the segment is admitted. Under rmu_ it then gets its number, is copied to
    // inflight and is queued; the socket is written after the lock is released, by flush. No wait
    // happens with rmu_ held.
    const bool closing = type == Proto::CloseSessionRequest || type == Proto::CloseSessionResponse;
    for (;;) {
      Steady::duration pace{};
      {
        std::lock_guard lk(rmu_);
        if (closed_) co_return ErrNetClosing();
        // The second closing segment, for instance a response after this side's own request,
        // counts as sent.
        if (closing && s->closeSent) co_return Error();
        // Open and close segments pass without regard to the window, so that a full one cannot
        // hold back the end of a session.
        if (IsSessionProto(type) || s->inflight.size() < sendLimit(*s)) {
          const auto now = Steady::now();
          if (IsDataProto(type)) {
            // Only data is paced. A segment that must wait has taken no number yet and is not
            // reported to the pacer; after the sleep all conditions are tested again.
            const auto at = s->cc.NextSend();
            if (at > now) pace = at - now;
            else s->cc.OnSent(now);
          }
          if (pace == Steady::duration::zero()) {
            if (closing) s->closeSent = true;
            session::outgoing o;
            o.md = metadataFor(*s, type, status, payload.size());
            o.md.Seq = s->sendSeq++;
            // A copy, because the caller's buffer may be gone by the time of a retransmission.
            o.payload.assign(payload.begin(), payload.end());
            o.rto = s->cc.RTO();
            o.sent = now;
            o.due = now + o.rto;
            o.tx = 1;
            auto& slot = s->inflight[o.md.Seq] = std::move(o);
            // The acknowledgement fields go into a copy, as they are true only for this
            // transmission.
            Metadata md = slot.md;
            fillAck(*s, md);
            push(*s, md, slot.payload);
            countTraffic(payload.size());
            break;
          }
        } else if (s->localClosed && type != Proto::CloseSessionRequest) {
          // A writer that was waiting for room when its session closed gives up here. The close
          // request itself took the branch above.
          co_return ErrNetClosing();
        }
      }
      if (pace > Steady::duration::zero()) {
        co_await Sleep(pace);
        continue;
      }
      if (s->peerClosed) co_return ErrNetClosing();
      auto sp = s->sendSpace;
      (void)co_await sp.Recv();
      if (closed_) co_return ErrNetClosing();
    }
    // A write error reaches the caller, yet the segment stays in inflight and the ticker goes on
    // sending it.
    co_return co_await flush();
  }

  // One received datagram's plaintext: acknowledgements, then in-order delivery.
  net::Task<void> onSegment(Metadata md, std::vector<uint8_t> payload) {
    // Tells serveUDP's sweep when this flow was last heard.
    lastRecv_ = Steady::now();
    if (md.Type == Proto::CloseConnRequest || md.Type == Proto::CloseConnResponse) co_return;
    auto s = find(md.SessionID);
    if (!s && md.Type == Proto::OpenSessionRequest && !client_ && !recentlyClosed(md.SessionID)) {
      // Registered before delivery, because the ordering state below lives in the session. deliver
      // then finds it with opened still false and completes the opening.
      std::lock_guard lk(mu_);
      s = std::make_shared<session>(shared_from_this(), md.SessionID);
      sessions_[md.SessionID] = s;
    }
    if (!s) {
      co_await answerUnknown(md);
      co_return;
    }
    // Segments are collected under rmu_ and delivered after it, since deliver may send an answer
    // and send takes rmu_.
    std::vector<std::pair<Metadata, std::vector<uint8_t>>> ready;
    bool freed = false;
    {
      std::lock_guard lk(rmu_);
      // Session segments carry no acknowledgement. Data segments do, so they are looked at here as
      // well as bare ACKs.
      if (!IsSessionProto(md.Type)) freed = takeAck(*s, md);
      if (md.Type == Proto::AckClientToServer || md.Type == Proto::AckServerToClient) {
        // nothing more
      } else if (const uint32_t ahead = md.Seq - s->recvNext; static_cast<int32_t>(ahead) < 0) {
        // The difference is read as signed: number 5 with 7 expected gives -2, an old segment. It
        // is acknowledged again, as the first ACK may have been lost.
        s->ackNow = true;
      } else if (ahead >= roomOf(*s) && !(ahead == 0 && payload.empty())) {
        // No room for it until the reader takes some: dropped, to come again.
        s->ackNow = true;
      } else if (ahead == 0) {
        // A filled gap is told at once, so that repairs go on without waiting for a tick.
        if (!s->ooo.empty()) s->ackNow = true;
        ready.emplace_back(md, std::move(payload));
        ++s->recvNext;
        // With 7 expected and 8, 9 and 11 waiting, the arrival of 7 makes 7, 8 and 9 ready, sets
        // recvNext to 10 and leaves 11 behind the next gap.
        for (auto it = s->ooo.find(s->recvNext); it != s->ooo.end(); it = s->ooo.find(s->recvNext)) {
          ready.push_back(std::move(it->second));
          s->ooo.erase(it);
          ++s->recvNext;
        }
        s->ackPending += static_cast<int>(ready.size());
        // Fewer than 16 wait for the next tick, or go with a data segment sent before it.
        if (s->ackPending >= 16) s->ackNow = true;
      } else {
        // A second copy of a waiting segment changes nothing, as emplace keeps the first. The ACK
        // it causes repeats the same UnAckSeq, which the sender counts towards its fast repair.
        s->ooo.emplace(md.Seq, std::make_pair(md, std::move(payload)));
        s->ackNow = true;
      }
      // A gap or a full batch is reported at once: the sender's repeat detection waits on it.
      if (s->ackNow) sendAck(*s);
    }
    if (freed) s->sendSpace.TrySend(0);
    for (auto& [m, p] : ready) {
      if (m.Type == Proto::CloseSessionResponse) {
        std::lock_guard lk(rmu_);
        s->closeAcked = true;
      }
      // Does not wait for queue space: roomOf has limited what can become ready.
      co_await deliver(m, std::move(p), false);
    }
    co_await flush();
  }

  // Every tick: retransmissions, pending ACKs and heartbeats, and the end of finished sessions.
  net::Task<void> tick() {
    std::vector<sessionPtr> done;
    std::vector<sessionPtr> failed;
    {
      // Held while all() takes mu_. This is the order wherever both are held, so rmu_ must not be
      // taken with mu_ held.
      std::lock_guard lk(rmu_);
      const auto now = Steady::now();
      for (auto& s : all()) {
        std::optional<uint32_t> lost;
        for (auto& [seq, o] : s->inflight) {
          if (o.due > now) continue;
          // The first segment out of transmissions fails the session, and the rest of its segments
          // are left alone.
          if (o.tx >= kMaxTransmissions) {
            failed.push_back(s);
            break;
          }
          ++o.tx;
          o.resent = true;
          // The time-out grows by half at each miss: 200 ms, 300 ms, 450 ms, up to 10 s.
          o.rto = std::min<Steady::duration>(std::chrono::duration_cast<Steady::duration>(o.rto * 3 / 2), kMaxRTO);
          o.due = now + o.rto;
          if (!lost) lost = seq;
          retransmit(*s, o);
        }
        // However many segments fell due, the congestion control hears of one loss per tick, the
        // lowest number. sendSeq marks where the loss epoch ends.
        if (lost) s->cc.OnLoss(*lost, s->sendSeq);
        const bool closing = (s->localClosed || s->peerClosed) && s->closeSent;
        if (s->ackNow || s->ackPending > 0) sendAck(*s);
        else if (!closing && s->heartbeatAt != Steady::time_point{} && now >= s->heartbeatAt) sendAck(*s);
        // A finished session is removed once all it sent is acknowledged, its close segment
        // included, and no segment waits behind a gap.
        if (closing && s->inflight.empty() && s->ooo.empty()) done.push_back(s);
      }
    }
    co_await flush();
    for (auto& s : failed) {
      s->end(Error("mieru: session gave up retransmitting"));
      // Makes later Writes fail, and a later Close does nothing, so no close request goes to a
      // peer that does not answer.
      s->localClosed = true;
      remove(s->id());
    }
    for (auto& s : done) remove(s->id());
  }

  Steady::time_point lastRecv() const { return lastRecv_; }

  net::Task<Error> flush() {
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lk(rmu_);
      // The batch is taken under rmu_ and written without it, so segments can be queued meanwhile.
      // Batches of two callers may go out in either order, which the sequence numbers put right.
      out.swap(toSend_);
    }
    if (out.empty()) co_return Error();
    co_await wmu_.Lock();
    unlock g{wmu_};
    auto pc = pc_;
    for (auto& d : out) {
      auto r = co_await pc->WriteTo(std::as_bytes(std::span(d)), peer_);
      // The server goes on to the next datagram after a failed write, while a client stops and
      // reports the error. Numbered segments are not lost by this, as they remain in inflight.
      if (!r && !client_) continue;
      if (!r) co_return r.error();
    }
    co_return Error();
  }

 private:
  static uint32_t roomOf(session& s) {
    // Counts unread segments and not bytes: 500 unread leave room for 12. Segments waiting behind
    // a gap are not subtracted.
    const size_t q = s.queued();
    return q >= kUDPReceiveQueue ? 0 : static_cast<uint32_t>(kUDPReceiveQueue - q);
  }
  // How many segments may be in flight: the congestion window within the peer's room; one probe when it has none.
  // The first two repeated ACKs each let one more go, so that a small window still draws the third one.
  static size_t sendLimit(const session& s) {
    // With a congestion window of 32, one repeated ACK and room for 512 at the peer, the limit is
    // 33; with room for 20 it is 20.
    if (s.peerWindow == 0) return s.inflight.empty() ? 1 : 0;
    const size_t cwnd = static_cast<size_t>(s.cc.Window()) + static_cast<size_t>(std::min(s.dupAcks, 2));
    return std::min<size_t>(cwnd, s.peerWindow);
  }
  void fillAck(session& s, Metadata& md) {
    if (IsSessionProto(md.Type)) return;
    md.UnAckSeq = s.recvNext;
    md.Window = static_cast<uint16_t>(roomOf(s));
    // What taken compares with. The next two lines show that a data segment carrying these fields
    // does the work of a bare ACK.
    s.advertised = md.Window;
    s.ackPending = 0;
    s.ackNow = false;
  }
  // Drops what the peer acknowledged and feeds the congestion window; whether room was made. Three repeats of
  // one ACK resend its next segment, and so does a partial ACK while losses are repaired.
  bool takeAck(session& s, const Metadata& md) {
    // Kept to notice a window that opens from 0 with this acknowledgement.
    const uint16_t lastWindow = s.peerWindow;
    // An acknowledgement overtaken by a later one says nothing about the window any more.
    if (static_cast<int32_t>(md.UnAckSeq - s.peerUnAck) < 0) return false;
    s.peerUnAck = md.UnAckSeq;
    s.peerWindow = md.Window;
    const auto now = Steady::now();
    size_t acked = 0;
    const size_t inFlight = s.inflight.size();
    std::optional<Steady::duration> rtt;
    while (!s.inflight.empty() && s.inflight.begin()->first < md.UnAckSeq) {
      const auto& o = s.inflight.begin()->second;
      // Overwritten as the loop climbs, so the sample is that of the newest acknowledged segment
      // that went out once.
      if (!o.resent) rtt = now - o.sent;
      s.inflight.erase(s.inflight.begin());
      ++acked;
    }
    if (acked) {
      s.cc.OnAck(acked, md.UnAckSeq, rtt, now, inFlight);
      s.dupAcks = 0;
      // The congestion control must take the ACK first, as it decides whether recovery is over. If
      // the epoch ends at 50 and the ACK stands at 41, segment 41 is taken as lost too and goes at
      // once.
      if (s.cc.InRecovery(md.UnAckSeq) && !s.inflight.empty()) resendHead(s, now);
    }
    // A peer that answers but has no room is alive: its probe does not count towards giving up. Once it has room
    // again the probe, which it dropped, goes at once.
    const bool reopened = lastWindow == 0 && md.Window > 0;
    if (md.Window == 0 && !s.inflight.empty()) s.inflight.begin()->second.tx = 1;
    if (reopened && !s.inflight.empty()) {
      // The unanswered probes have stretched the time-out, so it starts again from the current
      // estimate.
      s.inflight.begin()->second.rto = s.cc.RTO();
      resendHead(s, now);
    }
    // Only bare ACKs count as repeats. Data segments from the peer carry the same UnAckSeq again
    // and again without any loss.
    if (md.Type == Proto::AckClientToServer || md.Type == Proto::AckServerToClient) {
      if (!acked && !reopened && md.UnAckSeq == s.lastAck && md.Window > 0 && !s.inflight.empty()) {
        // The third repeat reports the loss and resends the head. A fourth or later one does
        // neither; the count starts anew when an ACK moves forward.
        if (++s.dupAcks == 3) {
          s.cc.OnLoss(s.inflight.begin()->first, s.sendSeq);
          resendHead(s, now);
        } else if (s.dupAcks < 3) {
          // Reported as room made, because sendLimit has just grown by one and a waiting writer
          // must be woken to use it.
          return true;
        }
      }
      s.lastAck = md.UnAckSeq;
    }
    return acked > 0 || reopened;
  }
  void resendHead(session& s, Steady::time_point now) {
    auto& o = s.inflight.begin()->second;
    // inflight must not be empty here. A head with no transmissions left is not sent again; the
    // ticker ends the session when it falls due.
    if (o.tx >= kMaxTransmissions) return;
    ++o.tx;
    o.resent = true;
    o.due = now + o.rto;
    retransmit(s, o);
  }
  void retransmit(session& s, session::outgoing& o) {
    Metadata md = o.md;
    md.Timestamp = MinutesOf(ntp::Now());
    fillAck(s, md);
    push(s, md, o.payload);
  }
  void sendAck(session& s) {
    Metadata md;
    md.Type = client_ ? Proto::AckClientToServer : Proto::AckServerToClient;
    md.Timestamp = MinutesOf(ntp::Now());
    md.SessionID = s.id();
    // Not stored in inflight: an ACK takes no number, is not acknowledged and is not resent. A
    // lost one is made up for by the next.
    md.Seq = s.sendSeq;
    fillAck(s, md);
    push(s, md, {});
  }
  // One datagram of s queued; its silence counted from now.
  void push(session& s, const Metadata& md, std::span<const uint8_t> payload) {
    // Only queues, so the caller must hold rmu_ and a flush must follow. Any datagram puts the
    // heartbeat off, to between 5 and 6 s from now.
    toSend_.push_back(datagram(md, payload));
    s.heartbeatAt = Steady::now() + kHeartbeat + std::chrono::milliseconds(randBelow(kHeartbeatJitterMs + 1));
  }
  // Segments of a session this side has dropped: an ACK of what it had taken, or a close request.
  net::Task<void> answerUnknown(const Metadata& md) {
    // These get no answer, or two sides that have both dropped the session could go on answering
    // each other.
    if (md.Type == Proto::AckClientToServer || md.Type == Proto::AckServerToClient ||
        md.Type == Proto::CloseSessionResponse)
      co_return;
    Metadata r;
    r.Timestamp = MinutesOf(ntp::Now());
    r.SessionID = md.SessionID;
    if (recentlyClosed(md.SessionID)) {
      r.Type = client_ ? Proto::AckClientToServer : Proto::AckServerToClient;
      // Acknowledges everything up to this segment, so that a peer still repeating its last data
      // or close segment can clear it and finish.
      r.UnAckSeq = md.Seq + 1;
      r.Window = kUDPReceiveQueue;
    } else {
      // This side has no memory of the session, so the peer is told to end it.
      r.Type = Proto::CloseSessionRequest;
    }
    {
      std::lock_guard lk(rmu_);
      toSend_.push_back(datagram(r, {}));
    }
    co_await flush();
  }

  std::vector<uint8_t> datagram(Metadata md, std::span<const uint8_t> payload) {
    const bool session = IsSessionProto(md.Type);
    // In low-entropy form the length differs from payload.size() and metadataFor has already set
    // it.
    if (!IsLowEntropyProto(md.Type)) md.PayloadLen = static_cast<uint16_t>(payload.size());
    const int room = std::max(0, mtu_ - int(UDPOverhead) - int(md.PayloadLen));
    // The prefix draws first and the suffix gets what is left. With room for 50 and both limits at
    // 100, a prefix of 30 leaves 0 to 20 for the suffix, so padding cannot push the datagram past
    // the MTU.
    int pre = session ? 0 : randBelow(std::min(shaping_.MaxPrefix, room) + 1);
    int suf = randBelow(std::min(shaping_.MaxSuffix, room - pre) + 1);
    md.PrefixLen = static_cast<uint8_t>(pre);
    md.SuffixLen = static_cast<uint8_t>(suf);
    // Each datagram carries its own nonce, so it can be opened alone whatever was lost or
    // reordered before it.
    Nonce n = NewNonce(shaping_, user_, !firstSent_);
    firstSent_ = true;
    std::vector<uint8_t> out(NonceSize + SealedMetadataSize);
    out.reserve(NonceSize + SealedMetadataSize + pre + md.PayloadLen + TagSize + suf);
    std::memcpy(out.data(), n.data(), NonceSize);
    Seal(key_, n, EncodeMetadata(md), out.data() + NonceSize);
    auto p = padding(pre);
    out.insert(out.end(), p.begin(), p.end());
    SealPayload(key_, n, md, padBit_, payload, out);
    auto s = padding(suf);
    out.insert(out.end(), s.begin(), s.end());
    return out;
  }

  net::PacketConnPtr pc_;
  HostPort peer_;
  Key key_;
  int mtu_;
  // Guards the reliability fields of the sessions, toSend_ and firstSent_. The session's lock and
  // mu_ may be taken inside it, not the other way round.
  std::mutex rmu_;
  std::vector<std::vector<uint8_t>> toSend_;
  bool firstSent_ = false;
  net::packet::AsyncMutex wmu_;
  std::atomic<Steady::time_point> lastRecv_{Steady::now()};
};

// Opens one datagram with key; its metadata and payload.
std::optional<std::pair<Metadata, std::vector<uint8_t>>> openDatagram(const Key& key, std::span<const uint8_t> d,
                                                                      std::string* err) {
  // A datagram that is too short or does not open gives nullopt without a text; err is filled only
  // when the metadata opens but does not decode.
  if (d.size() < NonceSize + SealedMetadataSize) return std::nullopt;
  Nonce n;
  std::memcpy(n.data(), d.data(), NonceSize);
  uint8_t plain[MetadataSize];
  if (!Open(key, n, d.subspan(NonceSize, SealedMetadataSize), plain)) return std::nullopt;
  auto md = DecodeMetadata(std::span<const uint8_t, MetadataSize>(plain), ntp::Now());
  if (!md) {
    if (err) *err = md.error().Text();
    return std::nullopt;
  }
  const size_t at = NonceSize + SealedMetadataSize + md->PrefixLen;
  const size_t sealedLen = md->PayloadLen ? md->PayloadLen + TagSize : 0;
  // The lengths come from the peer and are checked against the real size before the payload is cut
  // out. Bytes beyond the suffix are ignored.
  if (d.size() < at + sealedLen + md->SuffixLen) return std::nullopt;
  std::vector<uint8_t> payload(PlainLen(*md));
  if (sealedLen && !OpenPayload(key, n, *md, d.subspan(at, sealedLen), payload.data())) return std::nullopt;
  return std::make_pair(*md, std::move(payload));
}

// Reads the server's SOCKS5 reply on a fresh session; an error when it is no success.
net::Task<Error> readReply(net::Conn& c) {
  // Version, reply code, a reserved byte and the address type, which decides how much follows.
  uint8_t head[4];
  if (auto e = co_await net::ReadFull(c, std::span<uint8_t>(head)))
    co_return Error::Wrap("mieru: no reply to the session's request: " + e.Text(), {e, ErrNoReply()});
  if (head[0] != 5) co_return Error("mieru: bad SOCKS5 reply version");
  size_t rest = 0;
  if (head[3] == socks5::AtypIPv4) rest = 4 + 2;
  else if (head[3] == socks5::AtypIPv6) rest = 16 + 2;
  else if (head[3] == socks5::AtypDomainName) {
    uint8_t l = 0;
    if (auto e = co_await net::ReadFull(c, std::span<uint8_t>(&l, 1))) co_return e;
    // The name's own length plus two bytes of port: a name of 11 bytes leaves 13 to read.
    rest = l + 2u;
  } else {
    co_return Error("mieru: bad SOCKS5 reply address type");
  }
  std::vector<uint8_t> skip(rest);
  if (auto e = co_await net::ReadFull(c, std::span<uint8_t>(skip))) co_return e;
  // Judged only after the bound address has been read off, so that on success the next Read starts
  // at the target's first byte.
  if (head[1] != 0) co_return socks5::ReplyError(head[1]);
  co_return Error();
}

// The no-wait handshake: the request goes out with the first write, the reply is read before the first read.
class earlyConn final : public net::Conn {
 public:
  earlyConn(net::ConnPtr s, std::vector<uint8_t> request) : s_(std::move(s)), request_(std::move(request)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto s = s_;
    if (!replyRead_) {
      // A caller that reads first would wait for a reply to a request not yet sent, so the request
      // goes alone here.
      if (!requestSent_) {
        const std::span<const std::byte> none;
        auto e = co_await sendRequest(none);
        if (e) co_return Fail(e);
      }
      co_await rmu_.Lock();
      unlock g{rmu_};
      // Tested again under the lock: of two concurrent readers one reads the reply, and the other
      // must not take payload for it.
      if (!replyRead_) {
        replyErr_ = co_await readReply(*s);
        // Set after replyErr_, because a reader that sees the flag uses the error without the
        // lock. A failed reply thus fails each later Read too.
        replyRead_ = true;
      }
    }
    if (replyErr_) co_return Fail(replyErr_);
    co_return co_await s->Read(b);
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto s = s_;
    if (!requestSent_) {
      auto e = co_await sendRequest(b);
      if (e) co_return Fail(e);
      // The caller's own bytes only; the request that went ahead of them is not counted.
      co_return b.size();
    }
    co_return co_await s->Write(b);
  }
  Error Close() override { return s_->Close(); }
  HostPort LocalAddr() const override { return s_->LocalAddr(); }
  HostPort RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  net::Task<Error> sendRequest(std::span<const std::byte> first) {
    co_await wmu_.Lock();
    unlock g{wmu_};
    // Another writer sent the request while this one waited for the lock, so its bytes go as an
    // ordinary write.
    if (requestSent_) {
      if (first.empty()) co_return Error();
      auto s = s_;
      auto r = co_await s->Write(first);
      co_return r ? Error() : r.error();
    }
    // Request and first bytes go down in one Write, which can put both into the session's open
    // request when they fit.
    std::vector<std::byte> all(request_.size() + first.size());
    std::memcpy(all.data(), request_.data(), request_.size());
    if (!first.empty()) std::memcpy(all.data() + request_.size(), first.data(), first.size());
    auto s = s_;
    auto r = co_await s->Write(all);
    // Set on failure as well, so that the request cannot go out twice.
    requestSent_ = true;
    co_return r ? Error() : r.error();
  }

  net::ConnPtr s_;
  std::vector<uint8_t> request_;
  std::atomic<bool> requestSent_{false}, replyRead_{false};
  Error replyErr_;
  net::packet::AsyncMutex wmu_, rmu_;
};

std::vector<uint8_t> requestBytes(uint8_t cmd, const socks5::Addr& target) {
  // Version, command, the reserved byte left at 0, then the address.
  std::vector<uint8_t> r(3 + target.size());
  r[0] = 5;
  r[1] = cmd;
  std::copy(target.begin(), target.end(), r.begin() + 3);
  return r;
}

// The result is used twice in pick: as the weight of existing underlays against a new one, and as
// the shift of their traffic limit. A level without a case of its own counts as 1.
int factorOf(std::optional<int> level) {
  switch (level.value_or(MultiplexingDefault)) {
    case MultiplexingOff:
      return 0;
    case MultiplexingMiddle:
      return 2;
    case MultiplexingHigh:
      return 3;
    default:
      return 1;
  }
}

// A bounded set of first metadata blocks seen lately (their first 16 bytes), two generations of two minutes.
class replayCache {
 public:
  // Whether b was seen; it is remembered either way.
  bool seen(std::span<const uint8_t> b) {
    std::string k(reinterpret_cast<const char*>(b.data()), std::min<size_t>(16, b.size()));
    std::lock_guard lk(mu_);
    // An entry is kept for at least two minutes. One added just before the turn moves to old_ and
    // is still found until the next turn; the turn happens on a call, so a quiet spell only
    // lengthens this.
    if (Steady::now() - rotated_ > 2min) {
      old_.swap(cur_);
      cur_.clear();
      rotated_ = Steady::now();
    }
    if (cur_.count(k) || old_.count(k)) return true;
    // A generation of 1048576 entries takes no more until the next turn, which bounds the memory.
    if (cur_.size() < 1u << 20) cur_.insert(std::move(k));
    return false;
  }

 private:
  std::mutex mu_;
  std::set<std::string> cur_, old_;
  Steady::time_point rotated_ = Steady::now();
};

// The password is hashed once, at Store. The keys depend on the time as well, and trial derives
// them for each attempt.
struct userKeys {
  std::string name;
  std::array<uint8_t, 32> hashed;
};

}  // namespace

std::vector<uint16_t> PortsOf(const PortBinding& b) {
  std::vector<uint16_t> out;
  // A range takes precedence over the single port. Anything invalid gives an empty list:
  // "8000-8002" yields three ports, "9-5" none.
  if (b.PortRange.empty()) {
    if (b.Port >= 1 && b.Port <= 65535) out.push_back(static_cast<uint16_t>(b.Port));
    return out;
  }
  int lo = 0, hi = 0;
  if (std::sscanf(b.PortRange.c_str(), "%d-%d", &lo, &hi) != 2 || lo < 1 || hi > 65535 || lo > hi) return out;
  // The counter is an int, since a uint16_t would wrap after 65535 and never leave the loop.
  for (int p = lo; p <= hi; ++p) out.push_back(static_cast<uint16_t>(p));
  return out;
}

// Sized first: g++ 12 at -O2 takes an insert after a braced list for an overflow.
std::vector<uint8_t> Socks5Reply(uint8_t rep, const socks5::Addr& bound) {
  // Version, reply code, the reserved byte left at 0 and the bound address: the layout that
  // readReply takes apart.
  std::vector<uint8_t> r(3 + bound.size());
  r[0] = 5;
  r[1] = rep;
  std::copy(bound.begin(), bound.end(), r.begin() + 3);
  return r;
}

// ---- client ----

struct Client::state : std::enable_shared_from_this<Client::state> {
  mutable std::mutex mu;
  std::optional<ClientConfig> cfg;
  bool running = false;
  Shaping shaping;
  std::array<uint8_t, 32> hashed{};
  std::vector<std::shared_ptr<underlay>> underlays;
  std::shared_ptr<std::atomic<bool>> alive;

  net::Task<Result<std::shared_ptr<underlay>>> dialUnderlay(ContextPtr ctx, ClientConfig cfg);
  net::Task<Result<std::shared_ptr<underlay>>> pick(ContextPtr ctx);
};

namespace {
// The flow's only reader, so its segments are handled one after another. Datagrams that do not
// open are skipped; a failed read ends the flow and its sessions.
net::Task<void> udpClientLoop(std::shared_ptr<udpUnderlay> u, net::PacketConnPtr pc) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    auto d = std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->first);
    auto seg = openDatagram(u->key(), d, nullptr);
    if (!seg) continue;
    co_await u->onSegment(seg->first, std::move(seg->second));
  }
  u->close();
}
net::Task<void> udpTicker(std::weak_ptr<udpUnderlay> weak) {
  for (;;) {
    co_await Sleep(kTick);
    // The weak reference lets the flow go while the ticker sleeps. The strong one lasts a single
    // round.
    auto u = weak.lock();
    if (!u || u->closed()) co_return;
    co_await u->tick();
  }
}
}  // namespace

net::Task<Result<std::shared_ptr<underlay>>> Client::state::dialUnderlay(ContextPtr ctx, ClientConfig c) {
  if (c.Ports.empty()) co_return Fail(Error("mieru: no server port"));
  const auto ports = PortsOf(c.Ports.front());
  if (ports.empty()) co_return Fail(Error("mieru: no server port"));
  // Drawn anew for each underlay, so a range of ports is spread over the connections.
  const uint16_t port = ports[static_cast<size_t>(randBelow(static_cast<int>(ports.size())))];
  std::string host = c.ServerIP;
  // A configured address wins, then the resolver when it is asked for; otherwise the name itself
  // goes to the dialer.
  if (host.empty()) {
    if (c.ResolveWithResolver && c.Resolver) {
      auto ips = co_await c.Resolver(ctx, c.Ports.front().Protocol == TransportProtocol::UDP ? "udp" : "tcp",
                                     c.ServerDomain);
      if (!ips) co_return Fail(ips.error());
      if (ips->empty()) co_return Fail(Errorf("mieru: no address for %s", c.ServerDomain));
      host = ips->front().String();
    } else {
      host = c.ServerDomain;
    }
  }
  const std::string addr = JoinHostPort(host, std::to_string(port));
  const auto keys = KeysAround(hashed, ntp::Now());
  if (c.Ports.front().Protocol == TransportProtocol::UDP) {
    if (!c.PacketDial) co_return Fail(Error("mieru: no packet dialer"));
    auto pc = co_await c.PacketDial(ctx, "udp", "", addr);
    if (!pc) co_return Fail(pc.error());
    // The UDP flow needs a numeric peer for its WriteTo, so a host that is still a name is refused
    // and the packet connection just made is closed.
    auto ip = IP::Parse(host);
    if (!ip) {
      (*pc)->Close();
      co_return Fail(Errorf("mieru: %s is no IP address", host));
    }
    auto u = std::make_shared<udpUnderlay>(true, c.User, shaping, *pc, HostPort(*ip, port), keys[1], c.MTU);
    // This task holds the flow and runs until the socket fails or is closed, so dropping other
    // references does not end the flow.
    runtime::Spawn(udpClientLoop(u, *pc));
    runtime::Spawn(udpTicker(u));
    co_return std::static_pointer_cast<underlay>(u);
  }
  if (!c.Dialer) co_return Fail(Error("mieru: no dialer"));
  auto conn = co_await c.Dialer(ctx, "tcp", addr);
  if (!conn) co_return Fail(conn.error());
  auto u = std::make_shared<tcpUnderlay>(true, c.User, shaping, *conn, keys[1]);
  // No bytes have been sent yet: the nonce leaves with the first session's open request, so a dial
  // that succeeds says nothing about the user's key.
  runtime::Spawn([](std::shared_ptr<tcpUnderlay> u) -> net::Task<void> {
    co_await u->readLoop(std::nullopt, std::nullopt);
  }(u));
  co_return std::static_pointer_cast<underlay>(u);
}

net::Task<Result<std::shared_ptr<underlay>>> Client::state::pick(ContextPtr ctx) {
  ClientConfig c;
  int f = 1;
  {
    std::lock_guard lk(mu);
    if (!running || !cfg) co_return Fail(Error("mieru client is not running"));
    // Copied, because the dial below runs without the lock and Store may replace the configuration
    // meanwhile.
    c = *cfg;
    f = factorOf(c.Multiplexing);
    // Closed underlays go; idle ones too, after a while.
    std::erase_if(underlays, [](const std::shared_ptr<underlay>& u) {
      if (u->closed()) return true;
      if (u->sessionCount() == 0 && Steady::now() - u->lastUsed() > kIdleUnderlay) {
        u->close();
        return true;
      }
      return false;
    });
    std::vector<std::shared_ptr<underlay>> usable;
    // The limit is 512 MiB shifted by f: 1 GiB for 1, 2 GiB for 2, 4 GiB for 3. An underlay past
    // it keeps its sessions but gets no new ones, and goes when idle.
    for (auto& u : underlays)
      if (u->traffic() < (uint64_t{512} << 20 << f)) usable.push_back(u);
    const int a = static_cast<int>(usable.size());
    if (f > 0 && a > 0) {
      // With a = 2 and f = 2, n runs from 0 to 4: 0 and 1 choose the first underlay, 2 and 3 the
      // second, and 4 dials a new one, one chance in five.
      const int n = randBelow(a * f + 1);
      if (n < a * f) co_return usable[static_cast<size_t>(n / f)];
    }
  }
  // Dialed with the lock free, so other dials go on. Two of them may each add an underlay.
  auto u = co_await dialUnderlay(ctx, c);
  if (!u) co_return u;
  if (f == 0) {
    // Without multiplexing an underlay serves one session and goes with it.
    (*u)->onEmpty = [](underlay& x) { x.close(); };
  }
  std::lock_guard lk(mu);
  // Also without multiplexing, so that Stop can reach the underlay.
  underlays.push_back(*u);
  co_return u;
}

Client::Client() : s_(std::make_shared<state>()) {}
Client::~Client() { Stop(); }

Error Client::Store(ClientConfig c) {
  if (c.User.empty() || c.Password.empty()) return Error("mieru client: user name and password are required");
  if (c.Ports.size() != 1) return Error("mieru client: exactly one port binding is required");
  std::lock_guard lk(s_->mu);
  // Must come before c is moved into cfg. Underlays already open keep the old keys and shaping;
  // the next dial uses the new ones.
  s_->hashed = HashPassword(c.Password, c.User);
  s_->shaping = ShapingOf(c.Pattern);
  s_->cfg = std::move(c);
  return {};
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard lk(s_->mu);
  if (!s_->cfg) return Fail(Error("mieru client config is not stored"));
  return *s_->cfg;
}

Error Client::Start() {
  std::lock_guard lk(s_->mu);
  if (!s_->cfg) return Error("mieru client config is not stored");
  // Opens no connection; the first DialContext does that through pick.
  s_->running = true;
  return {};
}

Error Client::Stop() {
  std::vector<std::shared_ptr<underlay>> us;
  {
    std::lock_guard lk(s_->mu);
    s_->running = false;
    // Taken out under the lock and closed after it. Their sessions end with ErrNetClosing.
    us.swap(s_->underlays);
  }
  for (auto& u : us) u->close();
  return {};
}

bool Client::IsRunning() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

net::Task<Result<net::ConnPtr>> Client::DialContext(ContextPtr ctx, std::string network, socks5::Addr target) {
  // Keeps the state alive over the waits below, even if the Client is destroyed meanwhile.
  auto st = s_;
  uint8_t cmd = 0;
  if (network == "tcp") cmd = Socks5CmdConnect;
  else if (network == "udp") cmd = Socks5CmdUDPAssociate;
  else co_return Fail(Errorf("mieru: unsupported network %s", network));
  auto u = co_await st->pick(ctx);
  if (!u) co_return Fail(u.error());
  auto s = (*u)->newSession();
  auto req = requestBytes(cmd, target);
  // Without the no-wait mode the dial returns only after the reply. For "udp" the result is a
  // stream as well, which NewPacketOverStream turns into datagrams.
  int mode = HandshakeDefault;
  {
    std::lock_guard lk(st->mu);
    if (st->cfg) mode = st->cfg->HandshakeMode.value_or(HandshakeDefault);
  }
  if (mode == HandshakeNoWait) co_return std::make_shared<earlyConn>(s, std::move(req));
  auto w = co_await s->Write(std::as_bytes(std::span(req)));
  if (!w) {
    s->Close();
    co_return Fail(w.error());
  }
  // Within the dial's own deadline too: a silent server would otherwise hold it for the whole handshake wait.
  auto r = co_await WithContext(WithTimeout(
      [](sessionPtr s) -> net::Task<Result<>> {
        if (auto e = co_await readReply(*s)) co_return Fail(e);
        co_return Result<>{};
      }(s),
      kHandshakeWait), ctx);
  if (!r) {
    s->Close();
    // Both kinds of time-out also match ErrNoReply, so a caller can tell a silent server from a
    // refusal, whose error passes unchanged.
    if (r.error().Is(ErrTimeout()) || r.error().Is(ErrDeadlineExceeded()))
      co_return Fail(Error::Wrap("mieru: no reply to the session's request: " + r.error().Text(), {r.error(), ErrNoReply()}));
    co_return Fail(r.error());
  }
  co_return std::static_pointer_cast<net::Conn>(s);
}

const Error& ErrNoReply() {
  static const Error e("mieru: no reply to the session's request");
  return e;
}

// ---- server ----

struct Server::state : std::enable_shared_from_this<Server::state> {
  mutable std::mutex mu;
  std::optional<ServerConfig> cfg;
  bool running = false;
  Shaping shaping;
  std::vector<userKeys> users;
  std::vector<net::ListenerPtr> listeners;
  std::vector<net::PacketConnPtr> packets;
  std::vector<std::shared_ptr<underlay>> underlays;
  // Made anew by each Start and closed by Stop. It has no buffer, so a session waits until an
  // Accept takes it.
  std::shared_ptr<Chan<Accepted>> accepted;
  std::shared_ptr<replayCache> replay = std::make_shared<replayCache>();
  std::vector<HostPort> addrs;

  // The user and key that open this first block (nonce + sealed metadata), hint-matching users first.
  struct found {
    std::string user;
    Key key;
    std::array<uint8_t, MetadataSize> plain;
  };
  std::optional<found> trial(const Nonce& n, std::span<const uint8_t> sealed, bool mandatory) {
    std::vector<const userKeys*> order, rest;
    for (const auto& u : users) (CheckUserHint(n, u.name) ? order : rest).push_back(&u);
    // When the hint is mandatory, users it does not match are not tried at all; otherwise they
    // come last.
    if (!mandatory) order.insert(order.end(), rest.begin(), rest.end());
    for (const auto* u : order) {
      // Each user is tried with several keys around the current time, so the two clocks need not
      // agree exactly.
      for (const auto& k : KeysAround(u->hashed, ntp::Now())) {
        found f{u->name, k, {}};
        if (Open(k, n, sealed, f.plain.data())) return f;
      }
    }
    return std::nullopt;
  }

  void track(std::shared_ptr<underlay> u) {
    std::lock_guard lk(mu);
    // Closed underlays are cleared on each addition; the list serves Stop, which must reach the
    // live ones.
    std::erase_if(underlays, [](const std::shared_ptr<underlay>& x) { return x->closed(); });
    underlays.push_back(std::move(u));
  }

  // A new session: its request read, then handed to Accept.
  void serveSession(sessionPtr s) {
    auto ch = accepted;
    // A task of its own, because onOpen runs inside the underlay's receive path: waiting there for
    // the request would stop the segments that bring it.
    runtime::Spawn([](sessionPtr s, std::shared_ptr<Chan<Accepted>> ch) -> net::Task<void> {
      auto r = co_await WithTimeout(
          [](sessionPtr s) -> net::Task<Result<Accepted>> {
            uint8_t head[3];
            if (auto e = co_await net::ReadFull(*s, std::span<uint8_t>(head))) co_return Fail(e);
            if (head[0] != 5) co_return Fail(Error("mieru: bad SOCKS5 request version"));
            auto a = co_await socks5::ReadAddr0(*s);
            if (!a) co_return Fail(a.error());
            Accepted acc;
            acc.Conn = s;
            acc.Command = head[1];
            acc.Target = std::move(*a);
            acc.User = s->u()->user();
            co_return acc;
          }(s),
          kHandshakeWait);
      // Covers a bad or late request, and a server that was never started and so has no channel.
      if (!r || !ch) {
        s->Close();
        co_return;
      }
      // Waits for an Accept to take it. Stop closes the channel, the send fails, and the session
      // is closed.
      if (!co_await ch->Send(std::move(*r))) s->Close();
    }(std::move(s), std::move(ch)));
  }

  net::Task<void> serveTCP(net::ConnPtr c);
  net::Task<void> serveUDP(net::PacketConnPtr pc);
};

namespace {
// A client that did not authenticate: read for a while, say nothing, close.
net::Task<void> drain(net::ConnPtr c) {
  // Ends after 1 to 60 s or after 1024 to 33791 bytes, whichever is first, or when a read fails.
  // The bytes are tested between reads, so the last read may pass the limit.
  const auto until = Steady::now() + std::chrono::seconds(1 + randBelow(60));
  const size_t limit = 1024 + static_cast<size_t>(randBelow(32 * 1024));
  size_t got = 0;
  std::vector<std::byte> buf(4096);
  while (got < limit && Steady::now() < until) {
    auto r = co_await WithTimeout(c->Read(buf), until - Steady::now());
    if (!r) break;
    got += *r;
  }
  c->Close();
}
}  // namespace

net::Task<void> Server::state::serveTCP(net::ConnPtr c) {
  auto self = shared_from_this();
  bool mandatory = false;
  {
    std::lock_guard lk(mu);
    mandatory = cfg && cfg->UserHintIsMandatory;
  }
  uint8_t first[NonceSize + SealedMetadataSize];
  auto got = co_await WithTimeout(
      [](net::ConnPtr c, uint8_t* b) -> net::Task<Result<>> {
        if (auto e = co_await net::ReadFull(*c, std::span<uint8_t>(b, NonceSize + SealedMetadataSize))) co_return Fail(e);
        co_return Result<>{};
      }(c, first),
      kHandshakeWait);
  if (!got) {
    c->Close();
    co_return;
  }
  Nonce n;
  std::memcpy(n.data(), first, NonceSize);
  auto sealed = std::span<const uint8_t>(first + NonceSize, SealedMetadataSize);
  auto f = trial(n, sealed, mandatory);
  // The key trial comes first, so only blocks that open with a user's key take up space in the
  // replay memory.
  if (!f || replay->seen(sealed)) {
    co_await drain(c);
    co_return;
  }
  auto md = DecodeMetadata(std::span<const uint8_t, MetadataSize>(f->plain), ntp::Now());
  if (!md || md->Type != Proto::OpenSessionRequest) {
    c->Close();
    co_return;
  }
  // The first metadata used this nonce, and the loop must go on with the next one.
  Increment(n);
  auto u = std::make_shared<tcpUnderlay>(false, f->user, shaping, c, f->key);
  // A strong reference would make a cycle, as the state lists the underlay and the underlay holds
  // this callback.
  std::weak_ptr<state> weak = self;
  u->onOpen = [weak](sessionPtr s) {
    if (auto me = weak.lock()) me->serveSession(std::move(s));
  };
  // Before the read loop, which returns only when the connection ends, so that Stop can close it
  // meanwhile.
  track(u);
  co_await u->readLoop(n, *md);
}

net::Task<void> Server::state::serveUDP(net::PacketConnPtr pc) {
  auto self = shared_from_this();
  std::unordered_map<std::string, std::shared_ptr<udpUnderlay>> peers;
  std::vector<std::byte> buf(65536);
  auto lastSweep = Steady::now();
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    auto d = std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->first);
    const std::string key = r->second.String();
    auto it = peers.find(key);
    std::optional<std::pair<Metadata, std::vector<uint8_t>>> seg;
    // A known address is tried with its own key first, which spares the trial over all users.
    if (it != peers.end() && !it->second->closed()) seg = openDatagram(it->second->key(), d, nullptr);
    if (!seg && d.size() >= NonceSize + SealedMetadataSize) {
      bool mandatory = false;
      {
        std::lock_guard lk(mu);
        mandatory = cfg && cfg->UserHintIsMandatory;
      }
      Nonce n;
      std::memcpy(n.data(), d.data(), NonceSize);
      auto f = trial(n, d.subspan(NonceSize, SealedMetadataSize), mandatory);
      if (f && !replay->seen(d.subspan(NonceSize, SealedMetadataSize))) {
        seg = openDatagram(f->key, d, nullptr);
        // The same user from the same address but under another key keeps the live flow. A new
        // flow replaces one that is closed or belongs to another user.
        if (seg && (it == peers.end() || it->second->closed() || it->second->user() != f->user)) {
          // Only an open request may start a flow; other segments are dropped without an answer.
          if (seg->first.Type != Proto::OpenSessionRequest) seg.reset();
          else {
            auto u = std::make_shared<udpUnderlay>(false, f->user, shaping, pc, r->second, f->key,
                                                   static_cast<int>(DefaultMTU));
            std::weak_ptr<state> weak = self;
            u->onOpen = [weak](sessionPtr s) {
              if (auto me = weak.lock()) me->serveSession(std::move(s));
            };
            peers[key] = u;
            track(u);
            runtime::Spawn(udpTicker(u));
          }
        }
      }
    }
    if (!seg) continue;
    // The entry exists whenever seg is set: either it opened the datagram, or it was added or kept
    // by the branch above.
    auto u = peers[key];
    co_await u->onSegment(seg->first, std::move(seg->second));
    // The sweep runs at most every 10 s and only when a datagram has been accepted. A flow goes
    // when it has had no session and no datagram for 60 s.
    if (Steady::now() - lastSweep > 10s) {
      lastSweep = Steady::now();
      std::erase_if(peers, [](auto& p) {
        auto& x = p.second;
        if (x->closed()) return true;
        if (x->sessionCount() == 0 && Steady::now() - x->lastRecv() > kIdleUnderlay) {
          x->close();
          return true;
        }
        return false;
      });
    }
  }
  for (auto& [_, u] : peers) u->close();
}

Server::Server() : s_(std::make_shared<state>()) {}
Server::~Server() { Stop(); }

Error Server::Store(ServerConfig c) {
  if (c.Users.empty()) return Error("mieru server: no user");
  if (c.Ports.empty()) return Error("mieru server: no port binding");
  std::lock_guard lk(s_->mu);
  s_->users.clear();
  // Replaces the users at once for new connections. The ports are read only by Start, so a running
  // server keeps its listeners.
  for (const auto& u : c.Users) s_->users.push_back({u.Name, HashPassword(u.Password, u.Name)});
  s_->shaping = ShapingOf(c.Pattern);
  s_->cfg = std::move(c);
  return {};
}

Result<ServerConfig> Server::Load() const {
  std::lock_guard lk(s_->mu);
  if (!s_->cfg) return Fail(Error("mieru server config is not stored"));
  return *s_->cfg;
}

Error Server::Start() {
  auto st = s_;
  std::lock_guard lk(st->mu);
  if (!st->cfg) return Error("mieru server config is not stored");
  // A second Start succeeds and changes nothing.
  if (st->running) return {};
  const auto& c = *st->cfg;
  std::vector<net::ListenerPtr> ls;
  std::vector<net::PacketConnPtr> ps;
  std::vector<HostPort> addrs;
  // Start takes effect whole or not at all: the first port that fails closes all those opened
  // before it, and the state stays untouched.
  auto undo = [&] {
    for (auto& l : ls) l->Close();
    for (auto& p : ps) p->Close();
  };
  for (const auto& b : c.Ports) {
    for (uint16_t port : PortsOf(b)) {
      const std::string addr = JoinHostPort(c.ListenHost, std::to_string(port));
      if (b.Protocol == TransportProtocol::UDP) {
        if (!c.ListenPacket) {
          undo();
          return Error("mieru server: no packet listener");
        }
        auto p = c.ListenPacket("udp", addr);
        if (!p) {
          undo();
          return p.error();
        }
        addrs.push_back((*p)->LocalAddr());
        ps.push_back(*p);
      } else {
        if (!c.ListenStream) {
          undo();
          return Error("mieru server: no stream listener");
        }
        auto l = c.ListenStream("tcp", addr);
        if (!l) {
          undo();
          return l.error();
        }
        addrs.push_back((*l)->Addr());
        ls.push_back(*l);
      }
    }
  }
  st->accepted = std::make_shared<Chan<Accepted>>(0);
  st->listeners = ls;
  st->packets = ps;
  st->addrs = addrs;
  // Set before the accept loops start, since they end when they find it false after a failed
  // accept.
  st->running = true;
  for (auto& l : ls) {
    runtime::Spawn([](std::shared_ptr<state> st, net::ListenerPtr l) -> net::Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) {
          std::lock_guard lk(st->mu);
          if (!st->running) co_return;
          continue;
        }
        runtime::Spawn(st->serveTCP(std::move(*c)));
      }
    }(st, l));
  }
  for (auto& p : ps) runtime::Spawn(st->serveUDP(p));
  return {};
}

Error Server::Stop() {
  std::vector<net::ListenerPtr> ls;
  std::vector<net::PacketConnPtr> ps;
  std::vector<std::shared_ptr<underlay>> us;
  std::shared_ptr<Chan<Accepted>> ch;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->running) return {};
    // Cleared before the listeners close, so that the accept loops take the resulting error as the
    // end and do not try again.
    s_->running = false;
    ls.swap(s_->listeners);
    ps.swap(s_->packets);
    us.swap(s_->underlays);
    ch = s_->accepted;
  }
  Error err;
  // Each listener is closed whatever the others return, and the last error is the one reported.
  for (auto& l : ls)
    if (auto e = l->Close()) err = e;
  for (auto& p : ps)
    if (auto e = p->Close()) err = e;
  for (auto& u : us) u->close();
  // Wakes the waiting Accept calls with an error, and makes sessions still waiting to be accepted
  // close.
  if (ch) ch->Close();
  return err;
}

bool Server::IsRunning() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

std::vector<HostPort> Server::Addrs() const {
  std::lock_guard lk(s_->mu);
  return s_->addrs;
}

net::Task<void> Server::ServeConn(net::ConnPtr c) {
  auto st = s_;
  // Returns when the connection has ended. Its sessions come out of Accept, so Start must have
  // made the channel first.
  co_await st->serveTCP(std::move(c));
}

net::Task<Result<Accepted>> Server::Accept() {
  std::shared_ptr<Chan<Accepted>> ch;
  {
    std::lock_guard lk(s_->mu);
    ch = s_->accepted;
  }
  // Not started and stopped give the same error.
  if (!ch) co_return Fail(Error("mieru server is not running"));
  auto a = co_await ch->Recv();
  if (!a) co_return Fail(Error("mieru server is not running"));
  co_return std::move(*a);
}

// ---- UDP association over a stream ----

net::Task<Result<std::vector<uint8_t>>> ReadUDPFrame(net::Conn& s) {
  uint8_t head[3];
  if (auto e = co_await net::ReadFull(s, std::span<uint8_t>(head))) co_return Fail(e);
  if (head[0] != 0) co_return Fail(Error("mieru: bad UDP frame marker"));
  // The length is big-endian: bytes 0x01 and 0x2c give 300, and 301 bytes are read, the last being
  // the 0xff end mark.
  const size_t n = size_t(head[1]) << 8 | head[2];
  std::vector<uint8_t> d(n + 1);
  // An end between frames comes through as plain ErrEOF above; inside a frame it means that data
  // was cut off.
  if (auto e = co_await net::ReadFull(s, std::span<uint8_t>(d))) co_return Fail(e.Is(ErrEOF()) ? ErrUnexpectedEOF() : e);
  if (d.back() != 0xff) co_return Fail(Error("mieru: bad UDP frame marker"));
  d.pop_back();
  co_return d;
}

namespace {
class packetOverStream final : public net::PacketConn {
 public:
  explicit packetOverStream(net::ConnPtr s) : s_(std::move(s)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override {
    auto s = s_;
    auto d = co_await ReadUDPFrame(*s);
    if (!d) co_return Fail(d.error());
    auto pkt = socks5::DecodeUDPPacket(std::span<const uint8_t>(*d));
    if (!pkt) co_return Fail(Errorf("mieru: not a SOCKS5 UDP datagram: %w", pkt.error()));
    auto addr = socks5::ToHostPort(pkt->Target);
    if (!addr) co_return Fail(Error("mieru: not a SOCKS5 UDP datagram"));
    // The frame is already off the stream, so after this error the next call starts at the
    // following datagram.
    if (pkt->Payload.size() > b.size()) co_return Fail(Error("short buffer"));
    std::memcpy(b.data(), pkt->Payload.data(), pkt->Payload.size());
    HostPort a = *addr;
    // An IPv4 address mapped into IPv6 comes back as plain IPv4, as WriteTo does for destinations,
    // so both directions name a peer alike.
    if (a.IsIP()) a = HostPort(a.Addr().Unmap(), a.Port());
    co_return std::make_pair(pkt->Payload.size(), std::move(a));
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    auto a = socks5::ParseAddrToSocksAddr(to.IsIP() ? HostPort(to.Addr().Unmap(), to.Port()) : to);
    if (!a) co_return Fail(Error("mieru: bad UDP destination"));
    auto pkt = socks5::EncodeUDPPacket(*a, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (!pkt) co_return Fail(pkt.error());
    auto f = FrameUDPDatagram(*pkt);
    // A frame longer than one segment is cut up by the session's Write, and without the lock two
    // frames could mix on the stream.
    co_await wmu_.Lock();
    unlock g{wmu_};
    auto s = s_;
    auto r = co_await s->Write(std::as_bytes(std::span(f)));
    if (!r) co_return Fail(r.error());
    // The datagram's own length, without the SOCKS5 header and the frame marks.
    co_return b.size();
  }
  Error Close() override { return s_->Close(); }
  HostPort LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }

 private:
  net::ConnPtr s_;
  net::packet::AsyncMutex wmu_;
};
}  // namespace

net::PacketConnPtr NewPacketOverStream(net::ConnPtr stream) { return std::make_shared<packetOverStream>(std::move(stream)); }

}  // namespace korvel::mieru
