/*
 * Drives the tunnel from choosing an outbound by mode and rules, through dialing with retries, to
 * relaying bytes and reporting the connection to the statistics manager. Tests install proxies and
 * rules, then either call resolveMetadata for the choice alone or give one end of a loopback
 * connection to HandleTCPConn and act as the client on the other end. Scripted outbounds decide
 * what a dial returns, and small local servers play the remote side. Mode, rules, proxies and
 * hooks are global state, so a test has to set what it needs before it hands over a connection.
 */
#include "korvel/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/loopback/detector.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/tunnel/internal.h"
#include "korvel/tunnel/statistic/manager.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::tunnel {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using constant::RuleType;
using testing::await;
using testing::fixedRule;
using testing::logLines;
using testing::proxyOf;
using testing::scriptedOutbound;

// Echoes what it reads until the client half-closes, then closes.
struct echoServer {
  net::ListenerPtr l;
  echoServer() {
    // Port 0 lets the system pick a free port; port() reads it back from the listener.
    l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    runtime::Spawn(acceptLoop(l));
  }
  // Closing makes the pending Accept fail, which ends acceptLoop. The loop is static and holds its
  // own ListenerPtr, so it does not touch this object after it is gone.
  ~echoServer() { l->Close(); }
  uint16_t port() const { return l->Addr().Port(); }

  static Task<void> serve(net::ConnPtr c) {
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await c->Read(b);
      // The client's half-close arrives as a failed read, after the earlier chunks were written
      // back, so closing here cuts nothing off.
      if (!r) break;
      if (!co_await c->Write(std::span<const std::byte>(b.data(), *r))) break;
    }
    c->Close();
  }
  static Task<void> acceptLoop(net::ListenerPtr l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Spawned, not awaited, so that one open connection does not keep the next from being
      // accepted.
      runtime::Spawn(serve(*c));
    }
  }
};

// A connection handed to the tunnel: the client's end stays with the test.
struct handedConn {
  net::ConnPtr client;
  // Becomes ready once HandleTCPConn has returned, which is later than the client seeing its
  // connection close.
  std::future<void> done;
};

// Makes a loopback connection, gives the server end to the tunnel in a spawned coroutine and
// returns at once. The test then talks through `client` and waits on `done`.
handedConn hand(MetadataPtr m) {
  auto pair = await(net::LoopbackPair());
  EXPECT_TRUE(pair);
  auto [client, server] = *pair;
  // Fills in the real source socket unless the test has set a source of its own.
  if (!m->SrcIP.IsValid()) {
    m->SrcIP = client->LocalAddr().Addr();
    m->SrcPort = client->LocalAddr().Port();
  }
  auto p = std::make_shared<std::promise<void>>();
  handedConn h{client, p->get_future()};
  // The lambda captures nothing on purpose. Parameters are copied into the coroutine's frame,
  // while captures would live in the temporary lambda, which is gone at the end of this statement
  // although the coroutine still runs.
  runtime::Spawn([](net::ConnPtr s, MetadataPtr m, std::shared_ptr<std::promise<void>> p) -> Task<void> {
    co_await Tunnel()->HandleTCPConn(std::move(s), std::move(m));
    p->set_value();
  }(server, m, p));
  return h;
}

// The destination is an IP address with no host name, so rules have nothing to resolve.
MetadataPtr metaTo(uint16_t port, constant::Type tp = constant::Type::HTTP) {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = tp;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  return m;
}

// The limit makes a relay that never ends fail the test rather than hang it.
bool endsSoon(handedConn& h) { return h.done.wait_for(5s) == std::future_status::ready; }

class TunnelTest : public ::testing::Test {
 protected:
  // Puts status, mode, process lookup and rules back to a known base. Proxies are left as the
  // previous test had them, so a test calls install or UpdateProxies itself.
  void SetUp() override {
    OnRunning();
    SetMode(TunnelMode::Rule);
    SetFindProcessMode(process::FindProcessMode(process::FindProcessMode::Off));
    UpdateRules({}, {}, {});
  }
  // Runs even when an ASSERT ends a test early, so hooks that refer to a test's locals do not stay
  // set for the next test.
  void TearDown() override {
    statistic::SetConnectionJoinHook(nullptr);
    setRetrySleep(nullptr);
  }
  void install(ProxyMap extra) {
    ProxyMap all = {{"DIRECT", proxyOf(outbound::NewDirect())}, {"REJECT", proxyOf(outbound::NewReject())}};
    // Entries in `extra` win over the built-in ones of the same name; the status test uses this to
    // replace DIRECT with a scripted outbound.
    for (auto& [k, v] : extra) all[k] = v;
    UpdateProxies(std::move(all), {});
  }
};

