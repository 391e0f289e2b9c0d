/*
 * Carries a VMess body over an inner stream and presents it as a stream or as datagrams. Writes
 * are sealed into chunks, with the pending head put in front of the first ones; reads feed
 * received bytes to the opener and hand out what it opens. Both directions may need to send the
 * head, so headLock_ and headSent_ let just one of them do it. The two packet adapters need a body
 * in packet form: one reports a fixed peer, the other carries an address inside each datagram.
 */
#include "korvel/transport/vmess/engine/conn.h"

#include <cstring>

#include "korvel/transport/uot/uot.h"

namespace korvel::vmess::engine {

namespace {

std::span<const uint8_t> u8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

}  // namespace

BodyConn::BodyConn(net::ConnPtr inner, Setup s)
    : inner_(std::move(inner)), sealer_(std::move(s.Sealer)), head_(std::move(s.Head)), headSent_(head_.empty()),
      opener_(std::move(s.Opener)), readHead_(std::move(s.ReadHead)), headBeforeRead_(s.HeadBeforeRead),
      packet_(s.Packet) {}

net::Task<Error> BodyConn::writeSealed(std::span<const uint8_t> plain) {
  auto self = shared_from_this();
  Bytes out;
  bool locked = false;
  // Once the head is out, writes skip the lock. The check is repeated under the lock because
  // another task may have sent the head during the wait.
  if (!headSent_.load(std::memory_order_acquire)) {
    // The head goes out once, in front of whatever is written first; a read may be sending it right now.
    (void)co_await headLock_.Lock();
    locked = true;
    if (!headSent_.load(std::memory_order_acquire)) {
      out = std::move(head_);
      head_.clear();
    }
  }
  // Room for framing, a hint only: 20000 bytes give 20000 / 8192 = 2, so 2 * 100 + 100 = 300 spare
  // bytes.
  out.reserve(out.size() + plain.size() + plain.size() / MaxChunkPayload * 100 + 100);
  sealer_->Seal(plain, out);
  Error e;
  if (!out.empty()) e = co_await net::WriteFull(*inner_, std::span<const uint8_t>(out));
  if (locked) {
    // Set after the write and before the unlock, so a task waiting on the lock cannot put its
    // bytes ahead of the head.
    headSent_.store(true, std::memory_order_release);
    headLock_.Unlock();
  }
  co_return e;
}

net::Task<Result<size_t>> BodyConn::Write(std::span<const std::byte> buf) {
  // An empty write leaves the head pending for the next one.
  if (buf.empty()) co_return 0;
  if (packet_ && buf.size() > sealer_->MaxPayload()) co_return Fail(Error("vmess: datagram too long"));
  if (auto e = co_await writeSealed(u8(buf))) co_return Fail(e);
  co_return buf.size();
}

net::Task<Error> BodyConn::fill() {
  if (rbuf_.empty()) rbuf_.resize(32 * 1024);
  auto r = co_await inner_->Read(rbuf_);
  if (!r) co_return r.error();
  opener_->Feed(std::span(reinterpret_cast<const uint8_t*>(rbuf_.data()), *r));
  co_return Error();
}

net::Task<Result<size_t>> BodyConn::Read(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (!opener_) {
    // Without this a client that reads first would wait for the answer to a request it has not
    // sent.
    if (headBeforeRead_ && !headSent_.load(std::memory_order_acquire)) {
      (void)co_await headLock_.Lock();
      Error e;
      if (!headSent_.load(std::memory_order_acquire)) {
        Bytes h = std::move(head_);
        head_.clear();
        e = co_await net::WriteFull(*inner_, std::span<const uint8_t>(h));
        headSent_.store(true, std::memory_order_release);
      }
      headLock_.Unlock();
      if (e) co_return Fail(e);
    }
    auto o = co_await readHead_(*inner_);
    if (!o) co_return Fail(o.error());
    opener_ = std::move(*o);
  }
  for (;;) {
    if (!packet_ && plainOff_ < plain_.size()) {
      // Chunks already received join this read while they fit: a peer's small chunks make no small writes
      // downstream. An error waits until the bytes before it are read.
      while (!deferred_ && plain_.size() - plainOff_ < buf.size()) {
        auto st = opener_->Next(plain_);
        if (!st) deferred_ = st.error();
        else if (*st != BodyOpener::Status::Chunk) break;
      }
      const size_t n = std::min(buf.size(), plain_.size() - plainOff_);
      std::memcpy(buf.data(), plain_.data() + plainOff_, n);
      plainOff_ += n;
      // Emptied as soon as it is drained, so plain_ does not keep growing by bytes already read.
      if (plainOff_ == plain_.size()) {
        plain_.clear();
        plainOff_ = 0;
      }
      co_return n;
    }
    if (deferred_) co_return Fail(deferred_);
    auto st = opener_->Next(plain_);
    if (!st) co_return Fail(st.error());
    if (*st == BodyOpener::Status::End) co_return Fail(ErrEOF());
    if (*st == BodyOpener::Status::Chunk) {
      if (!packet_) continue;
      const size_t n = plain_.size();
      if (n > buf.size()) {
        // Dropped whole, not cut short: the next read starts at the next datagram.
        plain_.clear();
        co_return Fail(Error("vmess: datagram larger than the read buffer"));
      }
      if (n) std::memcpy(buf.data(), plain_.data(), n);
      plain_.clear();
      // An empty datagram is not sent by either side; one that arrives is skipped.
      if (n == 0) continue;
      co_return n;
    }
    if (auto e = co_await fill()) co_return Fail(e);
  }
}

net::Task<Result<std::pair<size_t, HostPort>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto b = body_;
  auto r = co_await b->Read(buf);
  if (!r) co_return Fail(r.error());
  co_return std::make_pair(*r, destination_);
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const HostPort&) {
  auto b = body_;
  co_return co_await b->Write(buf);
}

net::Task<Result<std::pair<size_t, HostPort>>> PacketAddrConn::ReadFrom(std::span<std::byte> buf) {
  auto b = body_;
  // Sized for the whole framed datagram, since the address in front is stripped only after the
  // read; buf has to hold just the payload.
  std::vector<std::byte> in(65535);
  for (;;) {
    auto r = co_await b->Read(in);
    if (!r) co_return Fail(r.error());
    auto d = uot::DecodePacketAddr(std::span(reinterpret_cast<const uint8_t*>(in.data()), *r));
    if (!d) co_return Fail(d.error());
    if (d->second.size() > buf.size()) co_return Fail(Error("short buffer"));
    std::memcpy(buf.data(), d->second.data(), d->second.size());
    co_return std::make_pair(d->second.size(), d->first);
  }
}

net::Task<Result<size_t>> PacketAddrConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  if (to.IsFqdn()) co_return Fail(uot::ErrFqdnUnsupported());
  auto framed = uot::EncodePacketAddr(to, u8(buf));
  auto b = body_;
  auto w = co_await b->Write(std::as_bytes(std::span(framed)));
  if (!w) co_return Fail(w.error());
  // Counts the caller's payload, without the address put in front.
  co_return buf.size();
}

}  // namespace korvel::vmess::engine
