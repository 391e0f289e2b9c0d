// Own client and own server cores over a simulated path on a fake clock: the handshake, streams under flow control
// and loss, stream limits, datagrams, the amplification limit, idle time-out against keep-alive, closing with a
// code, version negotiation, when a connection counts as stalled, and the order in which recovery drives a
// congestion controller.
#include "korvel/transport/quic/connection.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/korvel/transport/quic/link.h"

namespace korvel::quic {
namespace {

using testlink::Link;
using namespace std::chrono_literals;

using testlink::cert;

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = uint8_t(r());
  return b;
}

// Writes all of data on a stream of `from` and reads it at `to`, pumping the link; gives what arrived.
Bytes transfer(Link& l, Connection& from, Connection& to, uint64_t id, const Bytes& data, bool& fin,
               Duration limit = 60s) {
  size_t written = 0;
  Bytes got;
  fin = false;
  uint8_t buf[70000];
  bool finished = false;
  l.RunUntil(
      [&] {
        if (written < data.size()) {
          auto n = from.StreamWrite(id, View(data).subspan(written));
          if (n) written += *n;
        }
        if (written == data.size() && !finished) finished = !from.StreamFinish(id);
        for (;;) {
          auto r = to.StreamRead(id, buf);
          if (!r) break;
          got.insert(got.end(), buf, buf + r->n);
          if (r->fin) fin = true;
          if (r->n == 0) break;
        }
        return fin || from.Closed() || to.Closed();
      },
      limit);
  return got;
}

TEST(QuicConnection, HandshakeBothWays) {
  Link l(cert());
  ASSERT_TRUE(l.Handshake());
  EXPECT_EQ(l.client->NegotiatedALPN(), "h3");
  EXPECT_EQ(l.server->NegotiatedALPN(), "h3");
  auto a = l.client->ExportKeyingMaterial("EXPORTER-test", "ctx", 32);
  auto b = l.server->ExportKeyingMaterial("EXPORTER-test", "ctx", 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(l.client->PeerParameters().initialMaxStreamsBidi, 100u);
  // The client's first datagram is padded to 1200 bytes at least.
  EXPECT_GE(l.bytesToServer, 1200u);
  EXPECT_TRUE(l.client->RTT().HasSample());
}

TEST(QuicConnection, StreamsUnderFlowControlAndLoss) {
  Config small;
  small.initialStreamReceiveWindow = 16 * 1024;
  small.maxStreamReceiveWindow = 64 * 1024;
  small.initialConnectionReceiveWindow = 24 * 1024;
  small.maxConnectionReceiveWindow = 96 * 1024;
  struct Case {
    const char* name;
    double loss;
  } cases[] = {{"clean path", 0.0}, {"10% loss both ways", 0.10}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l(cert(), small, small);
    ASSERT_TRUE(l.Handshake());
    std::mt19937 rng(7);
    l.drop = [&](bool, size_t, const Bytes&) { return std::uniform_real_distribution<>(0, 1)(rng) < c.loss; };
    auto id = l.client->OpenStream(true);
    ASSERT_TRUE(id);
    Bytes data = pattern(600 * 1024, 1);
    bool fin = false;
    Bytes got = transfer(l, *l.client, *l.server, *id, data, fin);
    ASSERT_TRUE(fin);
    EXPECT_TRUE(got == data) << got.size();
    // And back on the same stream.
    Bytes reply = pattern(100 * 1024, 2);
    Bytes back = transfer(l, *l.server, *l.client, *id, reply, fin);
    EXPECT_TRUE(fin);
    EXPECT_TRUE(back == reply);
    if (c.loss > 0) {
      EXPECT_GT(l.client->GetStats().packetsLost + l.server->GetStats().packetsLost, 0u);
    }
    EXPECT_FALSE(l.client->Closing());
  }
}

// The receiver of a unidirectional stream grows its window and may stop it; the sender may find itself blocked
// and resets what was stopped. Each of these frames names a stream one side only sends on.
TEST(QuicConnection, UnidirectionalStreamsCarryTheFramesOfBothSides) {
  Config small;
  small.initialStreamReceiveWindow = 16 * 1024;
  small.maxStreamReceiveWindow = 64 * 1024;
  Link l(cert(), small, small);
  ASSERT_TRUE(l.Handshake());
  auto id = l.client->OpenStream(false);
  ASSERT_TRUE(id);
  Bytes data = pattern(300 * 1024, 3);
  bool fin = false;
  Bytes got = transfer(l, *l.client, *l.server, *id, data, fin);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(got == data) << got.size();
  // Stopped midway by the receiver: the sender's writes fail, the connection lives on.
  auto id2 = l.client->OpenStream(false);
  ASSERT_TRUE(id2);
  Bytes some = pattern(4000, 4);
  ASSERT_TRUE(l.client->StreamWrite(*id2, View(some)));
  uint8_t buf[8192];
  l.RunUntil([&] { auto r = l.server->StreamRead(*id2, buf); return r && r->n > 0; }, 10s);
  l.server->StreamStopSending(*id2, 7);
  bool refused = false;
  l.RunUntil([&] { return refused = !l.client->StreamWrite(*id2, View(some)); }, 10s);
  EXPECT_TRUE(refused);
  l.RunUntil([] { return false; }, 1s);
  EXPECT_FALSE(l.client->Closing()) << l.client->Close().err.Text();
  EXPECT_FALSE(l.server->Closing()) << l.server->Close().err.Text();
}

TEST(QuicConnection, ReceiveWindowGrowsOnALongPath) {
  Config tuned;
  tuned.initialStreamReceiveWindow = 64 * 1024;
  tuned.maxStreamReceiveWindow = 1024 * 1024;
  tuned.initialConnectionReceiveWindow = 96 * 1024;
  tuned.maxConnectionReceiveWindow = 2 * 1024 * 1024;
  Link l(cert(), tuned, tuned);
  l.delay = 50ms;
  ASSERT_TRUE(l.Handshake());
  auto id = l.client->OpenStream(true);
  ASSERT_TRUE(id);
  Bytes data = pattern(3 * 1024 * 1024, 8);
  bool fin = false;
  Time start = l.now;
  Bytes got = transfer(l, *l.client, *l.server, *id, data, fin, 120s);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(got == data);
  // A window used up within two round trips doubles, up to its cap.
  EXPECT_EQ(l.server->StreamReceiveWindow(*id), 1024u * 1024u);
  // With the first window only, 3 MiB would take 48 round trips.
  EXPECT_LT(l.now - start, 48 * 2 * l.delay / 2);
}

TEST(QuicConnection, SendBufferHoldsUnsentBytesAndBytesInFlightBesides) {
  Config small;
  small.streamSendBuffer = 32 * 1024;
  Link l(cert(), small, small);
  l.delay = 50ms;
  ASSERT_TRUE(l.Handshake());
  auto id = l.client->OpenStream(true);
  ASSERT_TRUE(id);
  Bytes data = pattern(256 * 1024, 9);
  size_t written = 0;
  auto fill = [&] {
    for (;;) {
      auto n = l.client->StreamWrite(*id, View(data).subspan(written));
      ASSERT_TRUE(n);
      if (*n == 0) break;
      written += *n;
    }
  };
  fill();
  EXPECT_EQ(written, small.streamSendBuffer);
  EXPECT_FALSE(l.client->StreamWritable(*id));
  // Sent but not yet acknowledged (the path takes 50 ms): the buffer has room again for as much as went out.
  l.flush(*l.client, true);
  uint64_t inFlight = l.client->BytesInFlight();
  ASSERT_GT(inFlight, 8u * 1024);
  EXPECT_TRUE(l.client->StreamWritable(*id));
  fill();
  EXPECT_GT(written, small.streamSendBuffer + inFlight / 2);
  EXPECT_LE(written, small.streamSendBuffer + inFlight);
  // The rest as usual, every byte intact.
  uint8_t buf[70000];
  Bytes got;
  bool fin = false, finished = false;
  ASSERT_TRUE(l.RunUntil([&] {
    if (written < data.size()) {
      auto n = l.client->StreamWrite(*id, View(data).subspan(written));
      if (n) written += *n;
    }
    if (written == data.size() && !finished) finished = !l.client->StreamFinish(*id);
    for (;;) {
      auto r = l.server->StreamRead(*id, buf);
      if (!r || r->n == 0) {
        if (r && r->fin) fin = true;
        break;
      }
      got.insert(got.end(), buf, buf + r->n);
      if (r->fin) fin = true;
    }
    return fin;
  }));
  EXPECT_TRUE(got == data);
}

TEST(QuicConnection, StreamLimitIsTemporaryAndCreditReturns) {
  Config two;
  two.maxIncomingStreams = 2;
  Link l(cert(), {}, two);
  ASSERT_TRUE(l.Handshake());
  auto a = l.client->OpenStream(true), b = l.client->OpenStream(true);
  ASSERT_TRUE(a && b);
  auto c = l.client->OpenStream(true);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrStreamLimit()));
  // Both sides finish the first stream: the server's credit comes back as MAX_STREAMS.
  bool fin = false;
  transfer(l, *l.client, *l.server, *a, Bytes{1, 2, 3}, fin);
  ASSERT_TRUE(fin);
  l.server->StreamFinish(*a);
  l.server->StreamRelease(*a);
  l.client->StreamRelease(*a);
  std::optional<uint64_t> opened;
  EXPECT_TRUE(l.RunUntil([&] {
    if (auto s = l.client->OpenStream(true)) opened = *s;
    return opened.has_value();
  }));
  EXPECT_EQ(opened, 8u);
}

