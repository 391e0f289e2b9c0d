// Proxy-set and inline providers against nginx on loopback: the subscription file, its usage figures and ETag,
// the pull schedule with back-off on a test clock, a stale local copy, rejected content, closing the
// connections of the previous generation, the entry's errors, and redacted subscription URLs.
#include "korvel/adapter/provider/proxy_set.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/adapter/outboundgroup/parser.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/component/resource/vehicle.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/statistic/manager.h"
#include "tests/korvel/adapter/provider/fake_kinds.h"
#include "tests/support/memory_peak.h"
#include "tests/support/virtual_clock.h"
#include "tests/korvel/tunnel/fakes.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"

using testsupport::lowFreePort;

namespace korvel::provider {
namespace {

// OpenSSL's per-thread state is set up before any test thread exists.
[[maybe_unused]] const bool opensslReady = [] {
  OPENSSL_init_ssl(0, nullptr);
  RAND_status();
  return true;
}();

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::await;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void writeFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
void setModTime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}
std::string md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += Sprintf("%02x", d[i]);
  return out;
}
structure::Value yaml(const std::string& text) { return *structure::FromYAML(YAML::Load(text)); }

std::vector<std::string> names(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p->Name());
  return out;
}

const std::string kSub = "proxies:\n  - {name: HK-1, type: ss, server: 127.0.0.1, port: 1}\n"
                         "  - {name: JP-1, type: vmess, server: 127.0.0.1, port: 2}\n";

class ProxySetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)ca::GetTLSConfig(ca::Option{});
    dir_ = new fs::path(fs::temp_directory_path() / ("proxy-set-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "www");
    const std::string d = dir_->string();
    writeFile(*dir_ / "www" / "sub.yaml", kSub);
    // 1 GiB that takes no disk, sent chunked (through SSI) so that no length announces it.
    writeFile(*dir_ / "www" / "huge.yaml", "");
    fs::resize_file(*dir_ / "www" / "huge.yaml", uint64_t{1} << 30);
    port_ = lowFreePort();
    // The expire figure is nginx's connection serial, so every reply reports a new one.
    writeFile(*dir_ / "nginx.conf",
              "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                  "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                  "  log_format pulls escape=none '$uri $status';\n"
                  "  access_log " + d + "/access.log pulls;\n"
                  "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                  "  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                  "  scgi_temp_path " + d + "/scgi;\n"
                  "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + d + "/www;\n"
                  "    location = /sub.yaml { add_header subscription-userinfo "
                  "\"upload=1024; download=2048; total=1073741824; expire=$connection\" always; }\n"
                  "    location /flaky/ { try_files $uri =500; }\n"
                  "    location = /huge.yaml { ssi on; ssi_types *; }\n  }\n}\n");
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    ready_ = testsupport::WaitListening("127.0.0.1", port_);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << "nginx did not start";
    resource::SetETag(true);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    home_ = *dir_ / test;
    fs::create_directories(home_);
    constant::SetHomeDir(home_.string());
    cache_ = cachefile::OpenCacheFile((home_ / "cache.db").string());
    ASSERT_TRUE(cache_->HasStore());
    logStart_ = accessLines().size();
    log::SetLevel(log::LogLevel::Debug);
  }
  void TearDown() override {
    log::SetLevel(log::LogLevel::Info);
    cache_->Close();
  }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Environment env(testing::VirtualClock* clock = nullptr, statistic::Manager* connections = nullptr) {
    Environment e;
    if (clock) e.clock = clock->Get<resource::Clock>();
    e.cache = cache_;
    e.connections = connections;
    e.kinds = &testing::fakeKinds();
    return e;
  }
  std::shared_ptr<ProxySetProvider> parse(const std::string& name, const std::string& entry, Environment e) {
    auto p = ParseProxyProvider(name, yaml(entry), nullptr, std::move(e));
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? std::dynamic_pointer_cast<ProxySetProvider>(*p) : nullptr;
  }
  static std::vector<std::string> accessLines() {
    std::istringstream in(readFile(*dir_ / "access.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // This test's requests, once `want` of them are logged (nginx logs a request after its response).
  std::vector<std::string> requests(size_t want) const {
    std::vector<std::string> out;
    for (int i = 0; i < 300; ++i) {
      auto all = accessLines();
      out.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(logStart_, all.size())), all.end());
      if (out.size() >= want) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
  static boost::json::object json(const ProxySetProvider& p) { return boost::json::parse(*p.MarshalJSON()).as_object(); }

  static inline fs::path* dir_;
  static inline int port_;
  static inline testsupport::PeerProcess* nginx_;
  static inline bool ready_;
  fs::path home_;
  cachefile::CacheFilePtr cache_;
  size_t logStart_ = 0;
};

TEST_F(ProxySetTest, SubscriptionFileUsageAndNotModifiedPulls) {
  testing::VirtualClock clock;
  const std::string u = url("/sub.yaml");
  auto p = parse("sub", "type: http\nurl: " + u + "\ninterval: 3600\n", env(&clock));
  ASSERT_TRUE(p);
  auto twin = parse("twin", "type: http\nurl: " + u + "\n", env());
  EXPECT_EQ(twin->Vehicle()->Path(), p->Vehicle()->Path()) << "one URL, one file";

  testing::logLines lines;
  auto e = await(p->Initial());
  ASSERT_FALSE(e) << e.Text();
  const fs::path file = home_ / "proxies" / md5Hex(u);
  EXPECT_EQ(p->Vehicle()->Path(), file.string());
  EXPECT_EQ(readFile(file), kSub);
  EXPECT_EQ(names(p->Proxies()), (std::vector<std::string>{"HK-1", "JP-1"}));
  EXPECT_EQ(p->Version(), 1u);

  auto j = json(*p);
  std::vector<std::string> keys;
  for (auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus",
                                            "updatedAt", "subscriptionInfo"}));
  EXPECT_EQ(j.at("vehicleType").as_string(), "HTTP");
  EXPECT_EQ(j.at("expectedStatus").as_string(), "*");
  EXPECT_NE(j.at("updatedAt").as_string(), "0001-01-01T00:00:00Z");
  auto info = j.at("subscriptionInfo").as_object();
  EXPECT_EQ(info.at("Upload").as_int64(), 1024);
  EXPECT_EQ(info.at("Download").as_int64(), 2048);
  EXPECT_EQ(info.at("Total").as_int64(), 1073741824);
  const int64_t firstExpire = info.at("Expire").as_int64();
  EXPECT_GT(firstExpire, 0);

  // The pull an interval later is answered 304: nothing changes but the usage figures.
  ASSERT_EQ(clock.Wait(0), std::chrono::nanoseconds(1h));
  clock.Release();
  ASSERT_EQ(clock.Wait(1), std::chrono::nanoseconds(1h));
  auto log = requests(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "/sub.yaml 200");
  EXPECT_EQ(log[1], "/sub.yaml 304");
  EXPECT_EQ(lines.Starting("[Provider] sub's content doesn't change").size(), 1u);
  EXPECT_EQ(p->Version(), 1u);
  auto refreshed = p->GetSubscriptionInfo();
  ASSERT_TRUE(refreshed);
  EXPECT_GT(refreshed->Expire, firstExpire);
  EXPECT_EQ(refreshed->Total, 1073741824);
  EXPECT_EQ(NewSubscriptionInfo(cache_->GetSubscriptionInfo("sub")), *refreshed) << "the raw text is cached";
  p->Close();
  twin->Close();
}

TEST_F(ProxySetTest, FailingPullsBackOffAndRejectedContentKeepsTheOldList) {
  testing::VirtualClock clock;
  const fs::path served = *dir_ / "www" / "flaky" / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".yaml");
  const std::string u = url("/flaky/" + served.filename().string());
  auto p = parse("flaky", "type: http\nurl: " + u + "\ninterval: 3600\n", env(&clock));
  ASSERT_TRUE(p);

  auto e = await(p->Initial());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "500 Internal Server Error");
  EXPECT_EQ(p->Count(), 0);
  EXPECT_EQ(clock.Wait(0), std::chrono::nanoseconds(0)) << "retried at once";
  EXPECT_EQ(clock.Wait(1), std::chrono::nanoseconds(40s));
  clock.Release();
  EXPECT_EQ(clock.Wait(2), std::chrono::nanoseconds(80s));

  writeFile(served, kSub);
  clock.Release();
  EXPECT_EQ(clock.Wait(3), std::chrono::nanoseconds(1h)) << "a success brings the interval back";
  EXPECT_EQ(names(p->Proxies()), (std::vector<std::string>{"HK-1", "JP-1"}));
  EXPECT_EQ(p->Version(), 1u);
  const fs::path local = home_ / "proxies" / md5Hex(u);
  EXPECT_EQ(readFile(local), kSub);

  // Content the parser refuses: the list, the version and the file stay, and the next pull comes sooner.
  testing::logLines lines;
  writeFile(served, "proxies: 5\n");
  clock.Release();
  EXPECT_EQ(clock.Wait(4), std::chrono::nanoseconds(20s));
  EXPECT_EQ(lines.Starting("[Provider] flaky pull error: yaml: ").size(), 1u);
  EXPECT_EQ(names(p->Proxies()), (std::vector<std::string>{"HK-1", "JP-1"}));
  EXPECT_EQ(p->Version(), 1u);
  EXPECT_EQ(readFile(local), kSub);
  auto manual = await(p->Update());
  EXPECT_TRUE(manual.Text().starts_with("yaml: ")) << manual.Text();
  EXPECT_EQ(p->Version(), 1u);
  p->Close();
}

