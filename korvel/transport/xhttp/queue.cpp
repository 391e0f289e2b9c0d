/*
 * Turns uploads, sent either as numbered packets in any order or as one stream reader, into one
 * ordered byte stream. Push stores packets under the mutex and Read takes them out by the next
 * expected number, so a gap holds the reader back. A push wakes waiting readers, a consumed packet
 * wakes pushes held up by a full queue, and Close wakes both.
 */
#include "korvel/common/base/first_of.h"
#include "korvel/transport/xhttp/xhttp.h"

namespace korvel::xhttp {

Task<void> condition::Wait(std::unique_lock<std::mutex>& lk) {
  auto c = std::make_shared<Chan<int>>(1);
  // Registered before the unlock, so a Broadcast that comes between the unlock and Recv closes
  // this channel and the wake-up is not lost.
  waiters_.push_back(c);
  lk.unlock();
  co_await c->Recv();
  lk.lock();
}

void condition::Broadcast() {
  auto ws = std::move(waiters_);
  waiters_.clear();
  for (auto& w : ws) w->Close();
}

UploadQueue::UploadQueue(int maxPackets) : maxPackets_(maxPackets) {}

Task<Error> UploadQueue::Push(Packet p) {
  std::unique_lock lk(mu_);
  if (closed_) co_return ErrClosedPipe();
  if (reader_) co_return Error("uploadQueue.reader already exists");
  if (p.Reader) {
    reader_ = std::move(p.Reader);
    condPushed_.Broadcast();
    co_return Error();
  }
  // A number already read would never be taken out again and would only fill the queue.
  if (p.Seq < nextSeq_) co_return Error();
  // The test precedes the insert: with a limit of 2 a third packet is still stored and the fourth
  // push waits.
  while (static_cast<int64_t>(packets_.size()) > maxPackets_) {
    co_await condPopped_.Wait(lk);
    if (closed_) co_return ErrClosedPipe();
  }
  packets_[p.Seq] = std::move(p.Payload);
  condPushed_.Broadcast();
  co_return Error();
}

Task<Result<size_t>> UploadQueue::Read(std::span<std::byte> b) {
  std::unique_lock lk(mu_);
  while (bufOff_ >= buf_.size()) {
    if (auto it = packets_.find(nextSeq_); it != packets_.end()) {
      buf_ = std::move(it->second);
      bufOff_ = 0;
      packets_.erase(it);
      ++nextSeq_;
      condPopped_.Broadcast();
      continue;
    }
    if (reader_) {
      auto r = reader_;
      lk.unlock();
      co_return co_await r->Read(b);
    }
    // Tested after the packet lookup, so packets queued before Close are still delivered ahead of
    // the end.
    if (closed_) co_return Fail(ErrEOF());
    if (static_cast<int64_t>(packets_.size()) > maxPackets_) co_return Fail(Error("packet queue is too large"));
    co_await condPushed_.Wait(lk);
  }
  size_t n = std::min(b.size(), buf_.size() - bufOff_);
  std::memcpy(b.data(), buf_.data() + bufOff_, n);
  bufOff_ += n;
  if (bufOff_ >= buf_.size()) {
    buf_.clear();
    bufOff_ = 0;
  }
  co_return n;
}

Error UploadQueue::Close() {
  std::unique_lock lk(mu_);
  Error e;
  if (reader_) e = reader_->Close();
  closed_ = true;
  condPushed_.Broadcast();
  condPopped_.Broadcast();
  return e;
}

}  // namespace korvel::xhttp
