/*
 * Checks what applying a configuration does to the process-wide state of the tunnel, the resolver,
 * the sniffer, the authenticator and the controller. Most cases take a bare configuration, change
 * the fields in question, pass it to ApplyConfig and read the outcome through global getters or
 * log lines. Small fakes stand in for a selector group, a proxy provider and a time server, and
 * note what reaches them or hold their work back. The global state outlives a test, so most cases
 * end by applying a bare configuration again. A log collector has to exist before the apply whose
 * lines it should see.
 */
#include "korvel/hub/executor/executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/auth/auth.h"
#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/component/resolver/enhancer.h"
#include "korvel/component/resolver/relay.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/config/dns.h"
#include "korvel/dns/enhancer.h"
#include "korvel/dns/resolver.h"
#include "korvel/dns/server.h"
#include "korvel/component/sniffer/dispatcher.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/hub.h"
#include "korvel/listener/auth/auth.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"

namespace korvel::hub::executor {
namespace {

using namespace std::chrono_literals;
using tarvolen::test::logLines;

// Starts the coroutine on the runtime and blocks the caller until it ends, so it belongs on the
// test thread and not in code the runtime itself runs. An exception from the coroutine comes out
// of get().
template <class T>
T await(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(a), boost::asio::use_future).get();
}

// The general block of an empty document.
config::General defaultGeneral() {
  config::General g;
  g.Mode = tunnel::TunnelMode::Rule;
  g.LogLevel = log::LogLevel::Info;
  g.IPv6 = true;
  g.GeodataLoader = "memconservative";
  g.GeositeMatcher = "";
  g.GeoUpdateInterval = 24;
  g.GlobalUA = "vexlo.kalvo/test";
  g.ETagSupport = true;
  return g;
}

// Each call makes a new object, so a case can change its configuration without touching another's.
// Stored selections stay out of play unless a case turns them on.
config::ConfigPtr baseConfig() {
  auto cfg = std::make_shared<config::Config>();
  cfg->General = defaultGeneral();
  cfg->Profile.StoreSelected = false;
  return cfg;
}

outbound::BaseOption named(std::string name, constant::AdapterType tp) {
  outbound::BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  return o;
}

// A selectable group that notes the tunnel status and the member it is told to select.
class probeSelector final : public outbound::Base, public outboundgroup::SelectAble {
 public:
  explicit probeSelector(std::string name) : Base(named(std::move(name), constant::AdapterType::Selector)) {}
  bool Hidden() const override { return false; }
  std::string Icon() const override { return {}; }
  std::string Now() const override { return selected; }
  std::vector<outboundgroup::ProviderPtr> Providers() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return {}; }
  void Touch() override {}
  net::Task<Result<outboundgroup::DelayMap>> URLTest(ContextPtr, std::string, utils::IntRanges<uint16_t>) override {
    co_return outboundgroup::DelayMap{};
  }
  net::Task<Error> Set(std::string name) override {
    selected = std::move(name);
    co_return Error();
  }
  // Notes the tunnel status at the moment of the call, which is how the test learns in which phase
  // of the apply a stored selection comes back. Set records no status.
  void ForceSet(std::string name) override {
    selected = std::move(name);
    statusAtSet = tunnel::Status();
  }
  std::string selected;
  // Starts at a value the test does not expect, so a ForceSet that never came fails the check for
  // Inner.
  tunnel::TunnelStatus statusAtSet = tunnel::TunnelStatus::Running;
};

// A proxy provider whose initial load waits for the test, then succeeds or fails.
class gatedProvider final : public constant::provider::ProxyProvider {
 public:
  gatedProvider(std::string name, Error result) : name_(std::move(name)), result_(std::move(result)) {}
  // Looks at the gate every 5 ms through a timer on its own executor, so waiting holds no thread.
  // It does not finish until open is set, which the test does from its own thread; hence the
  // atomic flag.
  net::Task<Error> Initial() override {
    while (!open.load()) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return result_;
  }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  net::Task<Error> Update() override { co_return Error(); }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::File; }
  int Count() const override { return 0; }
  net::Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return {}; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, unsigned) override {}
  void Touch() override {}
  uint32_t Version() const override { return 0; }
  std::atomic<bool> open{false};

 private:
  std::string name_;
  Error result_;
};

