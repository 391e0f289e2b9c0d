// The dial health tracker as the system dialer drives it: a stack dialer decides how each address's dial ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <map>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/log/log.h"
#include "tests/korvel/component/dialer/dialer_support.h"
#include "tests/support/await.h"

namespace korvel::dialer {
namespace {

using namespace std::chrono_literals;
using testsupport::await;
using dialtest::ip;
using dialtest::logLines;

class okConn final : public net::Conn {
 public:
  net::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
};

// A user-space stack's dialer: every address it is asked for is counted, and `fails` says which of them refuse.
class stackDialer final : public NetDialer {
 public:
  std::function<Error(const IP&, const ContextPtr&)> fails = [](const IP&, const ContextPtr&) { return Error(); };
  // A dial this says yes to waits until `release`, then refuses.
  std::function<bool(const IP&)> holds = [](const IP&) { return false; };
  std::atomic<bool> release{false};

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string, std::string address) override {
    IP to = *IP::Parse(SplitHostPort(address)->first);
    Error e;
    bool held;
    {
      std::lock_guard lk(mu_);
      ++dials_[to];
      held = holds(to);
      e = held ? Error() : fails(to, ctx);
    }
    if (held) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      while (!release.load()) {
        t.expires_after(2ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return Fail(Error::FromSystem(ECONNREFUSED, "connect: connection refused"));
    }
    if (e) co_return Fail(e);
    co_return net::ConnPtr(std::make_shared<okConn>());
  }
  int dials(const IP& to) {
    std::lock_guard lk(mu_);
    return dials_[to];
  }
  // A racing address is dialled by a task of its own, which may still be on its way when the dial returns.
  bool dialledOnce(const IP& to, int before) {
    for (int i = 0; i < 500 && dials(to) == before; ++i) std::this_thread::sleep_for(5ms);
    return dials(to) == before + 1;
  }

 private:
  std::mutex mu_;
  std::map<IP, int> dials_;
};

Error refused() { return Error::FromSystem(ECONNREFUSED, "connect: connection refused"); }

class HealthDial : public ::testing::Test {
 protected:
  IP a = ip("127.0.0.2"), b = ip("127.0.0.3");
  std::shared_ptr<stackDialer> stack = std::make_shared<stackDialer>();
  std::mutex mu;
  std::vector<IP> answers;
  Dialer d;

