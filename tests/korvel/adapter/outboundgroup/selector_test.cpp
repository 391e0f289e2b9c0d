/*
 * Tests the select group from its bare choice up to real traffic. The first tests set and read the
 * choice over fake providers and check the JSON of parsed groups. The later ones dial through a
 * group, once inside the tunnel towards a local echo server and once towards nginx with dante as a
 * SOCKS5 hop. In both, a changed choice takes effect on the next connection, and the connection's
 * chain tells which member carried it. The tunnel settings and the join hook reach beyond a single
 * test, so the tunnel test clears the hook and the proxies at its end.
 */
#include "korvel/adapter/outboundgroup/selector.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "korvel/adapter/outboundgroup/parser.h"
#include "korvel/common/net/socket.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/adapter/outbound/peers.h"
#include "tests/korvel/adapter/outboundgroup/fixtures.h"

namespace korvel::outboundgroup {
namespace {

using namespace std::chrono_literals;
using testing::await;
using Names = std::vector<std::string>;

TEST(Selector, SetForceSetAndMemberChanges) {
  auto a = node("A"), b = node("B", constant::AdapterType::Http);
  auto pd = std::make_shared<fakeProvider>("p", std::vector<ProxyPtr>{a, b});
  auto g = selectGroup({}, {pd});
  EXPECT_EQ(g->Now(), "A");
  // Null metadata is enough here because the choice does not depend on the connection.
  EXPECT_EQ(g->Unwrap(nullptr, false), a);

  // setSync returns the error, so false means that the choice was accepted. A refused name leaves
  // the earlier choice in place.
  EXPECT_FALSE(setSync(*g, "B"));
  EXPECT_EQ(g->Now(), "B");
  auto err = setSync(*g, "nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "proxy not exist");
  EXPECT_EQ(g->Now(), "B");

  // The chosen member leaves: the first serves; it comes back and is chosen again.
  pd->set({a});
  // The group keeps the chosen name rather than replacing it with the first member, which is why B
  // returns by itself once the provider lists it again.
  EXPECT_EQ(g->Now(), "A");
  pd->set({a, b});
  EXPECT_EQ(g->Now(), "B");

  // Unlike Set, ForceSet takes an unknown name without reporting an error. That name replaces B as
  // the stored choice, so the group serves its first member, A, although B is present.
  g->ForceSet("nope");
  EXPECT_EQ(g->Now(), "A");
  SelectAble* steer = g.get();
  EXPECT_FALSE(setSync(*steer, "B"));
  EXPECT_EQ(g->Now(), "B");
}

TEST(Selector, UdpFollowsTheChoiceUnlessDisabled) {
  auto pd = std::make_shared<fakeProvider>("p", std::vector<ProxyPtr>{directNamed("d")});
  EXPECT_TRUE(selectGroup({}, {pd})->SupportUDP());
  GroupCommonOption o;
  o.DisableUDP = true;
  // The option overrides the chosen member, which does offer UDP in the check above.
  EXPECT_FALSE(selectGroup(o, {pd})->SupportUDP());
}

TEST(Selector, Json) {
  ProxyTable proxies{{"COMPATIBLE", adapter::NewProxy(outbound::NewCompatible())}, {"a", node("a")}, {"b", node("b")}};
  ProviderTable providers;
  auto parse = [&](const std::string& yaml) {
    auto g = ParseProxyGroup(yamlValue(yaml), proxies, providers, {}, {});
    EXPECT_TRUE(g) << g.error().Text();
    return adapter::NewProxy(*g);
  };
  auto g = parse("{name: G, type: select, proxies: [a, b], hidden: true, icon: 'i.png', url: '" + DefaultTestURL() +
                 "'}");
  auto j = boost::json::parse(*g->MarshalJSON()).as_object();
  EXPECT_EQ(j.at("all"), boost::json::parse(R"(["a","b"])"));
  // The YAML names no empty fallback, so the default one is reported.
  EXPECT_EQ(j.at("emptyFallback").as_string(), "COMPATIBLE");
  EXPECT_TRUE(j.at("hidden").as_bool());
  EXPECT_EQ(j.at("icon").as_string(), "i.png");
  EXPECT_EQ(j.at("now").as_string(), "a");
  EXPECT_EQ(j.at("testUrl").as_string(), "") << "the default test URL is written empty";
  EXPECT_EQ(j.at("type").as_string(), "Selector");
  EXPECT_EQ(j.at("name").as_string(), "G");
  EXPECT_TRUE(j.contains("history"));
  std::vector<std::string> keys;
  for (auto& kv : j) keys.emplace_back(kv.key());
  // A parsed Boost.JSON object keeps its keys in the order of the text, so this checks the order
  // in which they were written.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto own = parse("{name: H, type: select, proxies: [b], url: 'http://own/'}");
  EXPECT_EQ(boost::json::parse(*own->MarshalJSON()).at("testUrl").as_string(), "http://own/");
}

// Echoes what it reads until the client half-closes. Its accept loop has ended when it is gone.
struct echoServer {
  // Port 0 lets the system choose a free port; the tests read the real one from Addr.
  net::ListenerPtr l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  std::promise<void> stopped;
  echoServer() { runtime::Spawn(acceptLoop(l, stopped)); }
  // The accept loop holds a reference to stopped, so the object must not go away before the loop
  // has ended. Closing the listener makes Accept fail, which ends the loop and fulfils the
  // promise.
  ~echoServer() {
    l->Close();
    stopped.get_future().wait();
  }
  static Task<void> serve(net::ConnPtr c) {
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r || !co_await c->Write(std::span<const std::byte>(b.data(), *r))) break;
    }
    c->Close();
  }
  static Task<void> acceptLoop(net::ListenerPtr l, std::promise<void>& stopped) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) break;
      runtime::Spawn(serve(*c));
    }
    // The loop's own reference to the listener is dropped before the signal, and set_value comes
    // last because the destructor may go on and destroy the promise's owner after it.
    l.reset();
    stopped.set_value();
  }
};