// Points the process-wide home directory at a new temporary one and puts the former back at the
// end. Declare it first in a test, so that it is destroyed after the other locals.
class tempHome {
 public:
  tempHome() {
    // A writable array and not a literal, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/executor_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    before_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_);
  }
  ~tempHome() {
    constant::SetHomeDir(before_);
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, before_;
};

TEST(Executor, TunnelStatusGoesSuspendInnerRunningDuringAnApply) {
  tempHome home;
  auto cache = cachefile::Cache();
  // Stored ahead of both applies. The first leaves it alone, having StoreSelected off and no
  // group; the second has a group named "sel" and should give it "member-b".
  cache->SetSelected("sel", "member-b");
  cache->Sync();

  // Here -1 means that the hosts table has not been released yet.
  std::atomic<int> released{-1};
  auto first = baseConfig();
  // The resolver lets the first configuration's hosts table go when the next apply installs its own.
  first->Hosts = std::shared_ptr<const resolver::Hosts>(new resolver::Hosts(), [&](const resolver::Hosts* h) {
    // The deleter runs as the last reference goes, so it samples the tunnel status at exactly the
    // moment the table is replaced.
    released = static_cast<int>(tunnel::Status());
    delete h;
  });
  ApplyConfig(first, true);
  // Drops the test's own reference, which would otherwise keep the table alive through the second
  // apply and the deleter from running there.
  first.reset();
  ASSERT_EQ(released.load(), -1) << "the resolver still holds the first configuration's hosts";
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);

  // The second apply replaces the hosts table while the tunnel is suspended and restores the stored selection
  // while only the kernel's own connections are handled.
  auto sel = std::make_shared<probeSelector>("sel");
  auto second = baseConfig();
  second->Profile.StoreSelected = true;
  second->Proxies["sel"] = adapter::NewProxy(sel);
  ApplyConfig(second, true);

  EXPECT_EQ(released.load(), static_cast<int>(tunnel::TunnelStatus::Suspend));
  EXPECT_EQ(sel->selected, "member-b");
  EXPECT_EQ(sel->statusAtSet, tunnel::TunnelStatus::Inner);
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
  ApplyConfig(baseConfig(), true);
}