TEST_F(TunnelTest, StatusGateAndModes) {
  auto direct = std::make_shared<scriptedOutbound>("DIRECT", AdapterType::Direct);
  auto global = std::make_shared<scriptedOutbound>("GLOBAL", AdapterType::Selector);
  auto node = std::make_shared<scriptedOutbound>("node");
  for (auto& o : {direct, global, node}) {
    o->onDial = [](ContextPtr, MetadataPtr, int) -> Task<Result<constant::ConnPtr>> {
      // This error stops the retries after one attempt, so each connection that gets through the
      // gate adds exactly one to the dial count, and no server is needed.
      co_return Fail(Errorf("dial: %w", resolver::NoAddressError()));
    };
  }
  install({{"DIRECT", proxyOf(direct)}, {"GLOBAL", proxyOf(global)}, {"node", proxyOf(node)}});
  UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", "node")}, {}, {});

  // Suspend: closed without a dial.
  OnSuspend();
  auto h = hand(metaTo(9));
  ASSERT_TRUE(endsSoon(h));
  std::vector<std::byte> b(16);
  // The read fails because the tunnel closed its end.
  EXPECT_FALSE(await(h.client->Read(b)));
  EXPECT_EQ(node->dials.load(), 0);

  // Inner: only the kernel's own connections pass.
  OnInnerLoading();
  h = hand(metaTo(9));
  ASSERT_TRUE(endsSoon(h));
  EXPECT_EQ(node->dials.load(), 0);
  // The same destination as before, but with the INNER type it passes and reaches the dial.
  h = hand(metaTo(9, constant::Type::INNER));
  ASSERT_TRUE(endsSoon(h));
  EXPECT_EQ(node->dials.load(), 1);
  OnRunning();

  struct row {
    TunnelMode mode;
    std::string special;
    std::string want;  // proxy name, or the error text
    bool withRule;
  };
  // A special proxy goes before the mode: Global with "node" gives "node", not "GLOBAL". An
  // unknown name is an error and does not fall back to the mode's choice. A rule comes back only
  // in Rule mode.
  for (auto& r : std::vector<row>{{TunnelMode::Rule, "", "node", true},
                                  {TunnelMode::Direct, "", "DIRECT", false},
                                  {TunnelMode::Global, "", "GLOBAL", false},
                                  {TunnelMode::Global, "node", "node", false},
                                  {TunnelMode::Direct, "nope", "proxy nope not found", false}}) {
    SetMode(r.mode);
    auto m = metaTo(9);
    m->SpecialProxy = r.special;
    auto got = await(resolveMetadata(m));
    if (!got) {
      EXPECT_EQ(got.error().Text(), r.want);
      continue;
    }
    EXPECT_EQ(got->proxy->Name(), r.want) << String(r.mode);
    EXPECT_EQ(got->rule != nullptr, r.withRule) << String(r.mode);
  }
}

TEST_F(TunnelTest, ModeText) {
  TunnelMode m = TunnelMode::Direct;
  EXPECT_FALSE(UnmarshalText("GLOBAL", m));
  EXPECT_EQ(m, TunnelMode::Global);
  EXPECT_FALSE(UnmarshalText("Rule", m));
  EXPECT_EQ(m, TunnelMode::Rule);
  // Text that does not parse must leave the target alone: m still holds Rule from the parse
  // before.
  EXPECT_EQ(UnmarshalText("auto", m).Text(), "invalid mode");
  EXPECT_EQ(m, TunnelMode::Rule);
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
}

