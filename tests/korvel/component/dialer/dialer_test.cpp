/*
 * Runs the real DialContext against scripted dialers whose answers come after fixed delays, so
 * that who wins a race, when, and with which error text can be checked against known numbers. Host
 * names resolve through a hosts table each test installs, and a scripted connection reports its
 * close to a counter owned by the test. The last tests use real sockets instead, reading options
 * back from the descriptor. The IPv6, hosts and concurrency settings are process-wide and outlive
 * a test, so the fixture puts them back after each one.
 */
#include "korvel/component/dialer/dialer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/dialer/bind.h"
#include "korvel/component/dialer/sockopt.h"
#include "korvel/component/keepalive/keepalive.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvel::testing::Sync;

class closeCountingConn final : public net::Conn {
 public:
  explicit closeCountingConn(std::atomic<int>* closes) : closes_(closes) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override {
    // The exchange lets only the first Close count, so the counter holds the number of closed
    // connections, not of calls.
    if (!closed_.exchange(true)) ++*closes_;
    return {};
  }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  // Not owned: the counter has to outlive every connection made with it, including one whose dial
  // ends after the race is decided.
  std::atomic<int>* closes_;
  std::atomic<bool> closed_{false};
};

struct script {
  std::chrono::milliseconds delay;
  bool ok;
};

// Answers each address after its scripted delay; remembers which address won.
NetDialerPtr scripted(std::map<std::string, script> plan, std::atomic<int>* closes) {
  return std::make_shared<NetDialerFunc>(
      [plan = std::move(plan), closes](ContextPtr, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
        // An address missing from the plan makes at() throw, so a test must script every address
        // its host resolves to.
        auto s = plan.at(address);
        // The sleep does not look at the context, so an attempt runs its full delay even after
        // another has won. That is what produces late successes.
        co_await Sleep(s.delay);
        if (!s.ok) co_return Fail("refused " + address);
        co_return std::make_shared<closeCountingConn>(closes);
      });
}

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override { resolver::SetSkipIPv6(false); }
  void TearDown() override {
    resolver::SetSkipIPv6(true);
    resolver::SetHostsTable(nullptr);
    SetTcpConcurrent(false);
  }
  // Installs a table holding just this name; a second call drops the name set before.
  void hosts(const std::string& name, std::vector<std::string> ips) {
    trie::DomainTrie<resolver::HostValue> t;
    ASSERT_FALSE(t.Insert(name, *resolver::NewHostValue(ips)));
    resolver::SetHostsTable(std::make_shared<const resolver::Hosts>(std::move(t)));
  }
};

