// The QUIC flow wrapper fed Initial packets that the test protects, and a real client's Initials replayed
// through the tunnel's UDP path.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/base.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/nat/nat.h"
#include "korvel/component/resource/clock.h"
#include "korvel/component/sniffer/dispatcher.h"
#include "korvel/component/sniffer/quic.h"
#include "korvel/tunnel/internal.h"
#include "korvel/tunnel/statistic/manager.h"
#include "tests/korvel/component/sniffer/hello.h"
#include "tests/korvel/component/sniffer/quic_packets.h"
#include "tests/korvel/tunnel/fakes.h"
#include "tests/support/peer_process.h"
#include "tests/support/virtual_clock.h"

namespace korvel::sniffer {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::clientHello;
using testing::cryptoFrame;
using testing::protectedPacket;

// OpenSSL's per-thread state is set up before any test thread exists (else LSan reports it).
const bool quicTestCryptoReady = [] {
  OPENSSL_init_crypto(0, nullptr);
  RAND_status();
  return true;
}();

// The Initial keys derive from this ID and the version's salt. Both stand in the packet header, so
// the sniffer can open a packet without being told anything more.
const std::vector<uint8_t> kDcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

// Owns its bytes, and Data() gives a view that is valid while the packet lives. Drop() has nothing
// to release because the vector frees itself.
class bytesPacket final : public constant::UDPPacket {
 public:
  explicit bytesPacket(std::vector<uint8_t> d) : d_(std::move(d)) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(d_)); }
  void Drop() override {}
  HostPort LocalAddr() const override { return *HostPort::Parse("127.0.0.1:40000"); }
  net::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, HostPort) override { co_return b.size(); }

 private:
  std::vector<uint8_t> d_;
};

// The sender at the end of the chain: it counts what the QUIC wrapper passes on and does nothing
// else with it. The counters are atomic because DoSniff may run on another thread, as in the
// time-out test.
class countingSender final : public constant::PacketSender {
 public:
  std::atomic<int> sent{0}, sniffs{0};
  void AddMapping(const constant::MetadataPtr&, const constant::MetadataPtr&) override {}
  void Close() override {}
  net::Task<Error> DoSniff(const constant::MetadataPtr&) override {
    ++sniffs;
    co_return Error();
  }
  net::Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  IP RestoreReadFrom(const IP& from) override { return from; }
  void Send(constant::PacketAdapterPtr) override { ++sent; }
};

// One UDP flow with its wrapper, virtual clock and counting sender. The callback keeps a pointer
// to this object, so it must stay where it was built. w is declared after clock, inner, mu and
// replaced, and so lets go of the wrapper before they are destroyed.
struct flow {
  testing::VirtualClock clock;
  std::shared_ptr<countingSender> inner = std::make_shared<countingSender>();
  std::mutex mu;
  std::vector<std::string> replaced;
  std::shared_ptr<quicPacketSender> w;
  constant::MetadataPtr m = std::make_shared<constant::Metadata>();

  flow() {
    // This sniffer ends with the constructor while the wrapper in w lives on, so the wrapper
    // cannot rely on it later.
    QuicSniffer s({}, clock.Get<resource::Clock>().Wait);
    auto sender = s.WrapperSender(inner, [this](const constant::MetadataPtr&, const std::string& host) {
      std::lock_guard lk(mu);
      replaced.push_back(host);
    });
    // The tests need Closed(), Result() and readFrames(), which are reached through the concrete
    // type.
    w = std::dynamic_pointer_cast<quicPacketSender>(sender);
  }
  void send(std::vector<uint8_t> d) { w->Send(constant::NewPacketAdapter(std::make_shared<bytesPacket>(std::move(d)), m)); }
  // DoSniff after the packets: returns at once when inspection has ended (the virtual clock never lets its
  // wait end, so a DoSniff that waited would not return).
  std::vector<std::string> sniff() {
    // An empty Error means success. The lock is taken after the wait, so a host reported during
    // DoSniff is in the copy returned.
    EXPECT_FALSE(await(w->DoSniff(m)));
    std::lock_guard lk(mu);
    return replaced;
  }
};

// The hello split in two CRYPTO frames at `cut`.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> halves(const std::vector<uint8_t>& hello, size_t cut) {
  // cut must not exceed the hello's size. It is also the stream offset at which the second half
  // belongs.
  return {std::vector<uint8_t>(hello.begin(), hello.begin() + cut), std::vector<uint8_t>(hello.begin() + cut, hello.end())};
}