TEST_F(TunnelTest, RuleWalkSkipsPassUnknownAndUdpLessTargetsAndResolvesOnce) {
  auto pass = proxyOf(outbound::NewPass());
  auto tcpOnly = std::make_shared<scriptedOutbound>("tcp-only");
  auto node = std::make_shared<scriptedOutbound>("node");
  install({{"PASS", pass}, {"node", proxyOf(node)}});
  int resolveCalls = 0;
  auto ipRule = std::make_shared<fixedRule>(RuleType::IPCIDR, "127.0.0.0/8", "node",
                                            [&](const MetadataPtr& m, const constant::RuleMatchHelper& h) {
                                              ++resolveCalls;
                                              // The helper can be empty, so it is tested before
                                              // the call.
                                              if (h.ResolveIP) h.ResolveIP();
                                              return m->DstIP.IsValid() && m->DstIP.IsLoopback();
                                            });
  // Neither of the first two rules can settle the choice: PASS hands the walk on, and "missing"
  // names no installed proxy. The walk has to go on to ipRule.
  UpdateRules({std::make_shared<fixedRule>(RuleType::Domain, "a.test", "PASS"),
               std::make_shared<fixedRule>(RuleType::Domain, "a.test", "missing"), ipRule},
              {}, {});
  // Tests reach no real resolver: the name is answered by one of the test's own.
  auto previous = resolver::PrimaryResolver();
  resolver::SetPrimaryResolver(resolver::NewSystemResolver(
      [](const std::string&, int) -> Result<std::vector<IP>> { return std::vector<IP>{IP::V4(127, 0, 0, 1)}; }));
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "localhost";
  m->DstPort = 80;
  auto got = await(resolveMetadata(m));
  // Put back before the first ASSERT, which returns from the test on failure and would leave the
  // fake resolver in place for later tests.
  resolver::SetPrimaryResolver(previous);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->proxy->Name(), "node");
  EXPECT_EQ(got->rule, ipRule);
  EXPECT_TRUE(m->DstIP.IsLoopback()) << m->DstIP.String();
  EXPECT_EQ(resolveCalls, 2) << "the rule that asked for the address is matched again once it is known";

  // UDP: an outbound without UDP is skipped, and DIRECT ends the walk.
  UpdateProxies({{"DIRECT", proxyOf(outbound::NewDirect())},
                 {"tcp-only", proxyOf(std::make_shared<outbound::Reject>(
                                  testing::baseOption("tcp-only", AdapterType::Socks5, false), false))}},
                {});
  // The only rule leads to an outbound built without UDP support, so the walk runs out of rules.
  UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", "tcp-only")}, {}, {});
  auto u = metaTo(53);
  u->NetWork = constant::NetWork::UDP;
  got = await(resolveMetadata(u));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->proxy->Name(), "DIRECT");
  // A null rule shows that DIRECT was the fallback and not a rule's choice.
  EXPECT_EQ(got->rule, nullptr);
}

