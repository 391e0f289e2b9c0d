/*
 * Tests pooled memory at three levels: blocks from a size-class allocator, packet buffers built on
 * those blocks, and growable byte builders that are reused. A request is rounded up to a class,
 * and a released block is filed by its capacity. Many tests prove reuse by noting a storage
 * address, giving the storage back and asking again for the same class. That works because nothing
 * else takes a block of that class from the allocator in between.
 */
#include "korvel/common/pool/pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "korvel/common/buf/buf.h"

namespace korvel::pool {
namespace {

TEST(AllocatorTest, GetPicksTheClassBySize) {
  auto a = NewAllocator();
  struct Case {
    ptrdiff_t size;
    // Capacities double from class to class up to 65536, so 65 gets 128 and 4097 gets 8192. Above
    // that the capacity is exactly the request: 65537 gets 65537.
    size_t cap;
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {4096, 4096}, {4097, 8192}, {65536, 65536}, {65537, 65537}};
  for (auto c : cases) {
    auto b = a->Get(c.size);
    EXPECT_EQ(b.Len(), static_cast<size_t>(c.size)) << c.size;
    EXPECT_EQ(b.Cap(), c.cap) << c.size;
  }
  auto zero = a->Get(0);
  EXPECT_EQ(zero.Cap(), 0u);
  EXPECT_EQ(zero.data(), nullptr);
  // Zero yields an empty block without storage, while a negative size is refused by a throw.
  EXPECT_THROW(a->Get(-1), std::out_of_range);
}

TEST(AllocatorTest, PutKeepsWholeBlocksOfClassSizesOnly) {
  auto a = NewAllocator();
  // Capacity 100 is no class size and gives an error. Capacities 32 and 65537, outside the range
  // of classes, come back without one.
  EXPECT_EQ(a->Put(Block::Make(100, 100)).Text(), "allocator Put() incorrect buffer size");
  EXPECT_FALSE(a->Put(Block::Make(32, 32)));
  EXPECT_FALSE(a->Put(a->Get(65537)));

  // A block goes back by its capacity, whatever its length, and comes out again with its old bytes.
  auto b = a->Get(4096);
  b.data()[0] = std::byte{0x5a};
  auto* p = b.data();
  b.Resize(0);
  EXPECT_FALSE(a->Put(std::move(b)));
  // 3000 rounds up to the 4096 class, so this request meets the block just put back. Its old first
  // byte shows that reuse does not clear memory.
  auto again = a->Get(3000);
  EXPECT_EQ(again.data(), p);
  EXPECT_EQ(again.Len(), 3000u);
  EXPECT_EQ(again.Cap(), 4096u);
  EXPECT_EQ(again.data()[0], std::byte{0x5a});
}

TEST(AllocatorTest, FreshBlocksAreZeroed) {
  auto a = NewAllocator();
  auto b = a->Get(1000);
  for (auto x : b.Full()) ASSERT_EQ(x, std::byte{0});
}

TEST(AllocatorTest, ConcurrentGetPutNeverHandsOutOneBlockTwice) {
  auto a = NewAllocator();
  std::vector<std::thread> ts;
  std::atomic<int> overlaps{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        auto b = a->Get(1500);
        auto tag = static_cast<std::byte>(t);
        // Each thread stamps its own number and reads it back; if two threads held one block, one
        // could see the other's stamp.
        std::memset(b.data(), static_cast<int>(tag), 16);
        for (int k = 0; k < 16; ++k)
          if (b.data()[k] != tag) overlaps++;
        (void)a->Put(std::move(b));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(BufferTest, NewPacketReturnsItsBlockToClassEight) {
  auto p = buf::NewPacket();
  EXPECT_EQ(p.Cap(), 16384u);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_TRUE(p.Managed());
  auto* storage = p.FreeBytes().data();
  p.Release();
  // The same thread's shard hands the block straight back to the next request of that class.
  auto b = Get(8193);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.Cap(), 16384u);
}

TEST(BufferTest, NewSizeAndAs) {
  EXPECT_EQ(buf::NewSize(0).Cap(), 0u);
  auto m = buf::NewSize(100);
  EXPECT_TRUE(m.Managed());
  // The buffer reports the 100 bytes asked for, not the capacity of the class that serves them.
  EXPECT_EQ(m.Cap(), 100u);
  auto big = buf::NewSize(70000);
  EXPECT_FALSE(big.Managed());
  EXPECT_EQ(big.Cap(), 70000u);
  std::byte raw[5]{};
  // The buffer wraps the caller's array without copying: same address, all 5 bytes counted as
  // content, and no pool to return to.
  auto as = buf::As(raw);
  EXPECT_FALSE(as.Managed());
  EXPECT_EQ(as.Len(), 5u);
  EXPECT_EQ(as.data(), raw);
  EXPECT_TRUE(as.IsFull());
}

TEST(BlockTest, ADroppedBlockGoesBackToTheAllocatorThatMadeIt) {
  auto a = NewAllocator();
  std::byte* p = nullptr;
  {
    auto b = a->Get(4096);
    p = b.data();
    // Both objects end with this scope, but the block must go back once, from the new owner.
    Block moved = std::move(b);
    EXPECT_EQ(moved.Origin(), a.get());
  }
  EXPECT_EQ(a->Get(4096).data(), p);
}

// Moves both storage kinds (a pooled block and ordinary memory above 65535 bytes) and uses the bytes after the
// source is gone; AddressSanitizer reports a moved buffer that still points into its source.
TEST(BufferTest, AMovedBufferOwnsItsStorage) {
  // 1024 comes from the pool; 102400 is above 65535 and does not.
  for (size_t n : {size_t{1024}, size_t{100 * 1024}}) {
    std::optional<buf::Buffer> src(buf::NewSize(n));
    src->Write(std::vector<std::byte>(10, std::byte{7}));
    buf::Buffer moved(std::move(*src));
    buf::Buffer assigned = buf::NewSize(64);
    // Assigning over a buffer that already holds storage covers replacement as well as plain
    // construction.
    assigned = std::move(moved);
    src.reset();
    EXPECT_EQ(assigned.Managed(), n <= 65535) << n;
    EXPECT_EQ(assigned.Cap(), n);
    ASSERT_EQ(assigned.Len(), 10u);
    EXPECT_EQ(assigned.Bytes()[9], std::byte{7});
    // Writing the whole free part touches the storage up to its end, not just the 10 bytes written
    // before.
    std::memset(assigned.FreeBytes().data(), 1, assigned.FreeLen());
    EXPECT_FALSE(moved.Managed());
    EXPECT_EQ(moved.Cap(), 0u);
    // Releasing the emptied source must leave alone the storage that now belongs to the other
    // buffer.
    moved.Release();
    assigned.Release();
  }
}

TEST(BufferTest, AMovedPooledBufferReturnsToItsPool) {
  auto a = NewAllocator();
  buf::SetAllocator(a.get());
  auto b = buf::NewSize(1024);
  buf::SetAllocator(nullptr);  // release goes to the buffer's own pool, not to the one installed now
  auto* storage = b.FreeBytes().data();
  buf::Buffer moved = std::move(b);
  ASSERT_TRUE(moved.Managed());
  moved.Release();
  EXPECT_EQ(a->Get(1024).data(), storage);
}

TEST(BuilderTest, PutBufferEmptiesAndKeepsCapacity) {
  auto b = GetBuffer();
  std::vector<std::byte> mb(1 << 20, std::byte{1});
  b->Write(mb);
  // Capacity and address are read before the builder is moved away; the returned builder must be
  // the same object, emptied but not shrunk.
  size_t cap = b->Cap();
  auto* raw = b.get();
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(again->Cap(), cap);
}

}  // namespace
}  // namespace korvel::pool
