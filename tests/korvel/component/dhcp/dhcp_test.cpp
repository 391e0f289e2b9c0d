// The DHCP codec, the DISCOVER/OFFER exchange over a loopback socket, and the DHCP nameserver's lookup rules on a
// test clock.
#include "korvel/component/dhcp/dhcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/iface/iface.h"
#include "korvel/dns/dhcp.h"
#include "korvel/dns/msg.h"
#include "tests/support/await.h"
#include "tests/support/virtual_clock.h"

namespace korvel::dhcp {
namespace {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::start;

const std::vector<uint8_t> kHW = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint32_t kXid = 0x1a2b3c4d;

using Bytes = std::vector<uint8_t>;

// A server's answer: BOOTREPLY with the given id, hardware address, message type and extra options.
Bytes reply(uint32_t xid, const Bytes& hw, uint8_t type, const Bytes& options) {
  Bytes m = *NewDiscover(hw, xid);
  m.resize(240);
  m[0] = 2;
  m[16] = 10;  // yiaddr 10.78.0.50
  m[19] = 50;
  m.insert(m.end(), {kOptMessageType, 1, type});
  m.insert(m.end(), options.begin(), options.end());
  m.push_back(kOptEnd);
  return m;
}
const Bytes kDNS2 = {kOptDNS, 8, 192, 0, 2, 53, 192, 0, 2, 54};

std::vector<std::string> texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (auto& ip : ips) out.push_back(ip.String());
  return out;
}

TEST(DhcpCodec, DiscoverBytes) {
  auto d = NewDiscover(kHW, kXid);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->size(), 236u + 4 + 10);
  const Bytes head = {1, 1, 6, 0, 0x1a, 0x2b, 0x3c, 0x4d, 0, 0, 0x80, 0};
  EXPECT_EQ(Bytes(d->begin(), d->begin() + 12), head) << "BOOTREQUEST, Ethernet, hops 0, xid, secs 0, broadcast";
  EXPECT_EQ(Bytes(d->begin() + 12, d->begin() + 28), Bytes(16, 0)) << "all four addresses 0.0.0.0";
  Bytes chaddr = kHW;
  chaddr.resize(16);
  EXPECT_EQ(Bytes(d->begin() + 28, d->begin() + 44), chaddr);
  EXPECT_EQ(Bytes(d->begin() + 44, d->begin() + 236), Bytes(192, 0)) << "no server or file name";
  const Bytes tail = {99, 130, 83, 99, 53, 1, 1, 55, 4, 1, 3, 15, 6, 255};
  EXPECT_EQ(Bytes(d->begin() + 236, d->end()), tail);

  auto m = ParseMessage(*d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Xid, kXid);
  EXPECT_EQ(m->Flags, kFlagBroadcast);
  EXPECT_EQ(m->MessageType(), kDiscover);
  EXPECT_EQ(*m->Option(kOptParameterList), (Bytes{1, 3, 15, 6}));

  EXPECT_FALSE(NewDiscover(Bytes(17, 1), kXid)) << "a hardware address longer than chaddr";
}

