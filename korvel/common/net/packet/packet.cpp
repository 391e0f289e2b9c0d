/*
 * Gives packet connections a read that returns a datagram together with its storage, and builds
 * wrappers that pin an owner or queue writes. Both wrapper factories pass the connection through
 * NewEnhancePacketConn first and, for a BufferPacketConn, also keep the original, so that
 * packet-buffer calls go straight to it. Each write-queueing wrapper holds one AsyncMutex from
 * before a forwarded write until after it.
 */
#include "korvel/common/net/packet/packet.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/common/base/waiter.h"

namespace korvel::net::packet {

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  // Returning the same object means that enhancing twice adds no second layer.
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
  if (dynamic_cast<BufferPacketConn*>(pc.get())) return std::make_shared<enhanceBufferPacketConn>(std::move(pc));
  return std::make_shared<enhancePacketConn>(std::move(pc));
}

Task<PacketRead> enhancePacketConn::WaitReadFrom() {
  PacketRead out;
  auto block = pool::Get(static_cast<ptrdiff_t>(pool::DatagramBufferSize));
  auto r = co_await pc_->ReadFrom(block.Bytes());
  if (!r) {
    out.err = r.error();
    co_return out;
  }
  out.addr = r->second;
  if (r->first > 0) {
    // The span is taken before the block moves into the put function; an empty datagram skips both
    // and carries only its address.
    out.data = std::span(block.data(), r->first);
    out.put = PutFunc::ForBlock(std::move(block));
  }
  co_return out;  // a block that received nothing went back when it left scope
}

Task<PacketRead> enhanceBufferPacketConn::WaitReadFrom() {
  PacketRead out;
  auto b = buf::NewSize(pool::DatagramBufferSize);
  auto r = co_await bpc()->ReadPacket(b);
  if (!r) {
    out.err = r.error();
    co_return out;
  }
  // A domain source stays a domain address; an IP source is a UDP address of its IP and port.
  out.addr = *r;
  if (b.IsEmpty()) co_return out;
  // Read while the buffer still owns its storage; the put function gets the storage's own start
  // and capacity, as the span covers only the payload.
  auto bytes = b.Bytes();
  auto [p, cap] = b.DetachStorage();
  out.data = bytes;
  out.put = PutFunc([](void* p, size_t n) { pool::PutRaw(static_cast<std::byte*>(p), n); }, p, cap);
  co_return out;
}

Task<PacketRead> refPacketConn::WaitReadFrom() {
  // This copy lives in the coroutine frame, so the owner outlasts a suspended call even if the
  // wrapper is destroyed meanwhile.
  auto keep = ref_;
  co_return co_await pc_->WaitReadFrom();
}
Task<Result<std::pair<size_t, HostPort>>> refPacketConn::ReadFrom(std::span<std::byte> b) {
  auto keep = ref_;
  co_return co_await pc_->ReadFrom(b);
}
Task<Result<size_t>> refPacketConn::WriteTo(std::span<const std::byte> b, const HostPort& to) {
  auto keep = ref_;
  co_return co_await pc_->WriteTo(b, to);
}
Task<Result<HostPort>> refBufferPacketConn::ReadPacket(buf::Buffer& b) {
  auto keep = ref_;
  co_return co_await dynamic_cast<BufferPacketConn*>(given_.get())->ReadPacket(b);
}
Task<Error> refBufferPacketConn::WritePacket(buf::Buffer b, const HostPort& to) {
  auto keep = ref_;
  auto op = dynamic_cast<BufferPacketConn*>(given_.get())->WritePacket(std::move(b), to);
  co_return co_await std::move(op);
}

PacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
  auto e = NewEnhancePacketConn(pc);
  if (dynamic_cast<BufferPacketConn*>(pc.get()))
    return std::make_shared<refBufferPacketConn>(std::move(e), std::move(ref), std::move(pc));
  return std::make_shared<refPacketConn>(std::move(e), std::move(ref));
}

struct AsyncMutex::state {
  using W = detail::Waiter<boost::system::error_code>;
  std::mutex mu;
  // Stays true while the lock passes from holder to waiter.
  bool held = false;
  std::list<W::Ptr> queue;
};

std::shared_ptr<AsyncMutex::state> AsyncMutex::makeState() { return std::make_shared<state>(); }

Task<void> AsyncMutex::Lock() {
  using W = state::W;
  auto s = s_;
  auto init = [s](auto handler) {
    auto w = W::Make(std::move(handler), nullptr);  // a lock wait is not cancellable: it must not be lost
    std::unique_lock lk(s->mu);
    if (!s->held) {
      s->held = true;
      lk.unlock();
      w->Complete({});
      return;
    }
    s->queue.push_back(std::move(w));
  };
  using Tok = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
  Tok tok{boost::asio::use_awaitable};
  auto op = boost::asio::async_initiate<Tok, void(boost::system::error_code)>(std::move(init), tok);
  (void)co_await std::move(op);
}

bool AsyncMutex::TryLock() {
  std::lock_guard lk(s_->mu);
  if (s_->held) return false;
  s_->held = true;
  return true;
}

// Only the holder may call this. With B and C queued behind A, A's call pops B and leaves held
// true, so a TryLock in between fails; B's call pops C, and C's finds the queue empty and clears
// held.
void AsyncMutex::Unlock() {
  state::W::Ptr next;
  {
    std::lock_guard lk(s_->mu);
    if (s_->queue.empty()) {
      s_->held = false;
      return;
    }
    next = std::move(s_->queue.front());
    s_->queue.pop_front();
  }
  next->Complete({});
}

namespace {
struct unlockGuard {
  AsyncMutex& m;
  ~unlockGuard() { m.Unlock(); }
};
}  // namespace

Task<Result<size_t>> threadSafePacketConn::WriteTo(std::span<const std::byte> b, const HostPort& to) {
  co_await access_.Lock();
  // Built only once Lock has returned, so it releases a lock that was really taken, whether the
  // write succeeds, fails or throws.
  unlockGuard g{access_};
  co_return co_await pc_->WriteTo(b, to);
}

Task<Error> threadSafeBufferPacketConn::WritePacket(buf::Buffer b, const HostPort& to) {
  co_await access_.Lock();
  unlockGuard g{access_};
  // The result is used unchecked because NewThreadSafePacketConn picks this class only when the
  // same cast succeeded.
  auto op = dynamic_cast<BufferPacketConn*>(given_.get())->WritePacket(std::move(b), to);
  co_return co_await std::move(op);
}

// The lock belongs to the wrapper: two wrappers around one connection do not hold back each
// other's writes.
PacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  auto e = NewEnhancePacketConn(pc);
  if (dynamic_cast<BufferPacketConn*>(pc.get()))
    return std::make_shared<threadSafeBufferPacketConn>(std::move(e), std::move(pc));
  return std::make_shared<threadSafePacketConn>(std::move(e));
}

}  // namespace korvel::net::packet
