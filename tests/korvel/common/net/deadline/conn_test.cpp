#include "korvel/common/net/deadline/conn.h"

#include <gtest/gtest.h>

#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/common/net/socket.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::net::deadline {
namespace {

using namespace std::chrono_literals;
using korvel::testing::After;
using korvel::testing::Bytes;
using korvel::testing::Str;
using korvel::testing::Sync;

struct Pair {
  ConnPtr wrapped;  // the deadline wrapper over one end
  ConnPtr peer;     // the other end
  ConnPtr raw;      // the wrapped end itself
};

Pair tcpPair() {
  auto p = Sync(LoopbackPair());
  EXPECT_TRUE(p.has_value());
  return {NewConn(p->first), p->second, p->first};
}

Task<Result<std::string>> readStr(ConnPtr c, size_t n) {
  std::vector<std::byte> b(n);
  auto r = co_await c->Read(b);
  if (!r) co_return Fail(r.error());
  co_return Str(std::span(b.data(), *r));
}

TEST(DeadlineConnTest, TimedOutReadKeepsItsDataForTheNextReads) {
  auto p = tcpPair();
  auto* dc = dynamic_cast<Conn*>(p.wrapped.get());
  EXPECT_TRUE(dc->ReaderReplaceable());

  ASSERT_FALSE(p.wrapped->SetReadDeadline(After(50ms)));
  auto r = Sync(readStr(p.wrapped, 100));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrTimeout());  // the sentinel itself
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_FALSE(dc->ReaderReplaceable());  // the background read is still running

  std::string hundred(100, 'x');
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(Sync(p.peer->Write(Bytes(hundred))));
  ASSERT_FALSE(p.wrapped->SetReadDeadline(After(5s)));
  std::string got;
  for (size_t want : {30u, 30u, 30u, 10u}) {
    auto chunk = Sync(readStr(p.wrapped, 30));
    ASSERT_TRUE(chunk.has_value()) << chunk.error().Text();
    EXPECT_EQ(chunk->size(), want);
    got += *chunk;
  }
  EXPECT_EQ(got, hundred);

  // No deadline and nothing pending: reads go straight to the socket again and the wrapper may be bypassed.
  ASSERT_FALSE(p.wrapped->SetReadDeadline({}));
  EXPECT_TRUE(dc->ReaderReplaceable());
  ASSERT_TRUE(Sync(p.peer->Write(Bytes("tail"))));
  EXPECT_EQ(Sync(readStr(p.wrapped, 30)).value(), "tail");
  EXPECT_FALSE(dc->PassThrough());
}

TEST(DeadlineConnTest, ClearingTheDeadlineWaitsForTheRunningBackgroundRead) {
  auto p = tcpPair();
  ASSERT_FALSE(p.wrapped->SetReadDeadline(After(1ms)));
  EXPECT_EQ(Sync(readStr(p.wrapped, 16)).error(), ErrTimeout());
  ASSERT_FALSE(p.wrapped->SetReadDeadline({}));
  auto fut = boost::asio::co_spawn(runtime::Executor(), readStr(p.wrapped, 16), boost::asio::use_future);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(Sync(p.peer->Write(Bytes("hello"))));
  auto r = fut.get();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "hello");
}

TEST(DeadlineConnTest, DeadlineDuringADirectReadSwitchesToPassThrough) {
  auto p = tcpPair();
  auto* dc = dynamic_cast<Conn*>(p.wrapped.get());
  auto start = Clock::now();
  auto fut = boost::asio::co_spawn(runtime::Executor(), readStr(p.wrapped, 16), boost::asio::use_future);
  std::this_thread::sleep_for(30ms);  // the read is now waiting on the socket itself
  ASSERT_FALSE(p.wrapped->SetReadDeadline(After(50ms)));
  EXPECT_TRUE(dc->PassThrough());
  // The socket got the deadline, so the read that was already waiting ends with it.
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_GE(Clock::now() - start, 70ms);

  // Later deadlines go to the socket as well; data still flows.
  ASSERT_FALSE(p.wrapped->SetReadDeadline({}));
  ASSERT_TRUE(Sync(p.peer->Write(Bytes("after"))));
  EXPECT_EQ(Sync(readStr(p.wrapped, 16)).value(), "after");
  EXPECT_TRUE(dc->ReaderReplaceable());
}

