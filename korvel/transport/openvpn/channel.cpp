/*
 * Carries OpenVPN control traffic from a connection up to a byte stream for TLS. Packet readers
 * turn datagrams or length-prefixed stream frames into packets, and a mux task sorts these by
 * opcode into a control and a data queue. The control channel takes packets from such a source,
 * puts the messages of each key in order, keeps what it sent until it is acknowledged, and holds
 * received ids until a later send carries them out. The stream on top maps a write to one message
 * and hands payloads out in pieces. Shared state sits behind mutexes that are released before
 * anything is awaited, and resending happens only when a caller asks for it.
 */
#include "korvel/transport/openvpn/channel.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/pool/pool.h"
#include "korvel/transport/openvpn/tls_crypt.h"

namespace korvel::openvpn {

namespace {

// Datagram and stream I/O share the deadline cache: a deadline is applied only when it changed.
class connPacketIO : public PacketIO {
 public:
  explicit connPacketIO(net::ConnPtr conn) : conn_(std::move(conn)) {}
  Error Close() override { return conn_->Close(); }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  HostPort RemoteAddr() const override { return conn_->RemoteAddr(); }

 protected:
  Error setReadDeadlineFromContext(const ContextPtr& ctx) { return setDeadline(ctx, readDeadline_, true); }
  Error setWriteDeadlineFromContext(const ContextPtr& ctx) { return setDeadline(ctx, writeDeadline_, false); }

  net::ConnPtr conn_;

 private:
  Error setDeadline(const ContextPtr& ctx, net::Deadline& cached, bool read) {
    // A context without a deadline gives the zero value, which clears a deadline left on the
    // connection by an earlier call.
    net::Deadline want = ctx->Deadline().value_or(net::Deadline{});
    std::lock_guard lk(deadlineMu_);
    if (want == cached) return {};
    Error e = read ? conn_->SetReadDeadline(want) : conn_->SetWriteDeadline(want);
    // The cache moves only on success, so after a failed call the next one tries to set the
    // deadline again.
    if (!e) cached = want;
    return e;
  }

  std::mutex deadlineMu_;
  // Both caches start at "no deadline", so a deadline already set on the connection before it was
  // handed over stays until a context brings a different one.
  net::Deadline readDeadline_{};
  net::Deadline writeDeadline_{};
};

// A time-out caused by the context's own deadline is reported as the context's error, so callers
// see one reason for it. Other errors, and time-outs while the context is still running, pass
// through unchanged.
Error contextIOError(const ContextPtr& ctx, Error e) {
  if (e && e.Timeout() && ctx->Done()) return ctx->Err();
  return e;
}

class datagramPacketIO final : public connPacketIO {
 public:
  using connPacketIO::connPacketIO;

  net::Task<Result<Packet>> ReadPacket(ContextPtr ctx) override {
    if (auto e = setReadDeadlineFromContext(ctx)) co_return Fail(e);
    // No UDP payload reaches 65536 bytes, so a datagram is never cut short; the buffer is then
    // shrunk to what arrived.
    Packet p(65536);
    auto n = co_await conn_->Read(std::as_writable_bytes(std::span(p)));
    if (!n) co_return Fail(contextIOError(ctx, n.error()));
    p.resize(*n);
    co_return p;
  }

  net::Task<Error> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) override {
    if (auto e = setWriteDeadlineFromContext(ctx)) co_return e;
    auto n = co_await conn_->Write(std::as_bytes(packet));
    co_return n ? Error() : contextIOError(ctx, n.error());
  }
};

class streamPacketIO final : public connPacketIO {
 public:
  using connPacketIO::connPacketIO;

