/*
 * Checks that bytes written through the pure and packed stream conns come back unchanged, and pins
 * how each form lies on the wire. A test encodes chunks into an in-memory conn, takes the bytes
 * written there, may cut or extend them, and feeds them to a second conn built over the same
 * table. Tables are cached for the whole process, so tests share them and only read them. The last
 * test runs both downlink forms over a pipe, with writer and reader active together.
 */
#include <gtest/gtest.h>

#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/sudoku/obfs/sudoku/conn.h"
#include "tests/korvel/transport/sudoku/mem_conn.h"

using namespace korvel::sudoku::obfs;
using namespace sudokutest;

namespace {

// The reference stays valid while later calls add entries, because std::map never moves its nodes.
const TablePtr& cachedTable(const std::string& mode, const std::string& pattern = "") {
  static std::map<std::string, TablePtr> cache;
  auto& t = cache[mode + "|" + pattern];
  if (!t) t = *NewTableWithCustom("stream-key", mode, pattern);
  return t;
}

// Writes each chunk through a writer of `packed` or pure form over a memConn; the wire bytes.
Bytes encode(const TablePtr& t, bool packed, int padMin, int padMax, const std::vector<Bytes>& chunks) {
  auto sink = std::make_shared<memConn>();
  std::shared_ptr<korvel::net::Conn> w;
  if (packed) {
    w = std::make_shared<PackedConn>(sink, t, padMin, padMax);
  } else {
    w = std::make_shared<Conn>(sink, t, padMin, padMax, false);
  }
  // One writer takes all chunks, but the packed form finishes each Write on its own: a 14-byte
  // chunk leaves 4 bits over and gets a marker before the next chunk begins.
  for (const auto& c : chunks) {
    auto r = await(w->Write(bytesOf(c)));
    EXPECT_TRUE(r.has_value());
  }
  return sink->written();
}

std::shared_ptr<korvel::net::Conn> reader(const TablePtr& t, bool packed, Bytes wire, size_t rawChunk) {
  auto src = std::make_shared<memConn>(std::move(wire), rawChunk);
  if (packed) return std::make_shared<PackedConn>(src, t, 0, 0);
  return std::make_shared<Conn>(src, t, 0, 0, false);
}

// 0x7F falls outside the range, and LF is let in because the ASCII layout sends 0x0A for one of
// its hints.
bool printableOrLF(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
}

// A coroutine of its own (not a capturing lambda): it outlives the statement that starts it.
korvel::net::Task<void> sendAndClose(std::shared_ptr<DownlinkWriter> w, std::vector<FlushFunc> flushes,
                                     korvel::net::ConnPtr c, Bytes data) {
  // Write, then flush, then close, so that whatever a flush still sends reaches the pipe before
  // its end does. The pure form passes no flush functions and skips the loop.
  EXPECT_TRUE((co_await w->Write(data)).has_value());
  for (auto& f : flushes) EXPECT_FALSE(co_await f());
  c->Close();
}

}  // namespace

