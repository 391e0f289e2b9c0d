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
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::tunnel {
namespace {

using constant::RuleType;
using testing::await;
using testing::fixedRule;
using testing::proxyOf;
using testing::scriptedOutbound;

class DnsDialer : public ::testing::Test {
 protected:
  void SetUp() override {
    OnRunning();
    SetMode(TunnelMode::Rule);
    node_->onDial = [this](ContextPtr, MetadataPtr, int) -> Task<Result<constant::ConnPtr>> {
      auto pair = co_await net::LoopbackPair();
      if (!pair) co_return Fail(pair.error());
      peers_.push_back(pair->second);
      co_return outbound::NewConn(pair->first, *node_);
    };
    UpdateProxies({{"DIRECT", proxyOf(outbound::NewDirect())}, {"node", proxyOf(node_)}}, {});
    UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", "node")}, {}, {});
    statistic::SetConnectionJoinHook([this](const statistic::TrackerPtr& t) { joined_.push_back(t); });
  }
  void TearDown() override {
    statistic::SetConnectionJoinHook(nullptr);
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
    std::string special;  // SpecialProxy of the dialled metadata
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
    node_->seen.clear();
    joined_.clear();
    auto d = dns::NewDNSDialer()(nullptr, c.bound ? node_ : nullptr, c.name);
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
    EXPECT_EQ(joined_[0]->Info()->MarshalJSON().at("chains"), boost::json::parse(R"(["node"])"));
    const std::string query = "0123456789";
    auto w = await((*conn)->Write(std::as_bytes(std::span(query))));
    ASSERT_TRUE(w.has_value());
    std::vector<std::byte> got(query.size());
    auto r = await(peers_.back()->Read(got));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, query.size()) << "the bytes reach the outbound's far end";
    EXPECT_EQ(mgr.TotalTraffic(false), all0) << "DNS traffic is not counted";
    (*conn)->Close();
    EXPECT_EQ(mgr.Get(joined_[0]->ID()), nullptr);
  }
}

TEST_F(DnsDialer, DirectDialsAndRefusals) {
  auto listener = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  const auto addr = "127.0.0.1:" + std::to_string(listener->Addr().Port());
  auto direct = await(dns::NewDNSDialer()(nullptr, nullptr, "")->DialContext(Context::Background(), "tcp", addr));
  EXPECT_TRUE(direct.has_value()) << "no adapter and no name: a direct dial";
  if (direct) (*direct)->Close();

  // A name that is no proxy is the interface the socket binds to.
  auto bound = await(
      dns::NewDNSDialer()(nullptr, nullptr, "no-such-if0")->DialContext(Context::Background(), "tcp", addr));
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().Text(), "interface not found");

  auto tcpOnly =
      std::make_shared<outbound::Base>(testing::baseOption("tcp-only", constant::AdapterType::Socks5, false));
  auto udp =
      await(dns::NewDNSDialer()(nullptr, tcpOnly, "")->DialContext(Context::Background(), "udp", "127.0.0.1:53"));
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().Text(), "proxy adapter [tcp-only] UDP is not supported");

  auto bad = await(dns::NewDNSDialer()(nullptr, node_, "")->DialContext(Context::Background(), "tcp", "no-port"));
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(node_->dials.load(), 0);
  listener->Close();
}

}  // namespace
}  // namespace korvel::tunnel
