// The frame layer of the v2ray-plugin transport: the opening and data frames as written, the frames a read
// passes over (keep-alive, metadata past its first 4 bytes, data of other frames), the end frame, the metadata
// limit, a data frame longer than the buffer, and Close beside a write that blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/v2ray-plugin/v2ray_plugin.h"
#include "tests/korvel/transport/peer.h"

namespace korvel::v2rayplugin {
namespace {

using socktest::await;
using socktest::bytes;
using socktest::pair;
using socktest::readN;
using socktest::send;

std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string readOnce(const net::ConnPtr& c, size_t n) {
  std::vector<std::byte> b(n);
  auto r = await(c->Read(b));
  if (!r) return "error: " + r.error().Text();
  return std::string(reinterpret_cast<const char*>(b.data()), *r);
}

// A data frame of the session (status keep, option data).
std::string dataFrame(const std::string& payload) {
  return bytes({0, 4, 0, 0, 2, 1, int(payload.size() >> 8), int(payload.size() & 0xff)}) + payload;
}

TEST(Mux, FirstWriteCarriesTheOpeningFrame) {
  auto [a, b] = pair();
  auto m = NewMux(a, 0, "tcp", 0, "127.0.0.1");
  auto w = await(m->Write(bytesOf("hello")));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 5u);
  EXPECT_EQ(readN(b, 27), bytes({0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01}) +
                              bytes({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05}) + "hello");
  ASSERT_TRUE(await(m->Write(bytesOf("ab"))));
  EXPECT_EQ(readN(b, 10), dataFrame("ab"));
}

TEST(Mux, AWriteOverTheFrameLimitGoesOutAsSeveralFrames) {
  auto [a, b] = pair();
  auto m = NewMux(a, 0, "tcp", 0, "127.0.0.1");
  ASSERT_TRUE(await(m->Write(bytesOf("x"))));
  ASSERT_EQ(readN(b, 14 + 9).size(), 23u);
  const std::string big(70000, 'y');
  auto writer = socktest::start(m->Write(bytesOf(big)));
  EXPECT_EQ(readN(b, 8 + 65535 + 8 + 4465), dataFrame(big.substr(0, 65535)) + dataFrame(big.substr(65535)));
  auto w = writer.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, big.size());
}

TEST(Mux, ReadPassesOverFramesWithoutSessionData) {
  auto [a, b] = pair();
  auto m = NewMux(a, 0, "tcp", 0, "127.0.0.1");
  // keep-alive; a new frame with its destination metadata and no data; a keep-alive that carries data; then data.
  send(b, bytes({0, 4, 0, 0, 4, 0}) +
              bytes({0, 12, 0, 7, 1, 0, 1, 0, 80, 1, 10, 0, 0, 1}) +
              bytes({0, 4, 0, 0, 4, 1, 0, 3}) + "zzz" + dataFrame("abc"));
  EXPECT_EQ(readOnce(m, 64), "abc");
  // A data frame whose metadata runs past its first 4 bytes.
  send(b, bytes({0, 6, 0, 0, 2, 1, 9, 9, 0, 2}) + "de");
  EXPECT_EQ(readOnce(m, 64), "de");
  // The peer's end frame ends the stream, also for later reads.
  send(b, bytes({0, 4, 0, 0, 3, 0}));
  std::vector<std::byte> buf(8);
  for (int i = 0; i < 2; ++i) {
    auto r = await(m->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Text();
  }
}

TEST(Mux, MetadataOver512Fails) {
  auto [a, b] = pair();
  auto m = NewMux(a, 0, "tcp", 0, "127.0.0.1");
  send(b, bytes({0x02, 0x01}) + std::string(513, '\0'));
  EXPECT_EQ(readOnce(m, 64), "error: invalid metalen");
}

TEST(Mux, LongFrameDrainsAcrossReads) {
  auto [a, b] = pair();
  auto m = NewMux(a, 0, "tcp", 0, "127.0.0.1");
  std::string payload(100, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
  send(b, dataFrame(payload) + dataFrame("next"));
  std::string got = readOnce(m, 10);
  EXPECT_EQ(got.size(), 10u);
  while (got.size() < 100) got += readOnce(m, 100 - got.size());
  EXPECT_EQ(got, payload);
  EXPECT_EQ(readOnce(m, 64), "next");
}

TEST(Mux, CloseReleasesABlockedWriteAfterOneSecond) {
  auto [a, b] = net::deadline::Pipe();
  auto m = NewMux(a, 0, "tcp", 0, "127.0.0.1");
  // Nobody reads b: the write blocks. The bytes outlive the write, which starts only on the runner.
  const std::string blocked = "blocked";
  auto writer = socktest::start(m->Write(bytesOf(blocked)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m->Close());
  auto r = writer.get();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  b->Close();
}

TEST(Mux, CloseSendsTheEndFrame) {
  auto [a, b] = pair();
  auto m = NewMux(a, 0, "tcp", 0, "127.0.0.1");
  ASSERT_TRUE(await(m->Write(bytesOf("x"))));
  EXPECT_EQ(readN(b, 14 + 9).size(), 23u);
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(socktest::readAll(b), bytes({0, 4, 0, 0, 3, 0}));
}

}  // namespace
}  // namespace korvel::v2rayplugin
