// The DNS clients' dialer: which outbound carries a DNS connection (the bound adapter, a named proxy, the rules),
// how such a connection is marked and tracked without moving the traffic totals, and the direct fall-backs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/net/socket.h"
#include "korvel/dns/dialer.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/adapter/outbound/peers.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::tunnel {
namespace {

using constant::RuleType;
using testing::await;
using testing::fixedRule;
using testing::proxyOf;
using testing::scriptedOutbound;

// Every test starts from a running tunnel in rule mode whose single rule sends everything to the
// proxy "node". SetUp fills tunnel tables shared by the whole process, so TearDown has to empty
// them again, while node_, peers_ and joined_ are fresh for each test.
class DnsDialer : public ::testing::Test {
 protected:
  void SetUp() override {
    OnRunning();
    SetMode(TunnelMode::Rule);
    // The dialled address is ignored: a dial yields one end of a loopback pair, so no server has
    // to listen on the port a test names. The other end is kept in peers_, where the test can read
    // what was sent.
    node_->onDial = [this](ContextPtr, MetadataPtr, int) -> Task<Result<constant::ConnPtr>> {
      auto pair = co_await net::LoopbackPair();
      if (!pair) co_return Fail(pair.error());
      peers_.push_back(pair->second);
      co_return outbound::NewConn(pair->first, *node_);
    };
    UpdateProxies({{"DIRECT", proxyOf(outbound::NewDirect())}, {"node", proxyOf(node_)}}, {});
    // This comes after UpdateProxies so that the rule's target "node" already exists.
    UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", "node")}, {}, {});
    statistic::SetConnectionJoinHook([this](const statistic::TrackerPtr& t) { joined_.push_back(t); });
  }
  void TearDown() override {
    // The hook captures this fixture; left in place, a connection tracked later would write to a
    // destroyed joined_.
    statistic::SetConnectionJoinHook(nullptr);
    // Rules go before the proxies, so no rule is left naming a proxy that is gone.
    UpdateRules({}, {}, {});
    UpdateProxies({}, {});
  }

  std::shared_ptr<scriptedOutbound> node_ = std::make_shared<scriptedOutbound>("node");
  std::vector<net::ConnPtr> peers_;
  std::vector<statistic::TrackerPtr> joined_;
};

TEST_F(DnsDialer, ProxiedConnectionsAreMarkedInnerAndTrackedWithoutCounting) {
  struct Case {
    const char* what;
    bool bound;
    std::string name;
    // Filled only when the proxy was chosen by name; a bound adapter and the rules leave it empty.
    std::string special;  // SpecialProxy of the dialled metadata
    // Filled only when the rules chose. The second row passes both an adapter and "RULES" and
    // expects an empty rule, which shows that the adapter was taken and the rules were not asked.
    std::string rule;     // the tracker's rule
  } cases[] = {
      {"bound adapter", true, "", "", ""},
      {"bound adapter wins over a name", true, "RULES", "", ""},
      {"named proxy", false, "node", "node", ""},
      {"rules", false, "RULES", "", "Match"},
  };
  auto& mgr = statistic::DefaultManager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // node_ and joined_ serve all rows, so both records are emptied for the size checks below to
    // count this row's dial alone.
    node_->seen.clear();
    joined_.clear();
    auto d = dns::NewDNSDialer()(nullptr, c.bound ? node_ : nullptr, c.name);
    // The manager is shared by the whole process and may hold traffic from other tests, so the
    // check compares with this starting value and not with zero.
    const auto all0 = mgr.TotalTraffic(false);
    auto conn = await(d->DialContext(Context::Background(), "tcp", "127.0.0.1:853"));
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    ASSERT_EQ(node_->seen.size(), 1u);
    const auto& m = *node_->seen[0];
    EXPECT_EQ(m.Type, constant::Type::INNER);
    EXPECT_EQ(m.NetWork, constant::NetWork::TCP);
    EXPECT_EQ(m.RemoteAddress(), "127.0.0.1:853");
    EXPECT_EQ(m.SpecialProxy, c.special);
    ASSERT_EQ(joined_.size(), 1u);
    EXPECT_EQ(joined_[0]->Info()->Rule, c.rule);
    // The chain is the same in each row, because all the routes end at node_.
    EXPECT_EQ(joined_[0]->Info()->MarshalJSON().at("chains"), boost::json::parse(R"(["node"])"));
    const std::string query = "0123456789";
    auto w = await((*conn)->Write(std::as_bytes(std::span(query))));
    ASSERT_TRUE(w.has_value());
    std::vector<std::byte> got(query.size());
    // peers_ is not cleared between rows, so this row's far end is the last one.
    auto r = await(peers_.back()->Read(got));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, query.size()) << "the bytes reach the outbound's far end";
    EXPECT_EQ(mgr.TotalTraffic(false), all0) << "DNS traffic is not counted";
    (*conn)->Close();
    // joined_ still holds the tracker, so its ID can be read after Close; the manager must no
    // longer find it.
    EXPECT_EQ(mgr.Get(joined_[0]->ID()), nullptr);
  }
}