// Hands one connection to the tunnel and echoes n bytes through it; returns the bytes that came back.
size_t throughTunnel(uint16_t port, size_t n) {
  auto pair = await(net::LoopbackPair());
  EXPECT_TRUE(pair);
  auto [client, server] = *pair;
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::HTTP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  m->SrcIP = client->LocalAddr().Addr();
  m->SrcPort = client->LocalAddr().Port();
  // Shared rather than local, because the wait below gives up after 5 s and the coroutine may then
  // outlive this function.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  // The lambda is a temporary that is gone after this statement, while the coroutine may still be
  // running. Its values are therefore passed as parameters, which are kept in the coroutine's
  // frame, and not as captures, which would dangle.
  runtime::Spawn([](net::ConnPtr s, constant::MetadataPtr m, std::shared_ptr<std::promise<void>> p) -> Task<void> {
    co_await tunnel::Tunnel()->HandleTCPConn(std::move(s), std::move(m));
    p->set_value();
  }(server, m, done));
  // Writing runs on its own thread while this one reads. If all n bytes were written before any
  // were read, a large n could fill the socket buffers in both directions and stall. CloseWrite
  // then ends the echo, and with it the read loop below.
  auto writer = std::async(std::launch::async, [&, client = client] {
    std::vector<std::byte> b(n, std::byte{7});
    EXPECT_TRUE(await(client->Write(b)));
    client->CloseWrite();
  });
  size_t got = 0;
  std::vector<std::byte> b(65536);
  for (;;) {
    auto r = await(client->Read(b));
    if (!r) break;
    got += *r;
  }
  writer.get();
  // Callers look at the chains and traffic counters next, so the tunnel's handler should be done
  // with the connection by then.
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  return got;
}

