// Batched datagram I/O on real UDP sockets over 127.0.0.1: runs sent as one GSO message arrive as their own
// datagrams with their codepoints, with batching on or off; our client and server move a body intact either way,
// with ECN validated when it is on; a wrapped packet connection gets one datagram per write.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <thread>

#include "korvel/common/net/socket.h"
#include "korvel/constant/features/quic.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/quic/udp_batch.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/support/await.h"

namespace korvel::quic {
namespace {

using namespace std::chrono_literals;
using testsupport::await;

net::EnhancePacketConnPtr loopbackUDP() {
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  EXPECT_TRUE(pc);
  return *pc;
}

// Counts the writes of the socket it wraps.
class CountingSocket final : public net::PacketConn {
 public:
  explicit CountingSocket(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    co_return co_await pc_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    ++writes;
    largest = std::max(largest.load(), buf.size());
    co_return co_await pc_->WriteTo(buf, to);
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  Wrapper* Upstream() const override { return pc_.get(); }
  std::atomic<size_t> writes{0}, largest{0};

 private:
  net::PacketConnPtr pc_;
};

TEST(QuicBatchSocket, RunsArriveAsTheirOwnDatagramsWithTheirMarks) {
  struct Sent {
    size_t len;
    ECN ecn;
  };
  // A run of equal sizes with a shorter last (one GSO message), a lone larger one, a run without marks.
  const std::vector<Sent> plan = {{1200, ECN::ECT0}, {1200, ECN::ECT0}, {1200, ECN::ECT0}, {1200, ECN::ECT0},
                                  {700, ECN::ECT0},  {1300, ECN::CE},   {1000, ECN::NotECT}, {1000, ECN::NotECT},
                                  {1000, ECN::NotECT}};
  for (bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batched" : "one datagram per call");
    auto a = loopbackUDP(), b = loopbackUDP();
    auto tx = BatchSocket::Of(a, {batch, true});
    auto rx = BatchSocket::Of(b, {batch, true});
    ASSERT_TRUE(tx && rx);
    EXPECT_EQ(tx->Batching(), batch);
    if (!batch) {
      EXPECT_FALSE(tx->GSO());
    }
    Bytes buf;
    for (size_t i = 0; i < plan.size(); ++i)
      for (size_t j = 0; j < plan[i].len; ++j) buf.push_back(uint8_t(i * 31 + j));
    std::vector<BatchSocket::Out> outs;
    size_t off = 0;
    for (auto& s : plan) {
      outs.push_back({buf.data() + off, s.len, b->LocalAddr(), s.ecn});
      off += s.len;
    }
    EXPECT_FALSE(await(tx->Send(outs)));
    std::vector<BatchSocket::In> got;
    while (got.size() < plan.size()) ASSERT_FALSE(await(rx->Receive(got)));
    ASSERT_EQ(got.size(), plan.size());
    off = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].data.size(), plan[i].len);
      EXPECT_TRUE(std::equal(got[i].data.begin(), got[i].data.end(), buf.begin() + ptrdiff_t(off)));
      EXPECT_EQ(got[i].ecn, plan[i].ecn);
      EXPECT_EQ(got[i].from, a->LocalAddr());
      off += plan[i].len;
    }
    tx->Close();
    rx->Close();
    EXPECT_TRUE(await(rx->Receive(got)).Is(ErrNetClosing()));
  }
  // A wrapper is never looked through: its own writes are what it does.
  auto wrapped = std::make_shared<CountingSocket>(loopbackUDP());
  EXPECT_EQ(BatchSocket::Of(wrapped, {}), nullptr);
}