// Each case writes one general setting and reads back what its component keeps.
TEST(Executor, GeneralSettingsAreStoredInTheirComponentsAndReadBack) {
  // The set function edits the general block before the apply, and check sees what GetGeneral
  // gathers afterwards. A component may keep a value in another form, and that form is what comes
  // back: "memc" goes in and "memconservative" comes out, "trie" comes back as "succinct".
  struct Case {
    const char* what;
    std::function<void(config::General&)> set;
    std::function<void(const config::General&)> check;
  };
  const Case cases[] = {
      {"memc is the long loader name", [](auto& g) { g.GeodataLoader = "memc"; },
       [](auto& g) { EXPECT_EQ(g.GeodataLoader, "memconservative"); }},
      {"another loader is kept", [](auto& g) { g.GeodataLoader = "standard"; },
       [](auto& g) { EXPECT_EQ(g.GeodataLoader, "standard"); }},
      {"hybrid matcher", [](auto& g) { g.GeositeMatcher = "hybrid"; },
       [](auto& g) { EXPECT_EQ(g.GeositeMatcher, "mph"); }},
      {"mph matcher", [](auto& g) { g.GeositeMatcher = "mph"; }, [](auto& g) { EXPECT_EQ(g.GeositeMatcher, "mph"); }},
      {"other matcher", [](auto& g) { g.GeositeMatcher = "trie"; },
       [](auto& g) { EXPECT_EQ(g.GeositeMatcher, "succinct"); }},
      {"mode", [](auto& g) { g.Mode = tunnel::TunnelMode::Global; },
       [](auto& g) { EXPECT_EQ(g.Mode, tunnel::TunnelMode::Global); }},
      {"ipv6 off", [](auto& g) { g.IPv6 = false; }, [](auto& g) { EXPECT_FALSE(g.IPv6); }},
      {"log level", [](auto& g) { g.LogLevel = log::LogLevel::Warning; },
       [](auto& g) { EXPECT_EQ(g.LogLevel, log::LogLevel::Warning); }},
      {"keep-alive in seconds",
       [](auto& g) {
         // The two durations differ, so idle and interval swapped on the way would be noticed.
         g.KeepAliveIdle = 30;
         g.KeepAliveInterval = 7;
         g.DisableKeepAlive = true;
       },
       [](auto& g) {
         EXPECT_EQ(g.KeepAliveIdle, 30);
         EXPECT_EQ(g.KeepAliveInterval, 7);
         EXPECT_TRUE(g.DisableKeepAlive);
       }},
      {"dialer",
       [](auto& g) {
         g.Interface = "eth9";
         g.RoutingMark = 0x1a;
         g.TCPConcurrent = true;
       },
       [](auto& g) {
         EXPECT_EQ(g.Interface, "eth9");
         EXPECT_EQ(g.RoutingMark, 0x1a);
         EXPECT_TRUE(g.TCPConcurrent);
       }},
      {"inbound and delay switches",
       [](auto& g) {
         g.InboundTfo = true;
         g.UnifiedDelay = true;
       },
       [](auto& g) {
         EXPECT_TRUE(g.InboundTfo);
         EXPECT_TRUE(g.UnifiedDelay);
       }},
      {"geodata and downloads",
       [](auto& g) {
         g.GeodataMode = true;
         g.GeoXUrl.GeoIp = "https://example.invalid/geoip.dat";
         g.GeoXUrl.ASN = "https://example.invalid/asn.mmdb";
         g.GlobalUA = "ua/1";
         // False here and 6 below differ from the true and 24 of defaultGeneral, so a setting that
         // never reached its component would fail.
         g.ETagSupport = false;
         g.GeoAutoUpdate = true;
         g.GeoUpdateInterval = 6;
       },
       [](auto& g) {
         EXPECT_TRUE(g.GeodataMode);
         EXPECT_EQ(g.GeoXUrl.GeoIp, "https://example.invalid/geoip.dat");
         EXPECT_EQ(g.GeoXUrl.ASN, "https://example.invalid/asn.mmdb");
         EXPECT_EQ(g.GlobalUA, "ua/1");
         EXPECT_FALSE(g.ETagSupport);
         EXPECT_TRUE(g.GeoAutoUpdate);
         EXPECT_EQ(g.GeoUpdateInterval, 6);
       }},
  };
  for (const auto& c : cases) {
    // The cases share the same lines of code, so the trace is what names the failing one.
    SCOPED_TRACE(c.what);
    // A new configuration for each case also sets back what the case before it changed.
    auto cfg = baseConfig();
    c.set(cfg->General);
    ApplyConfig(cfg, true);
    c.check(GetGeneral());
  }
  ApplyConfig(baseConfig(), true);
}

TEST(Executor, TemporaryUpdateAndItsRollbackAreQuietAndComplete) {
  ApplyConfig(baseConfig(), true);
  auto before = GetGeneral();
  // Collecting starts after the first apply, so the lines published by that one do not count.
  logLines lines;

  auto g = defaultGeneral();
  g.Mode = tunnel::TunnelMode::Direct;
  g.TCPConcurrent = true;
  g.RoutingMark = 7;
  g.GeodataLoader = "standard";
  g.GeositeMatcher = "mph";
  g.IPv6 = false;
  g.KeepAliveIdle = 99;
  g.GlobalUA = "temporary/1";
  // The update hands back a function that restores the earlier settings; calling it is the
  // caller's part.
  auto rollback = temporaryUpdateGeneral(g);
  auto during = GetGeneral();
  // Looking at the state in between matters: without it, an update that changed nothing would pass
  // the rollback checks as well.
  EXPECT_EQ(during.Mode, tunnel::TunnelMode::Direct);
  EXPECT_EQ(during.GeodataLoader, "standard");
  EXPECT_EQ(during.GlobalUA, "temporary/1");
  rollback();

  auto after = GetGeneral();
  // Compared with the state read before and not with the values put in, since a component may
  // report another form, as "hybrid" comes back as "mph". Each of the eight fields changed above
  // is compared.
  EXPECT_EQ(after.Mode, before.Mode);
  EXPECT_EQ(after.TCPConcurrent, before.TCPConcurrent);
  EXPECT_EQ(after.RoutingMark, before.RoutingMark);
  EXPECT_EQ(after.GeodataLoader, before.GeodataLoader);
  EXPECT_EQ(after.GeositeMatcher, before.GeositeMatcher);
  EXPECT_EQ(after.IPv6, before.IPv6);
  EXPECT_EQ(after.KeepAliveIdle, before.KeepAliveIdle);
  EXPECT_EQ(after.GlobalUA, before.GlobalUA);
  // Concurrent dialing and the routing mark were both switched on above, so these are the lines a
  // noisy update would have left.
  EXPECT_FALSE(lines.Has("Use tcp concurrent"));
  EXPECT_FALSE(lines.Has("Use routing mark"));
}