TEST(Selector, SetReroutesTunnelTraffic) {
  echoServer echo;
  ProxyTable proxies{{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                     {"COMPATIBLE", adapter::NewProxy(outbound::NewCompatible())},
                     {"x", directNamed("x")}};
  ProviderTable providers;
  auto g = ParseProxyGroup(yamlValue("{name: G, type: select, proxies: [DIRECT, x]}"), proxies, providers, {"x"}, {});
  ASSERT_TRUE(g) << g.error().Text();
  auto sel = std::dynamic_pointer_cast<SelectAble>(*g);
  ASSERT_TRUE(sel);
  // The rule below names its target as "G", so the group has to be in the table before the table
  // goes to the tunnel.
  proxies["G"] = adapter::NewProxy(*g);
  tunnel::OnRunning();
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies(proxies, {providers.begin(), providers.end()});
  tunnel::UpdateRules({std::make_shared<testing::fixedRule>(constant::RuleType::MATCH, "", "G")}, {}, {});

  std::vector<statistic::TrackerPtr> joined;
  std::mutex mu;
  // The hook may run on another thread than the test, hence the lock. It refers to the locals
  // joined and mu, so it has to be removed before they go out of scope.
  statistic::SetConnectionJoinHook([&](const statistic::TrackerPtr& t) {
    std::lock_guard lk(mu);
    joined.push_back(t);
  });
  auto& mgr = statistic::DefaultManager();

  EXPECT_EQ(throughTunnel(echo.l->Addr().Port(), 1000), 1000u);
  ASSERT_EQ(joined.size(), 1u);
  // The chain starts with the member that dialed and ends with the group.
  EXPECT_EQ(joined[0]->Info()->MarshalJSON().at("chains"), boost::json::parse(R"(["DIRECT","G"])"));

  // Only the group's choice changes; the tunnel gets no new proxies or rules, and the next
  // connection must still take x.
  ASSERT_FALSE(setSync(*sel, "x"));
  // The manager's total is not limited to one connection, so the test compares it before and after
  // the transfer. The echo returns each byte, so upload and download both come to 4096.
  auto proxied0 = mgr.TotalTraffic(true);
  EXPECT_EQ(throughTunnel(echo.l->Addr().Port(), 4096), 4096u);
  ASSERT_EQ(joined.size(), 2u);
  auto j = joined[1]->Info()->MarshalJSON();
  EXPECT_EQ(j.at("chains"), boost::json::parse(R"(["x","G"])"));
  EXPECT_EQ(j.at("upload").as_int64(), 4096);
  EXPECT_EQ(j.at("download").as_int64(), 4096);
  EXPECT_EQ(mgr.TotalTraffic(true).first - proxied0.first, 4096);
  EXPECT_EQ(setSync(*sel, "y").Text(), "proxy not exist");
  statistic::SetConnectionJoinHook(nullptr);
  tunnel::UpdateProxies({}, {});
}

TEST(Selector, SelectedSocks5NodeCarriesTheFetchThroughDante) {
  outboundtest::nginx web("file.txt", "via dante\n");
  outboundtest::dante d;
  ASSERT_TRUE(web.ready && d.ready);
  ProxyTable proxies{{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                     {"COMPATIBLE", adapter::NewProxy(outbound::NewCompatible())},
                     {"dante", outboundtest::parse("{name: dante, type: socks5, server: 127.0.0.1, port: " +
                                                   std::to_string(d.port) + "}")}};
  ProviderTable providers;
  auto g =
      ParseProxyGroup(yamlValue("{name: G, type: select, proxies: [DIRECT, dante]}"), proxies, providers, {"dante"}, {});
  ASSERT_TRUE(g) << g.error().Text();
  auto sel = std::dynamic_pointer_cast<SelectAble>(*g);
  ASSERT_TRUE(sel);
  auto group = adapter::NewProxy(*g);
  auto m = outboundtest::tcpTo("127.0.0.1", web.port);
  // The log is searched for the address with the port joined by a dot: port 8080 would give
  // "127.0.0.1.8080".
  std::string hop = "127.0.0.1." + std::to_string(web.port);

  EXPECT_EQ(outboundtest::fetch(group, m, "/file.txt"), "via dante\n");
  // This has to be checked before the switch, since the same target appears in the log once dante
  // relays to it.
  EXPECT_EQ(d.log().find(hop), std::string::npos) << "DIRECT is the first choice";

  ASSERT_FALSE(setSync(*sel, "dante"));
  EXPECT_EQ(sel->Now(), "dante");
  // dante's children may still be starting when its port first accepts.
  std::string body;
  // Up to 20 tries with 100 ms after each, so at least 2 s pass before the check below fails.
  for (int i = 0; i < 20 && body != "via dante\n"; ++i, std::this_thread::sleep_for(100ms))
    body = outboundtest::fetch(group, m, "/file.txt");
  EXPECT_EQ(body, "via dante\n");
  auto c = await(group->DialContext(Context::Background(), m));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"dante", "G"}));
  (*c)->Close();
  // The log entry may show up later than the reply it belongs to, so the log is polled instead of
  // read once.
  EXPECT_TRUE(outboundtest::eventuallyTrue([&] { return d.log().find(hop) != std::string::npos; }))
      << "dante relayed the fetch:\n" << d.log();
}

}  // namespace
}  // namespace korvel::outboundgroup
