// The multiplex session against a raw peer on an in-memory pipe: frame sizes, the frame errors that close a
// session and those answered per stream, reset reasons, id allocation across the wrap, the read-ahead limit
// that stalls the read loop, and the client and server wrappers over a Sudoku handshake.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/sudoku/multiplex/session.h"
#include "korvel/transport/sudoku/session.h"
#include "tests/korvel/transport/sudoku/mem_conn.h"

namespace sudokutest {
namespace {

using namespace korvel;
using namespace std::chrono_literals;
using sudoku::multiplex::Session;
using testsupport::start;

Bytes frame(uint8_t type, uint32_t id, const Bytes& payload) {
  const uint32_t n = uint32_t(payload.size());
  Bytes f = {type, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
             uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct rawFrame {
  uint8_t type = 0;
  uint32_t id = 0;
  Bytes payload;
};

// One frame read from the raw end, or type 0 when the stream ended.
rawFrame readFrame(net::Conn& c) {
  return await([&]() -> net::Task<rawFrame> {
    uint8_t h[9];
    if (co_await net::ReadFull(c, std::span<uint8_t>(h, 9))) co_return rawFrame{};
    rawFrame f;
    f.type = h[0];
    f.id = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
    const uint32_t n = uint32_t(h[5]) << 24 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 8 | h[8];
    f.payload.resize(n);
    if (n && co_await net::ReadFull(c, std::span<uint8_t>(f.payload))) co_return rawFrame{};
    co_return f;
  }());
}

void writeRaw(net::Conn& c, const Bytes& b) { ASSERT_FALSE(await(net::WriteFull(c, std::span<const uint8_t>(b)))); }

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(SudokuMultiplex, WritesSplitIntoFramesAndReadsKeepOrderUntilTheClose) {
  auto [a, b] = net::deadline::Pipe();
  auto s = Session::NewClientSession(a);
  ASSERT_TRUE(s);
  // The pipe hands a write over only once it is read: opens run while the raw end reads.
  auto opening = start((*s)->OpenStream(text("target")));
  auto open = readFrame(*b);
  auto st = opening.get();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(open.type, 1);
  EXPECT_EQ(open.id, 1u);  // the first stream of a session
  EXPECT_EQ(open.payload, text("target"));

  const Bytes big = randomBytes(300000, 3);
  auto wrote = start((*st)->Write(bytesOf(big)));
  std::vector<size_t> sizes;
  Bytes joined;
  for (int i = 0; i < 3; ++i) {
    auto f = readFrame(*b);
    EXPECT_EQ(f.type, 2);
    sizes.push_back(f.payload.size());
    joined.insert(joined.end(), f.payload.begin(), f.payload.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{131072, 131072, 37856}));
  EXPECT_EQ(joined, big);
  ASSERT_TRUE(wrote.get());

  // Data sent before the peer's close is read first; empty data and data for unknown ids change nothing.
  writeRaw(*b, frame(2, 1, text("one ")));
  writeRaw(*b, frame(2, 1, {}));
  writeRaw(*b, frame(2, 77, text("lost")));
  writeRaw(*b, frame(2, 1, text("two")));
  writeRaw(*b, frame(3, 1, {}));
  auto [got, err] = readAll(**st, 3);
  EXPECT_EQ(got, text("one two"));
  EXPECT_TRUE(err.Is(ErrEOF())) << err.Text();
  EXPECT_FALSE((*s)->IsClosed());

  // Deadlines do nothing; a local close sends one close frame however often it is called.
  auto opening2 = start((*s)->OpenStream(text("x")));
  EXPECT_EQ(readFrame(*b).id, 2u);
  auto st2 = opening2.get();
  ASSERT_TRUE(st2);
  EXPECT_FALSE((*st2)->SetDeadline(net::Clock::now() - 1s));
  (*st2)->Close();
  (*st2)->Close();
  auto close = readFrame(*b);
  EXPECT_EQ(close.type, 3);
  EXPECT_EQ(close.id, 2u);
  EXPECT_TRUE(eventually([&] { return (*s)->streamCount() == 0; }));
  (*s)->Close();
  EXPECT_EQ(readFrame(*b).type, 0);  // nothing more: the connection closed
}

TEST(SudokuMultiplex, FrameErrorsCloseTheSessionOrOneStream) {
  struct tc {
    const char* name;
    Bytes bytes;
    std::string closeText;  // "" when the session stays open
  };
  Bytes head262145 = frame(2, 1, {});
  head262145[6] = 0x04, head262145[8] = 0x01;  // length 0x40001
  const std::vector<tc> cases = {
      {"too long", head262145, "invalid mux frame length: 262145"},
      {"type 5", frame(5, 1, {}), "unknown mux frame type: 5"},
      {"longest", frame(2, 9, Bytes(262144, 'z')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = net::deadline::Pipe();
    auto s = Session::NewServerSession(a);
    ASSERT_TRUE(s);
    auto w = start(net::WriteFull(*b, std::span<const uint8_t>(c.bytes)));
    if (c.closeText.empty()) {
      EXPECT_FALSE(w.get());
      EXPECT_FALSE((*s)->IsClosed());
      (*s)->Close();
      continue;
    }
    EXPECT_TRUE(eventually([&] { return (*s)->IsClosed(); }));
    EXPECT_EQ((*s)->closedErr().Text(), c.closeText);
    auto acc = await((*s)->AcceptStream());
    ASSERT_FALSE(acc);
    EXPECT_EQ(acc.error().Text(), c.closeText);
    w.wait();
  }

  // On a client session an open is answered per stream: a reset "unexpected open" and a close.
  auto [a, b] = net::deadline::Pipe();
  auto client = Session::NewClientSession(a);
  ASSERT_TRUE(client);
  const Bytes unexpected = frame(1, 5, text("x"));
  auto w = start(net::WriteFull(*b, std::span<const uint8_t>(unexpected)));
  auto reset = readFrame(*b);
  EXPECT_EQ(reset.type, 4);
  EXPECT_EQ(reset.id, 5u);
  EXPECT_EQ(reset.payload, text("unexpected open"));
  auto close = readFrame(*b);
  EXPECT_EQ(close.type, 3);
  EXPECT_EQ(close.id, 5u);
  EXPECT_FALSE((*client)->IsClosed());
  auto acc = await((*client)->AcceptStream());
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().Text(), "accept is not supported on client sessions");
  w.wait();
  (*client)->Close();
}

TEST(SudokuMultiplex, ServerAnswersBadOpensAndResetReasonsReachReaders) {
  auto [a, b] = net::deadline::Pipe();
  auto s = Session::NewServerSession(a);
  ASSERT_TRUE(s);
  auto writer = start([](net::ConnPtr b) -> net::Task<void> {
    const std::vector<Bytes> frames = {frame(1, 0, text("a")), frame(1, 3, text("first")),
                                       frame(1, 3, text("again")), frame(1, 4, text("second"))};
    for (const auto& f : frames) co_await net::WriteFull(*b, std::span<const uint8_t>(f));
  }(b));
  for (auto [id, reason] : {std::pair<uint32_t, std::string>{0, "invalid stream id"}, {3, "stream already exists"}}) {
    auto r = readFrame(*b);
    EXPECT_EQ(r.type, 4);
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.payload, text(reason));
    auto c = readFrame(*b);
    EXPECT_EQ(c.type, 3);
    EXPECT_EQ(c.id, id);
  }
  writer.get();
  auto first = await((*s)->AcceptStream());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, text("first"));
  auto second = await((*s)->AcceptStream());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, text("second"));
  EXPECT_EQ(first->conn->RemoteAddr(), HostPort());  // streams have empty addresses

  // A blank reason reads "reset"; a reason's own text comes through trimmed.
  writeRaw(*b, frame(4, 3, text(" \t\r\n ")));
  writeRaw(*b, frame(4, 4, text("  gone away\n")));
  auto [got3, err3] = readAll(*first->conn, 16);
  EXPECT_EQ(err3.Text(), "reset");
  auto [got4, err4] = readAll(*second->conn, 16);
  EXPECT_EQ(err4.Text(), "gone away");
  EXPECT_FALSE((*s)->IsClosed());
  (*s)->Close();
}

// The accept queue holds 256 streams; opens beyond it wait in tasks of their own, never in the read loop.
TEST(SudokuMultiplex, OpensBeyondTheAcceptQueueDoNotStallTheReadLoop) {
  auto [a, b] = net::deadline::Pipe();
  auto s = Session::NewServerSession(a);
  ASSERT_TRUE(s);
  std::set<std::string> want, got;
  for (uint32_t id = 1; id <= 300; ++id) {
    const std::string name = "t" + std::to_string(id);
    want.insert(name);
    writeRaw(*b, frame(1, id, text(name)));
  }
  writeRaw(*b, frame(2, 300, text("data after the opens")));  // read at once: the loop is not waiting
  for (int i = 0; i < 300; ++i) {
    auto acc = await((*s)->AcceptStream());
    ASSERT_TRUE(acc) << acc.error().Text();
    got.insert(std::string(acc->payload.begin(), acc->payload.end()));
  }
  EXPECT_EQ(got, want);
  (*s)->Close();
}

TEST(SudokuMultiplex, IdsWrapToOneAndSkipStreamsStillOpen) {
  // Stream 1 closed before the wrap: 0xFFFFFFFF is followed by 1; kept open: 1 is skipped.
  for (bool keepOne : {false, true}) {
    SCOPED_TRACE(keepOne ? "stream 1 open" : "stream 1 closed");
    auto [a, b] = net::deadline::Pipe();
    auto s = Session::NewClientSession(a);
    ASSERT_TRUE(s);
    auto reader = start([](net::ConnPtr b) -> net::Task<std::vector<uint32_t>> {
      std::vector<uint32_t> ids;
      uint8_t h[9];
      while (!co_await net::ReadFull(*b, std::span<uint8_t>(h, 9))) {
        const uint32_t n = uint32_t(h[5]) << 24 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 8 | h[8];
        Bytes p(n);
        if (n) co_await net::ReadFull(*b, std::span<uint8_t>(p));
        if (h[0] == 1) ids.push_back(uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4]);
      }
      co_return ids;
    }(b));
    auto one = await((*s)->OpenStream(text("a")));
    ASSERT_TRUE(one);
    if (!keepOne) {
      // The stream leaves the session once its close frame is out.
      (*one)->Close();
      for (int i = 0; i < 500 && (*s)->streamCount() != 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ((*s)->streamCount(), 0u);
    }
    (*s)->setNextIDForTest(0xFFFFFFFE);
    std::vector<net::ConnPtr> keep;
    for (int i = 0; i < 3; ++i) {
      auto st = await((*s)->OpenStream(text("b")));
      ASSERT_TRUE(st);
      keep.push_back(*st);
    }
    (*s)->Close();
    EXPECT_EQ(reader.get(), keepOne ? (std::vector<uint32_t>{1, 0xFFFFFFFF, 2, 3})
                                    : (std::vector<uint32_t>{1, 0xFFFFFFFF, 1, 2}));
    auto after = await((*s)->OpenStream(text("c")));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(ErrClosedPipe()));
  }
}

TEST(SudokuMultiplex, UnreadDataOverFourMiBStallsTheReadLoopUntilRead) {
  auto [a, b] = net::deadline::Pipe();
  auto s = Session::NewServerSession(a);
  ASSERT_TRUE(s);
  writeRaw(*b, frame(1, 1, text("slow")));
  writeRaw(*b, frame(1, 2, text("other")));
  auto slow = await((*s)->AcceptStream());
  auto other = await((*s)->AcceptStream());
  ASSERT_TRUE(slow && other);
  // 32 frames of 128 KiB fill the limit exactly; the 33rd waits in the read loop, and so does stream 2's data.
  auto flood = start([](net::ConnPtr b) -> net::Task<void> {
    const Bytes chunk = frame(2, 1, Bytes(131072, 'a')), late = frame(2, 2, text("late"));
    for (int i = 0; i < 33; ++i) co_await net::WriteFull(*b, std::span<const uint8_t>(chunk));
    co_await net::WriteFull(*b, std::span<const uint8_t>(late));
  }(b));
  EXPECT_EQ(flood.wait_for(300ms), std::future_status::timeout);
  std::vector<std::byte> smallBuf(16);
  auto small = start(other->conn->Read(smallBuf));
  EXPECT_EQ(small.wait_for(200ms), std::future_status::timeout);
  // Reading the slow stream frees room: the stalled frames and stream 2's data come through.
  std::vector<std::byte> buf(1 << 20);
  size_t total = 0;
  while (total < 33 * 131072) {
    auto r = await(slow->conn->Read(buf));
    ASSERT_TRUE(r);
    total += *r;
  }
  EXPECT_EQ(flood.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(small.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(small.get());
  (*s)->Close();
}

}  // namespace
}  // namespace sudokutest
