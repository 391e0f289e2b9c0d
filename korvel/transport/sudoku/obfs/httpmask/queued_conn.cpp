/*
 * Joins a caller's reads and writes to two queues served by other tasks. Write copies its bytes
 * into writeCh, and Read drains rxc one payload at a time, keeping the unread rest in readBuf_.
 */
#include "korvel/transport/sudoku/obfs/httpmask/queued_conn.h"

#include <cstring>

#include "korvel/common/base/first_of.h"

namespace korvel::sudoku::httpmask {

net::Task<Result<size_t>> queuedConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t(0);
  {
    std::lock_guard lk(mu_);
    if (writeClosed_.Closed()) co_return Fail(ErrClosedPipe());
  }
  if (closed_.Closed()) co_return Fail(closedErr());
  Payload p(b.begin(), b.end());
  // Waiting for room also ends on writeStop_, which both CloseWrite and closeWithError close.
  auto r = co_await FirstOfSend(writeCh, std::move(p), writeStop_.Recv());
  if (r.index() == 0 && std::get<0>(r)) co_return b.size();
  if (closed_.Closed() && !writeClosed_.Closed()) co_return Fail(closedErr());
  co_return Fail(ErrClosedPipe());
}

net::Task<Result<size_t>> queuedConn::Read(std::span<std::byte> b) {
  if (readOff_ >= readBuf_.size()) {
    // The queue is tried before closed_, so payloads queued before a close can still be read.
    auto p = rxc.TryRecv();
    if (!p) {
      auto r = co_await FirstOf(rxc.Recv(), closed_.Recv());
      if (r.index() == 1 || !std::get<0>(r)) co_return Fail(closedErr());
      p = std::move(std::get<0>(r));
    }
    readBuf_ = std::move(*p);
    readOff_ = 0;
  }
  const size_t n = std::min(b.size(), readBuf_.size() - readOff_);
  std::memcpy(b.data(), readBuf_.data() + readOff_, n);
  readOff_ += n;
  co_return n;
}

Error queuedConn::CloseWrite() {
  std::lock_guard lk(mu_);
  if (!writeClosed_.Closed()) writeClosed_.Close();
  if (!writeStop_.Closed()) writeStop_.Close();
  return {};
}

bool queuedConn::closeWithError(Error err) {
  std::lock_guard lk(mu_);
  if (closed_.Closed()) return false;
  // The reason is stored before closed_ closes, so a reader woken by it finds the reason through
  // closedErr.
  if (!closeErr_) closeErr_ = err ? std::move(err) : ErrClosedPipe();
  closed_.Close();
  if (!writeStop_.Closed()) writeStop_.Close();
  return true;
}

Error queuedConn::closedErr() {
  std::lock_guard lk(mu_);
  return closeErr_ ? closeErr_ : ErrClosedPipe();
}

}  // namespace korvel::sudoku::httpmask