  void SetUp() override {
    SetTcpConcurrent(true);
    ResetTCPDialHealth();
    auto r = resolver::NewSystemResolver([this](const std::string&, int) -> Result<std::vector<IP>> {
      std::lock_guard lk(mu);
      return answers;
    });
    d = NewDialer({WithResolver(r), WithNetDialer(stack)});
  }
  void TearDown() override {
    SetTcpConcurrent(false);
    ResetTCPDialHealth();
  }
  // One dial of the address while the name answers `ips`.
  Result<net::ConnPtr> dial(const std::string& address, std::vector<IP> ips, std::string network = "tcp") {
    {
      std::lock_guard lk(mu);
      answers = std::move(ips);
    }
    return await(d.DialContext(Context::Background(), network, address));
  }
  // Whether a dial of the name with a healthy second address still offers `a`.
  bool offersA(const std::string& address) {
    int before = stack->dials(a);
    auto r = dial(address, {a, b});
    EXPECT_TRUE(r) << r.error().Text();
    return stack->dialledOnce(a, before);
  }
};

TEST_F(HealthDial, EightFailuresOfTwentyCoolTheAddressHoweverSpread) {
  struct tc {
    const char* name;
    std::function<bool(int)> failsAt;  // which of the 20 dials of `a` fail
    int failures;
  };
  std::vector<tc> cases{
      {"seven spread", [](int i) { return i % 3 == 0 && i < 19; }, 7},
      {"seven at the end", [](int i) { return i >= 13; }, 7},
      {"eight spread", [](int i) { return i % 5 == 0 || i == 2 || i == 13 || i == 17 || i == 19; }, 8},
      {"eight first, then twelve good", [](int i) { return i < 8; }, 8},
      {"twenty in a row", [](int) { return true; }, 20},
  };
  logLines logs;
  int quiet = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    std::string address = "case" + std::to_string(k) + ".test:443";
    int i = 0;
    stack->fails = [&](const IP& to, const ContextPtr&) { return to == a && c.failsAt(i) ? refused() : Error(); };
    for (i = 0; i < 20; ++i) (void)dial(address, {a});
    stack->fails = [](const IP&, const ContextPtr&) { return Error(); };
    bool cooling = c.failures >= 8;
    EXPECT_EQ(offersA(address), !cooling);
    std::string line = "[TCP concurrent] " + address + " (127.0.0.2): " + std::to_string(c.failures) +
                       "/20 connections failed; exclude for 30s";
    if (cooling) {
      EXPECT_TRUE(logs.Has(line));
    } else {
      quiet += logs.CountBefore("[TCP concurrent] " + address);
    }
    // The healthy address is dialled whatever `a` did.
    int before = stack->dials(b);
    EXPECT_TRUE(dial(address, {a, b}));
    EXPECT_TRUE(stack->dialledOnce(b, before));
  }
  EXPECT_EQ(quiet, 0) << "an address short of eight failures was excluded";
}

TEST_F(HealthDial, OnlyAddressCoolingIsDialledUntrackedAndClearsTheTable) {
  logLines logs;
  stack->fails = [this](const IP& to, const ContextPtr&) { return to == a ? refused() : Error(); };
  for (int i = 0; i < 20; ++i) (void)dial("other.test:443", {a});
  ASSERT_FALSE(offersA("other.test:443"));
  for (int i = 0; i < 20; ++i) (void)dial("only.test:443", {a});

  // Its only address cooling, the host is dialled on it all the same.
  int before = stack->dials(a);
  EXPECT_FALSE(dial("only.test:443", {a}));
  EXPECT_EQ(stack->dials(a), before + 1);
  EXPECT_TRUE(logs.Has("[TCP concurrent] all candidates for only.test:443 are cooling; clear global health state "
                       "and use original mode for 5m0s"));
  // The table went: the other host's cooling address is offered again, and nothing is tracked meanwhile.
  EXPECT_TRUE(offersA("other.test:443"));
  for (int i = 0; i < 20; ++i) (void)dial("third.test:443", {a});
  EXPECT_TRUE(offersA("third.test:443"));
}

TEST_F(HealthDial, DialsThatNeverCount) {
  struct tc {
    const char* name;
    std::string network;
    bool cancel;  // the caller gives up while the address is dialled
  };
  std::vector<tc> cases{{"cancelled", "tcp", true}, {"udp", "udp", false}, {"tcp4 cancelled", "tcp4", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string address = std::string(c.name).substr(0, 4) + ".never.test:443";
    for (int i = 0; i < 20; ++i) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      stack->fails = [&, cancel = cancel](const IP& to, const ContextPtr&) {
        if (to != a) return Error();
        if (c.cancel) cancel();
        return c.cancel ? Errorf("dial: %w", ErrCanceled()) : refused();
      };
      {
        std::lock_guard lk(mu);
        answers = {a};
      }
      (void)await(d.DialContext(ctx, c.network, address));
    }
    stack->fails = [](const IP&, const ContextPtr&) { return Error(); };
    EXPECT_TRUE(offersA(address));
  }

  // With the switch off nothing is recorded at all.
  logLines logs;
  SetTcpConcurrent(false);
  stack->fails = [this](const IP& to, const ContextPtr&) { return to == a ? refused() : Error(); };
  for (int i = 0; i < 20; ++i) (void)dial("off.test:443", {a});
  EXPECT_EQ(logs.CountBefore("[TCP concurrent]"), 0);
}

// A cool-down ends on the tracker's clock; the next dial starts a fresh generation, and a dial that began
// before the cool-down reports into the old one, where it changes nothing.
TEST_F(HealthDial, GenerationsEndTheCooldownAndIgnoreLateOutcomes) {
  const std::string address = "generation.test:443";
  {
    std::lock_guard lk(mu);
    answers = {a};
  }
  // Begun now, in the first generation; it ends only after the cool-down is over.
  stack->holds = [this](const IP& to) { return to == a; };
  auto late = boost::asio::co_spawn(runtime::Strand(), d.DialContext(Context::Background(), "tcp", address),
                                    boost::asio::use_future);
  ASSERT_TRUE(stack->dialledOnce(a, 0));
  stack->holds = [](const IP&) { return false; };

  stack->fails = [this](const IP& to, const ContextPtr&) { return to == a ? refused() : Error(); };
  for (int i = 0; i < 20; ++i) (void)dial(address, {a});
  stack->fails = [](const IP&, const ContextPtr&) { return Error(); };
  ASSERT_FALSE(offersA(address)) << "twenty failures cool the address";
  AdvanceTCPDialHealthClock(25s);
  EXPECT_FALSE(offersA(address)) << "the cool-down lasts 30 s";

  AdvanceTCPDialHealthClock(6s);
  // The first dial after the cool-down starts a new generation (no bypass of a host whose only address cools),
  // which then collects 19 outcomes, 7 of them failures.
  logLines logs;
  int i = 0;
  stack->fails = [&](const IP& to, const ContextPtr&) { return to == a && i >= 1 && i <= 7 ? refused() : Error(); };
  for (; i < 19; ++i) (void)dial(address, {a});
  stack->fails = [](const IP&, const ContextPtr&) { return Error(); };
  EXPECT_EQ(logs.CountBefore("[TCP concurrent] all candidates for " + address), 0);

  // The old dial fails now; counted, it would be the eighth failure of a full ring.
  stack->release = true;
  auto r = late.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(offersA(address)) << "a late outcome of the old generation was counted";
}

TEST_F(HealthDial, AFunctionDialerIsNeverTracked) {
  auto fn = std::make_shared<NetDialerFunc>([this](ContextPtr ctx, std::string n, std::string address) {
    return stack->DialContext(std::move(ctx), std::move(n), std::move(address));
  });
  d.Opt.netDialer = fn;
  stack->fails = [this](const IP& to, const ContextPtr&) { return to == a ? refused() : Error(); };
  for (int i = 0; i < 20; ++i) (void)dial("func.test:443", {a});
  EXPECT_TRUE(offersA("func.test:443"));
}

}  // namespace
}  // namespace korvel::dialer