TEST_F(TunnelTest, AlwaysModeFindsTheProcessBeforeTheFirstRule) {
  auto pair = await(net::LoopbackPair());
  ASSERT_TRUE(pair);
  auto client = pair->first;
  install({});
  // Would stay "unset" if the rule were never tried, and would become empty if it were tried
  // before the process was known.
  std::string seenAtFirstRule = "unset";
  UpdateRules({std::make_shared<fixedRule>(RuleType::DstPort, "1", "nowhere",
                                           [&](const MetadataPtr& m, const constant::RuleMatchHelper& h) {
                                             seenAtFirstRule = m->ProcessPath;
                                             EXPECT_FALSE(h.FindProcess) << "nothing is left for rules to ask";
                                             return false;
                                           })},
              {}, {});
  SetFindProcessMode(process::FindProcessMode(process::FindProcessMode::Always));
  auto m = metaTo(9);
  // The process is found by the source address and port. This socket belongs to the test program
  // itself, so the expected path is what /proc/self/exe links to.
  m->SrcIP = client->LocalAddr().Addr();
  m->SrcPort = client->LocalAddr().Port();
  auto got = await(resolveMetadata(m));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->proxy->Name(), "DIRECT");
  EXPECT_EQ(seenAtFirstRule, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(m->Process, std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

// Resolves every host to 10.0.0.1 and remembers through which proxy it was asked.
struct lookupHookRecorder {
  // Filled by the hook while a lookup runs; read it after await has returned.
  std::vector<std::string> via;
  lookupHookRecorder() {
    // The hook holds `this`, so the recorder must stay where it was built, and its destructor has
    // to take the hook out again.
    SetRuleProxyLookupHook([this](ContextPtr, std::string, constant::ProxyPtr p) -> Task<Result<IP>> {
      via.push_back(p->Name());
      co_return IP::V4(10, 0, 0, 1);
    });
  }
  ~lookupHookRecorder() { SetRuleProxyLookupHook(nullptr); }
};

// A group that currently carries its connections through `member`.
class groupOf final : public outbound::Base {
 public:
  groupOf(std::string name, constant::ProxyPtr member)
      : Base(testing::baseOption(std::move(name), AdapterType::Selector, true)), member_(std::move(member)) {}
  // Gives the same member for any metadata, which lets the tunnel follow the group down to the
  // node that would carry the traffic.
  constant::ProxyPtr Unwrap(const MetadataPtr&, bool) override { return member_; }

 private:
  constant::ProxyPtr member_;
};

TEST_F(TunnelTest, IpRulesResolveThroughTheProxyTheRulesWouldChoose) {
  auto node = proxyOf(std::make_shared<scriptedOutbound>("node"));
  auto group = proxyOf(std::make_shared<groupOf>("group", node));
  auto viaIP = proxyOf(std::make_shared<scriptedOutbound>("via-ip"));
  install({{"node", node}, {"group", group}, {"via-ip", viaIP}});
  auto ipRule = std::make_shared<fixedRule>(RuleType::IPCIDR, "10.0.0.0/8", "via-ip",
                                            [](const MetadataPtr& m, const constant::RuleMatchHelper& h) {
                                              if (h.ResolveIP) h.ResolveIP();
                                              // Only the lookup hook answers with this address;
                                              // the default resolver set further down gives
                                              // 192.0.2.1.
                                              return m->DstIP == IP::V4(10, 0, 0, 1);
                                            });
  auto domainRule = std::make_shared<fixedRule>(RuleType::DomainSuffix, "a.test", "group",
                                                [](const MetadataPtr& m, const constant::RuleMatchHelper&) {
                                                  return m->Host.ends_with("a.test");
                                                });
  UpdateRules({ipRule, domainRule}, {}, {});
  lookupHookRecorder hook;

  auto m = std::make_shared<constant::Metadata>();
  m->Host = "www.a.test";
  m->DstPort = 443;
  auto got = await(resolveMetadata(m));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->proxy->Name(), "via-ip");
  EXPECT_EQ(hook.via, std::vector<std::string>{"node"}) << "resolved where the traffic would go";

  // Local names and TUN connections use the default resolver.
  std::atomic<int> defaultAsked{0};
  auto previous = resolver::PrimaryResolver();
  resolver::SetPrimaryResolver(resolver::NewSystemResolver([&](const std::string&, int) -> Result<std::vector<IP>> {
    ++defaultAsked;
    return std::vector<IP>{IP::V4(192, 0, 2, 1)};
  }));
  // One row for each reason to stay with the default resolver: a .local name, a name without a
  // dot, and the TUN type. The last uses the host that was looked up through "node" above, so only
  // its type makes the difference.
  for (auto [host, tp] : std::vector<std::pair<std::string, constant::Type>>{
           {"printer.local.", constant::Type::HTTP}, {"nas", constant::Type::SOCKS5},
           {"www.a.test", constant::Type::TUN}}) {
    auto l = std::make_shared<constant::Metadata>();
    l->Host = host;
    l->Type = tp;
    l->DstPort = 80;
    (void)await(resolveMetadata(l));
  }
  resolver::SetPrimaryResolver(previous);
  // Still the one entry from the first lookup, while the default resolver was asked once for each
  // of the three rows.
  EXPECT_EQ(hook.via.size(), 1u);
  EXPECT_EQ(defaultAsked.load(), 3);
}

TEST_F(TunnelTest, FailedProxyLookupIsAFailedLookupAndNeverFallsBackToTheLocalResolver) {
  auto node = proxyOf(std::make_shared<scriptedOutbound>("node"));
  auto viaIP = proxyOf(std::make_shared<scriptedOutbound>("via-ip"));
  install({{"node", node}, {"via-ip", viaIP}});
  auto ipRule = std::make_shared<fixedRule>(RuleType::IPCIDR, "0.0.0.0/0", "via-ip",
                                            [](const MetadataPtr& m, const constant::RuleMatchHelper& h) {
                                              if (h.ResolveIP) h.ResolveIP();
                                              // Accepts any address at all. Had one come from the
                                              // hook or from the default resolver, the choice
                                              // would be "via-ip"; ending at "node" therefore
                                              // proves that there was none.
                                              return m->DstIP.IsValid();
                                            });
  UpdateRules({ipRule, std::make_shared<fixedRule>(RuleType::MATCH, "", "node")}, {}, {});
  int asked = 0;
  SetRuleProxyLookupHook([&](ContextPtr, std::string, constant::ProxyPtr) -> Task<Result<IP>> {
    ++asked;
    co_return Fail("all DNS requests failed");
  });
  std::atomic<int> defaultAsked{0};
  auto previous = resolver::PrimaryResolver();
  resolver::SetPrimaryResolver(resolver::NewSystemResolver([&](const std::string&, int) -> Result<std::vector<IP>> {
    ++defaultAsked;
    return std::vector<IP>{IP::V4(192, 0, 2, 1)};
  }));
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "www.a.test";
  m->DstPort = 443;
  auto got = await(resolveMetadata(m));
  resolver::SetPrimaryResolver(previous);
  // Cleared by hand, as no recorder object does it here, and before the first ASSERT can leave the
  // test: the hook refers to the local `asked`.
  SetRuleProxyLookupHook(nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->proxy->Name(), "node") << "the IP rule saw no address";
  EXPECT_EQ(asked, 1) << "asked once, not again for the later rules";
  EXPECT_EQ(defaultAsked.load(), 0);
  EXPECT_FALSE(m->DstIP.IsValid());
}

// Writes `n` bytes and reads everything back until the tunnel closes the connection.
size_t echoThrough(handedConn& h, size_t n) {
  // Writing needs its own thread. The echo comes back while the upload still runs, and with a
  // mebibyte to send and nobody reading, the socket buffers would fill and both directions would
  // stall.
  auto writer = std::async(std::launch::async, [&] {
    std::vector<std::byte> b(n, std::byte{7});
    auto w = await(h.client->Write(b));
    EXPECT_TRUE(w);
    // The half-close is what ends the echo server's loop; without it the read loop below would
    // wait forever.
    h.client->CloseWrite();
  });
  size_t got = 0;
  std::vector<std::byte> b(65536);
  for (;;) {
    auto r = await(h.client->Read(b));
    if (!r) break;
    got += *r;
  }
  // Joins the writer before returning, since it refers to `h` and `n`.
  writer.get();
  return got;
}

TEST_F(TunnelTest, DirectRelayIsTrackedAndCounted) {
  echoServer echo;
  install({});
  auto& mgr = statistic::DefaultManager();
  std::vector<statistic::TrackerPtr> joined;
  statistic::SetConnectionJoinHook([&](const statistic::TrackerPtr& t) { joined.push_back(t); });
  // The default manager is shared and keeps counting from test to test, so the checks compare
  // differences with these starting values.
  auto all0 = mgr.TotalTraffic(false), proxied0 = mgr.TotalTraffic(true);

  constexpr size_t kMiB = 1 << 20;
  // There are no rules, so the connection falls through to DIRECT.
  auto h = hand(metaTo(echo.port()));
  EXPECT_EQ(echoThrough(h, kMiB), kMiB);
  ASSERT_TRUE(endsSoon(h));
  ASSERT_EQ(joined.size(), 1u);
  auto j = joined[0]->Info()->MarshalJSON();
  EXPECT_EQ(j.at("chains"), boost::json::parse(R"(["DIRECT"])"));
  EXPECT_EQ(j.at("upload").as_int64(), static_cast<int64_t>(kMiB));
  EXPECT_EQ(j.at("download").as_int64(), static_cast<int64_t>(kMiB));
  EXPECT_EQ(mgr.TotalTraffic(false).first - all0.first, static_cast<int64_t>(kMiB));
  EXPECT_EQ(mgr.TotalTraffic(false).second - all0.second, static_cast<int64_t>(kMiB));
  // Traffic whose chain starts with "DIRECT" must not move the proxied total.
  EXPECT_EQ(mgr.TotalTraffic(true), proxied0);
  EXPECT_EQ(mgr.Get(joined[0]->ID()), nullptr) << "the tracker leaves when the relay ends";

  // A node chosen by a group: both totals move.
  auto node = std::make_shared<scriptedOutbound>("node");
  auto group = std::make_shared<scriptedOutbound>("group", AdapterType::Selector);
  // Plain pointers: a node whose dial function owned the node would never be freed.
  node->onDial = [n = node.get(), g = group.get(), port = echo.port()](ContextPtr, MetadataPtr,
                                                                         int) -> Task<Result<constant::ConnPtr>> {
    auto raw = co_await net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port));
    if (!raw) co_return Fail(raw.error());
    // NewConn starts the chain with the node and AppendToChains adds the group behind it, giving
    // "node","group". The first element is the one that decides whether traffic counts as proxied.
    auto c = outbound::NewConn(*raw, *n);
    c->AppendToChains(*g);
    co_return c;
  };
  install({{"node", proxyOf(node)}});
  UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", "node")}, {}, {});
  // Read again here so that the difference covers the second connection alone.
  proxied0 = mgr.TotalTraffic(true);
  h = hand(metaTo(echo.port()));
  EXPECT_EQ(echoThrough(h, 1000), 1000u);
  ASSERT_TRUE(endsSoon(h));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[1]->Info()->MarshalJSON().at("chains"), boost::json::parse(R"(["node","group"])"));
  EXPECT_EQ(joined[1]->Info()->Rule, "Match");
  EXPECT_EQ(mgr.TotalTraffic(true).first - proxied0.first, 1000);
  EXPECT_EQ(mgr.TotalTraffic(true).second - proxied0.second, 1000);
}