TEST(QuicSniffer, TwoInitialsInEitherOrderUnderBothSalts) {
  auto hello = clientHello({.padTo = 600});
  auto [a, b] = halves(hello, 300);
  for (uint32_t version : {quic::kVersion1, quic::kVersionDraft29}) {
    for (bool reversed : {false, true}) {
      flow f;
      // Packet number and stream offset stay with their half, so reversed delivery brings packet 1
      // with bytes 300 to 599 first, before the start of the hello is known.
      auto p1 = protectedPacket(version, kDcid, 0, cryptoFrame(0, a));
      auto p2 = protectedPacket(version, kDcid, 1, cryptoFrame(300, b));
      f.send(reversed ? p2 : p1);
      EXPECT_FALSE(f.w->Closed()) << "half a hello keeps the inspection open";
      f.send(reversed ? p1 : p2);
      EXPECT_TRUE(f.w->Closed());
      EXPECT_EQ(f.sniff(), std::vector<std::string>{"x.test"}) << std::hex << version << " reversed " << reversed;
      EXPECT_EQ(f.inner->sent.load(), 2) << "every datagram is forwarded";
    }
  }
}

TEST(QuicSniffer, AOneByteHoleWaitsUntilFilled) {
  auto hello = clientHello({.padTo = 400});
  // The pieces cover bytes 0 to 199, byte 200 alone, and 201 to 399.
  std::vector<uint8_t> head(hello.begin(), hello.begin() + 200), hole = {hello[200]},
      tail(hello.begin() + 201, hello.end());
  flow f;
  f.send(protectedPacket(quic::kVersion1, kDcid, 0, cryptoFrame(0, head)));
  f.send(protectedPacket(quic::kVersion1, kDcid, 1, cryptoFrame(201, tail)));
  EXPECT_FALSE(f.w->Closed());
  // With 399 of 400 bytes present there must be no name yet, although the extension that holds it
  // has already arrived.
  EXPECT_FALSE(f.w->Result());
  f.send(protectedPacket(quic::kVersion1, kDcid, 2, cryptoFrame(200, hole)));
  EXPECT_EQ(f.w->Result(), "x.test");
}

TEST(QuicSniffer, WhatEndsInspectionAtOnceAndWhatKeepsItOpen) {
  auto hello = clientHello();
  auto v2 = protectedPacket(quic::kVersion1, kDcid, 0, cryptoFrame(0, hello));
  v2[1] = 0x6b, v2[2] = 0x33, v2[3] = 0x43, v2[4] = 0xcf;  // version 2
  // The first byte, 0x12, has its top bit clear, so this cannot be a long-header packet.
  std::vector<uint8_t> dns = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto corrupt = protectedPacket(quic::kVersion1, kDcid, 0, cryptoFrame(0, hello));
  // The last byte belongs to the authentication tag; header and ciphertext stay intact and only
  // the tag check can fail.
  corrupt.back() ^= 1;
  auto dotted = protectedPacket(quic::kVersion1, kDcid, 0, cryptoFrame(0, clientHello({.sni = "x.test."})));
  // protectedPacket fills this up to 20 bytes with zeros, which are PADDING frames, so the frame
  // type 0x08 is what ends the inspection.
  auto unknownFrame = protectedPacket(quic::kVersion1, kDcid, 0, {0x08, 0x00});
  struct tc {
    const char* name;
    std::vector<uint8_t> d;
    bool closes;
  };
  // What cannot lead to a readable hello closes the inspection. The last two rows merely bring no
  // CRYPTO data, and an Initial with the hello may still follow.
  const tc cases[] = {
      {"version 2", v2, true},
      {"not QUIC", dns, true},
      {"empty", {}, true},
      {"bad tag", corrupt, true},
      {"hello with a trailing dot", dotted, true},
      {"STREAM frame", unknownFrame, true},
      {"handshake packet", protectedPacket(quic::kVersion1, kDcid, 0, {0x01}, 2), false},
      {"ping and padding only", protectedPacket(quic::kVersion1, kDcid, 0, {0x01}), false},
  };
  for (const auto& c : cases) {
    // A new flow for each row, since a closed inspection stays closed.
    flow f;
    f.send(c.d);
    EXPECT_EQ(f.w->Closed(), c.closes) << c.name;
    EXPECT_EQ(f.inner->sent.load(), 1) << c.name;
    // The open rows are left out because DoSniff would wait on a virtual clock that nobody
    // releases.
    if (c.closes) {
      EXPECT_TRUE(f.sniff().empty()) << c.name;
    }
  }
}

TEST(QuicSniffer, AHandshakePacketFirstLeavesTheFollowingInitialInspected) {
  flow f;
  // Both packets can carry number 0, as QUIC numbers Handshake and Initial packets separately.
  f.send(protectedPacket(quic::kVersion1, kDcid, 0, {0x01}, 2));
  f.send(protectedPacket(quic::kVersion1, kDcid, 0, cryptoFrame(0, clientHello())));
  EXPECT_EQ(f.sniff(), std::vector<std::string>{"x.test"});
}

