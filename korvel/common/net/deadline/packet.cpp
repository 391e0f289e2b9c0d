/*
 * Emulates read deadlines for packet connections that can be read in up to three ways: into a
 * span, as a pooled block, or into a buffer. All three go through acquire, which takes the single
 * slot item and either hands over a finished record, starts a background read, or tells the caller
 * to read directly. Records are typed by read kind, so one left by a timed-out call waits for the
 * next call of the same kind. The factories at the end choose a wrapper offering the same
 * interfaces as the wrapped connection.
 */
#include "korvel/common/net/deadline/packet.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/flag_guard.h"

namespace korvel::net::deadline {
namespace {

using PacketItem = packetCore::Item;

Task<void> pipeReadFrom(PacketConnPtr inner, std::shared_ptr<Slot<PacketItem>> slot, size_t n) {
  readResult r;
  r.data = pool::Get(static_cast<ptrdiff_t>(n));
  auto got = co_await inner->ReadFrom(r.data.Bytes());
  if (got) {
    r.len = got->first;
    r.addr = got->second;
  } else {
    r.err = got.error();
  }
  slot->Put(PacketItem(std::move(r)));
}

Task<void> pipeWaitReadFrom(PacketConnPtr inner, std::shared_ptr<Slot<PacketItem>> slot) {
  // Not checked for null: this task must only be started when inner implements EnhancePacketConn.
  // NewNetPacketConn selects its wrappers with the same cast.
  auto* e = dynamic_cast<net::EnhancePacketConn*>(inner.get());
  auto op = e->WaitReadFrom();
  enhanceReadResult r;
  r.read = co_await std::move(op);
  slot->Put(PacketItem(std::move(r)));
}

Task<void> pipeReadPacket(PacketConnPtr inner, std::shared_ptr<Slot<PacketItem>> slot, size_t n) {
  auto* b = dynamic_cast<net::BufferPacketConn*>(inner.get());
  bufferReadResult r;
  r.buffer = buf::NewSize(n);
  auto got = co_await b->ReadPacket(r.buffer);
  if (got) {
    r.destination = *got;
  } else {
    r.err = got.error();
  }
  slot->Put(PacketItem(std::move(r)));
}

}  // namespace

packetCore::packetCore(PacketConnPtr inner) : inner_(std::move(inner)), slot_(std::make_shared<Slot<Item>>()) {
  // The slot must start with an empty token, or the first Take would have nothing to wait for but
  // the deadline.
  slot_->Put(Item());
}

// K is the record type the caller can consume and bg starts the matching background read. Only
// Step::Mine fills out; after Timeout or Canceled the slot is untouched, so a background read
// still running can post for a later call.
template <class K, class Bg>
Task<packetCore::Step> packetCore::acquire(Item& out, Bg bg) {
  for (;;) {
    auto sig = pipeDeadline_.Wait();
    auto [st, item] = co_await slot_->Take(sig);
    if (st == WaitStatus::Fired) co_return Step::Timeout;
    if (st == WaitStatus::Canceled) co_return Step::Canceled;
    if (std::holds_alternative<K>(*item)) {
      out = std::move(*item);
      slot_->Put(Item());
      co_return Step::Mine;
    }
    if (!std::holds_alternative<std::monostate>(*item)) {
      // Another read kind's record: leave it for that kind.
      slot_->Put(std::move(*item));
      auto ex = co_await boost::asio::this_coro::executor;
      // Requeues this coroutine so that others on the executor get a turn. Looping at once could
      // take the same record again and again while its proper reader never runs.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      continue;
    }
    if (disablePipe_.load()) {
      slot_->Put(Item());
      co_return Step::Direct;
    }
    if (deadlineStored()) {
      // The token is not put back, which keeps a second background read from starting before this
      // one posts its record.
      runtime::Spawn(bg());
      continue;
    }
    slot_->Put(Item());
    // The flag is set before deadline_ is read again, while SetReadDeadline stores deadline_
    // before reading the flag. With sequentially consistent atomics at least one side sees the
    // other, so a new deadline is not missed.
    inRead_.store(true);
    if (deadlineStored() && !disablePipe_.load()) {
      // Cleared before looping, since a flag left set would make SetReadDeadline take the coming
      // background read for a direct one.
      inRead_.store(false);
      continue;
    }
    co_return Step::Direct;  // the caller reads with inRead_ set and clears it
  }
}

Task<Result<std::pair<size_t, HostPort>>> packetCore::ReadFrom(std::span<std::byte> p) {
  Item item;
  // The background task gets shared pointers rather than this, as it can outlive both the call and
  // the wrapper.
  auto inner = inner_;
  auto slot = slot_;
  size_t n = p.size();
  auto bg = [inner, slot, n] { return pipeReadFrom(inner, slot, n); };
  auto op = acquire<readResult>(item, std::move(bg));
  auto step = co_await std::move(op);
  if (step == Step::Timeout) co_return Fail(ErrTimeout());
  if (step == Step::Canceled) co_return Fail(ErrCanceled());
  if (step == Step::Direct) {
    // Takes over the flag acquire left set and clears it when the read ends, also by an exception.
    flagGuard g{inRead_};
    co_return co_await inner->ReadFrom(p);
  }
  auto& r = std::get<readResult>(item);
  if (r.err) co_return Fail(r.err);
  // The rest of a datagram longer than p is dropped.
  size_t k = std::min(p.size(), r.len);
  if (k) std::memcpy(p.data(), r.data.data(), k);
  co_return std::pair{k, r.addr};
}

Task<PacketRead> packetCore::WaitReadFrom() {
  Item item;
  auto inner = inner_;
  auto slot = slot_;
  auto bg = [inner, slot] { return pipeWaitReadFrom(inner, slot); };
  auto op = acquire<enhanceReadResult>(item, std::move(bg));
  auto step = co_await std::move(op);
  PacketRead out;
  if (step == Step::Timeout) {
    out.err = ErrTimeout();
    co_return out;
  }
  if (step == Step::Canceled) {
    out.err = ErrCanceled();
    co_return out;
  }
  if (step == Step::Direct) {
    flagGuard g{inRead_};
    auto direct = dynamic_cast<net::EnhancePacketConn*>(inner.get())->WaitReadFrom();
    out = co_await std::move(direct);
    co_return out;
  }
  co_return std::move(std::get<enhanceReadResult>(item).read);
}

Task<Result<HostPort>> packetCore::ReadPacket(buf::Buffer& b) {
  Item item;
  auto inner = inner_;
  auto slot = slot_;
  size_t n = b.FreeLen();
  auto bg = [inner, slot, n] { return pipeReadPacket(inner, slot, n); };
  auto op = acquire<bufferReadResult>(item, std::move(bg));
  auto step = co_await std::move(op);
  if (step == Step::Timeout) co_return Fail(ErrTimeout());
  if (step == Step::Canceled) co_return Fail(ErrCanceled());
  if (step == Step::Direct) {
    flagGuard g{inRead_};
    co_return co_await dynamic_cast<net::BufferPacketConn*>(inner.get())->ReadPacket(b);
  }
  auto& r = std::get<bufferReadResult>(item);
  if (r.err) co_return Fail(r.err);
  size_t k = b.Write(r.buffer.Bytes());
  r.buffer.Advance(k);
  r.buffer.Release();
  co_return r.destination;
}

Error packetCore::SetReadDeadline(Deadline t) {
  if (disablePipe_.load()) return inner_->SetReadDeadline(t);
  deadline_.store(t.time_since_epoch().count());
  if (inRead_.load()) {
    // The direct read in progress cannot be woken through pipeDeadline_, so from here on the
    // wrapped connection gets the deadlines itself.
    disablePipe_.store(true);
    return inner_->SetReadDeadline(t);
  }
  pipeDeadline_.Set(t);
  return {};
}

bool packetCore::ReaderReplaceable() const {
  auto item = slot_->TryTake();
  if (!item) return false;
  // A waiting record of any kind blocks replacement, because a reader going around this wrapper
  // would miss that datagram.
  bool pending = !std::holds_alternative<std::monostate>(*item);
  slot_->Put(std::move(*item));
  if (pending) return false;
  if (disablePipe_.load()) return true;
  return !deadlineStored();
}

PacketConnPtr NewNetPacketConn(PacketConnPtr pc) {
  bool enhance = dynamic_cast<net::EnhancePacketConn*>(pc.get()) != nullptr;
  bool buffer = dynamic_cast<net::BufferPacketConn*>(pc.get()) != nullptr;
  // Tested first, because either single-interface wrapper would hide the other ability from
  // callers that look for it by cast.
  if (enhance && buffer) return std::make_shared<EnhanceBufferPacketConn>(std::move(pc));
  if (enhance) return std::make_shared<EnhancePacketConn>(std::move(pc));
  if (buffer) return std::make_shared<BufferPacketConn>(std::move(pc));
  return std::make_shared<NetPacketConn>(std::move(pc));
}

EnhancePacketConnPtr NewEnhancePacketConn(EnhancePacketConnPtr pc) {
  // The parameter type ensures that the enhance test succeeds for a non-null pc, so the cast only
  // recovers the interface lost in the return type.
  return std::dynamic_pointer_cast<net::EnhancePacketConn>(NewNetPacketConn(std::move(pc)));
}

}  // namespace korvel::net::deadline