// A subscription server that never stops sending: without a size-limit the pull fails at the default cap, the
// list and the stored file stay, and the body is never held.
TEST_F(ProxySetTest, AnEndlessSubscriptionFailsAtTheDefaultCapAndKeepsTheList) {
  const std::string u = url("/huge.yaml");
  const fs::path local = home_ / "proxies" / md5Hex(u);
  fs::create_directories(local.parent_path());
  writeFile(local, kSub);
  auto p = parse("huge", "type: http\nurl: " + u + "\ninterval: 0\n", env());
  ASSERT_TRUE(p);
  ASSERT_FALSE(await(p->Initial()));
  ASSERT_EQ(p->Count(), 2);

  Error e;
  const int64_t rise = testsupport::MemoryRise([&] { e = await(p->Update()); });
  RecordProperty("memory_rise", std::to_string(rise));
  EXPECT_LT(rise, int64_t{64} << 20) << (rise >> 20) << " MiB";
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "response body exceeds 268435456 bytes");
  EXPECT_EQ(names(p->Proxies()), (std::vector<std::string>{"HK-1", "JP-1"}));
  EXPECT_EQ(readFile(local), kSub);
  EXPECT_EQ(std::distance(fs::directory_iterator(local.parent_path()), fs::directory_iterator()), 1)
      << "the spooled part is removed";
  p->Close();
}

TEST_F(ProxySetTest, AStaleLocalCopyIsUsedThenRefreshedAtOnce) {
  testing::VirtualClock clock;
  const std::string u = url("/sub.yaml");
  const fs::path local = home_ / "proxies" / md5Hex(u);
  writeFile(local, "proxies:\n  - {name: local-1, type: ss, server: 127.0.0.1, port: 1}\n");
  setModTime(local, clock.Now() - 2h);
  auto p = parse("stale", "type: http\nurl: " + u + "\ninterval: 3600\n", env(&clock));
  ASSERT_TRUE(p);

  testing::logLines lines;
  auto e = await(p->Initial());
  ASSERT_FALSE(e) << e.Text();
  // The wait taken before the forced pull is already overdue, so a timed pull follows at once.
  EXPECT_EQ(clock.Wait(0), std::chrono::nanoseconds(-1h));
  EXPECT_EQ(clock.Wait(1), std::chrono::nanoseconds(1h));
  EXPECT_EQ(lines.Starting("[Provider] stale not updated for a long time, force refresh").size(), 1u);
  EXPECT_EQ(p->Version(), 2u) << "the local copy, then the download";
  EXPECT_EQ(names(p->Proxies()), (std::vector<std::string>{"HK-1", "JP-1"}));
  EXPECT_EQ(readFile(local), kSub);
  EXPECT_EQ(requests(2), (std::vector<std::string>{"/sub.yaml 200", "/sub.yaml 304"}));
  p->Close();
}