// Answers each client's request line with `size` bytes of a fixed pattern, then ends its side and waits for the
// client's end.
struct downloadServer {
  net::ListenerPtr l;
  size_t size;
  explicit downloadServer(size_t n) : size(n) {
    l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    runtime::Spawn(acceptLoop(l, n));
  }
  ~downloadServer() { l->Close(); }
  uint16_t port() const { return l->Addr().Port(); }
  // The byte depends on its offset alone, so the client can check any position without keeping a
  // copy, and lost, repeated or swapped chunks show up. at(0) is 0, at(1) is 187 and at(2) is 119.
  static std::byte at(size_t i) { return static_cast<std::byte>((i * 2654435761u) >> 13); }

  static Task<void> serve(net::ConnPtr c, size_t n) {
    std::vector<std::byte> b(65536);
    for (bool line = false; !line;) {
      auto r = co_await c->Read(b);
      if (!r) co_return;
      // The request may arrive in several pieces. Looking at the newest one is enough, because
      // only the newline matters.
      line = std::find(b.begin(), b.begin() + static_cast<ptrdiff_t>(*r), std::byte{'\n'}) != b.begin() + *r;
    }
    for (size_t off = 0; off < n;) {
      // The last chunk is shorter: with 8400953 bytes, 128 full buffers of 65536 leave 12345.
      size_t k = std::min(b.size(), n - off);
      for (size_t i = 0; i < k; ++i) b[i] = at(off + i);
      if (!co_await c->Write(std::span<const std::byte>(b.data(), k))) co_return;
      off += k;
    }
    // Ends only the sending side. A full close with client input still unread could reset the
    // connection and lose the tail of the download, so the loop below drains it first.
    c->CloseWrite();
    while (co_await c->Read(b)) {
    }
    c->Close();
  }
  static Task<void> acceptLoop(net::ListenerPtr l, size_t n) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(serve(*c, n));
    }
  }
};

