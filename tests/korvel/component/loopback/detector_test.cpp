/*
 * Checks that connections which would loop back into the program are refused. Outbound connections
 * are registered through NewConn or NewPacketConn, which hand back a wrapper; CheckConn and
 * CheckPacketConn compare an inbound record with what is registered, and closing the wrapper drops
 * the entry. TCP is matched by both ends of a connection, UDP by its local port and a source
 * address of this machine. The UDP test replaces the interface list with a fixed one and flushes
 * the cache around each change, because lookups are reused.
 */
#include "korvel/component/loopback/detector.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/iface/iface.h"

namespace korvel::loopback {
namespace {

namespace asio = boost::asio;
using net::Deadline;

// Lets the test thread block on a coroutine that runs on the runtime's executor; get() hands back
// the result, or throws what the coroutine threw.
template <class T>
T sync(net::Task<T> t) {
  return asio::co_spawn(runtime::Executor(), std::move(t), asio::use_future).get();
}

// A kernel socket as an outbound's connection, counting closes.
class outConn : public constant::Conn {
 public:
  explicit outConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Error Close() override {
    // Counts calls, not successes, so a wrapper that swallowed a second Close would show.
    ++closes;
    return c_->Close();
  }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  int closes = 0;

 private:
  net::ConnPtr c_;
};

class outPacketConn : public constant::PacketConn {
 public:
  explicit outPacketConn(net::EnhancePacketConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override { return c_->ReadFrom(b); }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override {
    return c_->WriteTo(b, to);
  }
  net::Task<net::PacketRead> WaitReadFrom() override { return c_->WaitReadFrom(); }
  net::Task<Error> ResolveUDP(ContextPtr, constant::MetadataPtr) override { co_return Error(); }
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  Error SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }

 private:
  net::EnhancePacketConnPtr c_;
};

// A proxy inbound's record: it reached the listener at dst, which asks for dst.
constant::Metadata inbound(const IP& src, uint16_t srcPort, const IP& dst, uint16_t dstPort) {
  // Type keeps its default here. The reached listener is set equal to the destination, as for a
  // client that asks a proxy for the proxy's own address; IP() with port 0 gives an unknown end.
  constant::Metadata m;
  m.SrcIP = src;
  m.SrcPort = srcPort;
  m.DstIP = dst;
  m.DstPort = dstPort;
  m.InIP = dst;
  m.InPort = dstPort;
  return m;
}

IP ip(std::string_view s) { return *IP::Parse(s); }
HostPort hp(std::string_view s) { return *HostPort::Parse(s); }

// An outbound connection that only has its two ends.
class stubConn : public constant::Conn {
 public:
  stubConn(HostPort local, HostPort remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return size_t{0}; }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return local_; }
  HostPort RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }

 private:
  HostPort local_, remote_;
};