  net::Task<Result<Packet>> ReadPacket(ContextPtr ctx) override {
    if (auto e = setReadDeadlineFromContext(ctx)) co_return Fail(e);
    uint8_t head[2];
    if (auto e = co_await net::ReadFull(*conn_, head)) co_return Fail(contextIOError(ctx, e));
    // High byte first: 0x01 0x2C is 256 + 44 = 300 bytes of packet to follow.
    size_t n = size_t(head[0]) << 8 | head[1];
    if (n == 0) co_return Fail("empty openvpn tcp packet");
    Packet p(n);
    if (auto e = co_await net::ReadFull(*conn_, p)) co_return Fail(contextIOError(ctx, e));
    co_return p;
  }

  net::Task<Error> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) override {
    // The length prefix has 16 bits; a larger size would wrap and the peer would lose the frame
    // boundaries.
    if (packet.size() > 65535) co_return Error("openvpn tcp packet too large: " + std::to_string(packet.size()));
    if (auto e = setWriteDeadlineFromContext(ctx)) co_return e;
    // Prefix and packet are joined in one pooled buffer so that they leave in a single Write.
    pool::Block b = pool::Get(ptrdiff_t(packet.size() + 2));
    auto* d = reinterpret_cast<uint8_t*>(b.data());
    d[0] = uint8_t(packet.size() >> 8), d[1] = uint8_t(packet.size());
    if (!packet.empty()) std::memcpy(d + 2, packet.data(), packet.size());
    auto n = co_await conn_->Write(std::span<const std::byte>(b.data(), packet.size() + 2));
    (void)pool::Put(std::move(b));
    co_return n ? Error() : contextIOError(ctx, n.error());
  }

};

// With a zero deadline the context comes back as it is and cancel stays empty, which is why
// callers test cancel before calling it.
ContextPtr withDeadline(const ContextPtr& ctx, net::Deadline d, CancelFunc& cancel) {
  if (d == net::Deadline{}) return ctx;
  auto [c, f] = Context::WithDeadline(ctx, d);
  cancel = std::move(f);
  return c;
}

}  // namespace

PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn) { return std::make_shared<datagramPacketIO>(std::move(conn)); }
PacketIOPtr NewStreamPacketIO(net::ConnPtr conn) { return std::make_shared<streamPacketIO>(std::move(conn)); }

// PacketMux

PacketMux::PacketMux(PacketIOPtr io)
    : io_(std::move(io)), control_(std::make_unique<Chan<Packet>>(64)), data_(std::make_unique<Chan<Packet>>(256)) {}

PacketMux::~PacketMux() = default;

net::Task<void> PacketMux::Run(ContextPtr ctx) {
  // Holds a reference for the life of the coroutine, so the queues outlast an owner that lets go
  // while a read is waiting. The mux must therefore already be owned by a shared_ptr.
  auto self = shared_from_this();
  while (!ctx->Done()) {
    auto p = co_await io_->ReadPacket(ctx);
    if (!p) break;
    if (p->empty()) continue;
    // The opcode is the top five bits of the first byte and the key id the low three: 0x38 >> 3 is
    // opcode 7 with key 0. The empty check above makes this access valid.
    Chan<Packet>& q = IsControl(Opcode((*p)[0] >> 3)) ? *control_ : *data_;
    // A free slot takes the packet at once; only a full queue is waited on, racing the context.
    Packet keep = *p;
    // The packet is offered by move, so the waiting send below uses the copy. While it waits
    // nothing more is read from the link, so both queues need a consumer: a full data queue also
    // holds back control packets.
    if (q.TrySend(std::move(*p))) continue;
    auto sent = co_await WithContext(q.Send(std::move(keep)), ctx);
    if (!sent) break;
  }
  // Every way out of the loop ends here, so readers waiting on either queue are woken instead of
  // hanging.
  Close();
}

net::Task<Result<Packet>> PacketMux::readQueue(Chan<Packet>& q, ContextPtr ctx) {
  // The queue is a parameter and not a capture: parameters are kept in the coroutine frame, while
  // captures would die with the lambda object.
  auto recv = [](Chan<Packet>& q) -> net::Task<Result<Packet>> {
    auto v = co_await q.Recv();
    if (!v) co_return Fail(ErrNetClosing());
    co_return std::move(*v);
  };
  // A packet already queued is handed out without looking at the context, even if that has ended.
  if (auto v = q.TryRecv()) co_return std::move(*v);
  co_return co_await WithContext(recv(q), ctx);
}

