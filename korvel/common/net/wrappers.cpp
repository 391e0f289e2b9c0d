/*
 * Layers over a connection that change where reads get their bytes, or when they may start, and
 * otherwise forward to the inner connection. The buffering and cached layers serve bytes they
 * already hold before touching the inner stream, and ReadCached hands those bytes over so that a
 * caller can then go past the layer. The early layer holds reads back until one shared run of its
 * response function has finished. The ref layer pins an owner while a forwarded call is running.
 */
#include "korvel/common/net/wrappers.h"

#include <cstring>

namespace korvel::net {

BufferedConnPtr NewBufferedConn(ConnPtr c) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  // The reader takes its own copy of c, so it must be built before c is moved away on the next
  // line.
  auto r = std::make_unique<BufReader>(c, 4096);
  return std::make_shared<BufferedConn>(NewExtendedConn(std::move(c)), std::move(r), false);
}

ConnPtr WarpConnWithBioReader(ConnPtr c, std::unique_ptr<BufReader> r) {
  if (!r || r->Buffered() == 0) return c;
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c); b && b->Reader() == r.get()) {
    (void)r.release();  // already owned by b
    return c;
  }
  return std::make_shared<BufferedConn>(NewExtendedConn(std::move(c)), std::move(r), true);
}

Task<PeekResult> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  // Once ReadCached has dropped the reader there is nowhere to hold peeked bytes, so this fails,
  // yet the connection still counts as peeked.
  if (!r_) co_return PeekResult{{}, ErrBufferFull()};
  co_return co_await r_->Peek(n);
}

Task<std::pair<size_t, Error>> BufferedConn::Discard(size_t n) {
  if (!r_) co_return std::pair{size_t{0}, ErrBufferFull()};
  co_return co_await r_->Discard(n);
}

Task<Result<size_t>> BufferedConn::Read(std::span<std::byte> b) {
  if (!r_) co_return co_await inner_->Read(b);
  co_return co_await r_->Read(b);
}

Task<Result<uint8_t>> BufferedConn::ReadByte() {
  if (!r_) {
    std::byte c{};
    auto n = co_await inner_->Read(std::span(&c, 1));
    if (!n) co_return Fail(n.error());
    co_return static_cast<uint8_t>(c);
  }
  co_return co_await r_->ReadByte();
}

Error BufferedConn::UnreadByte() { return r_ ? r_->UnreadByte() : ErrInvalidUnreadByte(); }

Task<Error> BufferedConn::ReadBuffer(buf::Buffer& b) {
  // Held bytes come first to keep stream order; with none held, the read skips the reader's buffer
  // and fills b straight from the inner connection.
  if (r_ && r_->Buffered() > 0) {
    auto n = co_await r_->Read(b.FreeBytes());
    if (!n) co_return n.error();
    b.Extend(*n);
    co_return Error();
  }
  co_return co_await inner_->ReadBuffer(b);
}

std::optional<buf::Buffer> BufferedConn::ReadCached() {
  if (r_ && r_->Buffered() > 0) {
    // The reader is kept on this call and dropped only by a later one that finds it empty.
    auto bytes = r_->Unread();
    r_->Consume(bytes.size());
    return buf::As(bytes);
  }
  r_.reset();  // nothing left: drop the 4096 bytes of a long-lived connection
  return std::nullopt;
}

Task<Result<size_t>> CachedConn::Read(std::span<std::byte> b) {
  if (off_ < data_.size()) {
    // With 10 bytes held and a 4-byte b, successive calls return 4, 4 and 2; the next one reads
    // from the inner connection.
    size_t n = std::min(b.size(), data_.size() - off_);
    std::memcpy(b.data(), data_.data() + off_, n);
    off_ += n;
    if (off_ == data_.size()) data_ = {}, off_ = 0;
    co_return n;
  }
  co_return co_await inner_->Read(b);
}

Task<Error> CachedConn::ReadBuffer(buf::Buffer& b) {
  if (off_ < data_.size()) {
    auto n = co_await Read(b.FreeBytes());
    if (!n) co_return n.error();
    b.Extend(*n);
    co_return Error();
  }
  co_return co_await inner_->ReadBuffer(b);
}

std::optional<buf::Buffer> CachedConn::ReadCached() {
  if (off_ >= data_.size()) return std::nullopt;
  handed_.assign(data_.begin() + static_cast<ptrdiff_t>(off_), data_.end());
  data_ = {};
  off_ = 0;
  return buf::As(handed_);
}

ConnPtr NewCachedConn(ConnPtr c, std::vector<std::byte> data) {
  return std::make_shared<CachedConn>(NewExtendedConn(std::move(c)), std::move(data));
}

bool NeedHandshake(const Wrapper* w) {
  if (auto* t = Cast<HandshakeTester>(w)) return t->NeedHandshake();
  return false;
}

Task<Error> earlyConn::Response() {
  bool run = false;
  {
    std::lock_guard lk(mu_);
    // Only the first caller gets run set; the lock is released before anything is awaited.
    if (!started_) started_ = run = true;
  }
  if (!run) {
    if (!done_.load(std::memory_order_acquire)) (void)co_await finished_.Recv();
    co_return resErr_;
  }
  std::exception_ptr fault;
  try {
    resErr_ = co_await resFunc_();
  } catch (...) {
    fault = std::current_exception();
    // Waiters get this error, while the caller that ran the function gets the exception itself.
    resErr_ = Error("response: fault in the response function");
  }
  // resErr_ must be written before this store, whose release pairs with the acquire loads, and
  // closing the channel then wakes the waiters. Rethrowing earlier would leave them waiting.
  done_.store(true, std::memory_order_release);
  finished_.Close();
  if (fault) std::rethrow_exception(fault);
  co_return resErr_;
}

bool earlyConn::Success() const { return done_.load(std::memory_order_acquire) && !resErr_; }

Task<Result<size_t>> earlyConn::Read(std::span<std::byte> b) {
  if (auto e = co_await Response()) co_return Fail(e);
  co_return co_await inner_->Read(b);
}

Task<Error> earlyConn::ReadBuffer(buf::Buffer& b) {
  if (auto e = co_await Response()) co_return e;
  co_return co_await inner_->ReadBuffer(b);
}

std::shared_ptr<earlyConn> NewEarlyConn(ConnPtr c, earlyConn::ResponseFn fn) {
  return std::make_shared<earlyConn>(NewExtendedConn(std::move(c)), std::move(fn));
}

Task<Result<size_t>> refConn::Read(std::span<std::byte> b) {
  // This copy lives in the coroutine frame, so the owner outlasts a suspended call even if the
  // wrapper is destroyed meanwhile.
  auto keep = ref_;
  co_return co_await inner_->Read(b);
}
Task<Result<size_t>> refConn::Write(std::span<const std::byte> b) {
  auto keep = ref_;
  co_return co_await inner_->Write(b);
}
Task<Error> refConn::ReadBuffer(buf::Buffer& b) {
  auto keep = ref_;
  co_return co_await inner_->ReadBuffer(b);
}
Task<Error> refConn::WriteBuffer(buf::Buffer b) {
  auto keep = ref_;
  auto op = inner_->WriteBuffer(std::move(b));
  co_return co_await std::move(op);
}

ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<const void> ref) {
  return std::make_shared<refConn>(NewExtendedConn(std::move(c)), std::move(ref));
}

}  // namespace korvel::net
