// g++ 12 reports a false maybe-uninitialized in the channel of held connections.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Dialed sockets are the kernel's TCP connection: deadlines reach a pending read, TCP_NODELAY is on, the raw
// descriptor is reachable; the dual-stack race ends by its context whatever its tasks do; Fast Open connections
// report their pending handshake.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <thread>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/dialer/sockopt.h"
#include "tests/support/await.h"

namespace korvel::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::start;

// A bound on waits that must end by themselves: a hang fails the test instead of stalling it.
template <class T>
T get(std::future<T>& f, Clock::duration bound = 10s) {
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting";
    std::abort();
  }
  return f.get();
}
template <class T>
T awaitBounded(asio::awaitable<T> a) {
  auto f = start(std::move(a));
  return get(f);
}

// A loopback listener whose accepted connections are held open and silent until the test ends.
class silentServer {
 public:
  silentServer() {
    ln_ = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0)).value();
    runtime::Spawn(accept(ln_, held_));
  }
  ~silentServer() {
    ln_->Close();
    held_.Close();
    while (auto c = held_.TryRecv()) (*c)->Close();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(ln_->Addr().Port()); }
  Chan<net::ConnPtr>& Held() { return held_; }

 private:
  static Task<void> accept(net::ListenerPtr ln, Chan<net::ConnPtr> held) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      if (!held.TrySend(*c)) (*c)->Close();
    }
  }
  net::ListenerPtr ln_;
  Chan<net::ConnPtr> held_{16};
};

TEST(DialedConn, DeadlineSetWhileReadWaitsEndsIt) {
  silentServer srv;
  auto c = awaitBounded(DialContext(Context::Background(), "tcp", srv.Address())).value();
  std::byte b[16];
  auto t0 = Clock::now();
  auto rd = start(c->Read(b));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(rd.wait_for(0s), std::future_status::timeout) << "nothing was sent";
  ASSERT_FALSE(c->SetReadDeadline(Clock::now() + 50ms));
  auto r = get(rd, 2s);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 1500ms);
  // The connection stays usable: a later read without a deadline is not affected by the old one.
  ASSERT_FALSE(c->SetReadDeadline({}));
  auto rd2 = start(c->Read(b));
  EXPECT_EQ(rd2.wait_for(100ms), std::future_status::timeout);
  c->Close();
  EXPECT_TRUE(get(rd2).error().Is(ErrNetClosing()));
}

TEST(DialedConn, NoDelayAndRawDescriptor) {
  silentServer srv;
  for (const char* network : {"tcp", "tcp4"}) {
    auto c = awaitBounded(DialContext(Context::Background(), network, srv.Address())).value();
    auto* raw = net::Cast<net::RawConn>(c.get());
    ASSERT_NE(raw, nullptr) << network;
    int nodelay = -1;
    ASSERT_FALSE(raw->Control([&](int fd) {
      socklen_t n = sizeof nodelay;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &n), 0);
    }));
    EXPECT_EQ(nodelay, 1) << network;
    EXPECT_EQ(c->RemoteAddr().String(), srv.Address());
    c->Close();
    EXPECT_TRUE(raw->Control([](int) {}).Is(ErrNetClosing()));
  }
}

TEST(DialedConn, ConnectEndsWithItsContext) {
  // A loopback listener that never accepts: once its backlog is full, further connects stay pending.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<net::ConnPtr> filled;
  Error last;
  auto t0 = Clock::now();
  // Once the backlog is full, a connect waits (SYNs are dropped) and must end at its context's deadline.
  for (int i = 0; i < 8 && !last; ++i) {
    // Taken before the context, so that a pause between the two cannot shorten what the dial is seen to take.
    t0 = Clock::now();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
    auto r = awaitBounded(DialContext(ctx, "tcp", addr));
    if (r) {
      filled.push_back(*r);
    } else {
      last = r.error();
    }
  }
  ASSERT_TRUE(last) << "the backlog never filled";
  EXPECT_TRUE(last.Is(ErrDeadlineExceeded())) << last.Text();
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 2s);
  for (auto& c : filled) c->Close();
  ::close(lfd);
}

// Each address answers as scripted: an error at once, or never (ignoring its context, as a foreign dialer may).
NetDialerPtr failingOrSilent(std::set<std::string> silent, Chan<int> never) {
  return std::make_shared<NetDialerFunc>(
      [silent = std::move(silent), never](ContextPtr, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
        if (silent.count(address)) {
          auto ch = never;
          (void)co_await ch.Recv();
        }
        co_return Fail("refused " + address);
      });
}

class DualStack : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver::SetSkipIPv6(false);
    trie::DomainTrie<resolver::HostValue> t;
    ASSERT_FALSE(t.Insert("both.test", *resolver::NewHostValue({"10.0.0.1", "fd00::1"})));
    resolver::SetHostsTable(std::make_shared<const resolver::Hosts>(std::move(t)));
  }
  void TearDown() override {
    never_.Close();
    resolver::SetSkipIPv6(true);
    resolver::SetHostsTable(nullptr);
  }
  Chan<int> never_;
};

TEST_F(DualStack, EveryAnswerFailingReturnsAllErrors) {
  // Both families fail at once, many times over: no failure may be dropped on its way to the loop.
  auto d = failingOrSilent({}, never_);
  for (int i = 0; i < 200; ++i) {
    auto r = awaitBounded(DialContext(Context::Background(), "tcp", "both.test:80", {WithNetDialer(d)}));
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().Text().find("refused 10.0.0.1:80"), std::string::npos) << r.error().Text();
    ASSERT_NE(r.error().Text().find("refused [fd00::1]:80"), std::string::npos) << r.error().Text();
  }
}

TEST_F(DualStack, AFamilyThatNeverAnswersEndsAtTheDeadline) {
  auto d = failingOrSilent({"[fd00::1]:80"}, never_);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto t0 = Clock::now();
  auto r = awaitBounded(DialContext(ctx, "tcp", "both.test:80", {WithNetDialer(d)}));
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connect failed: refused 10.0.0.1:80\nconnect failed: context deadline exceeded");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
}

TEST(FastOpenConn, NeedsHandshakeUntilItsFirstWrite) {
  silentServer srv;
  auto c = dialTFO("tcp", srv.Address(), SystemNetDialer{});
  EXPECT_TRUE(net::NeedHandshake(c.get()));
  EXPECT_TRUE(net::NeedHandshake(net::NewRefConn(c, nullptr).get())) << "found along the chain";
  const char hello[] = "hello";
  auto w = awaitBounded(c->Write(std::as_bytes(std::span(hello, 5))));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_FALSE(net::NeedHandshake(c.get()));
  auto peer = awaitBounded(srv.Held().Recv());
  ASSERT_TRUE(peer);
  std::byte b[5];
  auto r = awaitBounded((*peer)->Read(b));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *r), "hello");
  c->Close();
}

}  // namespace
}  // namespace korvel::dialer