TEST(DhcpCodec, WhichDatagramAnswers) {
  Bytes otherHW = kHW;
  otherHW[5] ^= 1;
  Bytes truncated = reply(kXid, kHW, kOffer, kDNS2);
  truncated.resize(truncated.size() - 4);  // option 6 now claims bytes past the end
  Bytes split = reply(kXid, kHW, kOffer, {kOptDNS, 4, 192, 0, 2, 53, kOptRouter, 4, 10, 78, 0, 1, kOptDNS, 4, 192, 0, 2, 54});
  Bytes request = reply(kXid, kHW, kOffer, kDNS2);
  request[0] = 1;
  struct Case {
    const char* what;
    Bytes datagram;
    OfferRead::Kind kind;
    std::vector<std::string> servers;
  } cases[] = {
      {"the answering offer", reply(kXid, kHW, kOffer, kDNS2), OfferRead::Servers, {"192.0.2.53", "192.0.2.54"}},
      {"option 6 given twice is one list", split, OfferRead::Servers, {"192.0.2.53", "192.0.2.54"}},
      {"a partial last entry is dropped", reply(kXid, kHW, kOffer, {kOptDNS, 6, 192, 0, 2, 53, 1, 2}),
       OfferRead::Servers, {"192.0.2.53"}},
      {"another transaction", reply(kXid + 1, kHW, kOffer, kDNS2), OfferRead::Skip, {}},
      {"another hardware address", reply(kXid, otherHW, kOffer, kDNS2), OfferRead::Skip, {}},
      {"an ACK", reply(kXid, kHW, kAck, kDNS2), OfferRead::Skip, {}},
      {"a request, not a reply", request, OfferRead::Skip, {}},
      {"an option past the datagram", truncated, OfferRead::Skip, {}},
      {"too short", Bytes(100, 0), OfferRead::Skip, {}},
      {"no DNS option", reply(kXid, kHW, kOffer, {kOptRouter, 4, 10, 78, 0, 1}), OfferRead::NoDNS, {}},
      {"an empty DNS option", reply(kXid, kHW, kOffer, {kOptDNS, 0}), OfferRead::NoDNS, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = readOffer(c.datagram, kXid, kHW);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(texts(r.servers), c.servers);
  }
}

// A UDP socket on loopback standing in for the DHCP server.
struct fakeServer {
  fakeServer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~fakeServer() { ::close(fd); }
  // The next datagram (within 5 s) and where it came from.
  std::optional<Bytes> Receive() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    Bytes b(2048);
    socklen_t n = sizeof from;
    ssize_t got = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return std::nullopt;
    b.resize(static_cast<size_t>(got));
    return b;
  }
  void Send(const Bytes& b) { ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from); }
  HostPort Addr() const { return HostPort(IP::V4(127, 0, 0, 1), port); }

  int fd = -1;
  uint16_t port = 0;
  sockaddr_in from{};
};

class DhcpExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(c);
    conn = *c;
  }
  void TearDown() override { conn->Close(); }

  std::future<Result<std::vector<IP>>> run(ContextPtr ctx) {
    return start(exchangeOffer(std::move(ctx), conn, kHW, kXid, server.Addr()));
  }

  fakeServer server;
  net::EnhancePacketConnPtr conn;
};

TEST_F(DhcpExchange, OnlyTheAnsweringOfferCounts) {
  auto done = run(Context::Background());
  auto discover = server.Receive();
  ASSERT_TRUE(discover) << "the DISCOVER is sent";
  auto m = ParseMessage(*discover);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Xid, kXid);
  server.Send(reply(kXid + 1, kHW, kOffer, {kOptDNS, 4, 10, 0, 0, 1}));
  server.Send(reply(kXid, kHW, kAck, {kOptDNS, 4, 10, 0, 0, 2}));
  server.Send(Bytes(50, 7));
  server.Send(reply(kXid, kHW, kOffer, kDNS2));
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
}

TEST_F(DhcpExchange, OfferWithoutServersAndSilence) {
  auto noDNS = run(Context::Background());
  ASSERT_TRUE(server.Receive());
  server.Send(reply(kXid, kHW, kOffer, {kOptRouter, 4, 10, 78, 0, 1}));
  auto r = noDNS.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DNS option not found");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto silent = run(ctx);
  ASSERT_TRUE(server.Receive());
  cancel();
  auto s = silent.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "DHCP not responding");
}

// The DHCP nameserver's lookups: when they start, how queries wait for them, and their clients. The offered
// servers are on loopback and the interface's index names no interface: a query's sockets fail at once and
// nothing leaves the machine.
constexpr int kNoIndex = 999999;
class DhcpNameserver : public ::testing::Test {
 protected:
  void SetUp() override {
    iface::SetListerForTest([this]() -> Result<std::vector<platform::netif::Interface>> {
      std::lock_guard lk(mu);
      return std::vector{platform::netif::Interface{kNoIndex, 1500, "dh0", kHW, platform::netif::kFlagUp, {addr}}};
    });
    iface::FlushCache();
  }
  void TearDown() override {
    gate.Close();
    iface::SetListerForTest(nullptr);
    iface::FlushCache();
  }

  void setAddr(const char* p) {
    {
      std::lock_guard lk(mu);
      addr = *Prefix::Parse(p);
    }
    iface::FlushCache();
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lk(clock.mu);
    clock.now += d;
  }