TEST(SudokuStream, RoundTripsEveryLayoutPaddingFormAndReadShape) {
  // The sizes hit both endings of the packed form: 15 bytes are 120 bits and fill 20 groups of 6,
  // while 1, 14, 100 and 170 bytes leave 2, 4, 2 and 4 bits over.
  const std::vector<Bytes> chunks = {randomBytes(1, 1), randomBytes(14, 2), randomBytes(15, 3),
                                     randomBytes(100, 4), randomBytes(170, 5)};
  Bytes all;
  for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
  struct layout {
    const char* mode;
    const char* pattern;
  } layouts[] = {{"ascii", ""}, {"entropy", ""}, {"entropy", "xpxvvpvv"}, {"up_ascii_down_entropy", ""}};
  struct padding {
    int min, max;
  } paddings[] = {{0, 0}, {10, 30}, {100, 100}};
  for (const auto& l : layouts) {
    const auto& up = cachedTable(l.mode, l.pattern);
    for (const auto& p : paddings) {
      for (bool packed : {false, true}) {
        // The packed form is the downlink.
        auto t = packed ? OppositeDirection(up) : up;
        Bytes wire = encode(t, packed, p.min, p.max, chunks);
        // With up_ascii_down_entropy only the pure uplink is ASCII, so the check asks the chosen
        // table and not the mode.
        if (t->IsASCII) {
          EXPECT_TRUE(printableOrLF(wire)) << l.mode;
        }
        // A source step of 1 splits every hint set across reads; a 1-byte buffer makes the reader
        // keep decoded bytes between calls.
        for (auto [rawChunk, bufSize] : {std::pair<size_t, size_t>{1, 4096}, {SIZE_MAX, 1}}) {
          auto r = reader(t, packed, wire, rawChunk);
          auto [got, err] = readAll(*r, bufSize);
          SCOPED_TRACE(std::string(l.mode) + " " + l.pattern + " pad " + std::to_string(p.min) + " packed " +
                       std::to_string(packed) + " raw " + std::to_string(rawChunk) + " buf " +
                       std::to_string(bufSize));
          EXPECT_EQ(got, all);
          EXPECT_TRUE(err.Is(korvel::ErrEOF())) << err.Text();
        }
      }
    }
  }
}

TEST(SudokuStream, PureEncodingSizesAndPaddingOrder) {
  const auto& t = cachedTable("entropy");
  const auto& l = t->layout();
  // A byte costs four hints, so without padding the wire is exactly four times the data.
  EXPECT_EQ(encode(t, false, 0, 0, {randomBytes(1, 9)}).size(), 4u);
  EXPECT_EQ(encode(t, false, 0, 0, {randomBytes(1000, 9)}).size(), 4000u);
  // Every decision point pads at 100 %: pad pad hint pad hint pad hint pad hint pad.
  Bytes w = encode(t, false, 100, 100, {{0x42}});
  ASSERT_EQ(w.size(), 10u);
  const char* shape = "pphphphphp";
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(l.isHint(w[i]), shape[i] == 'h') << i;
  EXPECT_TRUE(encode(t, false, 0, 0, {}).empty());
}

TEST(SudokuStream, PackedWritesEndWithAMarkerOnlyWhenBitsAreLeft) {
  const auto& t = OppositeDirection(cachedTable("entropy"));
  const auto& l = t->layout();
  auto groups = [&](const Bytes& w) { return std::count_if(w.begin(), w.end(), [&](uint8_t b) { return l.isHint(b); }); };
  auto markers = [&](const Bytes& w) { return std::count(w.begin(), w.end(), l.padMarker); };
  for (int i = 0; i < 20; ++i) {
    // 0xC3 is 8 bits: one full group, a second that carries the 2 bits left, then the marker. In
    // the same way 14 bytes are 112 bits, which is 18 full groups and a 19th with 4 bits.
    Bytes one = encode(t, true, 0, 0, {{0xC3}});
    EXPECT_EQ(groups(one), 2);
    EXPECT_EQ(markers(one), 1);
    EXPECT_EQ(one.back(), l.padMarker);
    Bytes fourteen = encode(t, true, 0, 0, {randomBytes(14, uint32_t(i))});
    EXPECT_EQ(groups(fourteen), 19);
    EXPECT_EQ(fourteen.back(), l.padMarker);
    Bytes fifteen = encode(t, true, 0, 0, {randomBytes(15, uint32_t(i))});
    EXPECT_EQ(groups(fifteen), 20);
    EXPECT_EQ(markers(fifteen), 0);
    Bytes three = encode(t, true, 0, 0, {{1, 2, 3}});
    EXPECT_EQ(groups(three), 4);
    EXPECT_EQ(markers(three), 0);
  }
  // A marker in the middle of a byte's bits discards them; padding anywhere changes nothing.
  Bytes wire = {l.encodeGroup[0x3F], l.padMarker, l.paddingPool[3], l.encodeGroup[0x10], l.paddingPool[5],
                l.encodeGroup[0x20]};
  auto r = reader(t, true, wire, SIZE_MAX);
  auto [got, err] = readAll(*r, 16);
  EXPECT_EQ(got, (Bytes{0x42}));
  EXPECT_TRUE(err.Is(korvel::ErrEOF()));
}