net::Task<Result<Packet>> PacketMux::ReadPacket(ContextPtr ctx) { return readQueue(*control_, std::move(ctx)); }
net::Task<Result<Packet>> PacketMux::ReadDataPacket(ContextPtr ctx) { return readQueue(*data_, std::move(ctx)); }

net::Task<Error> PacketMux::WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) {
  return io_->WritePacket(std::move(ctx), packet);
}

Error PacketMux::Close() {
  // Both Run and an owner may close the mux, in any order or at once; the queues and the link are
  // closed a single time.
  std::call_once(once_, [this] {
    control_->Close();
    data_->Close();
    (void)io_->Close();
  });
  return {};
}

// ControlChannel

ControlChannel::ControlChannel(PacketIOPtr io, const TLSCrypt* crypt, SessionID local, SystemClock clock)
    : io_(std::move(io)),
      crypt_(crypt),
      clock_(clock ? std::move(clock) : SystemClock([] { return std::chrono::system_clock::now(); })),
      local_(local) {
  // Key 0 is usable without BeginKey, since the first reset and the overload of Send without a key
  // go out on it.
  keys_[0].live = true;
}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard lk(mu_);
  return remote_;
}

void ControlChannel::SetRemoteSessionID(const SessionID& id) {
  std::lock_guard lk(mu_);
  remote_ = id;
}

size_t ControlChannel::PendingMessages() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& k : keys_) n += k.pending.size();
  return n;
}

void ControlChannel::BeginKey(uint8_t key) {
  std::lock_guard lk(mu_);
  // Replacing the whole state restarts both message counters at 0 and drops what an earlier use of
  // the id left behind. Ids are taken modulo 8, so 9 means key 1.
  keys_[key & 7] = keyState{};
  keys_[key & 7].live = true;
}

void ControlChannel::RetireKey(uint8_t key) {
  std::lock_guard lk(mu_);
  // Unacknowledged messages go too, which ends their retransmission.
  keys_[key & 7] = keyState{};
}

void ControlChannel::SetWriteLock(std::function<net::Task<Error>(ContextPtr)> lock, std::function<void()> unlock) {
  std::lock_guard lk(mu_);
  writeLock_ = std::move(lock);
  writeUnlock_ = std::move(unlock);
}

void ControlChannel::SetDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  readDeadline_ = writeDeadline_ = t;
}
void ControlChannel::SetReadDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
}
void ControlChannel::SetWriteDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  writeDeadline_ = t;
}

net::Task<Result<uint32_t>> ControlChannel::Send(ContextPtr ctx, Opcode op, std::span<const uint8_t> payload) {
  return Send(std::move(ctx), op, payload, 0);
}

net::Task<Result<uint32_t>> ControlChannel::Send(ContextPtr ctx, Opcode op, std::span<const uint8_t> payload,
                                                 uint8_t key) {
  if (!HasMessageID(op))
    co_return Fail("opcode " + std::string(String(op)) + " cannot carry a reliable message");
  ControlPacket p;
  {
    std::lock_guard lk(mu_);
    keyState& k = keys_[key & 7];
    // A retired key's messages would be resent to nobody for ever.
    if (!k.live) co_return Fail(Errorf("openvpn control channel key %d is not in use", int(key & 7)));
    p.Opcode = op;
    p.KeyID = key & 7;
    p.LocalSession = local_;
    // Waiting acknowledgements ride on this message and are taken off the list, so a following
    // SendAck does not repeat them.
    p.AckIDs = std::exchange(k.ackPending, {});
    p.AckRemoteSession = remote_;
    p.MessageID = k.sendMessage++;
    p.Payload.assign(payload.begin(), payload.end());
    // Recorded before the write, so an acknowledgement that comes back at once finds its entry,
    // and a message whose write failed is still there to be resent.
    k.pending[p.MessageID] = p;
    k.sentAt[p.MessageID] = std::chrono::steady_clock::now();
  }
  uint32_t id = p.MessageID;
  if (auto e = co_await writePacket(ctx, std::move(p))) co_return Fail(e);
  co_return id;
}