// Through DIRECT the relay splices between the two sockets; an outbound wrapper that the copier may not step past
// makes it copy through its buffers. Either way every byte arrives in order and the tracker counts exactly.
TEST_F(TunnelTest, DownloadsArriveByteExactWithExactCountsSplicedOrBuffered) {
  // Not a multiple of the 65536-byte buffers, so a short last piece is tested as well.
  constexpr size_t kSize = (8 << 20) + 12345;
  downloadServer web(kSize);
  auto wrapped = std::make_shared<scriptedOutbound>("wrapped");
  wrapped->onDial = [w = wrapped.get(), port = web.port()](ContextPtr, MetadataPtr,
                                                           int) -> Task<Result<constant::ConnPtr>> {
    auto raw = co_await net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port));
    if (!raw) co_return Fail(raw.error());
    // The ForwardConn stands between the copier and the socket, which rules out splicing for this
    // outbound.
    co_return outbound::NewConn(std::make_shared<net::ForwardConn>(*raw), *w);
  };
  install({{"wrapped", proxyOf(wrapped)}});
  std::vector<statistic::TrackerPtr> joined;
  statistic::SetConnectionJoinHook([&](const statistic::TrackerPtr& t) { joined.push_back(t); });

  struct {
    const char* proxy;
    bool spliced;
  } cases[] = {{"DIRECT", true}, {"wrapped", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", c.proxy)}, {}, {});
    // SplicedBytes is a running total, so only its growth during this case counts.
    auto spliced0 = net::SplicedBytes();
    auto h = hand(metaTo(web.port()));
    std::string req = "GET /big\n";
    ASSERT_TRUE(await(h.client->Write(std::as_bytes(std::span(req)))));
    size_t got = 0, wrong = 0;
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = await(h.client->Read(b));
      if (!r) {
        // The download must end cleanly; a reset would also stop the loop, but with another error.
        EXPECT_EQ(r.error(), ErrEOF());
        break;
      }
      // Adds one for each byte that differs. Counting gives a single check at the end where
      // millions of EXPECT calls would be slow and flood the output.
      for (size_t i = 0; i < *r; ++i) wrong += b[i] != downloadServer::at(got + i);
      got += *r;
    }
    EXPECT_EQ(got, kSize);
    EXPECT_EQ(wrong, 0u);
    // The server waits for the client's end after its last byte, so without this close the relay
    // would not finish.
    h.client->Close();
    ASSERT_TRUE(endsSoon(h));
    ASSERT_FALSE(joined.empty());
    // Each case adds one tracker, so the last one belongs to this connection. Its counters are
    // read after the relay has ended and are final.
    auto j = joined.back()->Info()->MarshalJSON();
    EXPECT_EQ(j.at("chains").as_array().at(0), boost::json::value(c.proxy));
    EXPECT_EQ(j.at("upload").as_int64(), static_cast<int64_t>(req.size()));
    EXPECT_EQ(j.at("download").as_int64(), static_cast<int64_t>(kSize));
    if (c.spliced) {
      EXPECT_GE(net::SplicedBytes() - spliced0, static_cast<int64_t>(kSize));
    } else {
      // The buffered case has to stay below the size of the download, not at zero.
      EXPECT_LT(net::SplicedBytes() - spliced0, static_cast<int64_t>(kSize));
    }
  }
}

