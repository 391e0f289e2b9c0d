/*
 * Two ends share one pipeShared, which holds the closed flags and one direction per writing end. A
 * read takes its bytes from the offer parked in the other end's direction, or queues itself there.
 * A write first takes its direction's write mutex, feeds the queued readers, and parks what is
 * left as an offer that later reads consume. Both suspend through waitRW, where a transfer, a
 * deadline, a cancellation or a close can end the wait. Whichever takes the waiter out of the
 * shared state under the lock is the one that completes it, so a wait ends once.
 */
#include "korvel/common/net/deadline/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <list>

namespace korvel::net::deadline {

const Error& ErrShortBuffer() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed at exit.
  static const Error& e = *new Error("short buffer");
  return e;
}

namespace {

using RW = detail::Waiter<Error, size_t>;
using LW = detail::Waiter<Error>;
using Tok = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
Tok tok{boost::asio::use_awaitable};

Error opError(const char* op, const Error& inner) {
  return Error::Wrap(std::string(op) + " pipe: " + inner.Text(), {inner});
}
// End of stream and a closed pipe pass through unchanged so that callers can match them directly;
// other errors, such as a timeout, gain the "read pipe: " prefix.
Error readErr(const Error& e) { return e.Is(ErrEOF()) || e.Is(ErrClosedPipe()) ? e : opError("read", e); }
Error writeErr(const Error& e) { return e.Is(ErrClosedPipe()) ? e : opError("write", e); }

}  // namespace

// Where one read puts what it takes: a byte list, or a new pooled buffer (whose rear room is given back).
struct PipeEnd::readDst {
  std::span<std::byte> span;
  buf::Buffer* buffer = nullptr;
  size_t rear = 0;

  // Copies as much of src as fits; ErrShortBuffer when a buffer has no room at all.
  std::pair<size_t, Error> give(std::span<const std::byte> src) {
    if (!buffer) {
      size_t n = std::min(span.size(), src.size());
      // An empty span may carry a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (n) std::memcpy(span.data(), src.data(), n);
      return {n, {}};
    }
    if (buffer->FreeLen() == 0) return {0, ErrShortBuffer()};
    size_t n = buffer->Write(src);
    // The tail room was reserved before the read, so the chunk could not spill into it; it is
    // released only after the bytes are in.
    if (rear) buffer->OverCap(rear);
    return {n, {}};
  }
};

struct pipeShared {
  struct readerRec {
    RW::Ptr w;
    PipeEnd::readDst* dst;
  };
  struct offer {
    std::span<const std::byte> rest;
    size_t total = 0;
    RW::Ptr w;
  };
  // The bytes written by one end and read by the other.
  struct direction {
    bool writerBusy = false;  // a write holds the direction (the write mutex)
    std::list<LW::Ptr> lockQueue;
    // An offer and queued readers never exist together: a read queues only when there is no offer,
    // and a write parks one only after the reader queue has run dry.
    std::optional<offer> off;
    std::list<readerRec> readers;
  };

  std::mutex mu;
  bool closed[2] = {false, false};
  direction dir[2];  // dir[k] is written by end k

  bool anyClosed() const { return closed[0] || closed[1]; }

  bool unlinkReader(direction& d, const RW::Ptr& w) {
    for (auto it = d.readers.begin(); it != d.readers.end(); ++it) {
      if (it->w == w) {
        d.readers.erase(it);
        return true;
      }
    }
    // False means a write or a close has already taken the record and completes it, so the caller
    // must leave the waiter alone.
    return false;
  }
  // Ends the offer of d when it is w's; returns the bytes taken so far.
  std::optional<size_t> unlinkOffer(direction& d, const RW::Ptr& w) {
    // An empty result differs from a count of 0: the first says the offer is gone or belongs to
    // another write, the second that it was ended before a byte was taken.
    if (!d.off || d.off->w != w) return std::nullopt;
    size_t total = d.off->total;
    d.off.reset();
    return total;
  }
};