TEST(DeadlineConnTest, ReadBufferIntoAFullBufferLeavesTheRecordWhole) {
  auto p = tcpPair();
  ASSERT_FALSE(p.wrapped->SetReadDeadline(After(20ms)));
  EXPECT_EQ(Sync(readStr(p.wrapped, 8)).error(), ErrTimeout());
  ASSERT_TRUE(Sync(p.peer->Write(Bytes("12345678"))));
  ASSERT_FALSE(p.wrapped->SetReadDeadline(After(5s)));
  std::this_thread::sleep_for(20ms);

  auto full = buf::NewSize(4);
  full.Write(Bytes("abcd"));
  EXPECT_FALSE(Sync(p.wrapped->ReadBuffer(full)));
  EXPECT_EQ(Str(full.Bytes()), "abcd");
  auto room = buf::NewSize(64);
  EXPECT_FALSE(Sync(p.wrapped->ReadBuffer(room)));
  EXPECT_EQ(Str(room.Bytes()), "12345678");
}

TEST(DeadlineConnTest, ErrorsOfTheWrappedConnectionPassThroughUnchanged) {
  auto p = tcpPair();
  ASSERT_FALSE(p.wrapped->SetReadDeadline(After(10ms)));
  EXPECT_EQ(Sync(readStr(p.wrapped, 8)).error(), ErrTimeout());
  p.peer->Close();
  ASSERT_FALSE(p.wrapped->SetReadDeadline(After(5s)));
  EXPECT_EQ(Sync(readStr(p.wrapped, 8)).error(), ErrEOF());
}

// Random interleavings of reads, deadline changes and a close: every byte written arrives once and in
// order, every failed read is the time-out or the end, and nothing hangs.
Task<std::string> reader(ConnPtr c, unsigned seed, int* timeouts) {
  std::mt19937 rng(seed);
  std::string got;
  std::vector<std::byte> b(64);
  for (;;) {
    size_t n = 1 + rng() % 64;
    auto r = co_await c->Read(std::span(b.data(), n));
    if (r) {
      got.append(reinterpret_cast<char*>(b.data()), *r);
      continue;
    }
    // The sentinel itself from the emulation; wrapped by the pipe once deadlines pass through to it.
    if (r.error().Is(ErrTimeout())) {
      ++*timeouts;
      continue;
    }
    EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Text();
    c->Close();  // a writer still waiting must not hang
    co_return got;
  }
}

Task<void> writer(ConnPtr c, std::string data, unsigned seed) {
  std::mt19937 rng(seed);
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min<size_t>(1 + rng() % 300, data.size() - off);
    auto w = co_await c->Write(Bytes(std::string_view(data).substr(off, n)));
    if (!w) break;
    off += n;
    if (rng() % 4 == 0) co_await Sleep(std::chrono::microseconds(rng() % 2000));
  }
  c->Close();
}

Task<void> deadlines(ConnPtr c, unsigned seed, std::atomic<bool>* stop) {
  std::mt19937 rng(seed);
  while (!stop->load()) {
    switch (rng() % 4) {
      case 0:
        c->SetReadDeadline({});
        break;
      case 1:
        c->SetReadDeadline(Clock::now() - 1ms);
        break;
      default:
        c->SetReadDeadline(Clock::now() + std::chrono::microseconds(rng() % 3000));
    }
    co_await Sleep(std::chrono::microseconds(rng() % 1500));
  }
  c->SetReadDeadline({});
}