// A live connection as the statistics table lists it.
class fakeTracker final : public statistic::Tracker {
 public:
  fakeTracker(statistic::Manager& m, std::string id, std::vector<std::string> providers) : m_(m), id_(std::move(id)) {
    chain_.assign(providers.begin(), providers.end());
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  Error Close() override {
    ++closed;
    m_.Leave(*this);
    return {};
  }
  std::string ID() const override { return id_; }
  statistic::TrackerInfoPtr Info() const override { return nullptr; }
  constant::Chain ProviderChains() const override { return chain_; }
  std::atomic<int> closed{0};

 private:
  statistic::Manager& m_;
  std::string id_;
  constant::Chain chain_;
};

TEST_F(ProxySetTest, ALoadedInitialClosesTheProvidersConnectionsAFailedOneNone) {
  statistic::Manager connections;
  auto through = std::make_shared<fakeTracker>(connections, "1", std::vector<std::string>{"group", "sub"});
  auto other = std::make_shared<fakeTracker>(connections, "2", std::vector<std::string>{"subscription"});
  connections.Join(through);
  connections.Join(other);

  auto missing = parse("sub", "type: file\npath: none.yaml\n", env(nullptr, &connections));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(await(missing->Initial()));
  EXPECT_EQ(through->closed.load(), 0) << "a failed start closes nothing";
  missing->Close();

  writeFile(home_ / "local.yaml", kSub);
  auto loaded = parse("sub", "type: file\npath: local.yaml\n", env(nullptr, &connections));
  ASSERT_TRUE(loaded);
  auto e = await(loaded->Initial());
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(loaded->VehicleType(), constant::provider::VehicleType::File);
  EXPECT_EQ(through->closed.load(), 1);
  EXPECT_EQ(other->closed.load(), 0);
  EXPECT_EQ(connections.Get("1"), nullptr);
  EXPECT_NE(connections.Get("2"), nullptr);
  loaded->Close();
}

TEST_F(ProxySetTest, PayloadInlineAndHealthCheckSettings) {
  // A payload serves, filtered like a download, until the first load.
  auto p = parse("pay",
                 "type: http\nurl: " + url("/flaky/never.yaml") + "\nfilter: HK\npayload:\n"
                 "  - {name: HK-p, type: ss, server: 127.0.0.1, port: 1}\n"
                 "  - {name: JP-p, type: ss, server: 127.0.0.1, port: 1}\n"
                 "health-check: {enable: false, url: " + url("/t") + ", interval: 10}\n",
                 env());
  ASSERT_TRUE(p);
  EXPECT_EQ(names(p->Proxies()), (std::vector<std::string>{"HK-p"}));
  EXPECT_EQ(p->Version(), 0u);
  EXPECT_FALSE(p->healthCheck()->isAuto()) << "a disabled check has no interval";
  EXPECT_TRUE(await(p->Initial()));
  EXPECT_EQ(names(p->Proxies()), (std::vector<std::string>{"HK-p"}));
  EXPECT_EQ(json(*p).at("updatedAt").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(json(*p).contains("subscriptionInfo"));
  p->Close();

  // An enabled check without an interval ticks every 300 s on the provider's clock.
  testing::VirtualClock clock;
  auto in = ParseProxyProvider("inl",
                               yaml("type: inline\npayload:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1}\n"
                                    "health-check: {enable: true, url: " + url("/sub.yaml") +
                                    ", expected-status: 200/204}\n"),
                               nullptr, env(&clock));
  ASSERT_TRUE(in) << in.error().Text();
  auto inl = std::dynamic_pointer_cast<InlineProvider>(*in);
  ASSERT_TRUE(inl);
  EXPECT_EQ(inl->healthCheck()->interval(), 300s);
  EXPECT_FALSE(await(inl->Initial()));
  EXPECT_EQ(clock.Wait(0), std::chrono::nanoseconds(300s));
  auto j = boost::json::parse(*inl->MarshalJSON()).as_object();
  EXPECT_EQ(j.at("vehicleType").as_string(), "Inline");
  EXPECT_EQ(j.at("expectedStatus").as_string(), "200/204");
  EXPECT_EQ(j.at("updatedAt").as_string(), constant::FormatRFC3339Nano(clock.Now()));
  inl->Close();
}

TEST_F(ProxySetTest, GroupsFindProvidersThroughUse) {
  writeFile(home_ / "local.yaml", kSub);
  auto p = ParseProxyProvider("sub", yaml("type: file\npath: local.yaml\n"), nullptr, env());
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_FALSE(await((*p)->Initial()));
  outboundgroup::ProxyTable proxies{{"COMPATIBLE", adapter::NewProxy(outbound::NewCompatible())}};
  outboundgroup::ProviderTable providers{{"sub", *p}};
  auto g = outboundgroup::ParseProxyGroup(yaml("{name: G, type: select, use: [sub], filter: JP}"), proxies,
                                          providers, {}, {"sub"});
  ASSERT_TRUE(g) << g.error().Text();
  auto group = std::dynamic_pointer_cast<outboundgroup::GroupBase>(*g);
  ASSERT_TRUE(group);
  EXPECT_EQ(names(*group->GetProxies(false)), (std::vector<std::string>{"JP-1"}));
  std::dynamic_pointer_cast<ProxySetProvider>(*p)->Close();
}

TEST_F(ProxySetTest, TwoProvidersOfOneURLNeverLeaveTheFileTorn) {
  const std::string u = url("/sub.yaml");
  auto a = parse("a", "type: http\nurl: " + u + "\n", env());
  auto b = parse("b", "type: http\nurl: " + u + "\n", env());
  ASSERT_TRUE(a && b);
  // Large enough that a write in place would be seen half done.
  auto content = [](char c) {
    return "# " + std::string(1 << 20, c) + "\n" + kSub;
  };
  const std::string ca = content('a'), cb = content('b');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    const fs::path file = a->Vehicle()->Path();
    while (!done.load()) {
      std::string now = readFile(file);
      if (now.empty()) continue;
      ++reads;
      if (now != ca && now != cb && now != ca + "\n" && now != cb + "\n") ++torn;
    }
  });
  auto writer = [&](const std::shared_ptr<ProxySetProvider>& p, const std::string& c) {
    for (int i = 0; i < 20; ++i) {
      // The same bytes again are unchanged and not written: alternate with a variant.
      auto r =
          await(p->SideUpdate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size())));
      EXPECT_TRUE(r) << r.error().Text();
      auto other = c + "\n";
      r = await(
          p->SideUpdate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other.data()), other.size())));
      EXPECT_TRUE(r);
    }
  };
  std::thread wa(writer, a, ca), wb(writer, b, cb);
  wa.join();
  wb.join();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  const std::string last = readFile(a->Vehicle()->Path());
  EXPECT_TRUE(last == ca + "\n" || last == cb + "\n");
  a->Close();
  b->Close();
}

