// Traffic and connection actions in process over connections the tunnel relays to loopback echo servers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/host/traffic.h"
#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/net/socket.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/tunnel/fakes.h"

namespace tarvolen::core {
namespace {

using namespace std::chrono_literals;
using korvel::HostPort;
using korvel::IP;
using korvel::Result;
using korvel::testing::await;
namespace net = korvel::net;
namespace runtime = korvel::runtime;
namespace constant = korvel::constant;
namespace statistic = korvel::statistic;
namespace tunnel = korvel::tunnel;
namespace json = boost::json;

// Echoes what it reads until the peer ends, then closes.
struct echoServer {
  net::ListenerPtr l;
  echoServer() {
    // Port 0 lets the kernel pick a free port, and port() reads back the one it chose, so two of
    // these servers can stand side by side.
    l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    // The loop runs detached with its own copy of the pointer, so it doesn't touch this object and
    // may outlive it.
    runtime::Spawn(acceptLoop(l));
  }
  // Closing the listener ends the accept loop; connections being served run on until their own
  // peer ends.
  ~echoServer() { l->Close(); }
  uint16_t port() const { return l->Addr().Port(); }

  // Takes the connection by value so that the coroutine's frame keeps it for as long as the echo
  // runs.
  static net::Task<void> serve(net::ConnPtr c) {
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      // Sends back just the bytes this read delivered, not the whole buffer.
      if (!co_await c->Write(std::span<const std::byte>(b.data(), *r))) break;
    }
    c->Close();
  }
  static net::Task<void> acceptLoop(net::ListenerPtr l) {
    for (;;) {
      auto c = co_await l->Accept();
      // A failed accept, which is what closing the listener leads to, is the loop's way out.
      if (!c) co_return;
      runtime::Spawn(serve(*c));
    }
  }
};

// A real connection whose close reports an error after it closed.
class closeFails final : public net::Conn {
 public:
  explicit closeFails(net::ConnPtr inner) : inner_(std::move(inner)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  // The inner connection is closed before the error is returned, so the peer sees a real close
  // while the caller sees a failure. A caller that stops at the first error would leave its other
  // connections open.
  korvel::Error Close() override {
    (void)inner_->Close();
    return korvel::Error("close failed");
  }
  korvel::Error CloseWrite() override { return inner_->CloseWrite(); }
  HostPort LocalAddr() const override { return inner_->LocalAddr(); }
  HostPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  korvel::Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  korvel::Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  net::ConnPtr inner_;
};

// A connection handed to the tunnel; the client's end stays with the test.
struct handedConn {
  net::ConnPtr client;
  std::future<void> done;
};

handedConn hand(uint16_t port) {
  auto pair = await(net::LoopbackPair());
  EXPECT_TRUE(pair);
  auto [client, server] = *pair;
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::HTTP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  // The port also picks the route: the one of failEcho matches the rule for node, and another
  // falls through to DIRECT.
  m->DstPort = port;
  m->SrcIP = client->LocalAddr().Addr();
  m->SrcPort = client->LocalAddr().Port();
  // Shared, because the coroutine sets the promise long after this function has returned.
  auto p = std::make_shared<std::promise<void>>();
  handedConn h{client, p->get_future()};
  // The lambda captures nothing and takes parameters instead: those are kept in the coroutine's
  // frame, while captures would go with the temporary lambda at the end of this statement.
  runtime::Spawn([](net::ConnPtr s, constant::MetadataPtr m, std::shared_ptr<std::promise<void>> p) -> net::Task<void> {
    co_await tunnel::Tunnel()->HandleTCPConn(std::move(s), std::move(m));
    p->set_value();
  }(server, m, p));
  return h;
}

// Sends n bytes and reads the echo of all of them; the connection stays open.
bool roundTrip(handedConn& h, size_t n) {
  std::vector<std::byte> out(n, std::byte{3});
  if (!await(h.client->Write(out))) return false;
  size_t got = 0;
  std::vector<std::byte> in(n);
  // The echo can come in pieces, so the next read goes behind what is there: with n = 1000 and 600
  // bytes read, it asks for the last 400.
  while (got < n) {
    auto r = await(h.client->Read(std::span<std::byte>(in.data() + got, n - got)));
    if (!r) return false;
    got += *r;
  }
  return true;
}

json::value parsed(const std::string& text) { return json::parse(text); }

class TunnelTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel::OnRunning();
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::SetFindProcessMode(korvel::process::FindProcessMode(korvel::process::FindProcessMode::Off));
    failing = std::make_shared<korvel::testing::scriptedOutbound>("node");
    // Dials failEcho for real and wraps the result, so traffic through node flows normally and
    // differs just in how its close reports.
    failing->onDial = [this](korvel::ContextPtr, constant::MetadataPtr, int) -> net::Task<Result<constant::ConnPtr>> {
      auto raw = co_await net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), failEcho.port()));
      if (!raw) co_return korvel::Fail(raw.error());
      co_return korvel::outbound::NewConn(std::make_shared<closeFails>(*raw), *failing);
    };
    tunnel::UpdateProxies({{"DIRECT", korvel::adapter::NewProxy(korvel::outbound::NewDirect())},
                           {"node", korvel::adapter::NewProxy(failing)}},
                          {});
    // Copied to a local so that the rule's lambda holds the number and not a pointer to the
    // fixture.
    const uint16_t failPort = failEcho.port();
    auto toNode = [failPort](const constant::MetadataPtr& m, const constant::RuleMatchHelper&) {
      return m->DstPort == failPort;
    };
    // The port rule stands before the catch-all, so that failEcho's port reaches node and the rest
    // goes direct.
    tunnel::UpdateRules({std::make_shared<korvel::testing::fixedRule>(constant::RuleType::DstPort, "", "node", toNode),
                         std::make_shared<korvel::testing::fixedRule>(constant::RuleType::MATCH, "", "DIRECT")},
                        {}, {});
    statistic::SetConnectionJoinHook([this](const statistic::TrackerPtr& t) {
      // The hook can run on another thread than the test's, so the list is guarded here and in
      // joinedIDs().
      std::lock_guard lk(mu);
      joined.push_back(t->ID());
    });
  }
  void TearDown() override {
    // The hook holds this fixture's address, so it is taken out before the fixture goes.
    statistic::SetConnectionJoinHook(nullptr);
    handleCloseConnections();
    tunnel::UpdateRules({}, {}, {});
  }
  std::vector<std::string> joinedIDs() {
    std::lock_guard lk(mu);
    return joined;
  }

  echoServer echo, failEcho;
  std::shared_ptr<korvel::testing::scriptedOutbound> failing;
  std::mutex mu;
  std::vector<std::string> joined;
};

