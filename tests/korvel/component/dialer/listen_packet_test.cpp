/*
 * Opens UDP sockets through ListenPacket and reads back from the kernel what was done to them: the
 * interface they are bound to, address reuse, the local address, and the errors for unusable
 * input. The interface can come from an option, a process-wide default or a finder, so the fixture
 * clears the last two after each test. Tests reach the descriptor through one helper, and the last
 * test sends a real datagram to show that an IPv6 socket also receives IPv4.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/iface/iface.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::dialer {
namespace {

namespace asio = boost::asio;
using korvel::testing::Sync;

// Returns the option's value, or -1 when pc gives no access to its descriptor. No test expects -1,
// so that case also fails the caller's comparison.
int sockOpt(net::PacketConn& pc, int level, int opt) {
  int v = -1;
  auto* raw = dynamic_cast<net::RawConn*>(&pc);
  EXPECT_NE(raw, nullptr);
  if (!raw) return v;
  EXPECT_FALSE(raw->Control([&](int fd) {
    socklen_t n = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, opt, &v, &n), 0);
  }));
  return v;
}

class fixedFinder final : public InterfaceFinder {
 public:
  explicit fixedFinder(std::string name) : name_(std::move(name)) {}
  std::string FindInterfaceName(const IP& ip) override {
    asked = ip;
    return name_;
  }
  IP asked;

 private:
  std::string name_;
};

class ListenPacketTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a default set by one row cannot reach the next test.
  void TearDown() override {
    SetDefaultBindInterface("");
    SetDefaultBindInterfaceFinder(nullptr);
  }
  static AddrPort ap(const char* s) { return *AddrPort::Parse(s); }
};

TEST_F(ListenPacketTest, InterfaceChoiceAndLoopbackPeers) {
  int lo = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  auto finder = std::make_shared<fixedFinder>("lo");
  struct {
    const char* why;
    const char* remote;
    const char* local;
    std::vector<Option> opts;
    std::string defaultIface;
    bool useFinder;
    // The expected SO_BINDTOIFINDEX value: the index of lo, or 0 for a socket bound to no
    // interface.
    int boundTo;
  } cases[] = {
      {"option", "192.0.2.1:53", "", {WithInterface("lo")}, "", false, lo},
      {"process default", "192.0.2.1:53", "", {}, "lo", false, lo},
      {"finder", "[::ffff:192.0.2.7]:53", "", {}, "", true, lo},
      {"nothing named", "192.0.2.1:53", "", {}, "", false, 0},
      {"loopback peer", "127.0.0.1:53", "", {WithInterface("lo")}, "lo", true, 0},
      {"mapped loopback peer", "[::ffff:127.0.0.1]:53", "", {WithInterface("lo")}, "", false, 0},
      {"IPv6 loopback peer", "[::1]:53", ":0", {WithInterface("lo")}, "", false, 0},
      // The step looks at the local address of a packet socket: a loopback one is never bound.
      {"loopback local address", "192.0.2.1:53", "127.0.0.1:0", {WithInterface("lo")}, "", false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetDefaultBindInterface(c.defaultIface);
    SetDefaultBindInterfaceFinder(c.useFinder ? finder : nullptr);
    auto pc = ListenPacket(Context::Background(), "udp", c.local, ap(c.remote), c.opts);
    ASSERT_TRUE(pc) << pc.error().Text();
    EXPECT_EQ(sockOpt(**pc, SOL_SOCKET, SO_BINDTOIFINDEX), c.boundTo);
    (*pc)->Close();
  }
  EXPECT_EQ(finder->asked, IP::V4(192, 0, 2, 7)) << "the finder is asked with the unmapped peer";
}

TEST_F(ListenPacketTest, ReuseFallbackAndErrors) {
  auto remote = ap("192.0.2.1:53");
  for (bool reuse : {false, true}) {
    auto pc = ListenPacket(Context::Background(), "udp4", "127.0.0.1:0", remote, {WithAddrReuse(reuse)});
    ASSERT_TRUE(pc);
    EXPECT_EQ(sockOpt(**pc, SOL_SOCKET, SO_REUSEADDR), reuse ? 1 : 0);
    (*pc)->Close();
  }

  // Fallback: the interface's own address takes the place of the local address; the port is kept.
  iface::FlushCache();
  auto fb = ListenPacket(Context::Background(), "udp", "", remote, {WithInterface("lo"), WithFallbackBind(true)});
  ASSERT_TRUE(fb) << fb.error().Text();
  EXPECT_EQ((*fb)->LocalAddr().Addr(), IP::V4(127, 0, 0, 1));
  EXPECT_EQ(sockOpt(**fb, SOL_SOCKET, SO_BINDTOIFINDEX), 0);
  uint16_t port = (*fb)->LocalAddr().Port();
  (*fb)->Close();
  auto kept = ListenPacket(Context::Background(), "udp", ":" + std::to_string(port), remote,
                           {WithInterface("lo"), WithFallbackBind(true)});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ((*kept)->LocalAddr().String(), "127.0.0.1:" + std::to_string(port));
  (*kept)->Close();

  auto missing = ListenPacket(Context::Background(), "udp", "", remote, {WithInterface("tv-no-such0")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "interface not found");
  // Rejected in turn: a network that is not UDP, a host name where an IP is needed, an IPv4
  // address for udp6, and a port above 65535.
  for (auto [net, local] : {std::pair{"tcp", ""}, {"udp", "localhost:0"}, {"udp6", "127.0.0.1:0"}, {"udp", ":99999"}}) {
    auto r = ListenPacket(Context::Background(), net, local, remote);
    EXPECT_FALSE(r) << net << " " << local;
  }
}

TEST_F(ListenPacketTest, DualStackSocketCarriesDatagrams) {
  auto pc = ListenPacket(Context::Background(), "udp", "", ap("127.0.0.1:53"));
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_TRUE((*pc)->LocalAddr().Addr().Is6()) << "an empty host with udp listens on both families";
  uint16_t port = (*pc)->LocalAddr().Port();

  auto peer = ListenPacket(Context::Background(), "udp4", "127.0.0.1:0", ap("127.0.0.1:53"));
  ASSERT_TRUE(peer);
  const char ping[] = "ping";
  // Sends 4 of the array's 5 bytes, leaving out the terminating zero. The kernel queues the
  // datagram, so the read can start after the write is done.
  auto w = Sync((*peer)->WriteTo(std::as_bytes(std::span(ping, 4)), HostPort(IP::V4(127, 0, 0, 1), port)));
  ASSERT_TRUE(w) << w.error().Text();
  std::byte b[16];
  auto r = Sync((*pc)->ReadFrom(b));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->first, 4u);
  EXPECT_EQ(r->second.Addr().Unmap(), IP::V4(127, 0, 0, 1));
  EXPECT_EQ(r->second.Port(), (*peer)->LocalAddr().Port());
  (*pc)->Close();
  (*peer)->Close();
}

}  // namespace
}  // namespace korvel::dialer