namespace {

// Suspends until a waiter registered by `reg` (under the pipe's lock) completes, or `sig` fires, or the
// operation is cancelled; `unlink` removes the waiter under the lock and returns the count to report.
template <class Reg, class Unlink>
Task<std::pair<Error, size_t>> waitRW(std::shared_ptr<pipeShared> s, SignalPtr sig, const Error& timeoutErr,
                                      Reg reg, Unlink unlink) {
  uint64_t id = 0;
  auto init = [&](auto handler) {
    auto w = RW::Make(std::move(handler), [s, unlink](const RW::Ptr& w) {
      std::optional<size_t> n;
      {
        std::lock_guard lk(s->mu);
        n = unlink(w);
      }
      if (n) w->Complete(ErrCanceled(), *n);
    });
    std::weak_ptr<RW> weak = w;
    // The callback is hooked up before the waiter is registered. If the signal fires in between,
    // unlink finds nothing to remove, but reg then sees the fired signal under the lock, so the
    // timeout is not lost. The weak pointer keeps a long-lived signal from holding the waiter.
    id = sig->OnFire([s, weak, unlink, timeoutErr] {
      auto w = weak.lock();
      if (!w) return;
      std::optional<size_t> n;
      {
        std::lock_guard lk(s->mu);
        n = unlink(w);
      }
      if (n) w->Complete(timeoutErr, *n);
    });
    std::unique_lock lk(s->mu);
    if (auto early = reg(w)) {
      lk.unlock();
      w->Complete(early->first, early->second);
    }
  };
  auto op = boost::asio::async_initiate<Tok, void(Error, size_t)>(std::move(init), tok);
  auto [e, n] = co_await std::move(op);
  // One signal can serve many operations, so a callback left behind would stay in it, with its
  // hold on the pipe, until the deadline fires or the signal goes away.
  if (id) sig->Remove(id);
  co_return std::pair{e, n};
}

}  // namespace

namespace {

bool closedAny(pipeShared& s) {
  std::lock_guard lk(s.mu);
  return s.anyClosed();
}

// Takes a direction's write mutex, queueing behind a write in progress.
Task<Error> lockWriter(std::shared_ptr<pipeShared> s, pipeShared::direction* d) {
  auto init = [&](auto handler) {
    auto w = LW::Make(std::move(handler), [s, d](const LW::Ptr& w) {
      bool found = false;
      {
        std::lock_guard lk(s->mu);
        for (auto it = d->lockQueue.begin(); it != d->lockQueue.end(); ++it) {
          if (*it == w) {
            d->lockQueue.erase(it);
            found = true;
            break;
          }
        }
      }
      // If the waiter is no longer queued, the lock has already been handed to it. Reporting a
      // cancellation then would leave the direction busy with no write to release it.
      if (found) w->Complete(ErrCanceled());
    });
    std::unique_lock lk(s->mu);
    if (!d->writerBusy) {
      d->writerBusy = true;
      lk.unlock();
      w->Complete(Error());
      return;
    }
    d->lockQueue.push_back(std::move(w));
  };
  auto op = boost::asio::async_initiate<Tok, void(Error)>(std::move(init), tok);
  auto [e] = co_await std::move(op);
  co_return e;
}

}  // namespace

