// Connections that name their outbound (the kernel's own, a forced choice) reach their destination through
// "http" and "socks5" nodes in the tunnel, and are tracked with that node as their chain.
#include <gmock/gmock.h>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/adapter/outbound/openssl_init.h"
#include "tests/korvel/adapter/outbound/peers.h"

namespace korvel::outboundtest {
namespace {

constexpr const char* kForcedBody = "forced through a node\n";

// GET /file.txt from 127.0.0.1:port through the tunnel with the named outbound forced; the body.
std::string fetchForced(const std::string& proxy, uint16_t port) {
  auto pair = await(net::LoopbackPair());
  EXPECT_TRUE(pair);
  auto [client, server] = *pair;
  auto m = tcpTo("127.0.0.1", port);
  m->Type = constant::Type::INNER;
  m->SpecialProxy = proxy;
  runtime::Spawn([](net::ConnPtr s, constant::MetadataPtr md) -> net::Task<void> {
    co_await tunnel::Tunnel()->HandleTCPConn(std::move(s), std::move(md));
  }(server, m));
  send(client, "GET /file.txt HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto all = readAll(client);
  client->Close();
  auto at = all.find("\r\n\r\n");
  return at == std::string::npos ? "no head: " + all : all.substr(at + 4);
}

TEST(ForcedProxy, FetchesArriveThroughHttpAndSocks5Nodes) {
  nginx web("file.txt", kForcedBody);
  tinyproxy tp;
  microsocks ms("alice", "s3cret");
  ASSERT_TRUE(web.ready && tp.ready && ms.ready);
  tunnel::UpdateProxies(
      {{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
       {"up", parse("{name: up, type: http, server: 127.0.0.1, port: " + std::to_string(tp.port) + "}")},
       {"s5", parse("{name: s5, type: socks5, server: 127.0.0.1, port: " + std::to_string(ms.port) +
                    ", username: alice, password: s3cret}")}},
      {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::OnRunning();

  std::mutex mu;
  std::vector<constant::Chain> chains;
  statistic::SetConnectionJoinHook([&](const statistic::TrackerPtr& t) {
    std::lock_guard lk(mu);
    chains.push_back(t->Chains());
  });
  for (const char* name : {"up", "s5"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fetchForced(name, web.port), kForcedBody);
  }
  statistic::SetConnectionJoinHook(nullptr);
  std::lock_guard lk(mu);
  EXPECT_EQ(chains, (std::vector<constant::Chain>{{"up"}, {"s5"}}));
  tunnel::UpdateProxies({}, {});
}

}  // namespace
}  // namespace korvel::outboundtest