TEST_F(DnsDialer, DirectDialsAndRefusals) {
  // Port 0 lets the system pick a free port, read back on the next line. Nothing accepts here: the
  // kernel completes the handshake into the listen backlog, which is enough for a dial to succeed.
  auto listener = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  const auto addr = "127.0.0.1:" + std::to_string(listener->Addr().Port());
  auto direct = await(dns::NewDNSDialer()(nullptr, nullptr, "")->DialContext(Context::Background(), "tcp", addr));
  EXPECT_TRUE(direct.has_value()) << "no adapter and no name: a direct dial";
  if (direct) (*direct)->Close();

  // A name that is no proxy is the interface the socket binds to.
  auto bound = await(
      dns::NewDNSDialer()(nullptr, nullptr, "no-such-if0")->DialContext(Context::Background(), "tcp", addr));
  // The dial before this one reached the same address, so the failure comes from the interface
  // name and not from the target.
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().Text(), "interface not found");

  // The last argument turns UDP off, and that alone must make the "udp" dial below fail.
  auto tcpOnly =
      std::make_shared<outbound::Base>(testing::baseOption("tcp-only", constant::AdapterType::Socks5, false));
  auto udp =
      await(dns::NewDNSDialer()(nullptr, tcpOnly, "")->DialContext(Context::Background(), "udp", "127.0.0.1:53"));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().Text(), "proxy adapter [tcp-only] UDP is not supported");

  auto bad = await(dns::NewDNSDialer()(nullptr, node_, "")->DialContext(Context::Background(), "tcp", "no-port"));
  EXPECT_FALSE(bad.has_value());
  // The count covers the whole test: the malformed address failed before reaching the adapter, and
  // the dial with an empty name did not follow the MATCH rule to node_.
  EXPECT_EQ(node_->dials.load(), 0);
  listener->Close();
}

// A query for h.test A with the given id.
std::vector<std::byte> hTestQuery(uint16_t id) {
  // The id goes first, high byte first: 0x5103 becomes 0x51, 0x03. Then come the recursion-desired
  // flag, a question count of 1 and three zero counts; the name is written as length-prefixed
  // labels, followed by type A and class IN.
  const uint8_t q[] = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                       1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  // This is only a view of the local array, so the return copies the bytes into a vector.
  auto b = std::as_bytes(std::span(q));
  return {b.begin(), b.end()};
}

