/*
 * Emulates read deadlines with a slot whose single item is both lock and mailbox. A read takes the
 * item and serves a pending record first; an empty token leads to a background read when a
 * deadline is stored, otherwise to a direct one. The background task posts its record into the
 * same slot, for the waiting read or a later one. A deadline set during a direct read switches the
 * object permanently to the wrapped connection's own deadlines.
 */
#include "korvel/common/net/deadline/conn.h"

#include <cstring>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/flag_guard.h"

namespace korvel::net::deadline {
namespace {

using ConnItem = std::variant<std::monostate, connReadResult>;

// Reads into its own block, not the caller's span, because the caller may time out and leave
// first. The shared pointers keep the connection and slot alive until the record is posted.
Task<void> pipeRead(ConnPtr inner, std::shared_ptr<Slot<ConnItem>> slot, size_t n) {
  connReadResult r;
  r.data = pool::Get(static_cast<ptrdiff_t>(n));
  auto got = co_await inner->Read(r.data.Bytes());
  if (got) {
    r.len = *got;
  } else {
    r.err = got.error();
  }
  slot->Put(ConnItem(std::move(r)));
}

Task<Result<size_t>> readBufferDirect(ConnPtr inner, buf::Buffer* pb) {
  auto e = co_await inner->ReadBuffer(*pb);
  if (e) co_return Fail(e);
  co_return size_t{0};
}

}  // namespace

Conn::Conn(ConnPtr inner) : inner_(NewExtendedConn(std::move(inner))), slot_(std::make_shared<Slot<Item>>()) {
  slot_->Put(Item());
}

ConnPtr NewConn(ConnPtr c) { return std::make_shared<Conn>(std::move(c)); }

template <class Direct>
Task<Result<size_t>> Conn::read(std::span<std::byte> dst, Direct direct) {
  for (;;) {
    auto sig = pipeDeadline_.Wait();
    auto [st, item] = co_await slot_->Take(sig);
    if (st == WaitStatus::Fired) co_return Fail(ErrTimeout());
    if (st == WaitStatus::Canceled) co_return Fail(ErrCanceled());
    if (auto* r = std::get_if<connReadResult>(&*item)) {
      size_t n = std::min(dst.size(), r->len - r->off);
      if (n) std::memcpy(dst.data(), r->data.data() + r->off, n);
      r->off += n;
      Error err = r->err;
      // For a 100-byte record and a 40-byte dst, two reads put the record back with off at 40 and
      // 80; the third copies 20 and restores the empty token.
      if (r->off < r->len || (err && n > 0)) {
        // Bytes first; the error (if any) goes with the read that finds no bytes left.
        slot_->Put(std::move(*item));
        co_return n;
      }
      slot_->Put(Item());
      if (err) co_return Fail(err);
      co_return n;
    }
    if (disablePipe_.load()) {
      slot_->Put(Item());
      co_return co_await direct();
    }
    if (deadlineStored()) {
      // Keep the token: the slot stays empty until the background read posts its record.
      runtime::Spawn(pipeRead(inner_, slot_, dst.size()));
      continue;
    }
    slot_->Put(Item());
    inRead_.store(true);
    flagGuard g{inRead_};
    // A deadline stored between the check above and the flag sees the flag or is seen here.
    if (deadlineStored() && !disablePipe_.load()) continue;
    co_return co_await direct();
  }
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  auto inner = inner_;
  auto direct = [inner, b]() { return inner->Read(b); };
  auto op = read(b, std::move(direct));
  co_return co_await std::move(op);
}

Task<Error> Conn::ReadBuffer(buf::Buffer& b) {
  auto inner = inner_;
  buf::Buffer* pb = &b;
  // Tells who filled b: a direct read has already extended it, while bytes copied from a record
  // still need Extend.
  bool direct = false;
  auto fn = [inner, pb, &direct]() -> Task<Result<size_t>> {
    direct = true;
    return readBufferDirect(inner, pb);
  };
  auto op = read(b.FreeBytes(), std::move(fn));
  auto r = co_await std::move(op);
  if (!r) co_return r.error();
  if (!direct) b.Extend(*r);
  co_return Error();
}

Error Conn::SetReadDeadline(Deadline t) {
  if (disablePipe_.load()) return inner_->SetReadDeadline(t);
  deadline_.store(t.time_since_epoch().count());
  if (inRead_.load()) {
    // A read already waiting on the wrapped connection cannot be interrupted from here.
    disablePipe_.store(true);
    return inner_->SetReadDeadline(t);
  }
  pipeDeadline_.Set(t);
  return {};
}

bool Conn::ReaderReplaceable() const {
  // No item means a read or background task holds it, so bytes may be on their way through this
  // wrapper.
  auto item = slot_->TryTake();
  if (!item) return false;
  bool pending = std::holds_alternative<connReadResult>(*item);
  slot_->Put(std::move(*item));
  if (pending) return false;
  // Tested before the stored deadline, which no longer matters once the wrapped connection
  // enforces it.
  if (disablePipe_.load()) return true;
  return !deadlineStored();
}

}  // namespace korvel::net::deadline
