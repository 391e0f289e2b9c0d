// Byte blocks in eleven power-of-two size classes (64 B to 64 KiB), recycled so the data path does not
// allocate per read or write, and a pool of growable byte builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::pool {

inline constexpr size_t kClasses = 11;
inline constexpr size_t kMinBlock = 64;
inline constexpr size_t kMaxBlock = 65536;
// The size of a buffer that receives one datagram.
inline constexpr size_t DatagramBufferSize = 16384;

class Allocator;

// A view of Len() bytes over Cap() bytes of storage that the block owns. Dropping a block gives its storage
// back to the allocator that made it (or frees it when it came from ordinary memory), so a block is released
// exactly once whichever way its owner leaves. An allocator outlives the blocks it hands out.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  Block(Block&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)),
        len_(std::exchange(o.len_, 0)),
        cap_(std::exchange(o.cap_, 0)),
        origin_(std::exchange(o.origin_, nullptr)) {}
  Block& operator=(Block&& o) noexcept;
  ~Block();

  // Fresh storage of exactly `cap` bytes from ordinary memory (zero-filled), viewed as `len` bytes.
  static Block Make(size_t len, size_t cap);
  // Takes back storage that Detach handed out, with the Origin it had.
  static Block Adopt(std::byte* p, size_t len, size_t cap, Allocator* origin) { return Block(p, len, cap, origin); }

  std::byte* data() const { return p_; }
  size_t size() const { return len_; }
  size_t Len() const { return len_; }
  size_t Cap() const { return cap_; }
  bool empty() const { return len_ == 0; }
  std::span<std::byte> Bytes() const { return {p_, len_}; }
  std::span<std::byte> Full() const { return {p_, cap_}; }
  // Sets the length (at most the capacity).
  void Resize(size_t n) { len_ = n <= cap_ ? n : cap_; }
  // The allocator a dropped block returns to; null for ordinary memory.
  Allocator* Origin() const { return origin_; }
  // Hands the storage to the caller, who must give it back with Adopt (or PutRaw).
  std::byte* Detach() {
    auto* p = p_;
    p_ = nullptr;
    len_ = cap_ = 0;
    origin_ = nullptr;
    return p;
  }

 private:
  friend class DefaultAllocator;
  Block(std::byte* p, size_t len, size_t cap, Allocator* origin) : p_(p), len_(len), cap_(cap), origin_(origin) {}
  void drop();
  std::byte* p_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  Allocator* origin_ = nullptr;
};

class Allocator {
 public:
  virtual ~Allocator() = default;
  // A block of `size` bytes; a negative size is a usage fault ("alloc.Get: len out of range").
  virtual Block Get(ptrdiff_t size) = 0;
  // Keeps the block for reuse when its capacity is a class size; storage it does not keep is freed.
  virtual Error Put(Block b) = 0;
};

// A new allocator with its own eleven free lists.
std::unique_ptr<Allocator> NewAllocator();
// The package allocator.
Allocator& Default();

// Get and Put of the package allocator.
inline Block Get(ptrdiff_t size) { return Default().Get(size); }
inline Error Put(Block b) { return Default().Put(std::move(b)); }
// Puts storage that Block::Detach handed out into the package allocator; the release form of datagram reads.
void PutRaw(std::byte* p, size_t cap);

// Frees storage without looking at the classes (storage of unknown origin must not enter the lists).
void FreeStorage(std::byte* p);

// A growable byte string with a write end and a read position.
class Builder {
 public:
  size_t Len() const { return data_.size() - rd_; }
  size_t Cap() const { return data_.capacity(); }
  // The unread bytes.
  std::span<const std::byte> Bytes() const { return {data_.data() + rd_, data_.size() - rd_}; }
  std::string_view String() const {
    return {reinterpret_cast<const char*>(data_.data() + rd_), data_.size() - rd_};
  }
  void Write(std::span<const std::byte> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void WriteString(std::string_view s) { Write(std::as_bytes(std::span(s.data(), s.size()))); }
  void WriteByte(uint8_t c) { data_.push_back(std::byte{c}); }
  // Reads up to b.size() unread bytes; 0 when none are left.
  size_t Read(std::span<std::byte> b);
  void Grow(size_t n) { data_.reserve(data_.size() + n); }
  // Length 0 and read position 0; the storage is kept.
  void Reset() {
    data_.clear();
    rd_ = 0;
  }

 private:
  std::vector<std::byte> data_;
  size_t rd_ = 0;
};

std::unique_ptr<Builder> GetBuffer();
void PutBuffer(std::unique_ptr<Builder> b);

}  // namespace korvel::pool