TEST(QuicSniffer, AnIncompleteHelloWaitsThreeSecondsThenProceedsUnsniffed) {
  flow f;
  auto hello = clientHello();
  f.send(protectedPacket(quic::kVersion1, kDcid, 0, cryptoFrame(0, halves(hello, 50).first)));
  // DoSniff blocks, so it needs its own thread while this one works the clock.
  auto done = std::async(std::launch::async, [&] { return f.sniff(); });
  auto wait = f.clock.Wait(0);
  ASSERT_TRUE(wait);
  // The three seconds are read from the request made to the virtual clock; no real time of that
  // length passes.
  EXPECT_EQ(*wait, 3s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "DoSniff waits for the clock";
  f.clock.Release();
  EXPECT_TRUE(done.get().empty());
  EXPECT_TRUE(f.w->Closed());
  EXPECT_EQ(f.inner->sniffs.load(), 1) << "the wrapped sender's DoSniff still runs";
  // These are the missing 53 of 103 bytes. They would complete the hello if the inspection were
  // still running.
  f.send(protectedPacket(quic::kVersion1, kDcid, 1, cryptoFrame(50, halves(hello, 50).second)));
  EXPECT_FALSE(f.w->Result()) << "after the time-out datagrams pass uninspected";
}

TEST(QuicSniffer, FramesFedDirectly) {
  auto hello = clientHello();
  std::vector<uint8_t> ack = {0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00};  // two ranges after the first
  // A close frame with a two-byte reason. The reader must skip the text by its length, or 'h'
  // would be taken for the next frame type.
  std::vector<uint8_t> close = {0x1c, 0x00, 0x00, 0x02, 'h', 'i'};
  // The CRYPTO frame comes last, so it is found only if both frames before it are stepped over by
  // their exact length.
  auto frames = ack;
  frames.insert(frames.end(), close.begin(), close.end());
  auto c = cryptoFrame(0, hello);
  frames.insert(frames.end(), c.begin(), c.end());
  flow f;
  // readFrames takes the decrypted payload, so no packet protection is involved here.
  EXPECT_FALSE(f.w->readFrames(frames));
  EXPECT_EQ(f.w->Result(), "x.test");

  flow cut;
  EXPECT_EQ(cut.w->readFrames(std::vector<uint8_t>{0x02, 0x05}), ErrUnexpectedEOF());
  flow big;
  // The frame holds five bytes but ends at 16380 + 5 = 16385, one past 16 KiB. It is refused for
  // where it ends, not for how much it carries.
  EXPECT_EQ(big.w->readFrames(cryptoFrame(16380, {1, 2, 3, 4, 5})), ErrShortBuffer());
}

// Opens a real UDP socket for each flow and notes the Metadata it was asked for.
class recordingOutbound final : public outbound::Base {
 public:
  recordingOutbound() : Base(testing::baseOption("REC", constant::AdapterType::Socks5, true)) {}
  Chan<constant::MetadataPtr> seen{8};
  net::Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr m) override {
    // A copy taken at the time of the call, so later changes to m do not show in it. TrySend does
    // not wait for a reader.
    seen.TrySend(m->Clone());
    auto pc = net::ListenUDP(*HostPort::Parse("127.0.0.1:0"));
    if (!pc) co_return Fail(pc.error());
    co_return outbound::newPacketConn(*pc, *this, [](ContextPtr, constant::MetadataPtr) -> net::Task<Error> {
      co_return Error();
    });
  }
  // Reports success without a lookup, so the sniffed name is not resolved by this outbound.
  net::Task<Error> ResolveUDP(ContextPtr, constant::MetadataPtr) override { co_return Error(); }
};

// The first flight of gtlsclient, caught on a UDP socket that never answers. Given an address, it names the
// server "localhost" in its hello.
std::vector<std::vector<uint8_t>> clientInitials() {
  // Port 0 lets the system choose. The socket is bound before the client starts, so the port is
  // known and the first datagram has somewhere to arrive.
  auto sock = *net::ListenUDP(*HostPort::Parse("127.0.0.1:0"));
  auto port = std::to_string(sock->LocalAddr().Port());
  testsupport::PeerProcess client({"gtlsclient", "-q", "--handshake-timeout=5s", "127.0.0.1", port});
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::byte> b(65536);
  // The flight is what arrives before the client's first retransmission (hundreds of milliseconds later).
  auto deadline = net::Clock::now() + 5s;
  while (net::Clock::now() < deadline) {
    // The first datagram may take the whole five seconds, since the client must start up; after
    // that 150 ms of silence ends the flight.
    sock->SetReadDeadline(out.empty() ? deadline : net::Clock::now() + 150ms);
    auto r = await(sock->ReadFrom(b));
    if (!r) break;
    auto* p = reinterpret_cast<const uint8_t*>(b.data());
    // Copied out because the next read reuses b.
    out.emplace_back(p, p + r->first);
  }
  sock->Close();
  return out;
}