TEST(Executor, UsersInstallAnAuthenticatorOnlyWhenListed) {
  {
    logLines lines;
    auto cfg = baseConfig();
    // The repeated name shows two rules: the user list keeps each entry in order, duplicates
    // included, while the last password counts, so "3" is accepted for alice and "1" refused.
    cfg->Users = {{"alice", "1"}, {"bob", "2"}, {"alice", "3"}};
    ApplyConfig(cfg, true);
    auto a = listener::DefaultAuthStore()->Authenticator();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
    EXPECT_TRUE(a->Verify("alice", "3"));
    EXPECT_FALSE(a->Verify("alice", "1"));
    EXPECT_EQ(GetGeneral().Authentication, (std::vector<std::string>{"alice", "bob", "alice"}));
    EXPECT_TRUE(lines.WaitFor([](auto& l) { return l == "Authentication of local server updated"; }));
  }
  // The first collector ended with its block, so the line it saw cannot be mistaken for one of
  // this apply.
  logLines lines;
  ApplyConfig(baseConfig(), true);
  EXPECT_FALSE(listener::DefaultAuthStore()->Authenticator());
  EXPECT_TRUE(GetGeneral().Authentication.empty());
  EXPECT_FALSE(lines.Has("Authentication of local server updated"));
}

TEST(Executor, TheSnifferBlockInstallsADispatcherAndABadKindADisabledOne) {
  {
    logLines lines;
    auto cfg = baseConfig();
    cfg->Sniffer = std::make_shared<sniffer::Config>();
    cfg->Sniffer->Enable = true;
    cfg->Sniffer->Sniffers[sniffer::Type::TLS] = {};
    ApplyConfig(cfg, true);
    EXPECT_TRUE(lines.WaitFor([](auto& l) { return l == "Sniffer is loaded and working"; }));
    EXPECT_FALSE(lines.Has("initial sniffer failed"));
    EXPECT_TRUE(tunnel::IsSniffing());
    EXPECT_TRUE(GetGeneral().Sniffing);
  }
  {
    logLines lines;
    auto cfg = baseConfig();
    cfg->Sniffer = std::make_shared<sniffer::Config>();
    cfg->Sniffer->Enable = true;
    // The cast yields a kind the dispatcher does not support, which makes its setup fail with the
    // error expected below.
    cfg->Sniffer->Sniffers[static_cast<sniffer::Type>(5)] = {};
    ApplyConfig(cfg, true);
    EXPECT_TRUE(lines.WaitFor([](auto& l) { return l == "initial sniffer failed, err:unsupported sniffer"; }));
    EXPECT_TRUE(lines.Has("Sniffer is loaded and working")) << "the line follows the block's enable flag";
    EXPECT_FALSE(tunnel::IsSniffing()) << "the disabled dispatcher is installed";
    // Switching sniffing on by hand has no effect while the installed dispatcher is a disabled
    // one.
    tunnel::SetSniffing(true);
    EXPECT_FALSE(tunnel::IsSniffing());
  }
  logLines lines;
  ApplyConfig(baseConfig(), true);
  EXPECT_TRUE(lines.WaitFor([](auto& l) { return l == "Sniffer is closed"; }));
  EXPECT_FALSE(tunnel::IsSniffing());
}