TEST(DeadlineConnTest, RandomInterleavingsLoseNothing) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::string data(40000, 0);
    std::mt19937 rng(seed);
    for (auto& ch : data) ch = static_cast<char>(rng());
    Pair p;
    if (seed % 2) {
      p = tcpPair();
    } else {
      auto [a, b] = Pipe();
      p = {NewConn(a), b, a};
    }
    std::atomic<bool> stop{false};
    int timeouts = 0;
    auto rd = boost::asio::co_spawn(runtime::Executor(), reader(p.wrapped, seed, &timeouts), boost::asio::use_future);
    auto dl = boost::asio::co_spawn(runtime::Executor(), deadlines(p.wrapped, seed * 7, &stop), boost::asio::use_future);
    Sync(writer(p.peer, data, seed * 13));
    auto st = rd.wait_for(30s);
    ASSERT_EQ(st, std::future_status::ready) << "seed " << seed;
    stop = true;
    dl.get();
    EXPECT_EQ(rd.get(), data) << "seed " << seed << " timeouts " << timeouts;
    p.wrapped->Close();
  }
}


// The rival of a read: done at once (it wins whenever the read has to wait) or after a short timer.
Task<bool> rival(std::chrono::microseconds d) {
  if (d.count() == 0) co_return true;
  co_return co_await Sleep(d);
}

// Reads that lose a first-of race, some while their record is already on its way: the record goes back to the
// slot, so the stream arrives whole and the wrapper never wedges. `got` tells the writer how far it is.
Task<std::string> racingReader(ConnPtr c, unsigned seed, int* lost, std::atomic<size_t>* delivered) {
  std::mt19937 rng(seed);
  std::string got;
  std::vector<std::byte> b(64);
  for (;;) {
    auto wait = std::chrono::microseconds(rng() % 3 == 0 ? 0 : rng() % 200);
    auto r = co_await FirstOf(c->Read(std::span(b.data(), 1 + rng() % 64)), rival(wait));
    if (r.index() == 1) {
      ++*lost;
      continue;
    }
    auto& rd = std::get<0>(r);
    if (!rd) {
      EXPECT_TRUE(rd.error().Is(ErrEOF())) << rd.error().Text();
      co_return got;
    }
    got.append(reinterpret_cast<char*>(b.data()), *rd);
    delivered->store(got.size());
  }
}

// Writes a piece only once the reader has all before it: a read then has to wait for its bytes (one that finds
// them where it looks ends before any rival), so races are lost however fast the reads are.
Task<void> steppedWriter(ConnPtr c, std::string data, unsigned seed, const std::atomic<size_t>* delivered) {
  std::mt19937 rng(seed);
  size_t off = 0;
  while (off < data.size()) {
    while (delivered->load() < off) co_await Sleep(std::chrono::microseconds(50));
    co_await Sleep(std::chrono::microseconds(rng() % 300));
    size_t n = std::min<size_t>(1 + rng() % 300, data.size() - off);
    auto w = co_await c->Write(Bytes(std::string_view(data).substr(off, n)));
    if (!w) break;
    off += n;
  }
  c->Close();
}

TEST(DeadlineConnTest, ReadsLosingRacesLoseNothing) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::string data(30000, 0);
    std::mt19937 rng(seed);
    for (auto& ch : data) ch = static_cast<char>(rng());
    auto p = tcpPair();
    // A stored deadline makes every read a background read handed over through the slot.
    ASSERT_FALSE(p.wrapped->SetReadDeadline(After(1h)));
    int lost = 0;
    std::atomic<size_t> delivered{0};
    auto rd = boost::asio::co_spawn(runtime::Strand(), racingReader(p.wrapped, seed, &lost, &delivered),
                                    boost::asio::use_future);
    Sync(steppedWriter(p.peer, data, seed * 13, &delivered));
    ASSERT_EQ(rd.wait_for(30s), std::future_status::ready) << "seed " << seed << " wedged after " << lost;
    auto got = rd.get();
    EXPECT_TRUE(got == data) << "seed " << seed << ": " << got.size() << " of " << data.size() << " bytes";
    EXPECT_GT(lost, 0);
    p.wrapped->Close();
  }
}

}  // namespace
}  // namespace korvel::net::deadline
