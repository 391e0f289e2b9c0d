#include "korvel/common/net/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/conn.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/net/splice.h"

namespace korvel::net {
namespace {

constexpr size_t kChunk = 32768;
// What one splice asks for; the pipe's room (64 KiB unless raised) is what it moves at most.
constexpr size_t kSpliceChunk = 1 << 20;

std::atomic<int64_t> splicedBytes{0};

// How a copy went: the bytes it moved, and whether it failed on reading its source (not on writing). `busy` while
// bytes read from the source are on their way to the destination, `got` once any were read; `rested` (if set)
// runs each time they arrived.
struct copyEnd {
  int64_t total = 0;
  bool readFailed = false;
  bool busy = false;
  bool got = false;
  std::function<void()> rested;

  void carrying(bool any) {
    busy = any;
    got = got || any;
  }
  void arrived() {
    busy = false;
    if (rested) rested();
  }
};

Conn* upstreamConn(Conn* c) { return dynamic_cast<Conn*>(c->Upstream()); }

Task<Result<size_t>> writeAll(Conn* dst, std::span<const std::byte> b) {
  if (b.empty()) co_return size_t{0};
  co_return co_await dst->Write(b);
}

// Writes out what the wrappers on top of *src hold and steps past those that may be bypassed.
Task<Error> drain(Conn*& src, Conn* dst, copyEnd& end) {
  for (;;) {
    while (auto cached = src->ReadCached()) {
      auto bytes = cached->Bytes();
      end.carrying(!bytes.empty());
      auto w = co_await writeAll(dst, bytes);
      if (!w) co_return w.error();
      end.total += static_cast<int64_t>(*w);
      end.arrived();
    }
    Conn* up = src->ReaderReplaceable() ? upstreamConn(src) : nullptr;
    if (!up) co_return Error();
    src = up;
  }
}

// The counting wrappers that a splice steps past; a chain with more of them is copied through them.
struct counters {
  std::array<ByteCounter*, 4> c{};
  size_t n = 0;
  bool add(ByteCounter* b) {
    if (n == c.size()) return false;
    c[n++] = b;
    return true;
  }
};

// The socket below c when every wrapper on the way may be bypassed for reading (writing), or only counts;
// null otherwise.
SpliceConn* spliceEnd(Conn* c, bool reading, counters& seen) {
  for (;;) {
    Conn* up = upstreamConn(c);
    if (!up) return dynamic_cast<SpliceConn*>(c);
    if (!(reading ? c->ReaderReplaceable() : c->WriterReplaceable())) {
      auto* counter = dynamic_cast<ByteCounter*>(c);
      if (!counter || !seen.add(counter)) return nullptr;
    }
    c = up;
  }
}

// Pipes for splicing, shared by every copy. A copy holds one only while bytes are in it, not while it waits for
// its source, so that idle relayed connections cost no descriptors beyond their sockets. Idle pipes are kept only
// while some copy runs: once the last one ends, the core is back to its own descriptors.
class pipePool {
 public:
  struct Pipe {
    int in = -1, out = -1;  // write end, read end
  };
  // A splice copy starts and ends.
  void Enter() {
    std::lock_guard lk(mu_);
    ++users_;
  }
  void Leave() {
    std::vector<Pipe> drop;
    {
      std::lock_guard lk(mu_);
      if (--users_ == 0) drop.swap(idle_);
    }
    for (auto p : drop) Drop(p);
  }
  // A pipe with nothing in it; none when no descriptor is to be had.
  std::optional<Pipe> Get() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    int fd[2];
    if (::pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    return Pipe{fd[1], fd[0]};
  }
  // Takes back an empty pipe.
  void Put(Pipe p) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < kIdle) {
        idle_.push_back(p);
        return;
      }
    }
    Drop(p);
  }
  // Closes a pipe that may still hold bytes.
  static void Drop(Pipe p) {
    ::close(p.in);
    ::close(p.out);
  }

 private:
  static constexpr size_t kIdle = 16;
  std::mutex mu_;
  std::vector<Pipe> idle_;
  size_t users_ = 0;
};

pipePool& pipes() {
  static auto* p = new pipePool;  // never destroyed: copies may still run at exit
  return *p;
}