namespace korvel::dialer {
namespace {

// A lazy Fast Open connection has not connected when the dial returns: its outcome counts at the first write.
TEST_F(HealthDial, FastOpenDialsCountAtTheirFirstWrite) {
  uint16_t port;
  {
    auto l = net::ListenTCP(HostPort(ip("127.0.0.5"), 0));
    ASSERT_TRUE(l) << l.error().Text();
    port = (*l)->Addr().Port();
    (*l)->Close();
  }
  auto r = resolver::NewSystemResolver(
      [](const std::string&, int) { return Result<std::vector<IP>>(std::vector<IP>{*IP::Parse("127.0.0.5")}); });
  Dialer tfo = NewDialer({WithResolver(r), WithTFO(true)});
  std::string address = "tfo.test:" + std::to_string(port);
  logLines logs;
  std::string hi = "hi";
  for (int i = 0; i < 20; ++i) {
    auto c = await(tfo.DialContext(Context::Background(), "tcp", address));
    ASSERT_TRUE(c) << "the dial itself connects nothing: " << c.error().Text();
    EXPECT_FALSE(await((*c)->Write(std::as_bytes(std::span(hi)))));
    (*c)->Close();
  }
  EXPECT_TRUE(logs.Has("[TCP concurrent] " + address + " (127.0.0.5): 20/20 connections failed; exclude for 30s"));
}

}  // namespace
}  // namespace korvel::dialer