TEST_F(ProxySetTest, EntryErrors) {
  struct row {
    std::string entry, prefix;
  };
  const row rows[] = {
      {"type: file\npath: ../../outside.yaml\n", "path is not subpath of home directory or SAFE_PATHS: "},
      {"type: http\nurl: " + url("/sub.yaml") + "\npath: /etc/sub.yaml\n",
       "path is not subpath of home directory or SAFE_PATHS: /etc/sub.yaml"},
      {"type: HTTP\nurl: " + url("/sub.yaml") + "\n", "unsupport vehicle type: HTTP"},
      {"type: http\nfilter: \"(\"\n", "invalid filter regex: "},
      {"type: http\noverride: {proxy-name: [{pattern: \"(\", target: x}]}\n", ""},
      {"type: http\nhealth-check: {expected-status: \"x-1\"}\n", ""},
      {"type: inline\n", "file doesn't have any proxy"},
      {"type: http\npayload:\n  - {name: a, type: nosuchkind}\n", "proxy 0 error: unsupport proxy type: nosuchkind"},
  };
  for (const auto& r : rows) {
    auto p = ParseProxyProvider("bad", yaml(r.entry), nullptr, env());
    ASSERT_FALSE(p) << r.entry;
    EXPECT_TRUE(p.error().Text().starts_with(r.prefix)) << r.entry << " -> " << p.error().Text();
  }
  auto e = ParseProxyProvider("bad", yaml("type: file\npath: ../../outside.yaml\n"), nullptr, env());
  EXPECT_NE(e.error().Text().find("allowed paths: "), std::string::npos) << e.error().Text();
}

TEST_F(ProxySetTest, SubscriptionTokensStayOutOfErrorsAndLogs) {
  const uint16_t closed = lowFreePort();
  const std::string u = "http://user:hunter2@127.0.0.1:" + std::to_string(closed) + "/sub?token=SECRET#frag";
  testing::VirtualClock clock;
  testing::logLines lines;
  auto p = parse("tok", "type: http\nurl: \"" + u + "\"\ninterval: 60\n", env(&clock));
  ASSERT_TRUE(p);
  auto e = await(p->Initial());
  ASSERT_TRUE(e);
  ASSERT_EQ(clock.Wait(0), std::chrono::nanoseconds(0));
  ASSERT_TRUE(clock.Wait(1));
  auto pulled = lines.Starting("[Provider] tok pull error: ");
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_NE(e.Text().find("http://127.0.0.1:" + std::to_string(closed) + "/sub\""), std::string::npos) << e.Text();
  // The log masks hosts on its own; the tokens must be gone before that.
  for (const std::string& text : {e.Text(), pulled[0]}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("user"), std::string::npos) << text;
  }
  p->Close();

  struct row {
    const char* in;
    const char* out;
  };
  const row rows[] = {
      {R"(Get "https://u:p@host:8443/a/b?x=1#f": refused)", R"(Get "https://host:8443/a/b": refused)"},
      {"no url here", "no url here"},
      {"two http://a/?q https://b@c", "two http://a/ https://c"},
      {"bare ://x?y", "bare ://x?y"},
  };
  for (auto& r : rows) EXPECT_EQ(resource::RedactURLs(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace korvel::provider