net::Task<Result<uint32_t>> ControlChannel::SendReset(ContextPtr ctx) {
  return Send(std::move(ctx), Opcode::P_CONTROL_HARD_RESET_CLIENT_V2, {});
}

net::Task<Error> ControlChannel::SendAck(ContextPtr ctx) {
  std::vector<ControlPacket> acks;
  {
    // Packets are gathered under the mutex and written after it is released, because writePacket
    // locks it again and suspends.
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].ackPending.empty()) continue;
      ControlPacket& p = acks.emplace_back();
      p.Opcode = Opcode::P_ACK_V1;
      p.KeyID = uint8_t(i);
      p.LocalSession = local_;
      p.AckIDs = std::exchange(keys_[i].ackPending, {});
      p.AckRemoteSession = remote_;
    }
  }
  for (auto& p : acks)
    if (auto e = co_await writePacket(ctx, std::move(p))) co_return e;
  co_return Error();
}

net::Task<Error> ControlChannel::RetransmitPending(ContextPtr ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard lk(mu_);
    for (auto& k : keys_) {
      for (const auto& [id, p] : k.pending) {
        copies.push_back(p);
        // A stored message still holds the acknowledgements of its first sending; the copy gets
        // those waiting now. Here every copy of a key carries the same list.
        copies.back().AckIDs = k.ackPending;
        copies.back().AckRemoteSession = remote_;
      }
      // Cleared only if some copy carried the list; a key with nothing to resend keeps its
      // acknowledgements for the next Send or SendAck.
      if (!k.pending.empty()) k.ackPending.clear();
    }
  }
  for (auto& p : copies)
    if (auto e = co_await writePacket(ctx, std::move(p))) co_return e;
  co_return Error();
}

net::Task<Result<size_t>> ControlChannel::RetransmitOlder(ContextPtr ctx, std::chrono::steady_clock::duration age) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& k : keys_) {
      for (const auto& [id, p] : k.pending) {
        auto& at = k.sentAt[id];
        // With an age of 2 s, a message last sent 3 s ago goes again and one sent 1 s ago waits.
        if (now - at < age) continue;
        // The clock restarts before the write, so a message whose write fails waits another full
        // age.
        at = now;
        copies.push_back(p);
        copies.back().AckIDs = k.ackPending;
        copies.back().AckRemoteSession = remote_;
        // Only the first copy of a key carries the acknowledgements; later ones find the list
        // empty.
        k.ackPending.clear();
      }
    }
  }
  for (auto& p : copies)
    if (auto e = co_await writePacket(ctx, std::move(p))) co_return Fail(e);
  co_return copies.size();
}

net::Task<Error> ControlChannel::writePacket(ContextPtr ctx, ControlPacket p) {
  std::function<net::Task<Error>(ContextPtr)> lock;
  std::function<void()> unlock;
  {
    std::lock_guard lk(mu_);
    // Both functions are copied together, so the unlock matches the lock taken even if
    // SetWriteLock replaces them during the write.
    lock = writeLock_, unlock = writeUnlock_;
  }
  // This wait is bounded by the caller's context alone; the write deadline applies from the write
  // itself.
  if (lock)
    if (auto e = co_await lock(ctx)) co_return e;
  uint32_t packetID;
  std::chrono::system_clock::time_point now;
  net::Deadline wd;
  {
    std::lock_guard lk(mu_);
    // Taken after the write lock, so with one set the packet ids reach the link in rising order.
    // Ids start at 1, and a retransmission gets a new one while its message id stays.
    packetID = ++sendPacketID_;
    now = clock_();
    wd = writeDeadline_;
  }
  CancelFunc cancel;
  ContextPtr wctx = withDeadline(ctx, wd, cancel);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto wire = p.Encode(crypt_, packetID, uint32_t(uint64_t(secs)));
  Error e;
  if (wire) {
    e = co_await io_->WritePacket(wctx, *wire);
  } else {
    e = wire.error();
  }
  if (cancel) cancel();
  // Reached after a failed encoding as well; a return between lock and unlock would block every
  // later writer.
  if (unlock) unlock();
  co_return e;
}