TEST_F(TunnelTest, RetriesWithBackOffAndStopsOnTerminalErrors) {
  echoServer echo;
  std::vector<std::chrono::nanoseconds> waits;
  std::mutex mu;
  // Takes the place of the real sleep: it notes the requested wait and returns at once without an
  // error, so the retries run without delay.
  setRetrySleep([&](ContextPtr, std::chrono::nanoseconds d) -> Task<Error> {
    std::lock_guard lk(mu);
    waits.push_back(d);
    co_return Error();
  });
  auto flaky = std::make_shared<scriptedOutbound>("flaky");
  flaky->onDial = [f = flaky.get(), port = echo.port()](ContextPtr, MetadataPtr,
                                                          int n) -> Task<Result<constant::ConnPtr>> {
    // `n` counts the dials from 0: numbers 0 to 3 are refused and the fifth gets through. That
    // gives the four warnings, four waits and five dials checked below.
    if (n < 4) co_return Fail(Error::FromSystem(ECONNREFUSED, "connect: connection refused"));
    auto raw = co_await net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port));
    if (!raw) co_return Fail(raw.error());
    co_return outbound::NewConn(*raw, *f);
  };
  install({{"flaky", proxyOf(flaky)}});
  UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", "flaky")}, {}, {});
  {
    // Lives only in this block, so it is gone before the later dials.
    logLines logs;
    auto h = hand(metaTo(echo.port()));
    EXPECT_EQ(echoThrough(h, 10), 10u);
    ASSERT_TRUE(endsSoon(h));
    auto warned = logs.Starting("[TCP] dial flaky (match Match/) ");
    ASSERT_EQ(warned.size(), 4u);
    EXPECT_TRUE(warned[0].ends_with(" error: connect: connection refused")) << warned[0];
  }
  EXPECT_EQ(flaky->dials.load(), 5);
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], 10ms);
  for (size_t k = 1; k < 4; ++k) {
    EXPECT_GE(waits[k], 10ms);
    // The upper bound doubles with each retry while the lower one stays at 10 ms. For k = 1, 2 and
    // 3 the wait must lie below 20, 40 and 80 ms; a range is checked because the exact value is
    // not fixed.
    EXPECT_LT(waits[k], 10ms * (1 << k)) << k;
  }

  // One attempt for errors that no retry can mend.
  for (const Error& e : {Errorf("lookup: %w", resolver::NoAddressError()),
                         Errorf("%w to: 127.0.0.1:1", loopback::ErrReject()), dialer::NoEntryRetry(Error("gone"))}) {
    // The first two errors are wrapped with %w, so the retry check has to look through the added
    // text to find the cause.
    auto once = std::make_shared<scriptedOutbound>("once");
    once->onDial = [e](ContextPtr, MetadataPtr, int) -> Task<Result<constant::ConnPtr>> { co_return Fail(e); };
    install({{"once", proxyOf(once)}});
    UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", "once")}, {}, {});
    auto h = hand(metaTo(9));
    ASSERT_TRUE(endsSoon(h));
    EXPECT_EQ(once->dials.load(), 1) << e.Text();
  }
}

