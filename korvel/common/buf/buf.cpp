/*
 * Creates, frees and hands over buffer storage of three kinds: blocks from a replaceable
 * process-wide allocator, blocks made directly for large sizes, and caller memory that is only
 * viewed. A managed buffer remembers the allocator that filled it, so its release goes there even
 * after SetAllocator installs another.
 */
#include "korvel/common/buf/buf.h"

#include <atomic>

namespace korvel::buf {
namespace {
std::atomic<pool::Allocator*> allocator{nullptr};
}

void SetAllocator(pool::Allocator* a) { allocator.store(a, std::memory_order_release); }

pool::Allocator& CurrentAllocator() {
  auto* a = allocator.load(std::memory_order_acquire);
  return a ? *a : pool::Default();
}

Buffer Buffer::NewSize(size_t n) {
  Buffer b;
  if (n == 0) return b;
  if (n <= 65535) {
    b.alloc_ = &CurrentAllocator();
    b.block_ = b.alloc_->Get(static_cast<ptrdiff_t>(n));
  } else {
    b.block_ = pool::Block::Make(n, n);
  }
  b.data_ = b.block_.data();
  // The capacity is the size asked for, even if the allocator's block is larger.
  b.cap_ = n;
  return b;
}

Buffer Buffer::As(std::span<std::byte> s) {
  Buffer b;
  b.data_ = s.data();
  b.cap_ = b.end_ = s.size();
  return b;
}

Buffer Buffer::With(std::span<std::byte> s) {
  Buffer b;
  b.data_ = s.data();
  b.cap_ = s.size();
  return b;
}

void Buffer::Release() {
  if (auto* a = std::exchange(alloc_, nullptr)) {
    (void)a->Put(std::move(block_));
  } else {
    block_ = {};
  }
  data_ = nullptr;
  cap_ = start_ = end_ = rear_ = 0;
}

std::pair<std::byte*, size_t> Buffer::DetachStorage() {
  std::pair<std::byte*, size_t> r{nullptr, 0};
  if (alloc_) {
    r.second = block_.Cap();
    r.first = block_.Detach();
    // With alloc_ cleared, the Release below only resets fields and does not Put the detached
    // block back.
    alloc_ = nullptr;
  }
  Release();
  return r;
}

Buffer NewPacket() { return Buffer::NewSize(pool::DatagramBufferSize); }

}  // namespace korvel::buf