TEST(QuicSniffer, RealClientInitialsThroughTheUDPPath) {
  auto initials = clientInitials();
  ASSERT_FALSE(initials.empty()) << "gtlsclient (ngtcp2-client) sent nothing";

  Config cfg;
  cfg.Enable = true;
  cfg.ParsePureIp = true;
  // An empty port list means the default 443, which is why DstPort is 443 below.
  cfg.Sniffers[Type::QUIC] = SnifferConfig{true, {}};
  auto [d, err] = NewDispatcher(cfg);
  ASSERT_FALSE(err);
  tunnel::UpdateSniffer(d);
  auto out = std::make_shared<recordingOutbound>();
  tunnel::UpdateProxies({{"REC", adapter::NewProxy(out)}}, {});
  // The single rule leads the flow to REC by name, so its dial ends in the recording outbound.
  tunnel::UpdateRules({std::make_shared<testing::fixedRule>(constant::RuleType::MATCH, "", "REC")}, {}, {});
  tunnel::OnRunning();

  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = IP::V4(127, 0, 0, 1);
  m->SrcPort = 40001;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = 443;
  for (auto& p : initials) {
    auto pkt = std::make_shared<bytesPacket>(p);
    // The clones have the same source and destination, so the datagrams belong to one flow, yet a
    // name written into one does not change m.
    tunnel::Tunnel()->HandleUDPPacket(pkt, m->Clone());
  }
  // The channel is a parameter because a coroutine keeps its parameters in its own frame; a
  // capture would live in the temporary lambda instead.
  auto seen = await([](Chan<constant::MetadataPtr> ch) -> net::Task<std::optional<constant::MetadataPtr>> {
    co_return co_await ch.Recv();
  }(out->seen));
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->SniffHost, "localhost");
  EXPECT_EQ((*seen)->Host, "localhost");
  EXPECT_FALSE((*seen)->DstIP.IsValid()) << "override clears the address";

  // The flow's tracker appears just after the dial; closing it ends the flow.
  auto nat = std::dynamic_pointer_cast<nat::Table>(tunnel::Tunnel()->NatTable());
  // Tries for up to 400 times 5 ms, about two seconds. Each pass closes the trackers present at
  // that moment, so one that appears late is caught by a later pass.
  for (int i = 0; i < 400 && nat->Size() > 0; ++i) {
    statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
      t->Close();
      return true;
    });
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(nat->Size(), 0u);
  // Sniffer, rules and proxies are global to the tunnel, so they are removed once the flow has
  // ended.
  tunnel::UpdateSniffer(nullptr);
  tunnel::UpdateRules({}, {}, {});
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
}

// The real client's hello, re-protected by the test under both salts and split over two Initials.
TEST(QuicSniffer, RealClientHelloReprotectedUnderBothSalts) {
  auto initials = clientInitials();
  ASSERT_FALSE(initials.empty());
  flow capture;
  // Replays the datagrams unchanged first, which shows that the sniffer can read the client's own
  // packets before the test builds new ones from them.
  for (auto& p : initials) capture.send(p);
  ASSERT_EQ(capture.w->Result(), "localhost");

  auto hello = testing::cryptoStream(initials);
  // cryptoStream returns nothing when a packet does not open; this stops the test before it splits
  // an empty hello.
  ASSERT_GT(hello.size(), 100u);
  auto [a, b] = halves(hello, hello.size() / 2);
  for (uint32_t version : {quic::kVersion1, quic::kVersionDraft29}) {
    for (bool reversed : {false, true}) {
      flow f;
      // An ID of four bytes instead of the eight in kDcid: its length has to be read from the
      // header, and the keys change with it.
      auto p1 = protectedPacket(version, {1, 2, 3, 4}, 0, cryptoFrame(0, a));
      auto p2 = protectedPacket(version, {1, 2, 3, 4}, 1, cryptoFrame(a.size(), b));
      f.send(reversed ? p2 : p1);
      f.send(reversed ? p1 : p2);
      EXPECT_EQ(f.sniff(), std::vector<std::string>{"localhost"}) << std::hex << version << " reversed " << reversed;
    }
  }
}

}  // namespace
}  // namespace korvel::sniffer