TEST(QuicConnection, DatagramsToTheLimitAndTheErrorAbove) {
  Config dg;
  dg.enableDatagrams = true;
  Link l(cert(), dg, dg);
  ASSERT_TRUE(l.Handshake());
  size_t max = l.client->MaxDatagramPayload();
  ASSERT_GT(max, 1100u);
  ASSERT_LT(max, 1252u);
  EXPECT_FALSE(l.client->SendDatagram(pattern(max, 3)));
  Error e = l.client->SendDatagram(pattern(max + 1, 3));
  ASSERT_TRUE(e.Is(ErrDatagramTooLarge()));
  EXPECT_NE(e.Text().find("maximum " + std::to_string(max)), std::string::npos) << e.Text();
  std::optional<Bytes> got;
  EXPECT_TRUE(l.RunUntil([&] { return (got = l.server->ReceiveDatagram()).has_value(); }));
  EXPECT_TRUE(got && *got == pattern(max, 3));

  // A peer that did not offer the extension.
  Link plain(cert(), dg, {});
  ASSERT_TRUE(plain.Handshake());
  EXPECT_TRUE(plain.client->SendDatagram(Bytes{1}).Is(ErrDatagramsDisabled()));

  // A smaller frame announced: the peer's payloads leave room for the frame's type and length.
  Config small = dg;
  small.maxDatagramFrameSize = 1000;
  Link limited(cert(), dg, small);
  ASSERT_TRUE(limited.Handshake());
  EXPECT_EQ(limited.client->PeerParameters().maxDatagramFrameSize, 1000u);
  EXPECT_EQ(limited.client->MaxDatagramPayload(), 997u);
}