// A stream that sends its handshake with the first write, as lazy outbounds do.
class handshakeConn final : public net::ForwardConn, public net::HandshakeTester {
 public:
  using net::ForwardConn::ForwardConn;
  // Turns false with the first write and stays so, which tells the tunnel that the handshake no
  // longer waits for data.
  bool NeedHandshake() const override { return !written_; }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // This function is not a coroutine, so the flag is set at the call itself, before the returned
    // task is awaited and even if the inner write then fails.
    written_ = true;
    return inner_->Write(b);
  }

 private:
  std::atomic<bool> written_{false};
};

TEST_F(TunnelTest, EarlyClientBytesRideTheHandshakeOnce) {
  auto pair = await(net::LoopbackPair());
  ASSERT_TRUE(pair);
  // The test holds both far ends: `remote` receives what the outbound sends, and `client` below
  // speaks to the tunnel.
  auto [outboundEnd, remote] = *pair;
  auto hs = std::make_shared<scriptedOutbound>("hs");
  hs->onDial = [h = hs.get(), c = outboundEnd](ContextPtr, MetadataPtr, int) -> Task<Result<constant::ConnPtr>> {
    co_await Sleep(100ms);  // the client's first bytes arrive meanwhile
    co_return outbound::NewConn(std::make_shared<handshakeConn>(c), *h);
  };
  install({{"hs", proxyOf(hs)}});
  UpdateRules({std::make_shared<fixedRule>(RuleType::MATCH, "", "hs")}, {}, {});
  std::string joinedJSON;
  // Serialized inside the hook, because the counters go on moving once the relay runs. The saved
  // text keeps the upload as it was when the tracker joined.
  statistic::SetConnectionJoinHook(
      [&](const statistic::TrackerPtr& t) { joinedJSON = boost::json::serialize(t->Info()->MarshalJSON()); });

  auto pair2 = await(net::LoopbackPair());
  ASSERT_TRUE(pair2);
  auto [client, server] = *pair2;
  std::string hello = "hello";
  // Sent before the tunnel owns the connection, so the bytes already wait in the socket. hand()
  // cannot be used here, as it would start the tunnel first.
  ASSERT_TRUE(await(client->Write(std::as_bytes(std::span(hello)))));
  std::this_thread::sleep_for(20ms);
  auto m = metaTo(443);
  m->SrcIP = client->LocalAddr().Addr();
  m->SrcPort = client->LocalAddr().Port();
  auto p = std::make_shared<std::promise<void>>();
  auto done = p->get_future();
  runtime::Spawn([](net::ConnPtr s, MetadataPtr m, std::shared_ptr<std::promise<void>> p) -> Task<void> {
    co_await Tunnel()->HandleTCPConn(std::move(s), std::move(m));
    p->set_value();
  }(server, m, p));

  std::string got;
  std::vector<std::byte> b(64);
  // A stream may split "hello" over several reads. The client sends nothing more until all five
  // bytes have come out, so they went through without help from later data.
  while (got.size() < 5) {
    auto r = await(remote->Read(b));
    ASSERT_TRUE(r);
    got.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  std::string world = "world";
  // Goes through the ordinary relay after the handshake, and must follow the first bytes in order.
  ASSERT_TRUE(await(client->Write(std::as_bytes(std::span(world)))));
  client->CloseWrite();
  for (;;) {
    auto r = await(remote->Read(b));
    if (!r) break;
    got.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  // Sending the early bytes both with the handshake and again in the relay would give
  // "hellohelloworld"; dropping them would leave "world".
  EXPECT_EQ(got, "helloworld");
  auto j = boost::json::parse(joinedJSON).as_object();
  EXPECT_EQ(j.at("upload").as_int64(), 5) << "the ridden bytes are the tracker's initial upload";
  // Both far ends are closed so that the two directions of the relay can finish.
  remote->Close();
  client->Close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(TunnelTest, FixMetadataUnmapsAndMovesIpHosts) {
  constant::Metadata m;
  // An address given as text in Host moves to DstIP and Host is emptied, so later steps see an IP
  // destination and not a name to resolve.
  m.Host = "192.168.1.1";
  fixMetadata(m);
  EXPECT_EQ(m.DstIP.String(), "192.168.1.1");
  EXPECT_TRUE(m.Host.empty());
  m.Host = "::ffff:10.0.0.1";
  fixMetadata(m);
  EXPECT_EQ(m.DstIP.String(), "10.0.0.1");
  EXPECT_TRUE(m.DstIP.Is4());
}

}  // namespace
}  // namespace korvel::tunnel