TEST(SudokuStream, MapMissFailsAndLaterReadsRepeatIt) {
  const auto& t = cachedTable("entropy");
  Bytes good = encode(t, false, 0, 0, {{7, 8}});
  for (bool split : {false, true}) {
    Bytes wire = good;
    // Four copies of one hint byte name no grid.
    wire.insert(wire.end(), {0x21, 0x21, 0x21, 0x21});
    wire.insert(wire.end(), good.begin(), good.end());
    // A source step of 3 does not divide the 4-byte hint sets, so the bad set is also met across
    // reads. The valid sets behind it never come out, since the error sticks.
    auto r = reader(t, false, wire, split ? 3 : SIZE_MAX);
    std::vector<std::byte> buf(64);
    korvel::Result<size_t> res;
    size_t total = 0;
    while ((res = await(r->Read(buf))) && total < 100) total += *res;
    EXPECT_EQ(res.error().Text(), "INVALID_SUDOKU_MAP_MISS");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(await(r->Read(buf)).error().Is(ErrMapMiss()));
  }
}

TEST(SudokuStream, EndInsideAHintSetGivesTheCompleteBytesThenEOF) {
  const auto& t = cachedTable("ascii");
  Bytes wire = encode(t, false, 0, 0, {{1, 2, 3}});
  // 12 wire bytes become 10: two whole sets, and two hints of the third that are dropped with a
  // plain EOF.
  wire.resize(wire.size() - 2);
  auto r = reader(t, false, wire, SIZE_MAX);
  auto [got, err] = readAll(*r, 64);
  EXPECT_EQ(got, (Bytes{1, 2}));
  EXPECT_TRUE(err.Is(korvel::ErrEOF()));
}

TEST(SudokuStream, RecordsRawBytesReadAndBufferedUntilStopped) {
  const auto& t = cachedTable("entropy");
  Bytes wire = encode(t, false, 20, 40, {randomBytes(100, 11)});
  auto src = std::make_shared<memConn>(wire);
  Conn c(src, t, 0, 0, true);
  // The buffered reader holds the whole stream; a 1-byte read takes only part of it.
  auto peek = await(c.reader().Peek(1));
  ASSERT_FALSE(peek.err);
  ASSERT_EQ(c.reader().Buffered(), wire.size());
  std::vector<std::byte> one(1);
  ASSERT_EQ(await(c.Read(one)).value(), 1u);
  EXPECT_LT(c.reader().Buffered(), wire.size());
  EXPECT_EQ(c.GetBufferedAndRecorded(), wire);
  c.StopRecording();
  EXPECT_EQ(c.GetBufferedAndRecorded().size(), c.reader().Buffered());
  EXPECT_FALSE(c.CloseWrite());
}

TEST(SudokuStream, DownlinkWritersAndKernelPipe) {
  const auto& up = cachedTable("up_ascii_down_entropy");
  auto down = OppositeDirection(up);
  for (bool pure : {true, false}) {
    auto [server, client] = korvel::net::deadline::Pipe();
    auto [writer, flushes] = NewServerDownlinkWriter(server, down, 5, 15, pure);
    EXPECT_EQ(flushes.size(), pure ? 0u : 1u);
    std::shared_ptr<korvel::net::Conn> rd;
    if (pure) {
      rd = std::make_shared<Conn>(client, down, 0, 0, false);
    } else {
      rd = std::make_shared<PackedConn>(client, down, 0, 0);
    }
    Bytes data = randomBytes(5000, 21);
    // The sender runs beside the reader, and readAll ends at the EOF that the sender's Close
    // brings. get() then waits for the sender to finish.
    auto sending = testsupport::start(sendAndClose(writer, flushes, server, data));
    auto [got, err] = readAll(*rd, 777);
    sending.get();
    EXPECT_EQ(got, data) << "pure " << pure;
  }
}