TEST(Executor, ProviderHookFiresAfterTheApplyOnlyForLoadedProviders) {
  // The hook runs outside the test thread, so each access to the list takes this lock.
  std::mutex mu;
  std::vector<std::string> loaded;
  SetProviderLoadedHook([&](const std::string& name) {
    std::lock_guard lk(mu);
    loaded.push_back(name);
  });
  auto good = std::make_shared<gatedProvider>("good", Error());
  auto bad = std::make_shared<gatedProvider>("bad", Error("no content"));
  logLines lines;
  auto cfg = baseConfig();
  cfg->Providers = {{"good", good}, {"bad", bad}};
  ApplyConfig(cfg, true);
  {
    std::lock_guard lk(mu);
    // Both gates are still shut here, so a name in the list would mean that the hook fired without
    // a finished load.
    EXPECT_TRUE(loaded.empty()) << "the apply returns before any provider finished";
  }
  good->open = true;
  bad->open = true;
  EXPECT_TRUE(lines.WaitFor([](auto& l) { return l == "initial proxy provider bad error: no content"; }));
  // The predicate ignores the line it is given and looks at the list, because the wait is for the
  // hook and not for a message.
  EXPECT_TRUE(lines.WaitFor([&](auto&) {
    std::lock_guard lk(mu);
    return !loaded.empty();
  }));
  // Leaves time for a wrong call for "bad" to arrive; compared at once, the list could hold just
  // "good" by luck of timing.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(loaded, std::vector<std::string>{"good"});
  }
  EXPECT_TRUE(lines.Has("Start initial provider good"));
  // A failed provider stays in the tunnel's map all the same.
  EXPECT_TRUE(tunnel::Providers().contains("bad"));
  // The hook refers to the local mutex and list, so it has to be removed before they go out of
  // scope.
  SetProviderLoadedHook(nullptr);
  ApplyConfig(baseConfig(), true);
}

// A UDP socket that reports the first datagram it receives.
class ntpPeer {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The socket is bound
  // before the thread starts, so a datagram that comes early waits in its queue.
  explicit ntpPeer(const char* ip) : sock_(io_, {boost::asio::ip::make_address(ip), 0}) {
    thread_ = std::thread([this] {
      // Larger than the 48 bytes expected, so that a longer request shows up with a different
      // size.
      std::array<char, 64> buf{};
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      sock_.non_blocking(false);
      auto n = sock_.receive_from(boost::asio::buffer(buf), from, 0, ec);
      // A failed receive gives 0, the same value wait() returns on a timeout.
      got_.set_value(ec ? 0 : n);
    });
  }
  ~ntpPeer() {
    boost::system::error_code ec;
    // The thread may still be blocked in receive_from if nothing came. The shutdown ends that
    // wait, and the join must follow before the socket and the promise are destroyed.
    sock_.shutdown(boost::asio::socket_base::shutdown_both, ec);
    sock_.close(ec);
    thread_.join();
  }
  int port() const { return sock_.local_endpoint().port(); }
  // The size of the first datagram, 0 when none came in time.
  size_t wait() {
    // A promise hands out its future once, so wait() can be called a single time for each peer.
    auto f = got_.get_future();
    if (f.wait_for(5s) != std::future_status::ready) return 0;
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket sock_;
  std::promise<size_t> got_;
  std::thread thread_;
};

// Joined plainly to a port, "::1" would give "::1:123", where the port looks like part of the
// address; the right form is "[::1]:123". The test proves the address by the request that arrives,
// with an IPv4 server beside it for the form without brackets.
TEST(Executor, NtpServerAddressBracketsAnIPv6Literal) {
  for (const char* server : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(server);
    // The peer has to exist before the configuration, which takes over the port the system chose
    // for it.
    ntpPeer peer(server);
    auto cfg = baseConfig();
    cfg->NTP = config::NTP{.Enable = true, .Server = server, .Port = peer.port(), .Interval = 30, .DialerProxy = "", .WriteToSystem = false};
    ApplyConfig(cfg, true);
    EXPECT_EQ(peer.wait(), 48u) << "one SNTP request reaches the server";
  }
  ApplyConfig(baseConfig(), true);
}

// Parses a YAML text. A failure is recorded against the test, and the bare configuration is
// returned in place of a null pointer, so the caller's next apply still has something to work on.
config::ConfigPtr parsed(std::string_view doc) {
  auto r = await(ParseWithBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : baseConfig();
}

TEST(Executor, DnsBlockInstallsAndClearsTheResolverSide) {
  auto enabled = parsed(
      "dns:\n"
      "  enable: true\n"
      "  listen: 127.0.0.1:0\n"
      "  enhanced-mode: fake-ip\n"
      "  nameserver: [127.0.0.1]\n"
      "  direct-nameserver: [127.0.0.2]\n");
  ApplyConfig(enabled, true);
  // The global getter returns the general resolver interface; the cast reaches the concrete set
  // with its main and direct members.
  auto primary = std::dynamic_pointer_cast<dns::Resolvers>(resolver::PrimaryResolver());
  ASSERT_TRUE(primary);
  ASSERT_TRUE(primary->Main);
  EXPECT_EQ(resolver::ProxyHostResolver(), primary->Main) << "no proxy-server nameservers: the main resolver";
  ASSERT_TRUE(primary->DirectResolver);
  EXPECT_EQ(resolver::DirectOutboundResolver(), primary->DirectResolver);
  EXPECT_TRUE(resolver::DnsService());
  auto first = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::ActiveEnhancer());
  ASSERT_TRUE(first && first->FakeIPEnabled());
  // Takes an address from the first pool, to be looked up again after the enhancer has been
  // replaced.
  auto fake = first->FakeIPPool()->Lookup("kept.test");

  // A second apply takes the fake-IP mappings over.
  ApplyConfig(parsed("dns: {enable: true, enhanced-mode: fake-ip, nameserver: [127.0.0.1]}\n"), true);
  auto second = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::ActiveEnhancer());
  // The test still holds the first enhancer, so the new one cannot have been given the same
  // address, and the comparison really tells two objects apart.
  ASSERT_TRUE(second && second != first);
  // The reverse lookup goes through the new enhancer with an address the old one handed out, so it
  // succeeds just when the mappings were carried over.
  EXPECT_EQ(second->FindHostByIP(fake), (std::pair<std::string, bool>{"kept.test", true}));

