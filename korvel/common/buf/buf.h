// The pooled buffer: bytes [start, end) of a block with room kept in front (for headers) and behind (for
// trailers). A managed buffer's storage comes from the kernel allocator and goes back to it on release.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "korvel/common/pool/pool.h"

namespace korvel::buf {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept { take(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Release();
      take(o);
    }
    return *this;
  }
  ~Buffer() { Release(); }

  // An empty buffer of capacity n: managed for n up to 65535, ordinary memory above.
  static Buffer NewSize(size_t n);
  // A full, unmanaged buffer over exactly these bytes (shares their memory).
  static Buffer As(std::span<std::byte> b);
  // An empty, unmanaged buffer over this memory.
  static Buffer With(std::span<std::byte> b);

  bool Managed() const { return alloc_ != nullptr; }
  // Gives managed storage back to the allocator it came from and frees ordinary storage; the buffer is empty
  // afterwards. Safe to call twice.
  void Release();

  std::byte* data() const { return data_ + start_; }
  size_t Len() const { return end_ - start_; }
  size_t Cap() const { return cap_; }
  size_t Start() const { return start_; }
  bool IsEmpty() const { return end_ == start_; }
  // Room behind the write end, less the reserved rear room.
  size_t FreeLen() const { return cap_ - rear_ - end_; }
  bool IsFull() const { return FreeLen() == 0; }
  std::span<std::byte> Bytes() const { return {data_ + start_, end_ - start_}; }
  std::span<std::byte> FreeBytes() const { return {data_ + end_, FreeLen()}; }

  // Marks n bytes behind the write end (written through FreeBytes) as data.
  void Truncate(size_t n) { end_ = start_ + std::min(n, cap_ - start_); }
  void Extend(size_t n) { end_ += std::min(n, FreeLen()); }
  // Drops n bytes from the front.
  void Advance(size_t n) { start_ += std::min(n, Len()); }
  // Appends as much of b as fits; returns the count.
  size_t Write(std::span<const std::byte> b) {
    size_t n = std::min(b.size(), FreeLen());
    if (n) std::memcpy(data_ + end_, b.data(), n);
    end_ += n;
    return n;
  }
  // Skips n bytes of front room (the caller will later write a header there).
  void Resize(size_t start, size_t len) {
    start_ = std::min(start, cap_);
    end_ = std::min(start_ + len, cap_);
  }
  // Reserves rear room behind the free space; OverCap gives it back.
  void Reserve(size_t n) { rear_ = std::min(n, cap_ - end_); }
  void OverCap(size_t n) { rear_ -= std::min(n, rear_); }
  // Grows the front by n bytes of the front room and returns them.
  std::span<std::byte> ExtendHeader(size_t n) {
    n = std::min(n, start_);
    start_ -= n;
    return {data_ + start_, n};
  }
  void Reset() {
    start_ = end_ = 0;
    rear_ = 0;
  }
  // Hands managed storage out (for release functions that must not allocate, which give it to the package
  // allocator with pool::PutRaw); empty afterwards.
  std::pair<std::byte*, size_t> DetachStorage();

 private:
  // Every member moves: a moved-from buffer owns nothing and views nothing.
  void take(Buffer& o) noexcept {
    block_ = std::move(o.block_);
    alloc_ = std::exchange(o.alloc_, nullptr);
    data_ = std::exchange(o.data_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    rear_ = std::exchange(o.rear_, 0);
  }

  pool::Block block_;               // the storage the buffer owns (managed, or ordinary memory above 65535)
  pool::Allocator* alloc_ = nullptr;  // where managed storage goes back; null when not managed
  std::byte* data_ = nullptr;
  size_t cap_ = 0;
  size_t start_ = 0, end_ = 0, rear_ = 0;
};

// A managed, empty buffer over a 16384-byte block.
Buffer NewPacket();
inline Buffer NewSize(size_t n) { return Buffer::NewSize(n); }
inline Buffer As(std::span<std::byte> b) { return Buffer::As(b); }
inline Buffer With(std::span<std::byte> b) { return Buffer::With(b); }
inline void ReleaseMulti(std::vector<Buffer>& bs) {
  for (auto& b : bs) b.Release();
  bs.clear();
}

// The allocator behind managed buffers; the kernel's package allocator unless replaced at start-up.
void SetAllocator(pool::Allocator* a);
pool::Allocator& CurrentAllocator();

}  // namespace korvel::buf
