#include "korvel/transport/sudoku/obfs/httpmask/halfpipe.h"

#include <array>
#include <cstring>

#include "korvel/common/base/first_of.h"

namespace korvel::sudoku::httpmask {

namespace {

using net::deadline::Signal;
using SignalPtr = net::deadline::SignalPtr;

using signalSet = std::array<SignalPtr, 3>;

// Outside the coroutine: g++ 12 mishandles the lambda-to-function conversions inside coroutine bodies.
std::array<uint64_t, 3> notifyOnFire(const signalSet& sigs, Chan<int> fired) {
  std::array<uint64_t, 3> ids{};
  for (size_t i = 0; i < sigs.size(); ++i) {
    std::function<void()> fn = [fired, i]() mutable { fired.TrySend(int(i)); };
    ids[i] = sigs[i]->OnFire(std::move(fn));
  }
  return ids;
}

void stopNotify(const signalSet& sigs, const std::array<uint64_t, 3>& ids) {
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (ids[i]) sigs[i]->Remove(ids[i]);
  }
}

// Index of the first of three signals to fire; -1 when the wait was cancelled.
net::Task<int> firstFired(signalSet sigs) {
  Chan<int> fired(sigs.size());
  auto ids = notifyOnFire(sigs, fired);
  auto recv = fired.Recv();
  auto v = co_await std::move(recv);
  stopNotify(sigs, ids);
  co_return v ? *v : -1;
}

// Releases the write token on every way out of Write.
struct writeToken {
  Chan<int>& mu;
  ~writeToken() { mu.TryRecv(); }
};

}  // namespace

halfPipeConn::halfPipeConn(Chan<View> rdRx, Chan<size_t> rdTx, Chan<View> wrTx, Chan<size_t> wrRx,
                           SignalPtr localReadDone, SignalPtr localWriteDone, SignalPtr remoteReadDone,
                           SignalPtr remoteWriteDone)
    : rdRx_(std::move(rdRx)),
      rdTx_(std::move(rdTx)),
      wrTx_(std::move(wrTx)),
      wrRx_(std::move(wrRx)),
      localReadDone_(std::move(localReadDone)),
      localWriteDone_(std::move(localWriteDone)),
      remoteReadDone_(std::move(remoteReadDone)),
      remoteWriteDone_(std::move(remoteWriteDone)) {}

std::pair<halfPipePtr, halfPipePtr> newHalfPipe() {
  using View = halfPipeConn::View;
  // Views pass only when a reader meets the writer. A count always finds its slot free (the writer takes each
  // before it offers the next view), so a reader never waits to report one.
  Chan<View> ab, ba;
  Chan<size_t> abCount(1), baCount(1);
  auto aRead = std::make_shared<Signal>(), aWrite = std::make_shared<Signal>();
  auto bRead = std::make_shared<Signal>(), bWrite = std::make_shared<Signal>();
  auto a = std::make_shared<halfPipeConn>(ba, abCount, ab, baCount, aRead, aWrite, bRead, bWrite);
  auto b = std::make_shared<halfPipeConn>(ab, baCount, ba, abCount, bRead, bWrite, aRead, aWrite);
  return {a, b};
}

net::Task<Result<size_t>> halfPipeConn::Read(std::span<std::byte> b) {
  if (localReadDone_->Fired()) co_return Fail(ErrClosedPipe());
  if (remoteWriteDone_->Fired()) co_return Fail(ErrEOF());
  auto sig = readDeadline_.Wait();
  if (sig->Fired()) co_return Fail(ErrTimeout());
  std::optional<View> v = rdRx_.TryRecv();
  if (!v) {
    signalSet sigs{localReadDone_, remoteWriteDone_, sig};
    auto recv = rdRx_.Recv();
    auto fired = firstFired(sigs);
    auto r = co_await FirstOf(std::move(recv), std::move(fired));
    if (r.index() == 1) {
      int which = std::get<1>(r);
      if (which == 1) co_return Fail(ErrEOF());
      if (which == 2) co_return Fail(ErrTimeout());
      co_return Fail(ErrClosedPipe());
    }
    v = std::move(std::get<0>(r));
    if (!v) co_return Fail(ErrClosedPipe());
  }
  size_t n = std::min(b.size(), v->size());
  if (n) std::memcpy(b.data(), v->data(), n);
  rdTx_.TrySend(n);
  co_return n;
}