TEST_F(DnsDialer, PacketSocketsDirectByTheRulesAndThroughANamedProxy) {
  outboundtest::dante d;
  outboundtest::dnsmasq dns;
  ASSERT_TRUE(d.ready && dns.ready);
  auto s5 = outboundtest::parse("{name: s5, type: socks5, server: 127.0.0.1, port: " + std::to_string(d.port) +
                                ", udp: true}");
  ASSERT_TRUE(s5);
  // Replaces the fixture's tables: "node" is gone, and both the rule and the named case lead to
  // s5.
  UpdateProxies({{"DIRECT", proxyOf(outbound::NewDirect())}, {"s5", s5}}, {});
  UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", "s5")}, {}, {});
  const HostPort server(IP::V4(127, 0, 0, 1), dns.port);
  auto& mgr = statistic::DefaultManager();
  struct Case {
    const char* what;
    std::string name;
    bool tracked;
    std::string rule;
  } cases[] = {
      {"an empty name: a direct socket", "", false, ""},
      {"the rules", "RULES", true, "Match"},
      {"a named proxy", "s5", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    joined_.clear();
    const auto all0 = mgr.TotalTraffic(false);
    auto pc = await(dns::NewDNSDialer()(nullptr, nullptr, c.name)->ListenPacket(Context::Background(), "udp",
                                                                                 server.String()));
    ASSERT_TRUE(pc) << pc.error().Text();
    // Checked before any datagram is sent, so a tracked socket must be listed as soon as it is
    // opened. The direct one is never listed, which is why joined_[0] is read only under
    // c.tracked.
    ASSERT_EQ(joined_.size(), c.tracked ? 1u : 0u);
    if (c.tracked) {
      EXPECT_EQ(joined_[0]->Info()->Rule, c.rule);
      EXPECT_EQ(joined_[0]->Info()->MarshalJSON().at("chains"), boost::json::parse(R"(["s5"])"));
    }
    // dante's children may still be starting when its port first accepts: ask again until one answer comes.
    std::string answer;
    // Ten tries with 500 ms each bound the wait to about five seconds. The deadline is a point in
    // time, so it is set anew for each try, and the ids run from 0x5100 to 0x5109.
    for (uint16_t i = 0; i < 10 && answer.empty(); ++i) {
      auto q = hTestQuery(0x5100 + i);
      ASSERT_TRUE(await((*pc)->WriteTo(q, server)));
      (*pc)->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(500));
      std::vector<std::byte> b(2048);
      // The received length is passed on because a DNS message contains zero bytes, at which a
      // plain C string would stop.
      if (auto r = await((*pc)->ReadFrom(b))) answer.assign(reinterpret_cast<const char*>(b.data()), r->first);
    }
    EXPECT_NE(answer.find(std::string("\x0a\x01\x02\x04", 4)), std::string::npos) << "dnsmasq's h.test answer";
    EXPECT_EQ(mgr.TotalTraffic(false), all0) << "DNS traffic is not counted";
    (*pc)->Close();
    if (c.tracked) {
      EXPECT_EQ(mgr.Get(joined_[0]->ID()), nullptr);
    }
  }
}

TEST_F(DnsDialer, PacketSocketRefusals) {
  auto tcpOnly =
      std::make_shared<outbound::Base>(testing::baseOption("tcp-only", constant::AdapterType::Socks5, false));
  // Registered under its own name so that the second row finds it by lookup; the first row is
  // handed the same adapter directly, and both must give the same error.
  UpdateProxies({{"tcp-only", proxyOf(tcpOnly)}}, {});
  struct Case {
    const char* what;
    dns::DNSDialerPtr dialer;
    std::string address, err;
  } cases[] = {
      {"bound adapter", dns::NewDNSDialer()(nullptr, tcpOnly, ""), "127.0.0.1:53",
       "proxy adapter [tcp-only] UDP is not supported"},
      {"named proxy", dns::NewDNSDialer()(nullptr, nullptr, "tcp-only"), "127.0.0.1:53",
       "proxy adapter [tcp-only] UDP is not supported"},
      {"no interface of that name", dns::NewDNSDialer()(nullptr, nullptr, "no-such-if0"), "10.0.0.1:53",
       "interface not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    joined_.clear();
    auto pc = await(c.dialer->ListenPacket(Context::Background(), "udp", c.address));
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().Text(), c.err);
    EXPECT_TRUE(joined_.empty()) << "no socket, nothing listed";
  }
  // With neither adapter nor name the address must still parse; only the failure is checked, not
  // its text.
  EXPECT_FALSE(await(dns::NewDNSDialer()(nullptr, nullptr, "")->ListenPacket(Context::Background(), "udp", "no-port")));
}

}  // namespace
}  // namespace korvel::tunnel