TEST_F(TunnelTraffic, FiguresOfDirectConnectionsThenZerosAfterReset) {
  // The counters outlive a single test; starting from zero makes the exact totals below hold.
  handleResetTraffic();
  std::vector<handedConn> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(hand(echo.port()));
  for (auto& c : conns) ASSERT_TRUE(roundTrip(c, 1000));

  // The upload side counts once its write has completed, which can be just after the echo came back.
  const json::value want = parsed(R"({"down":3000,"up":3000})");
  json::value total;
  // Up to 200 polls of 10 ms, so about two seconds at most.
  for (int i = 0; i < 200; ++i) {
    total = parsed(handleGetTotalTraffic(false));
    if (total == want) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(total, want);
  // With true the figure leaves direct traffic out, hence zeros beside 3000 in the plain total.
  EXPECT_EQ(handleGetTotalTraffic(true), R"({"down":0,"up":0})") << "all of it went direct";
  // The rates are the last full second's: wait for the second that holds the bytes.
  json::value rate;
  for (int i = 0; i < 300; ++i) {
    rate = parsed(handleGetTraffic(false));
    if (rate.at("up").as_int64() != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(rate.at("up").as_int64(), 0);
  // The 3000 bytes may fall across two seconds, so the rate is bounded and not compared exactly.
  EXPECT_LE(rate.at("up").as_int64(), 3000);
  EXPECT_LE(rate.at("down").as_int64(), 3000);
  EXPECT_EQ(handleGetTraffic(true), R"({"down":0,"up":0})");

  auto listed = parsed(handleGetConnections()).at("connections");
  ASSERT_TRUE(listed.is_array());
  std::set<std::string> ids;
  for (const auto& c : listed.as_array()) {
    ids.insert(std::string(c.at("id").as_string()));
    EXPECT_EQ(c.at("chains"), parsed(R"(["DIRECT"])"));
    EXPECT_EQ(c.at("upload"), 1000);
    EXPECT_EQ(c.at("download"), 1000);
  }
  const auto seen = joinedIDs();
  // The ids the join hook saw and the ids listed must be the same set.
  EXPECT_EQ(ids, std::set<std::string>(seen.begin(), seen.end()));

  EXPECT_TRUE(handleResetTraffic());
  EXPECT_EQ(handleGetTotalTraffic(false), R"({"down":0,"up":0})");
  EXPECT_EQ(handleGetTraffic(false), R"({"down":0,"up":0})");
  EXPECT_EQ(parsed(handleGetTrafficSnapshot(false)), parsed(R"({"current":{"down":0,"up":0},"total":{"down":0,"up":0}})"));
  EXPECT_EQ(parsed(handleGetConnections()).at("connections").as_array().size(), 3u) << "connections stay open";
}

TEST_F(TunnelTraffic, CloseConnectionsClosesEveryRelayThoughClosesFail) {
  // Two of each: whatever order the walk takes, a failing close comes before some other connection.
  std::vector<handedConn> conns;
  for (uint16_t port : {echo.port(), failEcho.port(), echo.port(), failEcho.port()}) conns.push_back(hand(port));
  for (auto& c : conns) ASSERT_TRUE(roundTrip(c, 10));
  ASSERT_EQ(joinedIDs().size(), 4u);
  // Proves that two of the four went through node and so carry the failing close.
  EXPECT_EQ(failing->dials.load(), 2);

  EXPECT_TRUE(handleCloseConnections());
  for (auto& c : conns) {
    ASSERT_EQ(c.done.wait_for(10s), std::future_status::ready) << "the relay ended";
    std::vector<std::byte> b(16);
    EXPECT_FALSE(await(c.client->Read(b))) << "the client's end sees the close";
  }
  // With nothing open the list is null, not an empty array.
  EXPECT_TRUE(parsed(handleGetConnections()).at("connections").is_null());
}

}  // namespace
}  // namespace tarvolen::core