TEST(Loopback, RefusesOnlyAnInboundThatMatchesBothEndsOfAnOutbound) {
  auto d = newDetector(false);
  // Back to the kernel's own mixed port; and out to a server from a local port a client may share.
  auto toSelf = d.NewConn(std::make_shared<stubConn>(hp("127.0.0.1:40000"), hp("127.0.0.1:7890")));
  // The local end is written as a mapped IPv4 address while the cases below give the same source
  // in plain form; the two must count as equal.
  auto out = d.NewConn(std::make_shared<stubConn>(hp("[::ffff:10.0.0.5]:40001"), hp("93.184.216.34:443")));
  using constant::Type;
  // For SOCKS5 and HTTP the source must be an outbound's local end and the reached listener its
  // remote end. The requested name does not decide: a request for example.com from port 40000 that
  // reached 7890 is refused. For TUN, REDIR and TPROXY the destination is compared with the remote
  // end instead, so port 40001 going to 443 is refused although the REDIR listener is on 7892, and
  // going to 80 it passes.
  struct Case {
    const char* name;
    Type type;
    const char *src, *in, *dst;  // in: the listener the inbound reached, "" when unknown
    bool refused;
  } cases[] = {
      {"both ends", Type::SOCKS5, "127.0.0.1:40000", "127.0.0.1:7890", "127.0.0.1:7890", true},
      {"mapped source", Type::HTTP, "[::ffff:127.0.0.1]:40000", "127.0.0.1:7890", "example.com:80", true},
      {"other listener", Type::SOCKS5, "127.0.0.1:40000", "127.0.0.1:7891", "127.0.0.1:7891", false},
      {"other listener address", Type::SOCKS5, "127.0.0.1:40000", "127.0.0.2:7890", "127.0.0.2:7890", false},
      {"other source port", Type::SOCKS5, "127.0.0.1:40002", "127.0.0.1:7890", "127.0.0.1:7890", false},
      {"reached address unknown", Type::SOCKS5, "127.0.0.1:40000", "", "127.0.0.1:7890", false},
      {"shared port, other peer", Type::SOCKS5, "10.0.0.5:40001", "127.0.0.1:7890", "93.184.216.34:443", false},
      {"captured on its way out", Type::TUN, "10.0.0.5:40001", "", "93.184.216.34:443", true},
      {"redirected on its way out", Type::REDIR, "10.0.0.5:40001", "127.0.0.1:7892", "93.184.216.34:443", true},
      {"captured, other peer", Type::TPROXY, "10.0.0.5:40001", "", "93.184.216.34:80", false},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Type = c.type;
    auto src = hp(c.src);
    m.SrcIP = src.Addr();
    m.SrcPort = src.Port();
    // InIP and InPort stay unset when the listener is unknown, and a proxy inbound like that must
    // pass even if its source matches.
    if (*c.in) {
      m.InIP = hp(c.in).Addr();
      m.InPort = hp(c.in).Port();
    }
    ASSERT_FALSE(m.SetRemoteAddress(c.dst)) << c.name;
    EXPECT_EQ(d.CheckConn(m).Is(ErrReject()), c.refused) << c.name;
  }
  // The close goes through the wrapper, and the same source and listener that were refused above
  // must then pass.
  toSelf->Close();
  constant::Metadata again;
  again.SrcIP = ip("127.0.0.1");
  again.SrcPort = 40000;
  again.InIP = ip("127.0.0.1");
  again.InPort = 7890;
  EXPECT_FALSE(d.CheckConn(again)) << "closed: forgotten";
  out->Close();
}

TEST(Loopback, RejectsAnInboundFromItsOwnTcpConnectionUntilClosed) {
  auto ln = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(ln) << ln.error().Text();
  uint16_t port = (*ln)->Addr().Port();
  auto raw = sync(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port)));
  ASSERT_TRUE(raw) << raw.error().Text();
  auto inner = std::make_shared<outConn>(*raw);
  auto d = newDetector(false);
  auto conn = d.NewConn(inner);
  // An enabled detector hands back a wrapper, not the connection itself, since it has to notice
  // the close.
  ASSERT_NE(conn.get(), inner.get());
  // The inbound side sees the dialled socket's address as its peer.
  auto accepted = sync((*ln)->Accept());
  ASSERT_TRUE(accepted) << accepted.error().Text();
  auto local = (*accepted)->RemoteAddr();
  ASSERT_EQ(local, inner->LocalAddr());

  // The dialled socket comes back in as an inbound connection to the listener.
  auto loop = inbound(local.Addr(), local.Port(), IP::V4(127, 0, 0, 1), port);
  auto err = d.CheckConn(loop);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrReject()));
  EXPECT_EQ(err.Text(), "reject loopback connection to: 127.0.0.1:" + std::to_string(port));
  // The mapped form of the same source has to match too, as a dual-stack socket reports IPv4 peers
  // that way.
  auto mapped = inbound(ip("::ffff:127.0.0.1"), local.Port(), IP::V4(127, 0, 0, 1), port);
  EXPECT_TRUE(d.CheckConn(mapped).Is(ErrReject()));
  EXPECT_FALSE(d.CheckConn(inbound(local.Addr(), static_cast<uint16_t>(local.Port() + 1), IP(), 0)));
  EXPECT_FALSE(d.CheckConn(inbound(ip("127.0.0.2"), local.Port(), IP(), 0)));
  EXPECT_FALSE(d.CheckConn(inbound(IP(), 0, IP(), 0)));

  // Closing twice drops the record once and closes the socket both times.
  conn->Close();
  conn->Close();
  EXPECT_EQ(inner->closes, 2);
  EXPECT_FALSE(d.CheckConn(loop));
  (*accepted)->Close();
  (*ln)->Close();
}