  ApplyConfig(parsed("dns: {enable: false}\n"), true);
  EXPECT_FALSE(resolver::PrimaryResolver());
  EXPECT_FALSE(resolver::ActiveEnhancer());
  EXPECT_FALSE(resolver::DnsService());
  EXPECT_FALSE(resolver::ProxyHostResolver());
  EXPECT_FALSE(resolver::DirectOutboundResolver());
  EXPECT_EQ(dns::ServerAddrs(), (std::pair<std::string, std::string>{"", ""}));

  // With the general ipv6 switch off the enhancer keeps no IPv6 pool, whatever the dns block says.
  ApplyConfig(parsed("ipv6: false\ndns: {enable: true, ipv6: true, enhanced-mode: fake-ip, "
                     "fake-ip-range6: \"fdfe:1::/64\", nameserver: [127.0.0.1]}\n"),
              true);
  auto noV6 = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::ActiveEnhancer());
  ASSERT_TRUE(noV6);
  EXPECT_FALSE(noV6->IPv6());
  EXPECT_FALSE(noV6->FakeIPPool6());
  ApplyConfig(baseConfig(), true);
}

TEST(Executor, ReadingAConfigurationFile) {
  tempHome home;
  auto missing = await(ParseWithPath(home.dir() + "/nope.yaml"));
  ASSERT_FALSE(missing);
  // The error carries the system's errno, which tells a missing file from the empty one below.
  EXPECT_EQ(missing.error().Code(), ENOENT);

  auto empty = home.dir() + "/empty.yaml";
  // Opening for output creates the file, and closing it at once leaves it without content.
  std::ofstream(empty).close();
  auto r = await(ParseWithPath(empty));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "configuration file " + empty + " is empty");
}

TEST(Hub, ApplyStartsAndEndsTheController) {
  logLines lines;
  // The port is picked beforehand because the configuration has to name it, and because the test
  // later checks that it is free again.
  const uint16_t port = testsupport::lowFreePort();
  auto cfg = baseConfig();
  cfg->Controller.ExternalController = "127.0.0.1:" + std::to_string(port);
  cfg->Controller.Secret = "x";
  // The qualifier matters: in this namespace a plain ApplyConfig means the executor's, while the
  // hub's also looks after the controller and then runs the executor's apply.
  hub::ApplyConfig(cfg);
  EXPECT_TRUE(lines.WaitFor([](auto& l) { return l.starts_with("RESTful API listening at: "); }));
  EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running) << "the executor's apply follows";
  // A configuration without the address closes the server.
  hub::ApplyConfig(baseConfig());
  // The server may let go of its port only after the apply has returned, so binding is tried every
  // 20 ms for up to 10 s.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (testsupport::bindsNow(SOCK_STREAM, port) == false && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  // Tried once more because the loop also ends when time runs out, and that case has to fail.
  EXPECT_TRUE(testsupport::bindsNow(SOCK_STREAM, port));
}

}  // namespace
}  // namespace korvel::hub::executor
