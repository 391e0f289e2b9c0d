// UDP over TCP: the datagram framing in both directions, its size limits, and the packet reader skipping what
// it cannot deliver (host-name sources, datagrams too large for the caller's buffer) with the framing intact.
#include <gtest/gtest.h>

#include "korvel/transport/sudoku/session.h"
#include "tests/korvel/transport/sudoku/mem_conn.h"

namespace sudokutest {
namespace {

using namespace korvel;
using sudoku::ReadDatagram;
using sudoku::WriteDatagram;

// Builds expected wire bytes with the real writer, so the tests below compare against its own
// framing. Only the checks on the length bytes and the hand-written frame in the size test pin the
// layout independently.
Bytes datagram(const std::string& addr, const Bytes& payload) {
  memConn w;
  EXPECT_FALSE(await(WriteDatagram(w, addr, payload)));
  return w.written();
}

TEST(SudokuUoT, DatagramsRoundTripAtTheSizeLimits) {
  struct tc {
    std::string addr;
    size_t size;
    std::string err;
  };
  // The two length bytes can hold at most 65535, so 65536 is the first size refused. An error is
  // compared as a prefix, which leaves the cause after "encode address: " open.
  for (const auto& c : {tc{"127.0.0.1:53", 65535, ""}, tc{"[2001:db8::1]:443", 0, ""}, tc{"example.com:80", 7, ""},
                        tc{"127.0.0.1:53", 65536, "payload too large: 65536"},
                        tc{"no-port", 1, "encode address: "}}) {
    SCOPED_TRACE(c.addr + " " + std::to_string(c.size));
    memConn w;
    const Bytes payload = randomBytes(c.size, 9);
    auto err = await(WriteDatagram(w, c.addr, payload));
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err);
      // A refused datagram must leave nothing on the stream, since part of a frame would shift
      // every frame behind it.
      EXPECT_TRUE(w.written().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto wire = w.written();
    // The payload length is big-endian in bytes 2 and 3: a size of 7 is 0x00 0x07, and 65535 is
    // 0xFF 0xFF.
    EXPECT_EQ(size_t(wire[2]) << 8 | wire[3], c.size);
    memConn r(wire, 1000);
    auto d = await(ReadDatagram(r));
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->addr, c.addr);
    EXPECT_EQ(d->payload, payload);
    // Ending exactly between two frames is a plain EOF, unlike the cut frame further down.
    auto end = await(ReadDatagram(r));
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrEOF()));
  }
  // An address length of zero followed by a payload length of 1: the address length is what gets
  // refused.
  memConn zero(Bytes{0, 0, 0, 1, 'x'});
  auto z = await(ReadDatagram(zero));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Text(), "invalid address length: 0");
  auto cut = datagram("127.0.0.1:53", Bytes(10, 1));
  // Nine of the ten announced payload bytes remain, so the stream ends inside a frame.
  cut.pop_back();
  memConn short_(cut);
  auto s = await(ReadDatagram(short_));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrUnexpectedEOF()));
}

TEST(SudokuUoT, ReaderSkipsWhatItCannotDeliverAndKeepsTheFraming) {
  Bytes wire;
  // Appends frames back to back, so a skip that consumes too few or too many bytes garbles the
  // reads that follow.
  auto add = [&](const std::string& addr, const Bytes& p) {
    auto d = datagram(addr, p);
    wire.insert(wire.end(), d.begin(), d.end());
  };
  add("resolver.test:53", Bytes(20, 'h'));   // a host-name source: skipped
  add("127.0.0.1:5353", Bytes(1500, 'L'));   // larger than the buffer: short buffer
  add("[::ffff:10.0.0.7]:53", Bytes(3, 'k'));  // IPv4-mapped: reported as IPv4
  add("[2001:db8::9]:853", {});                // empty payload: a zero-length packet
  auto pc = sudoku::NewUoTPacketConn(std::make_shared<memConn>(wire, 700));
  std::vector<std::byte> buf(1000);
  // One call passes over two frames: the host-name datagram silently, then the oversized one,
  // which it reports.
  auto big = await(pc->ReadFrom(buf));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error() == sudoku::ErrUoTShortBuffer()) << big.error().Text();
  // The 1500 bytes were consumed along with the error, so this read starts cleanly at the third
  // frame.
  auto next = await(pc->ReadFrom(buf));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->first, 3u);
  EXPECT_EQ(next->second, HostPort(IP::V4(10, 0, 0, 7), 53));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 3), "kkk");
  // A count of zero is a delivered packet here, not the end of the stream.
  auto empty = await(pc->ReadFrom(buf));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 0u);
  EXPECT_EQ(empty->second.String(), "[2001:db8::9]:853");
  EXPECT_FALSE(await(pc->ReadFrom(buf)));

  // Writes name their peer; a missing one is refused.
  auto out = std::make_shared<memConn>();
  auto w = sudoku::NewUoTPacketConn(out);
  const Bytes answer = {'o', 'k'};
  auto n = await(w->WriteTo(bytesOf(answer), HostPort(IP::V4(127, 0, 0, 1), 53)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(out->written(), datagram("127.0.0.1:53", answer));
  auto none = await(w->WriteTo(bytesOf(answer), HostPort()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "address is nil");
}

}  // namespace
}  // namespace sudokutest