// Lost handshake flights come back on probe time-outs from whichever side sent them, the server within its
// amplification limit; a path slower than the first probe time-out only costs spurious copies.
TEST(QuicConnection, HandshakeSurvivesLostAndLateFlights) {
  struct Case {
    const char* name;
    std::function<bool(bool toServer, size_t i)> drop;
    Duration delay = 10ms;
  };
  std::mt19937 rng(7);
  std::vector<bool> coin(64);
  for (size_t i = 0; i < coin.size(); ++i) coin[i] = rng() % 3 == 0;
  const Case cases[] = {
      {"the client's first Initial", [](bool s, size_t i) { return s && i == 0; }},
      {"the client's first two Initials", [](bool s, size_t i) { return s && i < 2; }},
      {"the server's first datagram", [](bool s, size_t i) { return !s && i == 0; }},
      {"the server's second datagram", [](bool s, size_t i) { return !s && i == 1; }},
      {"the server's whole first flight", [](bool s, size_t i) { return !s && i < 3; }},
      {"the server's first flight twice", [](bool s, size_t i) { return !s && i < 6; }},
      {"the client's Finished", [](bool s, size_t i) { return s && i == 1; }},
      {"the client's Finished and its probe", [](bool s, size_t i) { return s && (i == 1 || i == 2); }},
      {"both first flights", [](bool s, size_t i) { return s ? i == 0 : i < 3; }},
      {"a third of everything", [&coin](bool s, size_t i) { return coin[(i * 2 + s) % coin.size()]; }},
      {"nothing lost, a path slower than the first probe time-out", [](bool, size_t) { return false; }, 700ms},
      {"the server's first flight on a slow path", [](bool s, size_t i) { return !s && i < 2; }, 700ms},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config patient;
    patient.handshakeIdleTimeout = 30s;
    Link l(cert(), patient, patient);
    l.delay = k.delay;
    l.drop = [&k](bool toServer, size_t i, const Bytes&) { return k.drop(toServer, i); };
    EXPECT_TRUE(l.RunUntil([&] { return l.client->HandshakeConfirmed() && l.server && l.server->HandshakeComplete(); },
                           40s));
    if (l.server) {
      EXPECT_FALSE(l.server->Closing()) << l.server->Close().reason;
    }
    EXPECT_FALSE(l.client->Closing()) << l.client->Close().reason;
  }
}