net::Task<Result<ControlPacket>> ControlChannel::readPacket(ContextPtr ctx) {
  net::Deadline rd;
  {
    std::lock_guard lk(mu_);
    // Sampled once per packet, so a changed deadline takes effect from the next packet and not for
    // a read already waiting.
    rd = readDeadline_;
  }
  CancelFunc cancel;
  ContextPtr rctx = withDeadline(ctx, rd, cancel);
  auto b = co_await io_->ReadPacket(rctx);
  if (cancel) cancel();
  if (!b) co_return Fail(b.error());
  auto d = DecodeControlPacket(crypt_, *b);
  if (!d) co_return Fail(d.error());
  co_return std::move(d->Packet);
}

// Looks only for the exact next id of each key, so a gap holds back everything behind it. When
// several keys have one ready, the lowest key id goes first.
std::optional<ControlPacket> ControlChannel::takeReady() {
  for (auto& k : keys_) {
    if (!k.live) continue;
    auto it = k.recvPending.find(k.recvMessage);
    if (it == k.recvPending.end()) continue;
    ControlPacket p = std::move(it->second);
    k.recvPending.erase(it);
    ++k.recvMessage;
    return p;
  }
  return std::nullopt;
}

net::Task<Result<ControlPacket>> ControlChannel::Read(ContextPtr ctx) {
  static const SessionID kZero{};
  while (true) {
    std::optional<ControlPacket> ready;
    {
      std::lock_guard lk(mu_);
      ready = takeReady();
    }
    if (ready) co_return std::move(*ready);
    auto r = co_await readPacket(ctx);
    if (!r) co_return Fail(r.error());
    ControlPacket& p = *r;
    bool ackDue = false;
    bool deliver = false;
    {
      std::lock_guard lk(mu_);
      if (remote_ == kZero && p.LocalSession != local_) remote_ = p.LocalSession;
      // Once the server is known, nobody else's packets count: a stray sender could otherwise cancel
      // retransmissions or inject messages.
      if (remote_ != kZero && p.LocalSession != remote_) continue;
      keyState& k = keys_[p.KeyID & 7];
      if (!k.live) {
        // Only the peer's soft reset opens a key; anything else of a key not in use is stale.
        if (p.Opcode != Opcode::P_CONTROL_SOFT_RESET_V1 || p.MessageID != 0) continue;
        k = keyState{};
        k.live = true;
      }
      // Acknowledgements count only when they name this side's session. Removing ids from both
      // maps keeps the send times in step with the pending messages.
      if (!p.AckIDs.empty() && p.AckRemoteSession == local_)
        for (uint32_t id : p.AckIDs) k.pending.erase(id), k.sentAt.erase(id);
      if (HasMessageID(p.Opcode)) {
        // Duplicates are acknowledged again, since the peer resends when an acknowledgement was
        // lost; the search keeps an id from being listed twice.
        if (std::find(k.ackPending.begin(), k.ackPending.end(), p.MessageID) == k.ackPending.end())
          k.ackPending.push_back(p.MessageID);
        // With 3 expected, a 4 is stored and acknowledged; when 3 comes it is returned and 4
        // becomes next, which takeReady gives to the following call. A late 2 is only
        // acknowledged.
        if (p.MessageID == k.recvMessage) {
          ++k.recvMessage;
          deliver = true;
        } else {
          if (p.MessageID > k.recvMessage) k.recvPending.try_emplace(p.MessageID, p);
          ackDue = true;
        }
      }
    }
    // The acknowledgement of a delivered message is left waiting: the caller sends it with
    // SendAck, or a later Send on that key carries it.
    if (deliver) co_return std::move(p);
    if (ackDue)
      if (auto e = co_await SendAck(ctx)) co_return Fail(e);
  }
}

