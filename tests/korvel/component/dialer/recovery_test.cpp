// Entry-IP recovery through the system dialer, against real loopback servers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/dialer/entry.h"

namespace korvel::dialer {
namespace {

template <class T>
T await(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// One address of the server: after the client's hello it resets the connection, or answers "ok".
struct loopbackServer {
  net::ListenerPtr l;
  std::atomic<bool> reset;
  std::vector<net::ConnPtr> held;
  std::mutex mu;
  loopbackServer(const std::string& ip, uint16_t port, bool r) : reset(r) {
    l = *net::ListenTCP(HostPort(*IP::Parse(ip), port));
    runtime::Spawn(loop(this));
  }
  ~loopbackServer() {
    l->Close();
    std::lock_guard lk(mu);
    for (auto& c : held) c->Close();
  }
  static net::Task<void> loop(loopbackServer* s) {
    auto l = s->l;
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      std::vector<std::byte> hello(2);
      (void)co_await (*c)->Read(hello);
      if (s->reset.load()) {
        net::SetLingerZero(**c);
        (*c)->Close();
        continue;
      }
      std::string ok = "ok";
      (void)co_await (*c)->Write(std::as_bytes(std::span(ok)));
      std::lock_guard lk(s->mu);
      s->held.push_back(*c);
    }
  }
};

TEST(EntryRecoveryDial, AResetHandshakeMovesToTheNextAddressWithoutANewLookup) {
  auto first = std::make_unique<loopbackServer>("127.0.0.2", 0, true);
  uint16_t port = first->l->Addr().Port();
  loopbackServer second("127.0.0.3", port, false), third("127.0.0.4", port, false);
  std::atomic<int> lookups{0};
  auto r = resolver::NewSystemResolver([&](const std::string&, int) -> Result<std::vector<IP>> {
    ++lookups;
    return std::vector<IP>{*IP::Parse("127.0.0.2"), *IP::Parse("127.0.0.3"), *IP::Parse("127.0.0.4")};
  });
  auto d = NewDialer({WithResolver(r)});
  std::string address = "server.test:" + std::to_string(port);
  std::function<net::Task<Result<net::ConnPtr>>(ContextPtr)> setup =
      [d, address](ContextPtr ctx) -> net::Task<Result<net::ConnPtr>> {
    auto c = co_await d.DialContext(ctx, "tcp", address);
    if (!c) co_return Fail(c.error());
    std::string hi = "hi";
    if (auto w = co_await (*c)->Write(std::as_bytes(std::span(hi))); !w) co_return Fail(w.error());
    std::vector<std::byte> b(2);
    auto n = co_await (*c)->Read(b);
    if (!n) {
      (*c)->Close();
      co_return Fail(n.error());
    }
    co_return *c;
  };
  auto conn = await(DialEntryWithRecovery<net::ConnPtr>(Context::Background(), "proxy", address, setup));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr().Addr(), *IP::Parse("127.0.0.3"));
  EXPECT_EQ(lookups.load(), 1);
  (*conn)->Close();

  // Every address failing: one ordinary dial follows, and its error is terminal for the tunnel.
  second.reset = true;
  third.reset = true;
  auto failed = await(DialEntryWithRecovery<net::ConnPtr>(Context::Background(), "proxy", address, setup));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(StopEntryRetry(failed.error())) << failed.error().Text();
}

TEST(EntryRecoveryDial, TcpConcurrentSwitchResetsHealth) {
  SetTcpConcurrent(false);
  auto before = defaultTCPDialHealth().prepare("a.test:1", {*IP::Parse("127.0.0.9")}, tcpDialRoute{});
  ASSERT_TRUE(before.second);
  for (int i = 0; i < 20; ++i) before.second->find(*IP::Parse("127.0.0.9"))->track(Context::Background(), Error("x"));
  auto cooling = defaultTCPDialHealth().prepare("a.test:1", {*IP::Parse("127.0.0.9"), *IP::Parse("127.0.0.8")},
                                                tcpDialRoute{});
  EXPECT_EQ(cooling.first, std::vector<IP>{*IP::Parse("127.0.0.8")});
  SetTcpConcurrent(true);
  SetTcpConcurrent(false);
  auto after = defaultTCPDialHealth().prepare("a.test:1", {*IP::Parse("127.0.0.9")}, tcpDialRoute{});
  EXPECT_EQ(after.first, std::vector<IP>{*IP::Parse("127.0.0.9")}) << "the switch change cleared the records";
}

}  // namespace
}  // namespace korvel::dialer