TEST(QuicConnection, SilentClientDrawsAtMostThreeTimesItsBytes) {
  Config patient;
  patient.handshakeIdleTimeout = 60s;  // the server keeps probing for long
  Link l(cert(), {}, patient);
  uint64_t delivered = 0;
  bool helloDone = false;
  l.drop = [&](bool toServer, size_t, const Bytes& d) {
    // The client's hello arrives (it may take two datagrams); after it the client is silent and deaf.
    if (!toServer) return true;
    if (helloDone) return true;
    delivered += d.size();
    return false;
  };
  l.RunUntil([&] {
    if (l.server && l.bytesToClient > 0) helloDone = true;
    return false;
  }, 50s);
  ASSERT_TRUE(l.server);
  ASSERT_GT(delivered, 0u);
  // The server answered (its flight and probes) but within three times what it received.
  EXPECT_GT(l.bytesToClient, delivered);
  EXPECT_LE(l.bytesToClient, 3 * delivered) << delivered;
}

TEST(QuicConnection, IdleTimeoutAgainstKeepAlive) {
  Config idle;
  idle.maxIdleTimeout = 2s;
  Link l(cert(), idle, idle);
  ASSERT_TRUE(l.Handshake());
  EXPECT_TRUE(l.RunUntil([&] { return l.client->Closed(); }, 10s));
  EXPECT_EQ(l.client->Close().kind, CloseInfo::Kind::IdleTimeout);
  EXPECT_TRUE(l.client->Close().err.Is(ErrIdleTimeout()));
  EXPECT_TRUE(l.client->Close().err.Timeout());

  Config alive = idle;
  alive.keepAlivePeriod = 500ms;
  Link k(cert(), alive, idle);
  ASSERT_TRUE(k.Handshake());
  EXPECT_FALSE(k.RunUntil([&] { return k.client->Closing() || k.server->Closing(); }, 20s));
}

TEST(QuicConnection, StalledOnlyAfterThreeProbeTimeOutsWithNothingAcknowledged) {
  Link l(cert());
  ASSERT_TRUE(l.Handshake());
  auto id = l.client->OpenStream(true);
  ASSERT_TRUE(id);
  // A server that takes the query and sits on its answer still acknowledges it: a slow server, not a gone one.
  ASSERT_TRUE(l.client->StreamWrite(*id, pattern(1000, 1)));
  l.RunUntil([] { return false; }, 5s);
  EXPECT_FALSE(l.client->Stalled(l.now));
  // Now nothing comes back.
  l.drop = [](bool toServer, size_t, const Bytes&) { return !toServer; };
  ASSERT_TRUE(l.client->StreamWrite(*id, pattern(1000, 2)));
  const Time sent = l.now;
  const Duration pto = l.client->RTT().PTOBase() + std::chrono::milliseconds(l.client->PeerParameters().maxAckDelay);
  ASSERT_TRUE(l.RunUntil([&] { return l.client->Stalled(l.now); }, 10s));
  EXPECT_GE(l.now - sent, 3 * pto);
  EXPECT_LE(l.now - sent, 7 * pto) << "by the second probe's time-out";
  EXPECT_FALSE(l.client->Closing());
}

