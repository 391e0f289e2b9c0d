/*
 * Keeps unread bytes in the window [r_, w_) of one pooled block, which fill extends from the
 * source and the reading methods shrink from the front. A source error is parked in err_ and
 * reported once, after the bytes that came before it are used up. lastByte_ remembers the byte
 * UnreadByte may restore, and is -1 when there is none.
 */
#include "korvel/common/net/bufio.h"

#include <cstring>

namespace korvel::net {

const Error& ErrInvalidUnreadByte() {
  // Allocated and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error("bufio: invalid use of UnreadByte");
  return e;
}
const Error& ErrBufferFull() {
  static const Error& e = *new Error("bufio: buffer full");
  return e;
}
const Error& ErrNegativeCount() {
  static const Error& e = *new Error("bufio: negative count");
  return e;
}

BufReader::BufReader(ConnPtr src, size_t size)
    : src_(std::move(src)), buf_(pool::Get(static_cast<ptrdiff_t>(size))) {}

Task<void> BufReader::fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  // A full buffer has no room, and reading into an empty span would say nothing about the stream.
  if (w_ >= buf_.Len()) co_return;
  auto n = co_await src_->Read(std::span(buf_.data() + w_, buf_.Len() - w_));
  if (!n) {
    err_ = n.error();
  } else {
    w_ += *n;
  }
}

Task<Result<size_t>> BufReader::Read(std::span<std::byte> p) {
  if (p.empty()) {
    if (Buffered() > 0) co_return size_t{0};
    if (err_) co_return Fail(takeErr());
    co_return size_t{0};
  }
  if (r_ == w_) {
    if (err_) co_return Fail(takeErr());
    // The buffer is empty here, so bytes going straight to p cannot overtake older ones.
    if (p.size() >= buf_.Len()) {
      // Large reads skip the buffer.
      auto n = co_await src_->Read(p);
      if (n && *n > 0) lastByte_ = static_cast<int>(p[*n - 1]);
      co_return n;
    }
    r_ = w_ = 0;
    co_await fill();
    if (r_ == w_) co_return Fail(takeErr());
  }
  size_t n = std::min(p.size(), Buffered());
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  lastByte_ = static_cast<int>(buf_.data()[r_ - 1]);
  co_return n;
}

Task<Result<uint8_t>> BufReader::ReadByte() {
  while (r_ == w_) {
    if (err_) co_return Fail(takeErr());
    co_await fill();
  }
  auto c = static_cast<uint8_t>(buf_.data()[r_++]);
  lastByte_ = c;
  co_return c;
}

Error BufReader::UnreadByte() {
  // With r_ at 0 and unread bytes present, there is no free place in front of the window.
  if (lastByte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte();
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;  // the buffer was drained and reset; put the byte back at the front
  }
  buf_.data()[r_] = static_cast<std::byte>(lastByte_);
  lastByte_ = -1;
  return {};
}

Task<PeekResult> BufReader::Peek(size_t n) {
  // Peeking may move the window in fill, so the right to unread a byte ends here.
  lastByte_ = -1;
  while (Buffered() < n && Buffered() < buf_.Len() && !err_) co_await fill();
  if (n > buf_.Len()) co_return PeekResult{Unread(), ErrBufferFull()};
  if (Buffered() < n) co_return PeekResult{Unread(), takeErr()};
  co_return PeekResult{std::span<const std::byte>(buf_.data() + r_, n), Error()};
}

Task<std::pair<size_t, Error>> BufReader::Discard(size_t n) {
  lastByte_ = -1;
  size_t done = 0;
  while (done < n) {
    if (Buffered() == 0) {
      if (err_) co_return std::pair{done, takeErr()};
      co_await fill();
      continue;
    }
    size_t k = std::min(n - done, Buffered());
    r_ += k;
    done += k;
  }
  co_return std::pair{done, Error()};
}

bool BufReader::Append(std::span<const std::byte> b) {
  size_t len = buf_.Len();
  if (len - (w_ - r_) < b.size()) return false;
  // The total room suffices but the tail may not: with 16 bytes, r_ 10 and w_ 14, adding 6 moves
  // the 4 unread bytes to the front and ends with w_ at 10.
  if (len - w_ < b.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  std::memcpy(buf_.data() + w_, b.data(), b.size());
  w_ += b.size();
  return true;
}

}  // namespace korvel::net
