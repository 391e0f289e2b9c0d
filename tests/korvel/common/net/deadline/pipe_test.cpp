/*
 * Tests the in-memory pipe, whose write finishes only when readers on the other end have taken its
 * bytes. Since one side waits for the other, a test spawns one operation on the runtime and runs
 * its counterpart from the test thread, then collects the spawned result from a future. The cases
 * cover chunking, close, deadlines and buffer options, and end with a seeded random mix of them.
 */
#include "korvel/common/net/deadline/pipe.h"

#include <gtest/gtest.h>

#include <random>

#include "korvel/common/base/first_of.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::net::deadline {
namespace {

using namespace std::chrono_literals;
using korvel::testing::After;
using korvel::testing::Bytes;
using korvel::testing::Str;
using korvel::testing::Sync;

template <class T>
auto spawn(Task<T> t) {
  // Starts the task at once and returns a future, so the test thread can go on while the operation
  // is still pending.
  return boost::asio::co_spawn(runtime::Executor(), std::move(t), boost::asio::use_future);
}

Task<Result<std::string>> readStr(std::shared_ptr<PipeEnd> c, size_t n) {
  std::vector<std::byte> b(n);
  auto r = co_await c->Read(b);
  if (!r) co_return Fail(r.error());
  co_return Str(std::span(b.data(), *r));
}

// The string is taken by value, so its bytes live in the coroutine frame for as long as the write
// waits for a reader.
Task<Result<size_t>> writeStr(std::shared_ptr<PipeEnd> c, std::string s) { co_return co_await c->Write(Bytes(s)); }

TEST(PipeTest, AWriteIsTakenInReaderSizedChunks) {
  auto [a, b] = Pipe();
  auto w = spawn(writeStr(a, "0123456789"));
  std::string got;
  for (size_t want : {4u, 4u, 2u}) {
    // A wait of 0 ms only polls: the write must still be pending before each of the reads of 4, 4
    // and 2 bytes.
    EXPECT_NE(w.wait_for(0ms), std::future_status::ready);  // not finished before the last chunk
    auto r = Sync(readStr(b, 4));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), want);
    got += *r;
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(w.get().value(), 10u);

  // An empty write completes when a reader takes it, and that reader gets 0 bytes and no error.
  auto empty = spawn(writeStr(a, ""));
  EXPECT_EQ(Sync(readStr(b, 4)).value(), "");
  EXPECT_EQ(empty.get().value(), 0u);
}

