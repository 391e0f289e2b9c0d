// A buffered reader over a stream connection: reads in blocks, with peeking and putting back one byte.
#pragma once

#include "korvel/common/net/conn.h"

namespace korvel::net {

const Error& ErrInvalidUnreadByte();  // "bufio: invalid use of UnreadByte"
const Error& ErrBufferFull();         // "bufio: buffer full"
const Error& ErrNegativeCount();      // "bufio: negative count"

// Bytes and the error that cut them short, if any.
struct PeekResult {
  std::span<const std::byte> data;
  Error err;
};

class BufReader {
 public:
  BufReader(ConnPtr src, size_t size);

  Task<Result<size_t>> Read(std::span<std::byte> p);
  Task<Result<uint8_t>> ReadByte();
  Error UnreadByte();
  // The next n bytes without consuming them; fewer with the error when the stream ends or fails first.
  Task<PeekResult> Peek(size_t n);
  // Skips n bytes; the count skipped, and the error when fewer.
  Task<std::pair<size_t, Error>> Discard(size_t n);
  size_t Buffered() const { return w_ - r_; }
  size_t Size() const { return buf_.Len(); }

  // The unread bytes, valid until the next read; Consume drops them.
  std::span<std::byte> Unread() { return {buf_.data() + r_, w_ - r_}; }
  void Consume(size_t n) {
    r_ += std::min(n, Buffered());
    lastByte_ = -1;
  }
  // Adds bytes behind the unread ones; false (nothing changed) when they do not fit.
  bool Append(std::span<const std::byte> b);
  // Positions, for callers that inspect the buffer layout.
  size_t ReadPos() const { return r_; }
  size_t WritePos() const { return w_; }
  // Sets the unread window (bytes [r, w) of the buffer).
  void SetWindow(size_t r, size_t w) {
    r_ = r;
    w_ = w;
  }

 private:
  // One read from the source into the free tail; moves unread bytes to the front first.
  Task<void> fill();
  Error takeErr() { return std::exchange(err_, Error()); }

  ConnPtr src_;
  pool::Block buf_;
  size_t r_ = 0, w_ = 0;
  Error err_;
  int lastByte_ = -1;
};

}  // namespace korvel::net
