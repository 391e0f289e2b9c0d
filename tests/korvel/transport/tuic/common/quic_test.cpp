// The shared QUIC dial: a non-literal address opens no socket, a failed handshake closes the one it opened, a
// dial over loopback gives the socket and the connection; controller names outside the table keep the default.
#include "korvel/transport/tuic/common/quic.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>

#include "korvel/common/net/socket.h"
#include "korvel/transport/tuic/congestion/cubic_sender.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"
#include "tests/support/log_lines.h"

namespace korvel::tuic::common {
namespace {

using testsupport::await;

// Opens plain UDP sockets on loopback and counts them.
struct CountingDialer final : PacketDialer {
  std::atomic<int> opened{0};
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

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

struct Server {
  std::shared_ptr<quic::Listener> listener;
  Server() {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    EXPECT_TRUE(pc);
    tls::ServerOptions so;
    so.certificate = quic::testlink::PairOf(quic::testlink::cert());
    auto l = quic::Listener::Listen(*pc, so, {});
    EXPECT_TRUE(l);
    listener = *l;
  }
  ~Server() {
    listener->Close();
    for (int i = 0; i < 400 && listener->Live() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string Addr() const { return listener->Addr().String(); }
};

TEST(DialQuic, NonLiteralAddressOpensNoSocket) {
  auto pd = std::make_shared<CountingDialer>();
  auto sd = NewQuicSocketDialer(pd, quic::testlink::Trusting(quic::testlink::cert()), {});
  auto r = await(sd->DialContext(Context::Background(), "udp", "localhost:443"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("localhost:443"), std::string::npos);
  EXPECT_EQ(pd->opened.load(), 0);
}

TEST(DialQuic, HandshakeFailureClosesItsSocketAndSuccessGivesBoth) {
  Server srv;
  auto pd = std::make_shared<CountingDialer>();
  int before = openFds();
  auto untrusted = std::make_shared<ca::TLSConfig>();
  untrusted->ServerName = "localhost";
  auto r = await(DialQuic(Context::Background(), srv.Addr(), {}, pd, untrusted, {}, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(pd->opened.load(), 1);
  EXPECT_EQ(openFds(), before) << "the failed dial left its socket open";

  auto ok = await(DialQuic(Context::Background(), srv.Addr(), {}, pd, quic::testlink::Trusting(quic::testlink::cert()),
                           {}, false));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->socket, pd->last);
  EXPECT_TRUE(ok->conn->ConnectionState().PeerCertificates.size() == 1);
  quicNetConn carrier(ok->conn, ok->socket);
  EXPECT_FALSE(carrier.Close());
  EXPECT_TRUE(await(ok->conn->Done()).Is(quic::ErrApplicationClose()));
}

TEST(SetCongestionController, InstallsByNameOrKeepsTheDefault) {
  Server srv;
  auto pd = std::make_shared<CountingDialer>();
  auto ok = await(DialQuic(Context::Background(), srv.Addr(), {}, pd, quic::testlink::Trusting(quic::testlink::cert()),
                           {}, false));
  ASSERT_TRUE(ok) << ok.error().Text();
  struct Case {
    const char* name;
    const char* logged;  // nullptr: nothing
    bool installs;
  } cases[] = {
      {"bbr", "congestion controller bbr is not supported yet", false},
      {"bbr_kalvo", "unknown congestion controller bbr_kalvo, keeping the default", false},
      {"BBR", "unknown congestion controller BBR, keeping the default", false},
      {"", nullptr, false},
      {"cubic", nullptr, true},
      {"new_reno", nullptr, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvolen::test::logLines lines;
    SetCongestionController(ok->conn, c.name, 0, "");
    if (c.logged) {
      EXPECT_TRUE(lines.WaitFor(tarvolen::test::startsWith(c.logged)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(lines.Lines().empty());
    }
    bool isDefault = false, isCubic = false;
    int64_t window = 0;
    ok->conn->WithCore([&](quic::Connection& x) {
      isDefault = dynamic_cast<quic::NewReno*>(&x.Congestion()) != nullptr;
      isCubic = dynamic_cast<congestion::cubicSender*>(&x.Congestion()) != nullptr;
      window = x.Congestion().GetCongestionWindow();
    });
    EXPECT_EQ(isDefault, !c.installs);
    EXPECT_EQ(isCubic, c.installs);
    if (c.installs) {
      EXPECT_EQ(window, 32 * int64_t(ok->conn->InitialPacketSize()));
    }
  }
  ok->conn->CloseWithError(0, "");
  await(ok->conn->Done());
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
    s->OnPacketSent(quic::Time{} + std::chrono::hours(1), 0, 0, c.p, true);
    s->OnCongestionEvent(0, c.p, c.p);
    EXPECT_EQ(s->GetCongestionWindow(), int64_t(double(c.window) * 0.7)) << "the maximum datagram size is P";
  }
  EXPECT_EQ(NewCongestionController("BBR", 0, "", 1252), nullptr);
}

}  // namespace
}  // namespace korvel::tuic::common