TEST_F(DialerTest, DualStackRaceWithIPv6Preferred) {
  hosts("race.test", {"10.0.0.1", "fd00::1"});
  // Both rows expect the IPv4 answer 250 ms after its own delay: 50 gives 300, 350 gives 600. The
  // second row rules out a fixed 300 ms window counted from the start, which would end at 350.
  struct {
    std::chrono::milliseconds v4;
    std::chrono::milliseconds expect;
  } cases[] = {{50ms, 300ms}, {350ms, 600ms}};
  for (auto& c : cases) {
    std::atomic<int> closes{0};
    // IPv6 fails later than either expected time, so a success in time can only be IPv4. The
    // attempt still pending when the loop body ends makes no connection, and so never touches the
    // counter that has gone out of scope.
    auto d = scripted({{"10.0.0.1:80", {c.v4, true}}, {"[fd00::1]:80", {1500ms, false}}}, &closes);
    auto start = std::chrono::steady_clock::now();
    auto r = Sync(DialContext(Context::Background(), "tcp", "race.test:80", {WithPreferIPv6(), WithNetDialer(d)}));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_GE(took, c.expect - 10ms);
    EXPECT_LT(took, c.expect + 150ms);
  }

  // Without preference both families are primary: the first success wins at once.
  std::atomic<int> closes{0};
  auto d = scripted({{"10.0.0.1:80", {50ms, true}}, {"[fd00::1]:80", {1500ms, false}}}, &closes);
  auto start = std::chrono::steady_clock::now();
  auto r = Sync(DialContext(Context::Background(), "tcp", "race.test:80", {WithNetDialer(d)}));
  ASSERT_TRUE(r);
  // Below the 300 ms that the same IPv4 delay takes when IPv6 is preferred.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(DialerTest, RaceFailuresJoinPrimaryFirst) {
  hosts("fail.test", {"10.0.0.1", "fd00::1"});
  std::atomic<int> closes{0};
  // IPv4 fails first, at 10 ms against 40, yet the expected text starts with IPv6: the order
  // follows preference, not arrival.
  auto d = scripted({{"10.0.0.1:80", {10ms, false}}, {"[fd00::1]:80", {40ms, false}}}, &closes);
  auto r = Sync(DialContext(Context::Background(), "tcp", "fail.test:80", {WithPreferIPv6(), WithNetDialer(d)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connect failed: refused [fd00::1]:80\nconnect failed: refused 10.0.0.1:80");
}

TEST_F(DialerTest, ParallelDialClosesLateWinners) {
  hosts("four.test", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  SetTcpConcurrent(true);
  std::atomic<int> closes{0};
  // In order of time: .4 fails at 10 ms, .2 wins at 20, .3 succeeds at 80 and .1 at 120. The 70 ms
  // bound below shows that the dial does not wait for .3.
  auto d = scripted({{"10.0.0.1:80", {120ms, true}},
                     {"10.0.0.2:80", {20ms, true}},
                     {"10.0.0.3:80", {80ms, true}},
                     {"10.0.0.4:80", {10ms, false}}},
                    &closes);
  auto start = std::chrono::steady_clock::now();
  auto r = Sync(DialContext(Context::Background(), "tcp4", "four.test:80", {WithNetDialer(d)}));
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 70ms);
  // Waits up to a second for the successes at 80 and 120 ms, which also keeps the counter alive
  // until they are done. The winner is closed only after the check, as its close would make the
  // count 3.
  for (int i = 0; i < 100 && closes < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closes.load(), 2) << "both later successes are closed";
  (*r)->Close();
}

TEST_F(DialerTest, NetworkAndResolutionErrors) {
  EXPECT_EQ(Sync(DialContext(Context::Background(), "ip", "10.0.0.1:80")).error().Text(), "invalided network stack");
  EXPECT_EQ(Sync(DialContext(Context::Background(), "tcp", "10.0.0.1")).error().Text(),
            "address 10.0.0.1: missing port in address");
  // SetUp has allowed IPv6, so it is the option that rejects this literal. The error comes from
  // the resolving step although there is no name to look up.
  auto r = Sync(DialContext(Context::Background(), "udp", "[fd00::1]:53", {WithOnlySingleStack(true)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dns resolve failed: ip version error");
}

TEST_F(DialerTest, MappedAnswerDialledAsIPv4) {
  hosts("mapped.test", {"::ffff:192.0.2.1"});
  std::string seen;
  std::atomic<int> closes{0};
  // The host has one address, so no other attempt is left using these captured locals once Sync
  // returns.
  auto d = std::make_shared<NetDialerFunc>([&](ContextPtr, std::string net, std::string a) -> Task<Result<net::ConnPtr>> {
    seen = net + " " + a;
    co_return std::make_shared<closeCountingConn>(&closes);
  });
  auto r = Sync(DialContext(Context::Background(), "tcp", "mapped.test:443", {WithNetDialer(d)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, "tcp 192.0.2.1:443");
}

// Returns -1 when the option cannot be read; a function with a result cannot use ASSERT, so the
// caller goes on.
int optInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t n = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, opt, &v, &n), 0);
  return v;
}

TEST_F(DialerTest, KeepAliveAndFastOpenReadBack) {
  auto ln = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(ln);
  std::string port = std::to_string((*ln)->Addr().Port());
  // The -1 defaults match none of the expected values, so a hook that never ran fails the checks.
  struct seenOpts {
    int keepalive = -1, idle = -1, intvl = -1, fastopen = -1;
  };
  auto dialWith = [&](std::vector<Option> opts) {
    auto seen = std::make_shared<seenOpts>();
    auto sys = std::make_shared<SystemNetDialer>();
    sys->Control = [seen](const std::string&, const std::string&, int fd) -> Error {
      seen->keepalive = optInt(fd, SOL_SOCKET, SO_KEEPALIVE);
      seen->idle = optInt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
      seen->intvl = optInt(fd, IPPROTO_TCP, TCP_KEEPINTVL);
      seen->fastopen = optInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT);
      return {};
    };
    opts.push_back(WithNetDialer(sys));
    auto c = Sync(DialContext(Context::Background(), "tcp", "127.0.0.1:" + port, std::move(opts)));
    EXPECT_TRUE(c) << c.error().Text();
    if (c) {
      const char hello[] = "hi";
      // With Fast Open the socket is dialled at this first write, so the hook has not filled the
      // options before it.
      auto w = Sync((*c)->Write(std::as_bytes(std::span(hello))));
      EXPECT_TRUE(w) << w.error().Text();
      (*c)->Close();
    }
    return *seen;
  };

  auto def = dialWith({});
  EXPECT_EQ(def.keepalive, 1);
  EXPECT_EQ(def.idle, 15);
  EXPECT_EQ(def.intvl, 15);
  EXPECT_EQ(def.fastopen, 0);

  // The two values differ from each other and from the default 15, so a swapped or ignored setting
  // would show.
  keepalive::SetKeepAliveIdle(30s);
  keepalive::SetKeepAliveInterval(7s);
  auto set = dialWith({WithTFO(true)});
  EXPECT_EQ(set.idle, 30);
  EXPECT_EQ(set.intvl, 7);
  EXPECT_EQ(set.fastopen, 1) << "the lazy connection dials at its first write with Fast Open";

  keepalive::SetDisableKeepAlive(true);
  EXPECT_EQ(dialWith({}).keepalive, 0);
  // TearDown does not cover the keepalive settings. The checks above are EXPECTs, so a failing one
  // still reaches these resets.
  keepalive::SetDisableKeepAlive(false);
  keepalive::SetKeepAliveIdle(0s);
  keepalive::SetKeepAliveInterval(0s);
  (*ln)->Close();
}

TEST_F(DialerTest, FastOpenReadBeforeWriteEndsAfterConnectWindow) {
  // Nothing is written before the read, so no dial starts and the port needs no listener. The read
  // gives up by itself after about five seconds, which this test has to sit through.
  auto c = dialTFO("tcp", "127.0.0.1:9", SystemNetDialer{});
  std::byte b[4];
  auto start = std::chrono::steady_clock::now();
  auto r = Sync(c->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  c->Close();
  EXPECT_TRUE(Sync(c->Write(b)).error().Is(ErrClosedPipe()));
}

TEST(BindControl, OnlyGlobalDestinationsAreBound) {
  int lo = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  // The step is called directly on an unconnected socket, so neither destination has to be
  // reachable.
  auto step = bindControl(lo);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(step("tcp4", "127.0.0.1:80", fd));
  // Index 0 means unbound. This case has to come first, because the next call leaves the same
  // socket bound.
  EXPECT_EQ(optInt(fd, SOL_SOCKET, SO_BINDTOIFINDEX), 0) << "loopback is never bound";
  EXPECT_FALSE(step("tcp4", "10.1.2.3:80", fd));
  EXPECT_EQ(optInt(fd, SOL_SOCKET, SO_BINDTOIFINDEX), lo);
  ::close(fd);
}

}  // namespace
}  // namespace korvel::dialer