TEST(PipeTest, CloseResults) {
  auto [a, b] = Pipe();
  auto waitingReader = spawn(readStr(b, 4));  // on the peer: sees the end of the stream
  auto waitingWriter = spawn(writeStr(b, "xy"));
  // Gives both spawned operations time to start waiting, so that Close has to wake them rather
  // than find them not yet begun.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(a->Close());

  EXPECT_EQ(waitingReader.get().error(), ErrEOF());
  EXPECT_EQ(waitingWriter.get().error(), ErrClosedPipe());
  // The initialisers run in order and each Sync completes before the next, so every case sees the
  // pipe after a's Close. Only reads on the peer end report the end of the stream; the other cases
  // give the closed-pipe error.
  struct Case {
    const char* what;
    Error got;
    const Error& want;
  } cases[] = {
      {"read closed end", Sync(readStr(a, 4)).error(), ErrClosedPipe()},
      {"read peer end", Sync(readStr(b, 4)).error(), ErrEOF()},
      {"write closed end", Sync(writeStr(a, "x")).error(), ErrClosedPipe()},
      {"write peer end", Sync(writeStr(b, "x")).error(), ErrClosedPipe()},
      {"deadline closed end", a->SetDeadline(After(1s)), ErrClosedPipe()},
      {"deadline peer end", b->SetReadDeadline(After(1s)), ErrClosedPipe()},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_FALSE(a->Close());
}

TEST(PipeTest, DeadlinesWrapTheTimeout) {
  auto [a, b] = Pipe();
  // Nobody reads from b here, so the deadline is the only thing that can end this write.
  ASSERT_FALSE(a->SetWriteDeadline(After(30ms)));
  auto w = Sync(writeStr(a, "nobody reads"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "write pipe: i/o timeout");
  EXPECT_TRUE(w.error().Timeout());
  EXPECT_TRUE(w.error().Is(ErrTimeout()));

  ASSERT_FALSE(b->SetReadDeadline(After(30ms)));
  auto r = Sync(readStr(b, 4));
  EXPECT_EQ(r.error().Text(), "read pipe: i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrTimeout()));

  // A deadline moved while a read waits applies to that read; clearing it lets data through again.
  ASSERT_FALSE(b->SetReadDeadline({}));
  auto pending = spawn(readStr(b, 4));
  // Lets the read begin without a deadline, so the one set next has to reach an operation already
  // waiting.
  std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(b->SetReadDeadline(After(20ms)));
  EXPECT_TRUE(pending.get().error().Is(ErrTimeout()));
  ASSERT_FALSE(b->SetReadDeadline({}));
  // The 30 ms write deadline from the start of the test has long passed and would fail the next
  // write if it stayed.
  ASSERT_FALSE(a->SetWriteDeadline({}));
  auto w2 = spawn(writeStr(a, "ok"));
  EXPECT_EQ(Sync(readStr(b, 4)).value(), "ok");
  EXPECT_EQ(w2.get().value(), 2u);
}

// Copies the bytes into a string before the returned buffer goes out of scope with the coroutine.
Task<Result<std::string>> waitRead(std::shared_ptr<PipeEnd> c) {
  auto r = co_await c->WaitReadBuffer();
  if (!r) co_return Fail(r.error());
  co_return Str(r->Bytes());
}

TEST(PipeTest, WaitReadBufferHonoursTheOptions) {
  auto [a, b] = Pipe();
  EXPECT_FALSE(b->InitializeReadWaiter({.FrontHeadroom = 8, .RearHeadroom = 4, .MTU = 6}));
  auto w = spawn(writeStr(a, "abcdefghij"));
  // Spawned directly rather than through waitRead, because the test needs the buffer itself to
  // check where its data starts.
  auto fut = spawn(b->WaitReadBuffer());
  auto r = fut.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Str(r->Bytes()), "abcdef");  // the MTU bounds one read
  EXPECT_EQ(r->Start(), 8u);
  // The first read took 6 of the 10 bytes, so 4 remain, and taking them completes the write.
  EXPECT_EQ(Sync(waitRead(b)).value(), "ghij");
  EXPECT_EQ(w.get().value(), 10u);
}

TEST(PipeTest, AReadBufferWithoutRoomFailsTheWriterToo) {
  auto [a, b] = Pipe();
  // No MTU: 32768 bytes, all of it taken by head and tail room.
  b->InitializeReadWaiter({.FrontHeadroom = 20000, .RearHeadroom = 12768, .MTU = 0});
  auto w = spawn(writeStr(a, "data"));
  auto r = Sync(waitRead(b));
  EXPECT_EQ(r.error().Text(), "read pipe: short buffer");
  // The writer has to fail along with the reader; it has no deadline, so otherwise it would wait
  // for good.
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(w.get().error().Is(ErrShortBuffer()));
}

// Random interleavings of reads, writes, deadline changes and a close: bytes arrive in order, without loss
// while no deadline cut a write short, and every operation finishes.
TEST(PipeTest, RandomInterleavingsFinish) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    auto [a, b] = Pipe();
    std::string sent;
    // Each generator has a fixed seed, so data, chunk sizes and deadlines repeat from run to run;
    // only the scheduling differs.
    std::mt19937 rng(seed);
    for (int i = 0; i < 3000; ++i) sent.push_back(static_cast<char>(rng()));
    auto writer = [](std::shared_ptr<PipeEnd> a, std::string data, unsigned seed) -> Task<size_t> {
      std::mt19937 rng(seed);
      size_t off = 0;
      while (off < data.size()) {
        // Picks 1 to 100 bytes, capped at what is left, so the last chunk ends exactly at the end
        // of the data.
        size_t n = std::min<size_t>(1 + rng() % 100, data.size() - off);
        auto w = co_await a->Write(Bytes(std::string_view(data).substr(off, n)));
        if (!w) break;
        // Counts a chunk only after its whole write succeeded; a chunk cut off by a close adds
        // nothing, even if part of it was read.
        off += n;
      }
      co_return off;
    };
    auto reader = [](std::shared_ptr<PipeEnd> b, unsigned seed) -> Task<std::string> {
      std::mt19937 rng(seed);
      std::string got;
      std::vector<std::byte> buf(64);
      for (;;) {
        auto r = co_await b->Read(std::span(buf.data(), 1 + rng() % 64));
        if (r) {
          got.append(reinterpret_cast<char*>(buf.data()), *r);
          continue;
        }
        // A timeout comes from the changing deadlines and is retried; any other error ends the
        // reader, which returns what it has collected.
        if (r.error().Timeout()) continue;
        co_return got;
      }
    };
    auto chaos = [](std::shared_ptr<PipeEnd> b, unsigned seed) -> Task<void> {
      std::mt19937 rng(seed);
      for (int i = 0; i < 30; ++i) {
        // Either clears the deadline or sets it 0 to 499 microseconds ahead, so some deadlines
        // expire while a read waits.
        b->SetReadDeadline(rng() % 2 ? Deadline{} : Clock::now() + std::chrono::microseconds(rng() % 500));
        co_await Sleep(std::chrono::microseconds(rng() % 300));
      }
      // Leaves no expired deadline behind, with which the reader would spin on timeouts instead of
      // waiting for data.
      b->SetReadDeadline({});
    };
    auto wf = spawn(writer(a, sent, seed));
    auto rf = spawn(reader(b, seed + 100));
    Sync(chaos(b, seed + 200));
    if (seed % 3 == 0) a->Close();  // sometimes mid-stream
    // SIZE_MAX marks a writer that did not finish within 10 s; a real count is at most 3000.
    auto written = wf.wait_for(10s) == std::future_status::ready ? wf.get() : SIZE_MAX;
    ASSERT_NE(written, SIZE_MAX) << "writer hangs, seed " << seed;
    // Ends the stream so that the reader returns. For seeds divisible by 3 this is a second Close.
    a->Close();
    ASSERT_EQ(rf.wait_for(10s), std::future_status::ready) << "reader hangs, seed " << seed;
    auto got = rf.get();
    // Reads never time out while a chunk is handed over, so everything written arrived.
    EXPECT_EQ(got, sent.substr(0, got.size())) << "seed " << seed;
    // More may arrive than was counted: if a close cuts a 100-byte write after 64 bytes were read,
    // the reader has those 64 and the writer's count leaves them out.
    EXPECT_GE(got.size(), written) << "seed " << seed;
  }
}

}  // namespace
}  // namespace korvel::net::deadline
