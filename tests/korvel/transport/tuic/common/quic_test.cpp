// The shared QUIC dial: a non-literal address opens no socket, a failed handshake closes the one it opened, a
// dial over loopback gives the socket and the connection; controller names outside the table keep the default.
#include "korvel/transport/tuic/common/quic.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>

#include "korvel/common/net/socket.h"
#include "korvel/transport/tuic/congestion/bbr_sender.h"
#include "korvel/transport/tuic/congestion/cubic_sender.h"
#include "korvel/transport/tuic/congestion_v2/bbr_sender.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"
#include "tests/support/log_lines.h"

namespace korvel::tuic::common {
namespace {

using testsupport::await;

// Opens plain UDP sockets on loopback and counts them.
struct CountingDialer final : PacketDialer {
  // Atomic because the dial may run on a runtime thread while the test reads it. It goes up before
  // the socket is opened, so a failed attempt counts too.
  std::atomic<int> opened{0};
  // Keeps the latest socket, so a test can check that the dial hands out this very one.
  net::PacketConnPtr last;
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override {
    co_return Fail("not used");
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    ++opened;
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    if (!pc) co_return Fail(pc.error());
    last = *pc;
    co_return net::PacketConnPtr(*pc);
  }
};

// The count includes the entries "." and ".." and the descriptor of the directory being read. Only
// the difference between two calls means anything.
int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

struct Server {
  std::shared_ptr<quic::Listener> listener;
  // Shared with the hello callback, which the listener holds and may still call while this object
  // is being taken down.
  std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
  Server() {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    EXPECT_TRUE(pc);
    tls::ServerOptions so;
    so.certificate = quic::testlink::PairOf(quic::testlink::cert());
    // The names the hellos carried (one hello at a time in these tests).
    so.onClientHello = [names = names](const tls::ClientHello& h) {
      names->push_back(h.ServerName());
      // An empty Error lets the handshake go on; the callback only takes notes.
      return Error();
    };
    auto l = quic::Listener::Listen(*pc, so, {});
    EXPECT_TRUE(l);
    listener = *l;
  }
  ~Server() {
    // Waits up to 4 s (400 times 10 ms) for the connections to end, so that one test's leftovers
    // do not run on into the next, which may count descriptors.
    listener->Close();
    for (int i = 0; i < 400 && listener->Live() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string Addr() const { return listener->Addr().String(); }
};

TEST(DialQuic, NonLiteralAddressOpensNoSocket) {
  auto pd = std::make_shared<CountingDialer>();
  auto sd = NewQuicSocketDialer(pd, quic::testlink::Trusting(quic::testlink::cert()), {});
  // The name would have to be resolved first, so the dial must fail before it asks for a socket.
  // The error has to name the address it was given.
  auto r = await(sd->DialContext(Context::Background(), "udp", "localhost:443"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("localhost:443"), std::string::npos);
  EXPECT_EQ(pd->opened.load(), 0);
}

TEST(DialQuic, HandshakeFailureClosesItsSocketAndSuccessGivesBoth) {
  Server srv;
  auto pd = std::make_shared<CountingDialer>();
  // Taken once the server is up, so the server's own socket is part of the baseline and only what
  // the dial opens can change the count.
  int before = openFds();
  auto untrusted = std::make_shared<ca::TLSConfig>();
  // The name matches the one the trusting configuration sends, so what makes this handshake fail
  // is the missing trust in the certificate.
  untrusted->ServerName = "localhost";
  auto r = await(DialQuic(Context::Background(), srv.Addr(), {}, pd, untrusted, {}, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(pd->opened.load(), 1);
  // The batched socket's own descriptor is closed by the connection's driver as it ends, a moment after the dial
  // has failed.
  for (int i = 0; i < 500 && openFds() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(openFds(), before) << "the failed dial left its socket open";

  auto ok = await(DialQuic(Context::Background(), srv.Addr(), {}, pd, quic::testlink::Trusting(quic::testlink::cert()),
                           {}, false));
  ASSERT_TRUE(ok) << ok.error().Text();
  // The result must carry the dialer's own socket, since the caller needs it to close both parts
  // together, as the carrier below does.
  EXPECT_EQ(ok->socket, pd->last);
  EXPECT_TRUE(ok->conn->ConnectionState().PeerCertificates.size() == 1);
  quicNetConn carrier(ok->conn, ok->socket);
  EXPECT_FALSE(carrier.Close());
  // Closing the carrier has to end the connection as well, and as a close by the application, not
  // as a time-out or a transport error.
  EXPECT_TRUE(await(ok->conn->Done()).Is(quic::ErrApplicationClose()));
}

// No server name goes out, yet the certificate is still checked against the configured one.
TEST(DialQuic, DisabledSNISendsNoNameAndStillVerifies) {
  Server srv;
  auto pd = std::make_shared<CountingDialer>();
  auto ok = await(DialQuic(Context::Background(), srv.Addr(), {}, pd, quic::testlink::Trusting(quic::testlink::cert()),
                           {}, false, true));
  ASSERT_TRUE(ok) << ok.error().Text();
  ok->conn->CloseWithError(0, "");
  auto wrong = quic::testlink::Trusting(quic::testlink::cert());
  // Changes only the name the certificate is checked against. The dial must fail even though this
  // name is never sent.
  wrong->ServerName = "wrong.test";
  auto bad = await(DialQuic(Context::Background(), srv.Addr(), {}, pd, wrong, {}, false, true));
  EXPECT_FALSE(bad);
  auto named = await(DialQuic(Context::Background(), srv.Addr(), {}, pd,
                              quic::testlink::Trusting(quic::testlink::cert()), {}, false, false));
  ASSERT_TRUE(named) << named.error().Text();
  named->conn->CloseWithError(0, "");
  // One entry per dial, in order. The second dial is listed although it failed, because the server
  // notes the hello before the client gets to judge the certificate.
  EXPECT_EQ(*srv.names, (std::vector<std::string>{"", "", "localhost"}));
}

TEST(SetCongestionController, InstallsByNameOrKeepsTheDefault) {
  Server srv;
  auto pd = std::make_shared<CountingDialer>();
  // All cases share this connection, each installing its controller over the one before. The rows
  // that change nothing must therefore stand at the top of the table, while the default is still
  // in place.
  auto ok = await(DialQuic(Context::Background(), srv.Addr(), {}, pd, quic::testlink::Trusting(quic::testlink::cert()),
                           {}, false));
  ASSERT_TRUE(ok) << ok.error().Text();
  enum Kind { kDefault, kCubic, kBbr, kLegacyBbr };
  struct Case {
    const char* name;
    const char* logged;  // nullptr: nothing
    Kind kind;
    int64_t window;  // 0: 32 × the packet size
  } cases[] = {
      {"bbr_kalvo", "unknown congestion controller bbr_kalvo, keeping the default", kDefault, 0},
      {"BBR", "unknown congestion controller BBR, keeping the default", kDefault, 0},
      {"", nullptr, kDefault, 0},
      {"cubic", nullptr, kCubic, 0},
      {"new_reno", nullptr, kCubic, 0},
      {"bbr", nullptr, kBbr, 0},
      {"bbr_kalvo_v2", nullptr, kBbr, 0},
      {"bbr_kalvo_v1", nullptr, kLegacyBbr, 32 * 1280},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvolen::test::logLines lines;
    SetCongestionController(ok->conn, c.name, 0, "");
    if (c.logged) {
      EXPECT_TRUE(lines.WaitFor(tarvolen::test::startsWith(c.logged)));
    } else {
      // The absence of a line cannot be waited for, so the test gives a late one 50 ms to turn up.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(lines.Lines().empty());
    }
    Kind kind = kDefault;
    bool known = false;
    int64_t window = 0;
    // The controller belongs to the connection's core, so its type and window are copied out
    // inside the callback and no pointer to it is kept.
    ok->conn->WithCore([&](quic::Connection& x) {
      auto* cc = &x.Congestion();
      if (dynamic_cast<quic::NewReno*>(cc)) known = true, kind = kDefault;
      if (dynamic_cast<congestion::cubicSender*>(cc)) known = true, kind = kCubic;
      if (dynamic_cast<congestion_v2::bbrSender*>(cc)) known = true, kind = kBbr;
      if (dynamic_cast<congestion::bbrSender*>(cc)) known = true, kind = kLegacyBbr;
      window = cc->GetCongestionWindow();
    });
    // Without this check a controller of a fifth type would pass as the default, because kind
    // starts out as kDefault.
    EXPECT_TRUE(known);
    EXPECT_EQ(kind, c.kind);  // the names that keep the default come first
    if (c.kind != kDefault) {
      EXPECT_EQ(window, c.window ? c.window : 32 * int64_t(ok->conn->InitialPacketSize()));
    }
  }
  ok->conn->CloseWithError(0, "");
  await(ok->conn->Done());
}

TEST(NewCongestionController, BbrWindowsOnInstall) {
  // With cwnd 0 the window is 32 packets: 32 * 1252 = 40064 for "bbr". The v1 sender counts its
  // starting window in packets of 1280 whatever p is, so it gives 40960 for both sizes, and 20 *
  // 1280 = 25600 for cwnd 20. The upper and lower limits do follow p.
  struct Case {
    const char* name;
    int cwnd;
    uint16_t p;
    int64_t window, maxWindow, minWindow;
  } cases[] = {
      {"bbr", 0, 1252, 40064, 20000 * 1252, 4 * 1252},
      {"bbr", 10, 1252, 12520, 20000 * 1252, 4 * 1252},
      {"bbr_kalvo_v2", 0, 1452, 32 * 1452, 20000 * 1452, 4 * 1452},
      {"bbr_kalvo_v1", 0, 1252, 40960, 10000 * 1252, 4 * 1252},
      {"bbr_kalvo_v1", 0, 1452, 40960, 10000 * 1452, 4 * 1452},
      {"bbr_kalvo_v1", 20, 1452, 20 * 1280, 10000 * 1452, 4 * 1452},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cwnd) + " " + std::to_string(c.p));
    auto cc = NewCongestionController(c.name, c.cwnd, "conservative", c.p);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->GetCongestionWindow(), c.window);
    if (auto* s = dynamic_cast<congestion_v2::bbrSender*>(cc.get())) {
      EXPECT_EQ(s->MaxCongestionWindow(), c.maxWindow);
      EXPECT_EQ(s->MinCongestionWindow(), c.minWindow);
      EXPECT_EQ(s->MaxDatagramSize(), c.p);
      EXPECT_EQ(s->profile(), "conservative");
      EXPECT_EQ(s->HighGain(), 2.25);
    } else {
      auto* l = dynamic_cast<congestion::bbrSender*>(cc.get());
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->MaxCongestionWindow(), c.maxWindow);
      EXPECT_EQ(l->MinCongestionWindow(), c.minWindow);
      // This is 10000 * 1280 and so does not move with p, unlike the maximum window, which is
      // 12520000 for p = 1252.
      EXPECT_EQ(l->RecoveryWindow(), 12800000);
    }
  }
}

TEST(NewCongestionController, WindowsOnInstall) {
  struct Case {
    const char* name;
    int cwnd;
    uint16_t p;
    int64_t window;
  } cases[] = {
      {"cubic", 0, 1252, 32 * 1252},
      {"cubic", 100, 1252, 32 * 1252},  // cwnd only moves the BBR senders
      {"new_reno", 100, 1452, 32 * 1452},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.p));
    auto cc = NewCongestionController(c.name, c.cwnd, "", c.p);
    auto* s = dynamic_cast<congestion::cubicSender*>(cc.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetCongestionWindow(), c.window);
    // A packet has to be on record as sent before it can be reported lost on the next line. The
    // loss cuts the window to 0.7 of its size, rounded down: 40064 becomes 28044.
    s->OnPacketSent(quic::Time{} + std::chrono::hours(1), 0, 0, c.p, true);
    s->OnCongestionEvent(0, c.p, c.p);
    EXPECT_EQ(s->GetCongestionWindow(), int64_t(double(c.window) * 0.7)) << "the maximum datagram size is P";
  }
  // Names are matched by exact case, and an unknown one gives null, not a fallback controller.
  EXPECT_EQ(NewCongestionController("BBR", 0, "", 1252), nullptr);
}

}  // namespace
}  // namespace korvel::tuic::common