// ControlConn

net::Task<Result<size_t>> ControlConn::Read(std::span<std::byte> buf) {
  bool closed = false;
  size_t buffered = 0;
  net::Deadline rd;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    rd = readDeadline_;
    // Bytes left from an earlier message go out before a new one is fetched, which keeps the
    // stream in order.
    if (!closed && !readBuf_.empty()) {
      buffered = std::min(buf.size(), readBuf_.size());
      std::memcpy(buf.data(), readBuf_.data(), buffered);
      readBuf_.erase(readBuf_.begin(), readBuf_.begin() + long(buffered));
    }
  }
  if (closed) co_return Fail(ErrNetClosing());
  if (buffered > 0) co_return buffered;
  auto ctx = Context::Background();
  if (inbox_) {
    // The session's control reader has acknowledged and ordered these already.
    CancelFunc cancel;
    ContextPtr rctx = withDeadline(ctx, rd, cancel);
    auto recv = [](Chan<Packet>& q) -> net::Task<Result<Packet>> {
      auto v = co_await q.Recv();
      // A closed inbox reads as the end of the stream.
      if (!v) co_return Fail(ErrEOF());
      co_return std::move(*v);
    };
    Result<Packet> m = Fail("unset");
    if (auto v = inbox_->TryRecv()) {
      m = std::move(*v);
    } else {
      m = co_await WithContext(recv(*inbox_), rctx);
    }
    if (cancel) cancel();
    if (!m) co_return Fail(m.error());
    size_t n = std::min(buf.size(), m->size());
    std::memcpy(buf.data(), m->data(), n);
    // A 300-byte payload read into 100 bytes returns 100 and leaves 200 for the next calls.
    appendRest(*m, n);
    co_return n;
  }
  while (true) {
    auto m = co_await channel_->Read(ctx);
    if (!m) co_return Fail(m.error());
    // Sent before the message is judged, so the peer stops resending even those that are skipped
    // below.
    if (auto e = co_await channel_->SendAck(ctx)) co_return Fail(e);
    // An empty payload would otherwise come back as a zero-byte read.
    if (m->Opcode != Opcode::P_CONTROL_V1 || m->Payload.empty()) continue;
    size_t n = std::min(buf.size(), m->Payload.size());
    std::memcpy(buf.data(), m->Payload.data(), n);
    appendRest(m->Payload, n);
    co_return n;
  }
}

void ControlConn::appendRest(const std::vector<uint8_t>& payload, size_t from) {
  std::lock_guard lk(mu_);
  readBuf_.insert(readBuf_.end(), payload.begin() + long(from), payload.end());
}

bool ControlConn::isClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

net::Task<Result<size_t>> ControlConn::Write(std::span<const std::byte> buf) {
  if (isClosed()) co_return Fail(ErrNetClosing());
  // The whole buffer becomes one message on this conn's key. Success means it was written to the
  // link, not that the peer has acknowledged it.
  auto r = co_await channel_->Send(Context::Background(), Opcode::P_CONTROL_V1,
                                   std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), key_);
  if (!r) co_return Fail(r.error());
  co_return buf.size();
}

Error ControlConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  if (inbox_) return {};
  return channel_->IO()->Close();
}

Error ControlConn::SetReadDeadline(net::Deadline t) {
  // The channel's deadline governs the running session's reader, so a conn with an inbox keeps its
  // own. Read copies it on entry, so a change leaves a waiting read as it is.
  if (inbox_) {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
    return {};
  }
  channel_->SetReadDeadline(t);
  return {};
}

Error ControlConn::SetWriteDeadline(net::Deadline t) {
  // A renegotiation's writes share the channel with the running session: they are bounded by their caller.
  if (inbox_) return {};
  channel_->SetWriteDeadline(t);
  return {};
}

}  // namespace korvel::openvpn
