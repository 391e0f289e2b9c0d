// Path MTU probes and ECN between our own cores over the simulated path: datagrams grow only through acknowledged
// probes, never past what the path carries, and each rise reaches the controller; ECN marks are validated, a path
// that wipes or changes them ends marking, and congestion marks reach the controller as 0-byte events.
#include <gtest/gtest.h>

#include <random>

#include "korvel/transport/quic/connection.h"
#include "tests/korvel/transport/quic/link.h"

namespace korvel::quic {
namespace {

using namespace std::chrono_literals;
using testlink::cert;
using testlink::Link;

// Forwards to NewReno and keeps what a test looks at: losses, 0-byte congestion events, datagram sizes.
struct Watcher final : CongestionControl {
  NewReno inner{1252, 32 * 1252, 20000 * 1252};
  int lossEvents = 0, markEvents = 0;
  std::vector<int64_t> sizes;
  void SetRTTStatsProvider(const RTTStatsProvider* r) override { inner.SetRTTStatsProvider(r); }
  Time TimeUntilSend(int64_t b) override { return inner.TimeUntilSend(b); }
  bool HasPacingBudget(Time t) override { return inner.HasPacingBudget(t); }
  void OnPacketSent(Time t, int64_t f, int64_t pn, int64_t b, bool r) override { inner.OnPacketSent(t, f, pn, b, r); }
  bool CanSend(int64_t b) override { return inner.CanSend(b); }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(int64_t pn, int64_t b, int64_t p, Time t) override { inner.OnPacketAcked(pn, b, p, t); }
  void OnCongestionEvent(int64_t pn, int64_t b, int64_t p) override {
    ++(b == 0 ? markEvents : lossEvents);
    inner.OnCongestionEvent(pn, b, p);
  }
  void OnRetransmissionTimeout(bool r) override { inner.OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(int64_t s) override {
    sizes.push_back(s);
    inner.SetMaxDatagramSize(s);
  }
  bool InSlowStart() override { return inner.InSlowStart(); }
  bool InRecovery() override { return inner.InRecovery(); }
  int64_t GetCongestionWindow() override { return inner.GetCongestionWindow(); }
};

// Moves bytes from the server to the client on a new stream until they all arrived.
bool downloadOver(Link& l, size_t size) {
  auto id = l.client->OpenStream(true);
  if (!id) return false;
  uint8_t go = 'g';
  (void)l.client->StreamWrite(*id, View(&go, 1));
  Bytes body(size);
  std::mt19937 rng(4);
  for (auto& b : body) b = uint8_t(rng());
  size_t written = 0, got = 0;
  bool same = true;
  uint8_t buf[65536];
  bool done = l.RunUntil(
      [&] {
        if (l.server->StreamExists(*id) && written < size) {
          auto n = l.server->StreamWrite(*id, View(body).subspan(written));
          if (n) written += *n;
          if (written == size) (void)l.server->StreamFinish(*id);
        }
        for (;;) {
          auto r = l.client->StreamRead(*id, buf);
          if (!r || r->n == 0) break;
          same &= std::equal(buf, buf + r->n, body.begin() + ptrdiff_t(got));
          got += r->n;
        }
        return got == size || l.client->Closed();
      },
      120s);
  return done && got == size && same;
}

TEST(QuicPathMTU, ProbesRiseToWhatThePathCarriesAndStop) {
  struct Case {
    const char* name;
    size_t pathLimit;  // datagrams above it are lost
    bool disabled;
  } cases[] = {
      {"path of 1350 bytes", 1350, false},
      {"path beyond the maximum", 9000, false},
      {"discovery off", 9000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cc, sc;
    cc.disablePathMTUDiscovery = sc.disablePathMTUDiscovery = c.disabled;
    Link l(cert(), cc, sc);
    size_t largest = 0;
    l.drop = [&](bool, size_t, const Bytes& d) {
      if (d.size() > c.pathLimit) return true;
      largest = std::max(largest, d.size());
      return false;
    };
    ASSERT_TRUE(l.Handshake());
    auto w = std::make_unique<Watcher>();
    Watcher* watch = w.get();
    l.server->SetCongestionController(std::move(w));
    ASSERT_TRUE(downloadOver(l, 2 << 20));
    const auto& st = l.server->GetStats();
    if (c.disabled) {
      EXPECT_EQ(st.mtuProbesSent, 0u);
      EXPECT_TRUE(watch->sizes.empty());
      EXPECT_EQ(l.server->MaxDatagramSize(), 1252u);
      continue;
    }
    size_t want = std::min<size_t>(c.pathLimit, 1452);
    ASSERT_FALSE(st.datagramSizes.empty());
    EXPECT_TRUE(st.mtuSearchDone);
    // Sizes only rise, each rise went to the controller, and the search ended close below what the path carries.
    for (size_t i = 1; i < st.datagramSizes.size(); ++i) EXPECT_GT(st.datagramSizes[i], st.datagramSizes[i - 1]);
    EXPECT_EQ(std::vector<int64_t>(st.datagramSizes.begin(), st.datagramSizes.end()), watch->sizes);
    EXPECT_LE(st.datagramSizes.back(), want);
    EXPECT_GE(st.datagramSizes.back() + 16, want);
    EXPECT_EQ(l.server->MaxDatagramSize(), st.datagramSizes.back());
    EXPECT_EQ(largest, std::max<size_t>(st.datagramSizes.back(), l.client->GetStats().datagramSizes.empty()
                                                                      ? 0
                                                                      : l.client->GetStats().datagramSizes.back()));
    // A lost probe is no congestion signal.
    EXPECT_EQ(watch->lossEvents, 0);
    EXPECT_EQ(st.packetsLost, 0u);
    if (c.pathLimit < 1452) {
      EXPECT_GE(st.mtuProbesLost, 3u);
    }
  }
}

TEST(QuicECN, MarksAreValidatedAndCongestionMarksReachTheController) {
  struct Case {
    const char* name;
    bool ecn;                                 // the sockets can mark
    std::function<ECN(size_t, ECN)> path;     // what the path does to a marked datagram, by index
    bool validated, failed, marks;
  } cases[] = {
      {"marks arrive", true, [](size_t, ECN e) { return e; }, true, false, false},
      {"one in fifty marked CE", true, [](size_t i, ECN e) { return e == ECN::ECT0 && i % 50 == 7 ? ECN::CE : e; },
       true, false, true},
      {"marks wiped", true, [](size_t, ECN) { return ECN::NotECT; }, false, true, false},
      {"marks changed to ECT(1)", true, [](size_t, ECN e) { return e == ECN::ECT0 ? ECN::ECT1 : e; }, false, true,
       false},
      {"sockets without ECN", false, [](size_t, ECN e) { return e; }, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ecn = c.ecn;
    Link l(cert(), cfg, cfg);
    size_t toClient = 0;
    l.ecnPath = [&](bool toServer, ECN e) { return toServer ? e : c.path(toClient++, e); };
    ASSERT_TRUE(l.Handshake());
    auto w = std::make_unique<Watcher>();
    Watcher* watch = w.get();
    l.server->SetCongestionController(std::move(w));
    ASSERT_TRUE(downloadOver(l, 2 << 20));
    const auto& st = l.server->GetStats();
    EXPECT_EQ(st.ecnValidated, c.validated);
    EXPECT_EQ(st.ecnFailed, c.failed);
    if (!c.ecn) {
      EXPECT_EQ(st.ecnMarked, 0u);
    }
    // After a failed validation marking stops: only the first test packets went out marked.
    if (c.failed) {
      EXPECT_LE(st.ecnMarked, 12u);
    }
    if (c.marks) {
      EXPECT_GT(l.client->GetStats().ecnCEReceived, 0u);
      EXPECT_GT(watch->markEvents, 0);
      EXPECT_LE(uint64_t(watch->markEvents), st.ecnCEReported);
      EXPECT_EQ(st.ecnCEReported, l.client->GetStats().ecnCEReceived);
    } else {
      EXPECT_EQ(watch->markEvents, 0);
    }
    EXPECT_EQ(watch->lossEvents, 0);
    EXPECT_EQ(st.packetsLost, 0u);
  }
}

}  // namespace
}  // namespace korvel::quic