  dns::dnsClientPtr client(dns::DHCPLookup lookup = {}) {
    if (!lookup) {
      lookup = [this](ContextPtr ctx, std::string name) -> Task<Result<std::vector<IP>>> {
        EXPECT_EQ(name, "dh0");
        ++lookups;
        if (gated) co_await FirstOf(gate.Recv(), ctx->Wait());
        co_return servers;
      };
    }
    return dns::newDHCPClient("dh0", clock.Get<dns::DHCPClock>(), std::move(lookup));
  }
  // One query; its own outcome does not matter here (the servers are not reachable), only what it set off.
  Result<dns::Msg> ask(const dns::dnsClientPtr& c, ContextPtr ctx = Context::Background()) {
    auto [qctx, cancel] = Context::WithTimeout(ctx, 3s);
    auto r = await(c->ExchangeContext(qctx, *dns::NewQuery("x.test", dns::TypeA)));
    cancel();
    return r;
  }

  std::mutex mu;
  Prefix addr = *Prefix::Parse("10.78.0.2/24");
  korvel::testing::VirtualClock clock;
  std::atomic<int> lookups{0};
  bool gated = false;
  Chan<int> gate{0};
  std::vector<IP> servers = {*IP::Parse("127.0.0.1"), *IP::Parse("::1")};
};

TEST_F(DhcpNameserver, ServersBecomeClientsBoundToTheInterface) {
  auto c = client();
  EXPECT_EQ(c->Address(), "") << "nothing known before the first query";
  ask(c);
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(c->Address(), "udp://127.0.0.1:53,udp://[::1]:53");
}

TEST_F(DhcpNameserver, LookupsFollowTheAddressAndTheHour) {
  auto c = client();
  ask(c);
  ask(c);
  EXPECT_EQ(lookups.load(), 1) << "the servers are kept";
  setAddr("10.78.0.3/24");
  advance(10s);
  ask(c);
  EXPECT_EQ(lookups.load(), 1) << "the interface is looked at again only 20 s after the last check";
  advance(10s);
  ask(c);
  EXPECT_EQ(lookups.load(), 2) << "a changed address starts a lookup";
  setAddr("10.78.0.3/25");
  advance(20s);
  ask(c);
  EXPECT_EQ(lookups.load(), 3) << "so does a changed prefix length";
  advance(3599s);
  ask(c);
  EXPECT_EQ(lookups.load(), 3);
  advance(1s);
  ask(c);
  EXPECT_EQ(lookups.load(), 4) << "and the hour since the last lookup";
}

TEST_F(DhcpNameserver, ConcurrentFirstQueriesShareOneLookup) {
  gated = true;
  auto c = client();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto first = start(c->ExchangeContext(ctx, *dns::NewQuery("x.test", dns::TypeA)));
  auto second = start(c->ExchangeContext(Context::Background(), *dns::NewQuery("y.test", dns::TypeA)));
  ASSERT_TRUE(clock.Wait(0)) << "the lookup runs";
  cancel();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Text();
  EXPECT_EQ(c->Address(), "") << "the lookup goes on";
  gate.Close();
  (void)second.get();
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(c->Address(), "udp://127.0.0.1:53,udp://[::1]:53") << "and serves the next queries";
}

TEST_F(DhcpNameserver, SilenceEndsTheLookupAfterAMinute) {
  fakeServer silent;
  auto conn = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  auto c = client([&](ContextPtr ctx, std::string) -> Task<Result<std::vector<IP>>> {
    ++lookups;
    co_return co_await exchangeOffer(ctx, conn, kHW, kXid, silent.Addr());
  });
  auto q = start(c->ExchangeContext(Context::Background(), *dns::NewQuery("x.test", dns::TypeA)));
  auto w = clock.Wait(0);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 60s);
  ASSERT_TRUE(silent.Receive());
  clock.Release();
  auto r = q.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "DHCP not responding");
  EXPECT_EQ(ask(c).error().Text(), "DHCP not responding") << "kept until a later lookup";
  EXPECT_EQ(lookups.load(), 1);
  conn->Close();
}

TEST_F(DhcpNameserver, InterfaceErrorsAreReturned) {
  auto c = dns::newDHCPClient("nope0", clock.Get<dns::DHCPClock>(), [this](ContextPtr, std::string) -> Task<Result<std::vector<IP>>> {
    ++lookups;
    co_return servers;
  });
  EXPECT_EQ(ask(c).error().Text(), "interface not found");
  EXPECT_EQ(lookups.load(), 0);
}

}  // namespace
}  // namespace korvel::dhcp