PipeEnd::PipeEnd(std::shared_ptr<pipeShared> s, int side) : s_(std::move(s)), side_(side) {}
PipeEnd::~PipeEnd() { Close(); }

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe() {
  auto s = std::make_shared<pipeShared>();
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

Task<Result<size_t>> PipeEnd::read(readDst& dst) {
  // The local copy keeps the shared state, and with it the reference d, alive while the read is
  // suspended, even if the end drops its own pointer.
  auto s = s_;
  int me = side_;
  auto& d = s->dir[1 - me];
  auto sig = readDeadline_.Wait();
  const Error& timeout = ErrTimeout();
  // Under the lock: a chunk taken at once, an error, or the waiter queued.
  auto reg = [&, s, me](const RW::Ptr& w) -> std::optional<std::pair<Error, size_t>> {
    // The order sets which error wins: this end closed, then the peer closed, then the deadline. A
    // close also drops pending offers, so no data is passed over here.
    if (s->closed[me]) return std::pair{ErrClosedPipe(), size_t{0}};
    if (s->closed[1 - me]) return std::pair{ErrEOF(), size_t{0}};
    if (sig->Fired()) return std::pair{timeout, size_t{0}};
    if (d.off) {
      auto [n, err] = dst.give(d.off->rest);
      if (err) {
        // The writer learns it too instead of waiting for a count that will not come.
        auto wr = d.off->w;
        size_t total = d.off->total;
        d.off.reset();
        wr->Complete(err, total);
        return std::pair{err, size_t{0}};
      }
      // For a 10-byte write, a 4-byte read leaves rest at 6 and total at 4, and the writer stays
      // suspended. A following 8-byte read takes the 6, total becomes 10, and the writer completes
      // with 10.
      d.off->rest = d.off->rest.subspan(n);
      d.off->total += n;
      if (d.off->rest.empty()) {
        auto wr = d.off->w;
        size_t total = d.off->total;
        d.off.reset();
        wr->Complete(Error(), total);
      }
      return std::pair{Error(), n};
    }
    // The queued pointer refers to the destination in the calling coroutine's frame, which stays
    // valid because that coroutine is suspended until its record is removed.
    d.readers.push_back({w, &dst});
    return std::nullopt;
  };
  auto unlink = [s, &d](const RW::Ptr& w) -> std::optional<size_t> {
    if (s->unlinkReader(d, w)) return size_t{0};
    return std::nullopt;
  };
  auto op = waitRW(s, sig, timeout, reg, unlink);
  auto [e, n] = co_await std::move(op);
  if (e) co_return Fail(readErr(e));
  co_return n;
}

Task<Result<size_t>> PipeEnd::Read(std::span<std::byte> b) {
  readDst dst{b};
  co_return co_await read(dst);
}

Task<Result<buf::Buffer>> PipeEnd::WaitReadBuffer() {
  // With an MTU of 1500, 20 bytes in front and 16 behind, the buffer is 1536 bytes, leaving 1500
  // for the chunk. Without an MTU the size is fixed, so the front room has to be capped to it
  // below.
  size_t size = opts_.MTU > 0 ? opts_.MTU + opts_.FrontHeadroom + opts_.RearHeadroom : 32768;
  auto b = buf::NewSize(size);
  b.Resize(std::min(opts_.FrontHeadroom, size), 0);
  b.Reserve(opts_.RearHeadroom);
  readDst dst{{}, &b, opts_.RearHeadroom};
  auto r = co_await read(dst);
  if (!r) co_return Fail(r.error());
  co_return std::move(b);
}

bool PipeEnd::InitializeReadWaiter(const ReadWaitOptions& o) {
  opts_ = o;
  return false;
}

Task<Result<size_t>> PipeEnd::Write(std::span<const std::byte> b) {
  auto s = s_;
  int me = side_;
  auto& d = s->dir[me];
  // Wrapped in advance because the early return below does not go through writeErr.
  static const Error& timeout = *new Error(opError("write", ErrTimeout()));
  if (closedAny(*s)) co_return Fail(ErrClosedPipe());
  if (writeDeadline_.Wait()->Fired()) co_return Fail(timeout);
  auto lockOp = lockWriter(s, &d);
  auto lockErr = co_await std::move(lockOp);
  if (lockErr) co_return Fail(lockErr);
  struct unlocker {
    pipeShared* s;
    pipeShared::direction* d;
    ~unlocker() {
      LW::Ptr next;
      {
        std::lock_guard lk(s->mu);
        if (d->lockQueue.empty()) {
          d->writerBusy = false;
        } else {
          // writerBusy stays true during a hand-over, so a newly arriving write cannot slip in
          // ahead of the queued one. After a close the same chain empties the queue: each woken
          // write fails in reg and passes the lock on.
          next = std::move(d->lockQueue.front());
          d->lockQueue.pop_front();
        }
      }
      if (next) next->Complete(Error());
    }
  } release{s.get(), &d};

  // Taken only once the lock is held, so a deadline changed while this write was queueing is the
  // one that counts.
  auto sig = writeDeadline_.Wait();
  auto reg = [&, s](const RW::Ptr& w) -> std::optional<std::pair<Error, size_t>> {
    if (s->anyClosed()) return std::pair{ErrClosedPipe(), size_t{0}};
    auto rest = b;
    size_t total = 0;
    // Lets an empty write run the loop once, so it still wakes one waiting reader with 0 bytes.
    bool first = true;
    // Waiting readers each take one chunk.
    while (!d.readers.empty() && (first || !rest.empty())) {
      auto r = std::move(d.readers.front());
      d.readers.pop_front();
      auto [n, err] = r.dst->give(rest);
      if (err) {
        r.w->Complete(err, 0);
        return std::pair{err, total};
      }
      r.w->Complete(Error(), n);
      rest = rest.subspan(n);
      total += n;
      first = false;
    }
    if (!first && rest.empty()) return std::pair{Error(), total};
    // Checked after the waiting readers are served, so a write they take in full succeeds even if
    // the deadline has just passed.
    if (sig->Fired()) return std::pair{ErrTimeout(), total};
    // If 10 bytes met two waiting 4-byte readers, the offer holds the last 2 bytes with total
    // already at 8.
    d.off = pipeShared::offer{rest, total, w};
    return std::nullopt;
  };
  auto unlink = [s, &d](const RW::Ptr& w) { return s->unlinkOffer(d, w); };
  auto op = waitRW(s, sig, ErrTimeout(), reg, unlink);
  auto [e, n] = co_await std::move(op);
  if (e) co_return Fail(writeErr(e));
  co_return n;
}

Error PipeEnd::Close() {
  std::vector<std::pair<RW::Ptr, Error>> wake;
  std::vector<std::pair<RW::Ptr, size_t>> writers;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed[side_]) return {};
    s_->closed[side_] = true;
    // When end 0 closes, readers in dir[1] are its own and get the closed-pipe error, while
    // readers in dir[0] belong to end 1 and get end of stream. Writers of both directions get the
    // closed-pipe error. All are completed after the lock is released.
    for (int k = 0; k < 2; ++k) {
      auto& d = s_->dir[k];
      // Readers of this end see the closed pipe, readers of the peer the end of the stream.
      const Error& re = (1 - k == side_) ? ErrClosedPipe() : ErrEOF();
      for (auto& r : d.readers) wake.emplace_back(r.w, re);
      d.readers.clear();
      if (d.off) {
        writers.emplace_back(d.off->w, d.off->total);
        d.off.reset();
      }
    }
  }
  for (auto& [w, e] : wake) w->Complete(e, 0);
  for (auto& [w, n] : writers) w->Complete(ErrClosedPipe(), n);
  return {};
}

HostPort PipeEnd::LocalAddr() const { return HostPort(std::string("pipe"), 0); }
HostPort PipeEnd::RemoteAddr() const { return HostPort(std::string("pipe"), 0); }

Error PipeEnd::SetDeadline(Deadline t) {
  if (closedAny(*s_)) return ErrClosedPipe();
  readDeadline_.Set(t);
  writeDeadline_.Set(t);
  return {};
}
Error PipeEnd::SetReadDeadline(Deadline t) {
  if (closedAny(*s_)) return ErrClosedPipe();
  readDeadline_.Set(t);
  return {};
}
Error PipeEnd::SetWriteDeadline(Deadline t) {
  if (closedAny(*s_)) return ErrClosedPipe();
  writeDeadline_.Set(t);
  return {};
}

}  // namespace korvel::net::deadline