// Moves src to dst through a pipe until src ends; the counters see each chunk as the buffered copy would have
// passed it through them: read when it leaves src, written when it reaches dst. None when no pipe is to be had
// between two chunks: the caller goes on with the buffered copy.
Task<std::optional<Result<int64_t>>> spliceCopy(SpliceConn* dst, SpliceConn* src, const counters& rd,
                                                const counters& wr, copyEnd& end) {
  int64_t& total = end.total;
  bool& readFailed = end.readFailed;
  using Out = std::optional<Result<int64_t>>;
  std::optional<pipePool::Pipe> p;
  pipes().Enter();
  struct giveBack {
    std::optional<pipePool::Pipe>& p;
    ~giveBack() {
      if (p) pipePool::Drop(*p);  // left on a way out that may leave bytes in it
      pipes().Leave();
    }
  } guard{p};
  bool wouldBlock = false;
  for (;;) {
    if (!p) {
      p = pipes().Get();
      if (!p) co_return Out();
    }
    auto in = src->SpliceOut(p->in, kSpliceChunk, wouldBlock);
    if (!in) {
      pipes().Put(*std::exchange(p, std::nullopt));  // nothing in it between chunks
      if (in.error().Is(ErrEOF())) co_return Out(total);
      readFailed = true;
      co_return Out(Fail(in.error()));
    }
    if (wouldBlock) {
      pipes().Put(*std::exchange(p, std::nullopt));
      if (auto e = co_await src->WaitSplice(false)) {
        readFailed = true;
        co_return Out(Fail(e));
      }
      continue;
    }
    for (size_t k = 0; k < rd.n; ++k) rd.c[k]->CountRead(static_cast<int64_t>(*in));
    size_t left = *in;
    end.carrying(left > 0);
    while (left > 0) {
      auto out = dst->SpliceIn(p->out, left, wouldBlock);
      if (!out) co_return Out(Fail(out.error()));
      if (wouldBlock) {
        if (auto e = co_await dst->WaitSplice(true)) co_return Out(Fail(e));
        continue;
      }
      auto n = static_cast<int64_t>(*out);
      for (size_t k = 0; k < wr.n; ++k) wr.c[k]->CountWritten(n);
      total += n;
      splicedBytes.fetch_add(n, std::memory_order_relaxed);
      left -= *out;
    }
    end.arrived();
  }
}

Task<Result<int64_t>> copyStream(ConnPtr dstPtr, ConnPtr srcPtr, copyEnd& end) {
  Conn* dst = dstPtr.get();
  Conn* src = srcPtr.get();
  while (dst->WriterReplaceable()) {
    Conn* up = upstreamConn(dst);
    if (!up) break;
    dst = up;
  }
  int64_t& total = end.total;
  if (auto e = co_await drain(src, dst, end)) co_return Fail(e);
  std::optional<pool::Block> block;
  bool maySplice = true;
  for (;;) {
    // A wrapper that is read through may become replaceable (or gain cached bytes) after any read.
    if (src->Upstream()) {
      if (auto e = co_await drain(src, dst, end)) co_return Fail(e);
    }
    if (maySplice) {
      counters rd, wr;
      auto* from = spliceEnd(src, true, rd);
      auto* to = from ? spliceEnd(dst, false, wr) : nullptr;
      if (from && to) {
        auto r = co_await spliceCopy(to, from, rd, wr, end);
        if (r) co_return std::move(*r);
        // Out of descriptors for a pipe: the buffered copy goes on.
        maySplice = false;
      }
    }
    if (!block) block = pool::Get(static_cast<ptrdiff_t>(kChunk));
    // Through the buffer-based read, as a connection that holds its reads (a dropped one) offers only there.
    auto b = buf::Buffer::With(block->Bytes());
    auto e = co_await src->ReadBuffer(b);
    if (b.Len() > 0) {
      end.carrying(true);
      auto w = co_await dst->Write(b.Bytes());
      if (!w) co_return Fail(w.error());
      total += static_cast<int64_t>(*w);
      end.arrived();
    }
    if (e) {
      if (e.Is(ErrEOF())) co_return total;
      end.readFailed = true;
      co_return Fail(e);
    }
  }
}

// A relay's watch on its right side's first read. A failed read of the left side closes the right one, so what
// the right's reads say after that is not the right's own; a failed write into the right closes it too, and is
// then what the right said.
// A right side that ends cleanly or by this side's own close is judged only once the left's bytes on their way
// into it have arrived or failed: a server that closes on a refusal resets what is sent after, and whether that
// write or the read of the close completes first is the scheduler's choice, not the server's.
struct firstReadWatch {
  std::function<void(const Error&, bool)> onFail;
  bool leftFailed = false;
  Error writeErr;
  copyEnd up;  // the left-to-right copy's
  std::optional<Error> pending;