TEST(QuicConnection, CloseCarriesCodeAndReason) {
  Link l(cert());
  ASSERT_TRUE(l.Handshake());
  l.client->CloseWith(0xdeadbeefcafe, "bye now");
  EXPECT_TRUE(l.RunUntil([&] { return l.server->Closing(); }));
  const CloseInfo& ci = l.server->Close();
  EXPECT_EQ(ci.kind, CloseInfo::Kind::Application);
  EXPECT_TRUE(ci.remote);
  EXPECT_EQ(ci.code, 0xdeadbeefcafeu);
  EXPECT_EQ(ci.reason, "bye now");
  EXPECT_TRUE(ci.err.Is(ErrApplicationClose()));
  // Both sides end after their closing and draining periods.
  EXPECT_TRUE(l.RunUntil([&] { return l.server->Closed() && l.client->Closed(); }));
}

TEST(QuicConnection, VersionNegotiationFailsTheClient) {
  Link l(cert());
  uint8_t buf[2000];
  size_t n = l.client->Send(buf, l.now);
  ASSERT_GT(n, 0u);
  auto h = ParseHeader(View(buf, n), 0);
  ASSERT_TRUE(h);
  uint32_t others[] = {0x6b3343cf, 0x0a0a0a0a};
  Bytes vn = BuildVersionNegotiation(h->scid, h->dcid, others);
  l.client->Receive(vn, l.now);
  EXPECT_TRUE(l.client->Closed());
  EXPECT_TRUE(l.client->Close().err.Is(ErrVersionNegotiation()));
}

TEST(QuicConnection, FailedCertificateCheckClosesWithTheAlert) {
  auto other = tls::testing::SelfSigned("EC");
  Link l(*other);
  // The client trusts a different certificate than the one the server shows.
  ClientTLS t;
  t.config = testlink::Trusting(cert());
  t.alpn = {"h3"};
  auto c = Connection::Client({}, t, l.now);
  ASSERT_TRUE(c);
  l.client = std::move(*c);
  EXPECT_TRUE(l.RunUntil([&] { return l.client->Closing(); }));
  EXPECT_EQ(l.client->Close().kind, CloseInfo::Kind::Transport);
  EXPECT_GE(l.client->Close().code, code::kCryptoError);
  EXPECT_TRUE(l.RunUntil([&] { return l.server && l.server->Closing(); }));
  EXPECT_EQ(l.server->Close().code, l.client->Close().code);
}

// Records every call in order and forwards to NewReno.
struct Recorder final : CongestionControlEx {
  std::vector<std::string>& log;
  NewReno inner{1252, 32 * 1252, 20000 * 1252};
  explicit Recorder(std::vector<std::string>& l) : log(l) {}
  void SetRTTStatsProvider(const RTTStatsProvider* r) override {
    log.push_back("rtt");
    inner.SetRTTStatsProvider(r);
  }
  Time TimeUntilSend(int64_t b) override { return inner.TimeUntilSend(b); }
  bool HasPacingBudget(Time t) override { return inner.HasPacingBudget(t); }
  void OnPacketSent(Time t, int64_t f, int64_t pn, int64_t b, bool r) override {
    log.push_back("sent " + std::to_string(pn));
    inner.OnPacketSent(t, f, pn, b, r);
  }
  bool CanSend(int64_t b) override { return inner.CanSend(b); }
  void MaybeExitSlowStart() override { log.push_back("exit?"); }
  void OnPacketAcked(int64_t pn, int64_t b, int64_t p, Time t) override {
    log.push_back("acked " + std::to_string(pn));
    inner.OnPacketAcked(pn, b, p, t);
  }
  void OnCongestionEvent(int64_t pn, int64_t b, int64_t p) override {
    log.push_back("lost " + std::to_string(pn));
    inner.OnCongestionEvent(pn, b, p);
  }
  void OnCongestionEventEx(int64_t, Time, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    log.push_back("ex " + std::to_string(a.size()) + " " + std::to_string(l.size()));
  }
  void OnRetransmissionTimeout(bool r) override {
    inner.OnRetransmissionTimeout(r);
    if (r) cwndAfterPersistent = inner.GetCongestionWindow();
    log.push_back(r ? "persistent" : "pto");
  }
  int64_t cwndAfterPersistent = -1;
  void SetMaxDatagramSize(int64_t s) override { inner.SetMaxDatagramSize(s); }
  bool InSlowStart() override { return inner.InSlowStart(); }
  bool InRecovery() override { return inner.InRecovery(); }
  int64_t GetCongestionWindow() override { return inner.GetCongestionWindow(); }
};