net::Task<Result<size_t>> halfPipeConn::takeCount(SignalPtr deadline, bool* failed, Error* why) {
  if (auto c = wrRx_.TryRecv()) co_return *c;
  signalSet sigs{deadline, remoteReadDone_, localWriteDone_};
  auto recv = wrRx_.Recv();
  auto fired = firstFired(sigs);
  auto r = co_await FirstOf(std::move(recv), std::move(fired));
  if (r.index() == 0 && std::get<0>(r)) co_return *std::get<0>(r);
  Error e = r.index() == 1 && std::get<1>(r) == 0 ? ErrTimeout() : ErrClosedPipe();
  // A reader that lost its own race put the view back: take it out again unless some reader holds it, whose
  // count is then on its way. The view must not outlive this write.
  for (;;) {
    if (auto c = wrRx_.TryRecv()) co_return *c;
    if (wrTx_.TryRecv()) {
      *failed = true;
      *why = e;
      co_return size_t{0};
    }
    auto again = wrRx_.Recv();
    auto tick = Sleep(std::chrono::milliseconds(1));
    auto w = co_await FirstOf(std::move(again), std::move(tick));
    if (w.index() == 0 && std::get<0>(w)) co_return *std::get<0>(w);
  }
}

net::Task<Result<size_t>> halfPipeConn::Write(std::span<const std::byte> b) {
  if (localWriteDone_->Fired() || remoteReadDone_->Fired()) co_return Fail(ErrClosedPipe());
  if (writeDeadline_.Wait()->Fired()) co_return Fail(ErrTimeout());
  auto lock = wrMu_.Send(0);
  auto locked = co_await std::move(lock);
  if (!locked) co_return Fail(ErrClosedPipe());
  writeToken unlock{wrMu_};
  size_t total = 0;
  View rest = b;
  do {
    auto sig = writeDeadline_.Wait();
    if (!wrTx_.TrySend(rest)) {
      signalSet sigs{sig, remoteReadDone_, localWriteDone_};
      auto fired = firstFired(sigs);
      auto r = co_await FirstOfSend(wrTx_, rest, std::move(fired));
      if (r.index() == 1) {
        // The interface carries no count beside an error: the bytes taken so far are what the peer read.
        co_return Fail(std::get<1>(r) == 0 ? ErrTimeout() : ErrClosedPipe());
      }
      if (!std::get<0>(r)) co_return Fail(ErrClosedPipe());
    }
    bool failed = false;
    Error why;
    auto n = co_await takeCount(sig, &failed, &why);
    if (failed) co_return Fail(why);
    rest = rest.subspan(std::min(*n, rest.size()));
    total += *n;
  } while (!rest.empty());
  co_return total;
}

Error halfPipeConn::CloseRead() {
  localReadDone_->Fire();
  return {};
}

Error halfPipeConn::CloseWrite() {
  localWriteDone_->Fire();
  return {};
}

Error halfPipeConn::Close() {
  CloseRead();
  CloseWrite();
  if (!closed_.exchange(true) && onClose_) onClose_();
  return {};
}

Error halfPipeConn::SetReadDeadline(net::Deadline t) {
  readDeadline_.Set(t);
  return {};
}

Error halfPipeConn::SetWriteDeadline(net::Deadline t) {
  writeDeadline_.Set(t);
  return {};
}

Error halfPipeConn::SetDeadline(net::Deadline t) {
  readDeadline_.Set(t);
  writeDeadline_.Set(t);
  return {};
}

}  // namespace korvel::sudoku::httpmask
