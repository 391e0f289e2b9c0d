#include "korvel/common/net/relay.h"

#include "korvel/common/base/chan.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/conn.h"
#include "korvel/common/net/deadline/pipe.h"

namespace korvel::net {
namespace {

constexpr size_t kChunk = 32768;

Conn* upstreamConn(Conn* c) { return dynamic_cast<Conn*>(c->Upstream()); }

Task<Result<size_t>> writeAll(Conn* dst, std::span<const std::byte> b) {
  if (b.empty()) co_return size_t{0};
  co_return co_await dst->Write(b);
}

// Writes out what the wrappers on top of *src hold and steps past those that may be bypassed.
Task<Error> drain(Conn*& src, Conn* dst, int64_t& total) {
  for (;;) {
    while (auto cached = src->ReadCached()) {
      auto bytes = cached->Bytes();
      auto w = co_await writeAll(dst, bytes);
      if (!w) co_return w.error();
      total += static_cast<int64_t>(*w);
    }
    Conn* up = src->ReaderReplaceable() ? upstreamConn(src) : nullptr;
    if (!up) co_return Error();
    src = up;
  }
}

Task<void> copyHalf(ConnPtr dst, ConnPtr src, Chan<int> done) {
  // Runs on every way out, a fault or a torn-down frame included: the relay waits for the signal, and a fault
  // closes both sides so that the other direction ends too.
  struct finish {
    ConnPtr dst, src;
    Chan<int> done;
    bool faulted = true;
    ~finish() {
      if (faulted) {
        dst->Close();
        src->Close();
      }
      done.TrySend(1);
    }
  } f{dst, src, done};
  auto r = co_await Copy(dst, src);
  f.faulted = false;
  if (r) {
    closeWrite(dst);
  } else {
    dst->Close();
  }
}

}  // namespace

Task<Result<int64_t>> Copy(ConnPtr dstPtr, ConnPtr srcPtr) {
  Conn* dst = dstPtr.get();
  Conn* src = srcPtr.get();
  while (dst->WriterReplaceable()) {
    Conn* up = upstreamConn(dst);
    if (!up) break;
    dst = up;
  }
  int64_t total = 0;
  if (auto e = co_await drain(src, dst, total)) co_return Fail(e);
  auto block = pool::Get(static_cast<ptrdiff_t>(kChunk));
  for (;;) {
    // A wrapper that is read through may become replaceable (or gain cached bytes) after any read.
    if (src->Upstream()) {
      if (auto e = co_await drain(src, dst, total)) co_return Fail(e);
    }
    // Through the buffer-based read, as a connection that holds its reads (a dropped one) offers only there.
    auto b = buf::Buffer::With(block.Bytes());
    auto e = co_await src->ReadBuffer(b);
    if (b.Len() > 0) {
      auto w = co_await dst->Write(b.Bytes());
      if (!w) co_return Fail(w.error());
      total += static_cast<int64_t>(*w);
    }
    if (e) {
      if (e.Is(ErrEOF())) co_return total;
      co_return Fail(e);
    }
  }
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

Task<void> Relay(ConnPtr left, ConnPtr right) {
  struct closer {
    ConnPtr l, r;
    ~closer() {
      l->Close();
      r->Close();
    }
  } guard{left, right};
  Chan<int> done(1);
  runtime::Spawn(copyHalf(left, right, done));
  auto r = co_await Copy(right, left);
  if (r) {
    closeWrite(right);
  } else {
    right->Close();
  }
  (void)co_await done.Recv();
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