TEST(QuicRecovery, PacerBurstsTenDatagramsOrAMillisecondOfItsRate) {
  struct Case {
    double rate;  // bytes a second
    int64_t burst;
  } cases[] = {{1e6, 10 * 1200}, {1e9, 1000 * 1000}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.rate);
    Pacer p(1200);
    Time t0 = Time{} + 1h;
    p.SentPacket(t0, int64_t(1) << 30, k.rate);  // the bucket spent
    EXPECT_LT(p.Budget(t0, k.rate), 1200);
    EXPECT_GT(p.TimeUntilSend(k.rate), t0);
    // After an idle second the bucket is full again, and no fuller.
    EXPECT_EQ(p.Budget(t0 + 1s, k.rate), k.burst);
  }
}

TEST(QuicRecovery, SwapMidTransferAndCallOrder) {
  Link l(cert());
  ASSERT_TRUE(l.Handshake());
  std::vector<std::string> oldLog, newLog;
  l.client->SetCongestionController(std::make_unique<Recorder>(oldLog));
  auto id = l.client->OpenStream(true);
  ASSERT_TRUE(id);
  // Half the transfer on the first recorder, then a swap; every fifth datagram to the server is lost.
  l.drop = [](bool toServer, size_t i, const Bytes&) { return toServer && i % 5 == 3; };
  Bytes data = pattern(400 * 1024, 4);
  size_t written = 0;
  uint8_t buf[65536];
  bool swapped = false, fin = false;
  size_t oldAtSwap = 0;
  Bytes got;
  l.RunUntil([&] {
    if (written < data.size()) {
      auto n = l.client->StreamWrite(*id, View(data).subspan(written));
      if (n) written += *n;
      if (written == data.size()) l.client->StreamFinish(*id);
    }
    if (!swapped && got.size() > data.size() / 2) {
      swapped = true;
      oldAtSwap = oldLog.size();
      l.client->SetCongestionController(std::make_unique<Recorder>(newLog));
    }
    while (auto r = l.server->StreamRead(*id, buf)) {
      got.insert(got.end(), buf, buf + r->n);
      if (r->fin) fin = true;
      if (r->n == 0) break;
    }
    return fin;
  });
  ASSERT_TRUE(fin);
  EXPECT_TRUE(got == data);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(oldLog.front(), "rtt");
  EXPECT_EQ(oldLog.size(), oldAtSwap) << "the replaced controller was called after the swap";
  ASSERT_FALSE(newLog.empty());
  EXPECT_EQ(newLog.front(), "rtt");

  // Per ACK frame: "exit?" first (the RTT sample is taken before it), losses, acks ascending, then one "ex".
  int frames = 0, losses = 0;
  for (auto* log : {&oldLog, &newLog}) {
    std::vector<std::string> group;
    bool open = false;
    for (auto& s : *log) {
      if (s == "exit?" && !open) {
        open = true;
        group.clear();
        continue;
      }
      if (!open) continue;
      if (s.rfind("sent", 0) == 0) {
        ADD_FAILURE() << "a packet was sent inside an ACK frame's calls";
        break;
      }
      if (s.rfind("ex ", 0) == 0) {
        ++frames;
        int64_t last = -1;
        size_t acked = 0, lost = 0;
        bool seenAck = false;
        for (auto& g : group) {
          if (g.rfind("acked ", 0) == 0) {
            int64_t pn = std::stoll(g.substr(6));
            EXPECT_GT(pn, last) << "acks out of order";
            last = pn;
            ++acked;
            seenAck = true;
          } else if (g.rfind("lost ", 0) == 0) {
            EXPECT_FALSE(seenAck) << "a loss after the acks of the same frame";
            ++lost;
          }
        }
        EXPECT_EQ(s, "ex " + std::to_string(acked) + " " + std::to_string(lost));
        losses += int(lost);
        open = false;
        continue;
      }
      group.push_back(s);
    }
  }
  EXPECT_GT(frames, 10);
  EXPECT_GT(losses, 0);
}

// Path MTU probes stay out of the way: the first packet sent after the handshake is the stream's.
Config withoutProbes() {
  Config c;
  c.disablePathMTUDiscovery = true;
  return c;
}