TEST(Loopback, RejectsUdpFromLocalAddressesOnARecordedPort) {
  iface::SetListerForTest([]() -> Result<std::vector<platform::netif::Interface>> {
    platform::netif::Interface lo{1, 65536, "lo", {}, platform::netif::kFlagUp | platform::netif::kFlagLoopback,
                                  {*Prefix::Parse("127.0.0.1/8")}};
    platform::netif::Interface eth{2, 1500, "eth0", {}, platform::netif::kFlagUp, {*Prefix::Parse("10.0.0.5/24")}};
    return std::vector{lo, eth};
  });
  // Drops a table that an earlier lookup may have stored, so the two interfaces above are the ones
  // consulted.
  iface::FlushCache();
  auto pc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(pc) << pc.error().Text();
  uint16_t port = (*pc)->LocalAddr().Port();
  auto d = newDetector(false);
  auto conn = d.NewPacketConn(std::make_shared<outPacketConn>(*pc));

  // The socket is bound to loopback, yet eth0's own address on the same port is rejected: the
  // record is matched by port, and the source only has to be local. Loopback addresses that no
  // interface lists, such as ::1, are rejected too, while a neighbour in eth0's /24 passes, so
  // lying in the prefix is not enough.
  struct Case {
    const char* src;
    bool rejected;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.9", true}, {"::ffff:127.0.0.1", true}, {"::1", true},
               {"10.0.0.5", true},  {"10.0.0.6", false}, {"2001:db8::1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto err = d.CheckPacketConn(inbound(ip(c.src), port, IP::V4(127, 0, 0, 1), 53));
    EXPECT_EQ(err.Is(ErrReject()), c.rejected) << err.Text();
    if (c.rejected) {
      EXPECT_EQ(err.Text(), "reject loopback connection to: 127.0.0.1:53");
    }
  }
  EXPECT_FALSE(d.CheckPacketConn(inbound(ip("127.0.0.1"), static_cast<uint16_t>(port + 1), IP(), 0)));
  conn->Close();
  EXPECT_FALSE(d.CheckPacketConn(inbound(ip("127.0.0.1"), port, IP(), 0)));

  // A failing interface lookup fails the check.
  iface::SetListerForTest([]() -> Result<std::vector<platform::netif::Interface>> { return Fail("netlink down"); });
  iface::FlushCache();
  // The same source passed just above after the close, so the error comes from the lookup and not
  // from a record. Without the flush the stored table could have answered.
  EXPECT_EQ(d.CheckPacketConn(inbound(ip("127.0.0.1"), port, IP(), 0)).Text(), "netlink down");
  // Puts the system's list back, and the flush after it clears the failure, which later lookups
  // could otherwise reuse.
  iface::SetListerForTest(nullptr);
  iface::FlushCache();
}

TEST(Loopback, EmptyDetectorPassesEverything) {
  auto d = newDetector(true);
  EXPECT_FALSE(d);
  auto pair = sync(net::LoopbackPair());
  ASSERT_TRUE(pair);
  auto inner = std::make_shared<outConn>(pair->first);
  // With detection off the connection comes back unwrapped, so nothing is registered and a check
  // of its own address passes.
  EXPECT_EQ(d.NewConn(inner).get(), inner.get());
  auto local = inner->LocalAddr();
  EXPECT_FALSE(d.CheckConn(inbound(local.Addr(), local.Port(), IP(), 0)));
  EXPECT_FALSE(d.CheckPacketConn(inbound(local.Addr(), local.Port(), IP(), 0)));
  pair->first->Close();
  pair->second->Close();
}

TEST(Loopback, EnvironmentBooleans) {
  // The spelling must match exactly: mixed case such as tRUE, a leading blank, yes and on count as
  // false.
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(parseEnvBool(on)) << on;
  for (const char* off : {"0", "f", "false", "FALSE", "yes", "on", "tRUE", "", " true"})
    EXPECT_FALSE(parseEnvBool(off)) << off;
}

// Run by ctest with DISABLE_LOOPBACK_DETECTOR set.
TEST(LoopbackEnv, FollowsTheSwitch) {
  const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
  if (!v) GTEST_SKIP() << "run with DISABLE_LOOPBACK_DETECTOR set";
  // The sense is inverted: a true value turns detection off, so the detector tests false.
  EXPECT_EQ(static_cast<bool>(NewDetector()), !parseEnvBool(v)) << v;
}

}  // namespace
}  // namespace korvel::loopback