  // The right side's copy ended (err, or none for a clean end) after `total` bytes.
  void rightEnded(const Error& err, bool readFailed, int64_t total) {
    if (!onFail || total != 0 || leftFailed || (err && !readFailed)) return;
    Error e = err ? err : ErrEOF();
    if (!isOwnEnd(e)) {
      onFail(e, up.got);
      return;
    }
    pending = e;
    if (!up.busy) settle();
  }

  // The left's bytes in flight arrived, or the left-to-right copy ended.
  void settle() {
    if (!pending) return;
    Error e = *std::exchange(pending, std::nullopt);
    if (leftFailed) return;
    // A write that failed other than on this side's own close is what the server said to what it was sent.
    if (writeErr && !isOwnEnd(writeErr)) e = writeErr;
    if (e.Is(ErrNetClosing()) || e.Is(ErrClosedPipe())) e = writeErr;
    if (e) onFail(e, up.got);
  }

  // A clean end, or a read of what this side closed itself (a Close, a half-close the protocol can only do as a
  // full close).
  static bool isOwnEnd(const Error& e) { return e.Is(ErrEOF()) || e.Is(ErrNetClosing()) || e.Is(ErrClosedPipe()); }
};

// One direction of a relay. A fault closes both sides, so that the other direction ends too, and is reported
// only when `report` (the direction whose caller is not the relay's own); `report` is also the direction that
// reads the right side.
Task<void> copyHalf(ConnPtr dst, ConnPtr src, bool report, firstReadWatch& watch) {
  struct finish {
    ConnPtr dst, src;
    bool faulted = true;
    ~finish() {
      if (faulted) {
        dst->Close();
        src->Close();
      }
    }
  } f{dst, src};
  try {
    copyEnd own;
    copyEnd& end = report ? own : watch.up;
    auto r = co_await copyStream(dst, src, end);
    f.faulted = false;
    if (report) watch.rightEnded(r ? Error() : r.error(), end.readFailed, end.total);
    if (!report) {
      if (!r && end.readFailed) watch.leftFailed = true;
      if (!r && !end.readFailed) watch.writeErr = r.error();
      end.busy = false;
      watch.settle();
    }
    if (r) {
      closeWrite(dst);
    } else {
      dst->Close();
    }
  } catch (const std::exception& e) {
    if (!report) throw;
    runtime::ReportPanic(e.what());
  } catch (...) {
    if (!report) throw;
    runtime::ReportPanic("unknown exception");
  }
}

}  // namespace

int64_t SplicedBytes() { return splicedBytes.load(std::memory_order_relaxed); }

Task<Result<int64_t>> Copy(ConnPtr dst, ConnPtr src) {
  copyEnd end;
  co_return co_await copyStream(std::move(dst), std::move(src), end);
}

void closeWrite(const ConnPtr& c) {
  for (Wrapper* w = c.get(); w; w = w->Upstream()) {
    if (auto* conn = dynamic_cast<Conn*>(w)) {
      auto e = conn->CloseWrite();
      if (!e.Is(ErrCloseWriteUnsupported())) return;
    }
  }
  c->Close();
}

Task<void> Relay(ConnPtr left, ConnPtr right) { return Relay(std::move(left), std::move(right), {}); }

Task<void> Relay(ConnPtr left, ConnPtr right, std::function<void(const Error&, bool)> rightFailedFirst) {
  struct closer {
    ConnPtr l, r;
    ~closer() {
      l->Close();
      r->Close();
    }
  } guard{left, right};
  // Both directions on the caller's strand: each connection is read by one and written by the other.
  firstReadWatch watch;
  watch.onFail = std::move(rightFailedFirst);
  watch.up.rested = [&watch] { watch.settle(); };
  using boost::asio::experimental::awaitable_operators::operator&&;
  co_await OnStrand(copyHalf(right, left, false, watch) && copyHalf(left, right, true, watch));
}

ConnPtr NewDeadlineConn(ConnPtr c) {
  // The reader that reads of c reach through wrappers that may be bypassed.
  Conn* reader = c.get();
  while (reader->ReaderReplaceable()) {
    Conn* up = upstreamConn(reader);
    if (!up) break;
    reader = up;
  }
  for (Conn* x : {c.get(), reader}) {
    if (dynamic_cast<deadline::PipeEnd*>(x) || dynamic_cast<deadline::Conn*>(x)) return NewExtendedConn(c);
  }
  return deadline::NewConn(std::move(c));
}

}  // namespace korvel::net