struct LossFixture {
  Link l{cert(), withoutProbes(), withoutProbes()};
  std::vector<std::string> log;
  Recorder* rec = nullptr;
  uint64_t id = 0;
  void Start() {
    ASSERT_TRUE(l.Handshake());
    auto r = std::make_unique<Recorder>(log);
    rec = r.get();
    l.client->SetCongestionController(std::move(r));
    auto s = l.client->OpenStream(true);
    ASSERT_TRUE(s);
    id = *s;
  }
  // Sends n packets' worth of stream data at once.
  void Burst(size_t bytes) {
    Bytes d = pattern(bytes, 9);
    ASSERT_EQ(*l.client->StreamWrite(id, d), bytes);
  }
  int64_t firstSent() const {
    for (auto& s : log)
      if (s.rfind("sent ", 0) == 0) return std::stoll(s.substr(5));
    return -1;
  }
  bool has(const std::string& s) const { return std::find(log.begin(), log.end(), s) != log.end(); }
};

TEST(QuicRecovery, LossByPacketThresholdAndByTime) {
  {
    SCOPED_TRACE("packet threshold: three later packets acknowledged");
    LossFixture f;
    f.Start();
    size_t base = f.l.sentToServer;
    f.l.drop = [base](bool toServer, size_t i, const Bytes&) { return toServer && i == base; };
    f.Burst(5 * 1100);
    Time start = f.l.now;
    ASSERT_TRUE(f.l.RunUntil([&] { return f.has("lost " + std::to_string(f.firstSent())); }));
    // Declared at an ACK, before the time threshold (9/8 of the RTT) could have: no timer was needed.
    EXPECT_LT(f.l.now - start, f.l.client->RTT().SmoothedRTT() * 9 / 8);
  }
  {
    SCOPED_TRACE("time threshold: only one later packet");
    LossFixture f;
    f.Start();
    size_t base = f.l.sentToServer;
    f.l.drop = [base](bool toServer, size_t i, const Bytes&) { return toServer && i == base; };
    f.Burst(2 * 1100);
    Time start = f.l.now;
    ASSERT_TRUE(f.l.RunUntil([&] { return f.has("lost " + std::to_string(f.firstSent())); }));
    // Not at the ACK (one packet after it is below the threshold of three): 9/8 of an RTT after sending.
    Duration took = f.l.now - start;
    Duration rtt = f.l.client->RTT().SmoothedRTT();
    EXPECT_GE(took, rtt * 9 / 8);
    EXPECT_FALSE(f.has("pto"));
  }
}

TEST(QuicRecovery, PTOBacksOffAndPersistentCongestion) {
  LossFixture f;
  f.Start();
  bool blackhole = true;
  f.l.drop = [&](bool toServer, size_t, const Bytes&) { return toServer && blackhole; };
  f.Burst(1000);
  std::vector<Time> ptos;
  size_t seen = 0;
  auto count = [&] {
    for (; seen < f.log.size(); ++seen)
      if (f.log[seen] == "pto") ptos.push_back(f.l.now);
    return ptos.size() >= 4;
  };
  ASSERT_TRUE(f.l.RunUntil(count, 30s));
  // Each probe timeout waits twice as long as the one before.
  for (size_t i = 2; i < ptos.size(); ++i) {
    auto prev = ptos[i - 1] - ptos[i - 2], cur = ptos[i] - ptos[i - 1];
    EXPECT_NEAR(double(cur.count()) / double(prev.count()), 2.0, 0.1) << i;
  }
  EXPECT_FALSE(f.has("persistent"));
  // The path comes back: the next probe is acknowledged, the lost ones span the persistent-congestion period.
  blackhole = false;
  ASSERT_TRUE(f.l.RunUntil([&] { return f.has("persistent"); }, 60s)) << [&] {
    std::string s;
    for (auto& x : f.log) s += x + ", ";
    return s;
  }();
  bool fin = false;
  f.l.client->StreamFinish(f.id);
  uint8_t buf[4096];
  size_t got = 0;
  EXPECT_TRUE(f.l.RunUntil([&] {
    while (auto r = f.l.server->StreamRead(f.id, buf)) {
      got += r->n;
      if (r->fin) fin = true;
      if (r->n == 0) break;
    }
    return fin;
  }));
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(f.rec->cwndAfterPersistent, 2 * 1252);
}

}  // namespace
}  // namespace korvel::quic
