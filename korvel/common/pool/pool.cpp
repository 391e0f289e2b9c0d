/*
 * Recycles byte storage and byte builders through sharded stacks of idle items. Get rounds a
 * request up to a size class and pops storage of that class or allocates it; a dropped Block hands
 * its storage to its origin's Put, which files it by capacity or frees it. Detach empties a block
 * before its pointer is stored or freed, so the block's destructor does not release it a second
 * time. The package allocator and the builder stack are never destroyed.
 */
#include "korvel/common/pool/pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <new>
#include <stdexcept>

namespace korvel::pool {
namespace {

// Idle items are spread over shards so that concurrent users rarely meet on one lock; a user starts at its
// thread's shard and steals from the others before making a new item.
constexpr size_t kShards = 16;

size_t myShard() {
  // A thread draws a number on its first call and keeps it: the first gets shard 0 and the
  // seventeenth shard 0 again. Relaxed order is enough, since only the counter's own value
  // matters.
  static std::atomic<size_t> next{0};
  thread_local size_t s = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return s;
}

template <class T>
class ShardedStack {
 public:
  bool Pop(T& out) {
    size_t s = myShard();
    // Holds one shard lock at a time, so a push into a shard already passed can be missed; the
    // caller then just makes a new item.
    for (size_t i = 0; i < kShards; ++i) {
      auto& sh = shards_[(s + i) % kShards];
      std::lock_guard lk(sh.mu);
      if (!sh.items.empty()) {
        out = std::move(sh.items.back());
        sh.items.pop_back();
        return true;
      }
    }
    return false;
  }
  void Push(T v) {
    auto& sh = shards_[myShard()];
    std::lock_guard lk(sh.mu);
    sh.items.push_back(std::move(v));
  }
  ~ShardedStack()
    requires std::is_pointer_v<T>
  {
    for (auto& sh : shards_)
      for (auto* p : sh.items) FreeStorage(reinterpret_cast<std::byte*>(p));
  }
  ~ShardedStack()
    requires(!std::is_pointer_v<T>)
  = default;

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<T> items;
  };
  std::array<Shard, kShards> shards_;
};

std::byte* allocStorage(size_t n) { return static_cast<std::byte*>(::operator new(n)); }

}  // namespace

void FreeStorage(std::byte* p) { ::operator delete(p); }

class DefaultAllocator final : public Allocator {
 public:
  Block Get(ptrdiff_t size) override {
    if (size < 0) throw std::out_of_range("alloc.Get: len out of range");
    auto n = static_cast<size_t>(size);
    if (n == 0) return {};
    if (n > kMaxBlock) return Block::Make(n, n);
    size_t cls = classOf(n);
    // For 100 bytes the class is 1 and the capacity 128, while the block's length stays 100.
    size_t cap = kMinBlock << cls;
    std::byte* p = nullptr;
    if (!lists_[cls].Pop(p)) {
      p = allocStorage(cap);
      // Only new storage is zeroed; recycled storage still holds the bytes of its last use.
      std::memset(p, 0, cap);
    }
    return Block(p, n, cap, this);
  }

  Error Put(Block b) override {
    // Read before Detach, which sets the capacity to 0.
    size_t cap = b.Cap();
    if (cap == 0 || cap > kMaxBlock) {
      FreeStorage(b.Detach());
      return {};
    }
    if (!std::has_single_bit(cap)) {
      static const Error& incorrect = *new Error("allocator Put() incorrect buffer size");
      FreeStorage(b.Detach());
      return incorrect;
    }
    if (cap < kMinBlock) {
      FreeStorage(b.Detach());
      return {};
    }
    // bit_width is 7 for 64 and 17 for 65536, which gives lists 0 to 10.
    lists_[std::bit_width(cap) - 7].Push(b.Detach());
    return {};
  }

  void PutRaw(std::byte* p, size_t cap) {
    if (!p) return;
    if (cap >= kMinBlock && cap <= kMaxBlock && std::has_single_bit(cap)) {
      lists_[std::bit_width(cap) - 7].Push(p);
      return;
    }
    FreeStorage(p);
  }

  static size_t classOf(size_t n) {
    if (n <= kMinBlock) return 0;
    // msb(n) - 6, plus one when n is not a power of two.
    return std::bit_width(n) - 7 + (std::has_single_bit(n) ? 0 : 1);
  }

 private:
  std::array<ShardedStack<std::byte*>, kClasses> lists_;
};

void Block::drop() {
  if (!p_) return;
  // The block handed over has no origin: storage that Put does not keep is freed, never dropped back here.
  Block b(std::exchange(p_, nullptr), len_, cap_, nullptr);
  len_ = cap_ = 0;
  if (auto* a = std::exchange(origin_, nullptr)) {
    (void)a->Put(std::move(b));
  } else {
    FreeStorage(b.Detach());
  }
}

Block& Block::operator=(Block&& o) noexcept {
  // Without this test a self-assignment would drop the storage it is meant to keep.
  if (this != &o) {
    drop();
    p_ = std::exchange(o.p_, nullptr);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
    origin_ = std::exchange(o.origin_, nullptr);
  }
  return *this;
}

Block::~Block() { drop(); }

Block Block::Make(size_t len, size_t cap) {
  if (cap == 0) return {};
  auto* p = allocStorage(cap);
  std::memset(p, 0, cap);
  return Block(p, std::min(len, cap), cap, nullptr);
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(); }

Allocator& Default() {
  // Never destroyed: blocks may be dropped by threads that outlive static destruction.
  static auto* a = new DefaultAllocator();
  return *a;
}

// The cast holds because Default builds a DefaultAllocator.
void PutRaw(std::byte* p, size_t cap) { static_cast<DefaultAllocator&>(Default()).PutRaw(p, cap); }

size_t Builder::Read(std::span<std::byte> b) {
  size_t n = std::min(b.size(), Len());
  std::memcpy(b.data(), data_.data() + rd_, n);
  rd_ += n;
  // Once everything is read, writing starts again at the front of the kept storage. With 10 unread
  // bytes and room for 4, successive calls return 4, 4, 2 and then 0.
  if (rd_ == data_.size()) Reset();
  return n;
}

namespace {
ShardedStack<std::unique_ptr<Builder>>& builders() {
  static auto* s = new ShardedStack<std::unique_ptr<Builder>>();
  return *s;
}
}  // namespace

std::unique_ptr<Builder> GetBuffer() {
  std::unique_ptr<Builder> b;
  if (builders().Pop(b)) return b;
  return std::make_unique<Builder>();
}

void PutBuffer(std::unique_ptr<Builder> b) {
  if (!b) return;
  b->Reset();
  builders().Push(std::move(b));
}

}  // namespace korvel::pool