TEST(QuicBatchSocket, GROReadsAreCutAtTheirSegmentSize) {
  Bytes d(3000);
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i);
  struct Case {
    size_t segment;
    std::vector<size_t> lens;
  } cases[] = {{0, {3000}}, {1200, {1200, 1200, 600}}, {1000, {1000, 1000, 1000}}, {5000, {3000}}};
  for (auto& c : cases) {
    auto segs = BatchSocket::Segments(d, c.segment);
    std::vector<size_t> lens;
    size_t off = 0;
    for (auto s : segs) {
      lens.push_back(s.size());
      EXPECT_EQ(s.data(), d.data() + off);
      off += s.size();
    }
    EXPECT_EQ(lens, c.lens) << c.segment;
  }
}

std::string digestOf(const Bytes& b) {
  uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

// Writes the body on the first stream the client opens, then keeps the connection until it ends.
Task<void> serveBody(QuicConnPtr c, const Bytes* body) {
  auto s = co_await c->AcceptStream();
  if (s) {
    std::vector<std::byte> one(1);
    if (co_await (*s)->Read(one)) {
      if (co_await (*s)->Write(std::as_bytes(std::span(*body)))) (*s)->CloseWrite();
    }
  }
  co_await c->Done();
}

Task<Result<Bytes>> fetch(QuicConnPtr c) {
  auto s = c->OpenStream();
  if (!s) co_return Fail(s.error());
  const std::byte go[1] = {std::byte{'g'}};
  auto w = co_await (*s)->Write(go);
  if (!w) co_return Fail(w.error());
  Bytes out;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    out.insert(out.end(), p, p + *r);
  }
}

TEST(QuicBatching, BodiesMoveIntactWithBatchingAndECNOnOrOff) {
  Bytes body(8 << 20);
  std::mt19937 rng(11);
  for (auto& b : body) b = uint8_t(rng());
  const std::string want = digestOf(body);
  struct Case {
    const char* name;
    bool noGSO, noECN, wrapped;
  } cases[] = {{"batched with ECN", false, false, false},
               {"one datagram per call", true, false, false},
               {"batched without ECN", false, true, false},
               {"both off", true, true, false},
               {"client over a wrapper", false, false, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    features::SetQUICDisableGSO(c.noGSO);
    features::SetQUICDisableECN(c.noECN);
    tls::ServerOptions so;
    so.certificate = testlink::PairOf(testlink::cert());
    so.alpn = {"h3"};
    auto l = Listener::Listen(loopbackUDP(), so, {});
    ASSERT_TRUE(l);
    std::atomic<bool> served{false};
    runtime::Spawn([](std::shared_ptr<Listener> l, const Bytes* body, std::atomic<bool>* served) -> Task<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      *served = true;
      co_await serveBody(*c, body);
    }(*l, &body, &served));
    net::PacketConnPtr pc = loopbackUDP();
    std::shared_ptr<CountingSocket> counting;
    if (c.wrapped) pc = counting = std::make_shared<CountingSocket>(pc);
    ClientTLS t;
    t.config = testlink::Trusting(testlink::cert());
    t.alpn = {"h3"};
    auto conn = await(QuicConn::Dial(pc, (*l)->Addr(), t, {}));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto got = await(fetch(*conn));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), body.size());
    EXPECT_TRUE(digestOf(*got) == want) << "the body arrived altered";
    auto st = (*conn)->Stats();
    // The server's marks were counted by our client and its own were acknowledged with counts.
    bool ecn = !c.noECN && !c.wrapped;
    EXPECT_EQ(st.ecnValidated, ecn);
    EXPECT_FALSE(st.ecnFailed);
    EXPECT_EQ(st.ecnMarked > 0, ecn);
    if (c.wrapped) {
      // One datagram per write: none larger than the largest datagram the connection may send.
      EXPECT_GT(counting->writes.load(), 0u);
      EXPECT_LE(counting->largest.load(), 1452u);
    }
    (*conn)->CloseWithError(0, "");
    await((*conn)->Done());
    (*l)->Close();
    for (int i = 0; i < 400 && (*l)->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
  features::SetQUICDisableGSO(false);
  features::SetQUICDisableECN(false);
}

}  // namespace
}  // namespace korvel::quic
