/*
 * Runs whole configuration parses, from document text to finished configuration, and checks either
 * the result or the error together with what must be left untouched. Most tests go through
 * parse(), which hands the bytes to the executor and blocks the test thread until the coroutine on
 * the runtime strand ends. The tests share process-wide state: the general settings, the list of
 * proxy names, the home directory and the environment. Scope guards put the last two back, and
 * snapshot() shows whether a parse has restored the settings. The last test holds a download open
 * with a loopback server to see that io threads stay free.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/component/resolver/host.h"
#include "korvel/config/config.h"
#include "korvel/config/dns.h"
#include "korvel/config/proxies.h"
#include "korvel/config/raw.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/executor/executor.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"

namespace korvel::config {
namespace {

using namespace std::chrono_literals;
using tarvolen::test::logLines;

// Waits on the calling thread for a coroutine on the runtime strand, so call it from neither the
// strand nor an io thread it needs.
template <class T>
T await(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(a), boost::asio::use_future).get();
}

// The span only borrows the text. That is enough because await returns no earlier than the
// coroutine ends, so doc outlives the parse.
Result<ConfigPtr> parse(std::string_view doc) {
  return await(hub::executor::ParseWithBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
}

// The settings a parse changes for its duration.
struct generalSnapshot {
  tunnel::TunnelMode mode;
  bool tcpConcurrent;
  int32_t routingMark;
  std::string loader;
  std::string ua;
  bool ipv6;
  friend bool operator==(const generalSnapshot&, const generalSnapshot&) = default;
};
// Filled by position: a member added to the struct needs its value at the same place here, and the
// defaulted == then compares it too.
generalSnapshot snapshot() {
  auto g = hub::executor::GetGeneral();
  return {g.Mode, g.TCPConcurrent, g.RoutingMark, g.GeodataLoader, g.GlobalUA, g.IPv6};
}

class tempHome {
 public:
  tempHome() {
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/parse_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    before_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_);
  }
  ~tempHome() {
    // The home goes back first, so that it does not point to a removed directory. The error_code
    // form of remove_all reports failure instead of throwing out of a destructor.
    constant::SetHomeDir(before_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, before_;
};

TEST(Parse, AnEmptyDocumentGivesTheBuiltInConfiguration) {
  auto r = parse("");
  ASSERT_TRUE(r) << r.error().Text();
  const auto& cfg = **r;
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE", "GLOBAL"}) {
    EXPECT_TRUE(cfg.Proxies.contains(name)) << name;
  }
  EXPECT_EQ(cfg.Proxies.size(), 7u);
  EXPECT_TRUE(cfg.Providers.contains("default"));
  EXPECT_TRUE(cfg.Rules->empty());
  ASSERT_TRUE(cfg.Hosts);
  auto [local, ok] = cfg.Hosts->Search("localhost", false);
  ASSERT_TRUE(ok && local);
  EXPECT_EQ(local->IPs, std::vector<IP>{IP::V4(127, 0, 0, 1)});
  ASSERT_TRUE(cfg.DNS);
  EXPECT_FALSE(cfg.DNS->Enable);
  EXPECT_FALSE(cfg.General.Tun.Enable);
  ASSERT_EQ(cfg.General.Tun.Inet4Address.size(), 1u);
  EXPECT_EQ(cfg.General.Tun.Inet4Address[0].String(), "198.18.0.1/30");
  EXPECT_TRUE(cfg.Listeners.empty());
  EXPECT_EQ(cfg.General.Mode, tunnel::TunnelMode::Rule);
  EXPECT_EQ(cfg.General.GeodataLoader, "memconservative");
  EXPECT_TRUE(cfg.Profile.StoreSelected);
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT"}));
}

TEST(Parse, UsersGoToTheConfigurationNotToTheGeneralBlock) {
  auto r = parse(
      "authentication: [\"alice:secret\", \"bob:pw:with:colons\"]\n"
      "mixed-port: 7890\n"
      "tuic-server: {enable: true, listen: \"127.0.0.1:1\", max-idle-time: 9}\n");
  ASSERT_TRUE(r) << r.error().Text();
  const auto& cfg = **r;
  EXPECT_TRUE(cfg.General.Authentication.empty());
  ASSERT_EQ(cfg.Users.size(), 2u);
  EXPECT_EQ(cfg.Users[0].User, "alice");
  EXPECT_EQ(cfg.Users[0].Pass, "secret");
  EXPECT_EQ(cfg.General.MixedPort, 7890);
  EXPECT_TRUE(cfg.General.TuicServer.Enable);
  EXPECT_EQ(cfg.General.TuicServer.Listen, "127.0.0.1:1");
  EXPECT_EQ(cfg.General.TuicServer.MaxIdleTime, 9);
  EXPECT_EQ(cfg.General.TuicServer.ALPN, std::vector<std::string>{"h3"});
}

// Every refusal names its place, and leaves neither a configuration nor the parse's settings behind; the
// rollback logs nothing.
TEST(Parse, ARefusedDocumentRollsBackSilentlyAndCompletely) {
  tempHome home;
  // A valid start that sets five of the six values in the snapshot, ipv6 being the exception, so a
  // rollback that forgets one of them shows.
  const std::string general =
      "mode: direct\n"
      "tcp-concurrent: true\n"
      "routing-mark: 5\n"
      "geodata-loader: standard\n"
      "global-ua: parse/1\n"
      "proxies:\n"
      "  - {name: kept, type: socks5, server: 127.0.0.1, port: 1080}\n";
  struct Case {
    std::string doc;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"tunnels:\n  - tcp,127.0.0.1:10001,127.0.0.1:80,x\n", "tunnel proxy x not found"},
      {"external-ui: /etc\n", "path is not subpath of home directory or SAFE_PATHS: /etc \n allowed paths: [" + home.dir()},
      {"external-ui-name: ../up\n", "external UI name is not local: ../up"},
      {"rules:\n  - DOMAIN,a.test,nowhere\n", "rules[0] [DOMAIN,a.test,nowhere] error: proxy [nowhere] not found"},
      {"proxies:\n  - {name: kept, type: socks5, server: 127.0.0.1, port: 1080}\n"
       "  - {name: bad, type: naive, server: 127.0.0.1}\n",
       "proxy 1: "},
  };
  // A whole parse gives the name list a known content first. Its proxy is called first and the
  // refused documents' is called kept, so a list replaced by a refused parse would differ.
  ASSERT_TRUE(parse("proxies:\n  - {name: first, type: socks5, server: 127.0.0.1, port: 1}\n"));
  auto names = *GetProxyNameList();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto before = snapshot();
    logLines lines;
    auto r = parse(general + c.doc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(lines.Has("Use tcp concurrent"));
    EXPECT_FALSE(lines.Has("Use routing mark"));
    EXPECT_FALSE(lines.Has("Initial configuration complete"));
    EXPECT_EQ(*GetProxyNameList(), names) << "only a whole parse replaces the proxy names";
  }
  auto ok = parse("external-ui: ui\nexternal-ui-name: dash/board\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Controller.ExternalUIName, "dash/board");
}

// Sets a variable for the life of the object, or removes it when value is null, and then puts the
// earlier state back. The optional keeps unset apart from set to an empty text. The name is held
// as a pointer, so it must outlive the object, as a literal does.
class envVar {
 public:
  envVar(const char* name, const char* value) : name_(name) {
    // Copied at once, because setenv or unsetenv may invalidate what getenv returned.
    if (const char* v = ::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~envVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Parse, IPv6OffDropsTheIPv6FakeRangeAndTunAddress) {
  struct Case {
    const char* ipv6;
    const char* skipCheck;
    bool kept;
  };
  const Case cases[] = {
      {"false", "true", false},
      {"true", "true", true},
      // This host's loopback-only test network has no global IPv6 address.
      {"true", "false", verifyIP6()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ipv6 ") + c.ipv6 + ", skip check " + c.skipCheck);
    envVar skip("SKIP_SYSTEM_IPV6_CHECK", c.skipCheck);
    // Decoded separately instead of through parse(), because ParseRawConfig changes the raw
    // document and the test looks at it afterwards.
    auto raw = UnmarshalRawConfig(std::string("ipv6: ") + c.ipv6 +
                                  "\n"
                                  "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range6: \"fdfe:1::/64\", "
                                  "nameserver: [\"127.0.0.1\"]}\n"
                                  "tun: {inet6-address: [\"fdfe:dcba:9876::1/126\"]}\n");
    ASSERT_TRUE(raw) << raw.error().Text();
    auto r = await(ParseRawConfig(*raw));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(raw->DNS.FakeIPRange6.empty(), !c.kept);
    EXPECT_EQ((*r)->General.Tun.Inet6Address.empty(), !c.kept);
    EXPECT_EQ(static_cast<bool>((*r)->DNS->FakeIPPool6), c.kept);
  }
  // The value 1 skips the check as true does, so the answer is yes whatever addresses the host
  // has.
  envVar skip("SKIP_SYSTEM_IPV6_CHECK", "1");
  EXPECT_TRUE(verifyIP6());
}

// Two parses that overlap: each one's settings are in force from its temporary update to its restore, so they
// never interleave and the settings before both are back at the end.
TEST(Parse, OverlappingParsesEndOnTheEarlierSettings) {
  auto before = snapshot();
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> updates{0};
  SetTemporaryUpdateGeneral([&](const General& g) {
    auto name = tunnel::String(g.Mode);
    {
      std::lock_guard lk(mu);
      events.push_back("update " + name);
    }
    // The first parse holds its settings long enough for the second to start meanwhile.
    if (updates++ == 0) std::this_thread::sleep_for(200ms);
    auto restore = hub::executor::temporaryUpdateGeneral(g);
    // name and restore are captured by value, as this function runs after the call that made them
    // has returned. The event is recorded after restore(), so it marks settings already back.
    return [&, name, restore] {
      restore();
      std::lock_guard lk(mu);
      events.push_back("restore " + name);
    };
  });
  auto a = std::async(std::launch::async, [] { return parse("mode: global\nrouting-mark: 3\n"); });
  // A head start of 50 ms, well inside the 200 ms hold, makes the global parse first and lets the
  // second start while the first is still holding its update.
  std::this_thread::sleep_for(50ms);
  auto b = std::async(std::launch::async, [] { return parse("mode: direct\nglobal-ua: other\n"); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // Replaces the recording hook, which refers to locals of this test.
  SetTemporaryUpdateGeneral([](const General& g) { return hub::executor::temporaryUpdateGeneral(g); });

  EXPECT_EQ(events, (std::vector<std::string>{"update global", "restore global", "update direct", "restore direct"}));
  EXPECT_EQ(snapshot(), before);
}

TEST(Parse, TheNewSettingsAreInForceWhileTheStepsRun) {
  // The geodata log lines of the pipeline name the loader the document sets, not the one in force before.
  auto before = hub::executor::GetGeneral().GeodataLoader;
  // If standard were already in force, the log line below would prove nothing.
  ASSERT_NE(before, "standard");
  logLines lines;
  auto r = parse("geodata-loader: standard\ngeosite-matcher: hybrid\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(lines.WaitFor([](auto& l) { return l == "Geodata Loader mode: standard"; }));
  EXPECT_TRUE(lines.Has("Geosite Matcher implementation: mph"));
  EXPECT_EQ(hub::executor::GetGeneral().GeodataLoader, before);
}

// A loopback HTTP server that sends its headers and a few bytes of a long body, then nothing more until it stops.
class hangingServer {
 public:
  hangingServer() {
    port_ = testsupport::lowFreePort();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor has no return value, so failure is kept for ok(). Port 0 must be refused here,
    // since bind would then pick a port that port() does not know.
    ok_ = port_ != 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~hangingServer() { Stop(); }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  bool WaitForRequest(std::chrono::seconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [this] { return requests_ > 0; });
  }
  // Closes every connection and the listener: the download fails at once, and so does any later one.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    std::vector<int> conns;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the idle loop takes to notice stop_.
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Kept open until the loop ends: a close would end the download early.
      conns.push_back(c);
      char buf[4096];
      pollfd r{c, POLLIN, 0};
      if (::poll(&r, 1, 5000) == 1) (void)::read(c, buf, sizeof buf);
      // The header promises 1000000 bytes and the body brings three, so the client goes on waiting
      // for 999997 more.
      static constexpr std::string_view head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\nabc";
      (void)::write(c, head.data(), head.size());
      std::lock_guard lk(mu_);
      ++requests_;
      cv_.notify_all();
    }
    for (int c : conns) ::close(c);
    ::close(fd_);
  }

  int port_ = 0;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
};

TEST(Parse, AHangingGeoSiteDownloadHoldsNoIoThread) {
  tempHome home;
  hangingServer server;
  ASSERT_TRUE(server.ok());
  // The new home holds no geosite file, so the rule makes the parse fetch one from this server.
  const std::string doc = "geox-url:\n  geosite: \"http://127.0.0.1:" + std::to_string(server.port()) +
                          "/geosite.dat\"\nrules:\n  - GEOSITE,hangingdownload,DIRECT\n";
  auto parsing = std::async(std::launch::async, [&doc] { return parse(doc); });
  ASSERT_TRUE(server.WaitForRequest(60s)) << "the parse never asked for GeoSite.dat";

  // Runs on the same strand the parse uses, so it finishes only if the waiting download has given
  // the strand up.
  auto trivial = boost::asio::co_spawn(runtime::Strand(), []() -> runtime::Task<int> { co_return 7; },
                                       boost::asio::use_future);
  ASSERT_EQ(trivial.wait_for(10s), std::future_status::ready) << "the io pool is held";
  EXPECT_EQ(trivial.get(), 7);
  // Stronger: every io thread is free at once. Each task waits, a bounded time, until all of them run together.
  const unsigned threads = std::max(2u, runtime::NumCPU());
  struct meeting {
    std::mutex mu;
    std::condition_variable cv;
    unsigned arrived = 0, together = 0, finished = 0;
  };
  // Shared: a task held back by a busy thread may run after this test has failed.
  auto m = std::make_shared<meeting>();
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(runtime::Executor(), [m, threads] {
      std::unique_lock lk(m->mu);
      ++m->arrived;
      m->cv.notify_all();
      // With four tasks and one thread held, three arrive and wait; the first to give up after 10
      // s is not counted, so together ends below four.
      if (m->cv.wait_for(lk, 10s, [&] { return m->arrived == threads; })) ++m->together;
      ++m->finished;
      m->cv.notify_all();
    });
  }
  {
    std::unique_lock lk(m->mu);
    m->cv.wait_for(lk, 60s, [&] { return m->finished == threads; });
    EXPECT_EQ(m->together, threads) << "an io thread waits on the download";
  }
  // The parse must still be running, or the free threads above would say nothing about a held
  // download.
  EXPECT_EQ(parsing.wait_for(0s), std::future_status::timeout) << "the download did not hang";

  // Closing the connections is what lets the parse end; the refusal must then name the file.
  server.Stop();
  ASSERT_EQ(parsing.wait_for(120s), std::future_status::ready);
  auto r = parsing.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("GeoSite.dat"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace korvel::config
