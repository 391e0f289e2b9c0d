// The proxies screen's actions against the real core: the listing of proxies and groups, the selection of a
// member with its refusals, and HTTP providers fed by a loopback nginx that plays the subscription server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/korvel/transport/harvelin/fixture.h"
#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"
#include "tests/support/peer_process.h"
#include "tests/support/shell.h"

namespace tarvolen::core {
namespace {

using testsupport::lowFreePort;
using testsupport::CoreProcess;
using testsupport::readFile;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

using hosttest::kCore;
// A zone without tzdata: 5 h 30 min east of UTC, so the offset in the update times is plainly the local one.
constexpr const char* kZone = "TZ=IST-5:30";

// A provider's content: socks5 entries named <prefix>1..<prefix>n.
std::string proxyList(const std::string& prefix, int n) {
  // With "f" and 2 this yields f1 on port 1001 and f2 on port 1002. The same text serves as
  // provider file, HTTP body and side-load payload, so a test can compare a stored file byte for
  // byte with a fresh call.
  std::string out = "proxies:\n";
  for (int i = 1; i <= n; ++i)
    out += "  - {name: " + prefix + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
           std::to_string(1000 + i) + "}\n";
  return out;
}

// Each test gets a core process and a temporary folder of its own. Requests go through callReply,
// which checks the envelope, then call, which turns the data into text, and the named helpers
// build on those two. A test that needs nginx starts it before setUp, because the configuration
// carries the port held in web_.
class ProxyActions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<korvel::harveltest::TempDir>("proxies");
    home_ = dir_->path + "/home";
    www_ = dir_->path + "/www";
    fs::create_directories(home_);
    fs::create_directories(www_);
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with a
    // half-finished set-up. nginx_ may well be empty then, and resetting it is harmless.
    ASSERT_TRUE(core_.StartAndAccept(kCore, {kZone}));
  }
  void TearDown() override {
    // The socket goes first: nothing else here asks the core to end, so the wait relies on the
    // core leaving once its connection is closed. nginx stops last, so the core does not lose its
    // providers' server while it is still running.
    core_.CloseSocket();
    core_.WaitExit();
    nginx_.reset();
  }

  // nginx serving www_ with the subscription figures in a reply header and every request in its access log.
  void startSubscriptionServer() {
    const std::string d = dir_->path;
    // Until this runs web_ is 0, so a provider URL built earlier would point at port 0.
    web_ = lowFreePort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. With the daemon and the master process off, nginx stays the one
    // process that nginx_ holds, and every path it writes to lies in the test's own folder.
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " << d << "/access.log;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path "
        << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << web_ << ";\n    root " << www_ << ";\n"
        << "    add_header subscription-userinfo \"upload=11; download=22; total=333; expire=4444\";\n  }\n}\n";
    // The -e option names the error log for the time before the configuration is read, when nginx
    // would otherwise open its built-in default path.
    nginx_ = std::make_unique<testsupport::PeerProcess>(
        std::vector<std::string>{"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"});
    // An ASSERT in a helper returns from the helper alone: the test body goes on after a failed
    // start and fails again in its later checks.
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", web_)) << "nginx did not start";
  }
  // How often the server was asked for the file.
  size_t served(const std::string& file) const {
    const std::string log = readFile(dir_->path + "/access.log");
    // The leading slash and the trailing space pin the whole name: "a.yaml" does not count a
    // request for "/aa.yaml" or "/a.yaml.bak". The status is not looked at, so a request that got
    // an error reply counts as well.
    const std::string needle = "\"GET /" + file + " ";
    size_t n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }
  // The access log is written once the reply left: give it a moment.
  bool servedBecomes(const std::string& file, size_t n) const {
    // Waits up to 100 × 20 ms, about 2 s. The test is for equality, so a count that overshoots n
    // also runs out the time and gives false. A count that already matches returns at once, so a
    // surplus request arriving later goes unseen.
    for (int i = 0; i < 100 && served(file) != n; ++i) std::this_thread::sleep_for(20ms);
    return served(file) == n;
  }

  // A missing reply becomes an empty object, which is why callers look up "data" with if_contains.
  // A non-zero code fails the test but the reply is still returned. The refusals tested below must
  // therefore arrive as text in "data" with code 0.
  json::object callReply(const std::string& method, json::value data) {
    auto r = core_.Call(method, std::move(data));
    EXPECT_TRUE(r) << method << " got no reply";
    if (!r) return {};
    EXPECT_EQ(r->at("code"), 0) << method << ": " << json::serialize(*r);
    return *r;
  }
  std::string call(const std::string& method, json::value data = nullptr) {
    const auto r = callReply(method, std::move(data));
    const auto* d = r.if_contains("data");
    if (!d) return "<no reply>";
    // Text comes back without quotes and other values as JSON, so a boolean true reads "true",
    // which setUp compares with. The "<no reply>" marker differs from the empty string that stands
    // for success in the actions.
    return d->is_string() ? std::string(d->get_string()) : json::serialize(*d);
  }
  // The argument travels as a JSON string holding text, not as a nested object, so a test can hand
  // the core malformed JSON unchanged.
  std::string changeProxy(const std::string& data) { return call("changeProxy", json::string(data)); }
  json::object proxies() {
    const auto r = callReply("getProxies", nullptr);
    const auto* d = r.if_contains("data");
    // A reply of another shape gives an empty object; a following at() then throws and fails the
    // test instead of reading a wrong value.
    return d && d->is_object() ? d->get_object() : json::object();
  }
  std::string sideLoad(const std::string& name, const std::string& content) {
    // The object is serialised twice: once into the text the action decodes itself, and again as
    // the string value of the request.
    return call("sideLoadExternalProvider", json::string(json::serialize(json::object{
                                                {"providerName", name}, {"data", content}})));
  }
  json::array providers() {
    const std::string t = call("getExternalProviders");
    boost::system::error_code ec;
    auto v = json::parse(t, ec);
    EXPECT_FALSE(ec) << t;
    return !ec && v.is_array() ? v.get_array() : json::array();
  }
  // Unlike providers(), a parse failure is not reported here: a provider that is not stored is
  // answered with empty text, which is no JSON, and comes back as an empty object.
  json::object provider(const std::string& name) {
    const std::string t = call("getExternalProvider", json::string(name));
    boost::system::error_code ec;
    auto v = json::parse(t, ec);
    return !ec && v.is_object() ? v.get_object() : json::object();
  }

  void setUp(const std::string& yaml) {
    // The file must be on disk before setupConfig, and initVexlo must come before that because it
    // tells the core which home folder to use. This is separate from SetUp since each test brings
    // its own configuration.
    std::ofstream(home_ + "/config.yaml") << yaml;
    ASSERT_EQ(call("initVexlo", json::string(json::serialize(json::object{{"home-dir", home_}}))), "true");
    ASSERT_EQ(call("setupConfig", json::string("{}")), "") << core_.Stdout();
  }

  // Members are destroyed in reverse order, so the folder object declared first outlives both
  // nginx_ and core_, which have files open inside it.
  std::unique_ptr<korvel::harveltest::TempDir> dir_;
  std::unique_ptr<testsupport::PeerProcess> nginx_;
  std::string home_, www_;
  uint16_t web_ = 0;
  CoreProcess core_;
};

TEST_F(ProxyActions, ListingPutsTheAddedGlobalFirstAndSelectionRefusesWhatItCannotSet) {
  // The list file has to exist before setUp, because the provider "file" reads it from the home
  // folder by its relative path.
  fs::create_directories(home_ + "/lists");
  std::ofstream(home_ + "/lists/f.yaml") << proxyList("f", 2);
  // "outer" is written before the group it lists: the listing keeps the file's order, not the build order.
  setUp("log-level: info\n" + proxyList("p", 2) +
        "proxy-providers:\n  file: {type: file, path: ./lists/f.yaml}\n"
        "proxy-groups:\n"
        "  - {name: outer, type: select, proxies: [inner, p1]}\n"
        "  - {name: inner, type: select, proxies: [p1, p2]}\n"
        "  - {name: spread, type: load-balance, proxies: [p1, p2], url: 'http://127.0.0.1:9/', interval: 0}\n"
        "  - {name: pool, type: select, use: [file]}\n"
        "rules:\n  - MATCH,DIRECT\n");

  auto listing = proxies();
  ASSERT_TRUE(listing.contains("all")) << json::serialize(listing);
  // GLOBAL is not in the configuration, yet it leads the list; the other four names follow in the
  // order they were written.
  EXPECT_EQ(json::serialize(listing.at("all")), R"(["GLOBAL","outer","inner","spread","pool"])");
  const auto& entries = listing.at("proxies").as_object();
  // f1 and f2 come from the provider file and not from "proxies", so this also shows that provider
  // members appear in the same map as the configured ones.
  for (const char* name : {"DIRECT", "REJECT", "p1", "p2", "f1", "f2", "outer", "inner", "GLOBAL"})
    EXPECT_TRUE(entries.contains(name)) << name;
  EXPECT_EQ(entries.at("f1").at("name"), "f1");
  EXPECT_EQ(entries.at("pool").at("type"), "Selector");
  EXPECT_EQ(json::serialize(entries.at("pool").at("all")), R"(["f1","f2"])");
  // Without an earlier choice a select group stands on its first member. The check after the
  // refusals needs this known start to prove that none of them moved the selection.
  EXPECT_EQ(entries.at("inner").at("now"), "p1");

  // p1 is a plain proxy and "spread" is a group that picks members itself, and both get the same
  // answer. f1 exists but is no member of "inner". A null name counts as missing, while a number
  // is a decoding error, for which any non-empty text will do.
  const struct {
    const char* data;
    std::string answer;  // "*" for any non-empty text
  } refused[] = {
      {R"({"group-name":"nowhere","proxy-name":"p1"})", "Not found group"},
      {R"({"group-name":"p1","proxy-name":"p2"})", "Group is not selectable"},
      {R"({"group-name":"spread","proxy-name":"p2"})", "Group is not selectable"},
      {R"({"group-name":"inner","proxy-name":"f1"})", "proxy not exist"},
      {R"({"group-name":"inner"})", "group-name and proxy-name are required"},
      {R"({"proxy-name":"p2"})", "group-name and proxy-name are required"},
      {R"({"group-name":"inner","proxy-name":null})", "group-name and proxy-name are required"},
      {R"({"group-name":"inner","proxy-name":2})", "*"},
      {R"(["inner","p2"])", "*"},
      {"not json", "*"},
  };
  for (const auto& c : refused) {
    const std::string answer = changeProxy(c.data);
    if (c.answer == "*") EXPECT_FALSE(answer.empty()) << c.data;
    else EXPECT_EQ(answer, c.answer) << c.data;
  }
  EXPECT_EQ(proxies().at("proxies").at("inner").at("now"), "p1") << "a refused change changed the selection";

  // Every refusal gave the lock back: these are served too.
  EXPECT_EQ(changeProxy(R"({"group-name":"inner","proxy-name":"p2"})"), "");
  EXPECT_EQ(proxies().at("proxies").at("inner").at("now"), "p2");
  EXPECT_EQ(changeProxy(R"({"Group-Name":"pool","proxy-name":"f2"})"), "") << "keys match regardless of case";
  EXPECT_EQ(proxies().at("proxies").at("pool").at("now"), "f2");
  // An empty name is accepted although an absent one was refused above: what counts is that the
  // key is present with a text value.
  EXPECT_EQ(changeProxy(R"({"group-name":"outer","proxy-name":""})"), "");
}

// A TCP listener that never accepts: a dial to it connects and then hears nothing, as a member whose server hangs.
class SilentListener {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. If a
  // step fails, port stays 0, and that is the sign the test checks, since a constructor has no
  // result to return.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The || chain stops at the first failure, so listen is not tried on an unbound socket. The
    // kernel completes handshakes for queued connections without an accept, and the backlog of 64
    // leaves ample room for the twelve members dialled here.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { Close(); }
  // Queued connections are reset: what still dials here fails at once.
  void Close() {
    // The exchange leaves -1 behind, so the destructor can call Close again after the test did,
    // without closing a descriptor number that has since been reused.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
};

// Checks that a listing does not wait for the changes in progress: twelve changes are sent to a
// fallback group whose members all hang, and getProxies is timed while they are pending. The
// listener is then closed to let the queue drain.
TEST_F(ProxyActions, OtherActionsAnswerWhileChangesWaitOnDeadMembers) {
  constexpr int kChanges = 12;
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  // The delay tests and the group must name the same URL, because a member is marked dead per URL.
  // The address behind it does not matter: the members never get past their silent socks5 server.
  const std::string url = "http://127.0.0.1:9/dead";
  std::string yaml = "log-level: info\nproxies:\n";
  std::string members;
  for (int i = 1; i <= kChanges; ++i) {
    yaml += "  - {name: d" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " +
            std::to_string(silent.port) + "}\n";
    members += (i > 1 ? ", d" : "d") + std::to_string(i);
  }
  setUp(yaml + "proxy-groups:\n  - {name: fb, type: fallback, proxies: [" + members + "], url: '" + url +
        "', interval: 0}\nrules:\n  - MATCH,DIRECT\n");
  // A short test marks every member dead for the group's URL, so each change tests its member again (5 s).
  for (int i = 1; i <= kChanges; ++i)
    ASSERT_TRUE(core_.Send("delay#" + std::to_string(i), "asyncTestDelay",
                           json::string(json::serialize(json::object{
                               {"proxy-name", "d" + std::to_string(i)}, {"test-url", url}, {"timeout", 300}}))));
  for (int i = 1; i <= kChanges; ++i) ASSERT_TRUE(core_.WaitReply("delay#" + std::to_string(i), 10s)) << i;

  // Send returns without waiting for the reply, so all twelve changes are under way together; Call
  // would hold the test on the first one. The numbered ids let each reply be collected later.
  for (int i = 1; i <= kChanges; ++i)
    ASSERT_TRUE(core_.Send("change#" + std::to_string(i), "changeProxy",
                           json::string(json::serialize(json::object{{"group-name", "fb"},
                                                                     {"proxy-name", "d" + std::to_string(i)}}))));
  // While the first change's member test hangs and eleven wait behind it.
  for (int round = 0; round < 3; ++round) {
    // The pauses add up to 0.2 + 1 + 1 = 2.2 s, well inside the 5 s of the first member test, so
    // all three rounds measure while that change is still hanging.
    std::this_thread::sleep_for(round == 0 ? 200ms : 1s);
    const auto start = std::chrono::steady_clock::now();
    const auto listing = proxies();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A listing that had to wait for a change would take seconds here, so 100 ms separates the two
    // cases clearly and still leaves room for a busy machine.
    EXPECT_LT(took.count(), 100) << "round " << round;
    std::printf("getProxies behind %d queued changes: %lld ms\n", kChanges, static_cast<long long>(took.count()));
    ASSERT_TRUE(listing.contains("proxies"));
    EXPECT_TRUE(listing.at("proxies").as_object().contains("fb"));
  }
  // This keeps the timings honest: had the first change already been answered, the rounds above
  // would have measured an idle core.
  EXPECT_FALSE(core_.WaitReply("change#1", 10ms)) << "the first member test ended before its time-out";
  // The hanging member now refuses, so the queued changes end one after another.
  silent.Close();
  for (int i = 1; i <= kChanges; ++i) {
    auto r = core_.WaitReply("change#" + std::to_string(i), 20s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->at("data"), "") << i;
  }
  // d12 was sent last, so finding it fixed shows that the changes took effect in the order they
  // were sent. The group keeps the chosen member although its test failed.
  EXPECT_EQ(proxies().at("proxies").at("fb").at("fixed"), "d12");
}

// "2026-12-16T17:25:03.123+05:30" → seconds since the epoch; -1 when the text has another form or offset.
std::time_t parseLocalTime(const std::string& t) {
  // The fraction is optional, holds at most nine digits and must not end in zero: ".12" matches
  // and ".120" does not. Any offset but +05:30 fails, which catches times written in UTC.
  static const std::regex form(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{0,8}[1-9])?\+05:30$)");
  std::smatch m;
  if (!std::regex_match(t, m, form)) return -1;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as if they were UTC, so the zone's 19800 s are taken off afterwards:
  // 17:25:03+05:30 becomes 11:55:03 UTC. The fraction is dropped, so two times within one second
  // compare equal.
  return ::timegm(&tm) - (5 * 3600 + 30 * 60);
}

TEST_F(ProxyActions, HttpProvidersAreListedRefreshedAndSideLoaded) {
  startSubscriptionServer();
  std::ofstream(www_ + "/a.yaml") << proxyList("a", 2);
  std::ofstream(www_ + "/b.yaml") << proxyList("b", 1);
  const std::string base = "http://127.0.0.1:" + std::to_string(web_);
  // b is written before a, but the listing is expected to start with a, so it does not follow the
  // file's order. The interval of 0 sets no periodic refresh, which lets the request counts below
  // be exact.
  setUp("log-level: info\nproxy-providers:\n"
        "  b: {type: http, url: '" + base + "/b.yaml', path: ./providers/b.yaml, interval: 0}\n"
        "  a: {type: http, url: '" + base + "/a.yaml', path: ./providers/a.yaml, interval: 0}\n"
        "proxy-groups:\n  - {name: g, type: select, use: [a, b]}\nrules:\n  - MATCH,DIRECT\n");

  // The providers exist, but no listing stored them yet.
  EXPECT_EQ(call("getExternalProvider", json::string("a")), "");
  EXPECT_EQ(call("updateExternalProvider", json::string("a")), "external provider is not exist");
  EXPECT_EQ(sideLoad("a", proxyList("a", 2)), "external provider is not exist");

  // Providers load in the background after the set-up.
  json::array list;
  // Up to 200 × 50 ms, about 10 s. The counts are part of the condition because a provider can be
  // listed before its content has loaded.
  for (int i = 0; i < 200; ++i) {
    list = providers();
    if (list.size() == 2 && list[0].at("count") == 2 && list[1].at("count") == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(list.size(), 2u) << "the group's own provider \"default\" is Compatible and never listed: "
                             << json::serialize(list);
  EXPECT_EQ(list[0].at("name"), "a");
  EXPECT_EQ(list[1].at("name"), "b");
  const auto& a = list[0].as_object();
  // A boost::json object keeps its keys in the order they were inserted, so comparing the vectors
  // checks the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : a) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicle-type", "count", "path", "update-at",
                                            "subscription-info"}));
  EXPECT_EQ(a.at("type"), "Proxy");
  EXPECT_EQ(a.at("vehicle-type"), "HTTP");
  EXPECT_EQ(a.at("count"), 2);
  EXPECT_EQ(fs::path(std::string(a.at("path").as_string())), fs::path(home_) / "providers/a.yaml");
  // These are the four figures of the reply header that nginx adds, so they show that the header
  // was read along with the body.
  EXPECT_EQ(json::serialize(a.at("subscription-info")),
            R"({"Upload":11,"Download":22,"Total":333,"Expire":4444})");
  const std::string loadedAt(a.at("update-at").as_string());
  const std::time_t at = parseLocalTime(loadedAt);
  ASSERT_NE(at, -1) << loadedAt;
  EXPECT_LE(std::abs(std::time(nullptr) - at), 60) << loadedAt;
  EXPECT_TRUE(servedBecomes("a.yaml", 1));
  EXPECT_EQ(readFile(home_ + "/providers/a.yaml"), proxyList("a", 2));
  EXPECT_EQ(json::serialize(provider("b")), json::serialize(list[1]));

  // Refreshing asks the server again; a changed body changes the count.
  EXPECT_EQ(call("updateExternalProvider", json::string("b")), "");
  // Two requests: the first load and this refresh. The body is the same as before, yet the server
  // is asked again.
  EXPECT_TRUE(servedBecomes("b.yaml", 2)) << served("b.yaml");
  std::ofstream(www_ + "/b.yaml") << proxyList("b", 3);
  EXPECT_EQ(call("updateExternalProvider", json::string("b")), "");
  EXPECT_TRUE(servedBecomes("b.yaml", 3));
  EXPECT_EQ(provider("b").at("count"), 3);
  EXPECT_TRUE(proxies().at("proxies").as_object().contains("b3"));

  // Side-loading the content in force only moves the update time.
  EXPECT_EQ(sideLoad("a", proxyList("a", 2)), "");
  const auto same = provider("a");
  EXPECT_EQ(same.at("count"), 2);
  // The texts differ because they carry fractions of a second. The next check allows equality,
  // since parseLocalTime cuts to whole seconds and both updates may fall in the same one.
  EXPECT_NE(same.at("update-at").as_string(), loadedAt);
  EXPECT_GE(parseLocalTime(std::string(same.at("update-at").as_string())), at);
  EXPECT_EQ(readFile(home_ + "/providers/a.yaml"), proxyList("a", 2));

  // Content that does not parse is refused and leaves everything as it was.
  EXPECT_NE(sideLoad("a", "proxies: [{name: broken"), "");
  const auto kept = provider("a");
  EXPECT_EQ(kept.at("count"), 2);
  // The update time must stay as well: moving it would make a refused payload look like a
  // successful update.
  EXPECT_EQ(kept.at("update-at"), same.at("update-at"));
  EXPECT_EQ(readFile(home_ + "/providers/a.yaml"), proxyList("a", 2));

  // New content is written to the provider's file and installed.
  EXPECT_EQ(sideLoad("a", proxyList("a", 4)), "");
  EXPECT_EQ(provider("a").at("count"), 4);
  EXPECT_EQ(readFile(home_ + "/providers/a.yaml"), proxyList("a", 4));
  EXPECT_EQ(served("a.yaml"), 1u) << "side-loading never asks the server";

  // Data that is no JSON object of texts is answered with the decoder's message.
  const struct {
    const char* data;
    const char* answer;  // "" for any non-empty text
  } undecodable[] = {
      {"[1]", "json: cannot unmarshal array into map of texts"},
      {R"("a")", "json: cannot unmarshal string into map of texts"},
      {R"({"providerName":"a","data":7})", "json: cannot unmarshal number into text value of data"},
      {"{", ""},
  };
  for (const auto& c : undecodable) {
    const std::string answer = call("sideLoadExternalProvider", json::string(c.data));
    // An empty answer in the table means that only the presence of some message is checked; the
    // first character is enough to tell the two cases apart.
    if (*c.answer) EXPECT_EQ(answer, c.answer) << c.data;
    else EXPECT_FALSE(answer.empty()) << c.data;
  }
  EXPECT_EQ(provider("a").at("count"), 4);
  EXPECT_EQ(sideLoad("absent", proxyList("x", 1)), "external provider is not exist");
}

// Rule providers sit beside the proxy providers: listed as "Rule" with their file and load time, refreshed from
// the server and side-loaded like them.
TEST_F(ProxyActions, RuleProvidersAreListedRefreshedAndSideLoaded) {
  startSubscriptionServer();
  // Each line is one rule, so the expected count is 2; later bodies of one and three lines make
  // the refresh and the side-load visible in the count.
  std::ofstream(www_ + "/ads.txt") << "ads.test\n+.track.test\n";
  fs::create_directories(home_ + "/rules");
  std::ofstream(home_ + "/rules/lan.yaml") << "payload:\n  - 10.0.0.0/8\n";
  const std::string base = "http://127.0.0.1:" + std::to_string(web_);
  setUp("log-level: info\nrule-providers:\n"
        "  ads: {type: http, behavior: domain, format: text, url: '" + base + "/ads.txt', path: ./rules/ads.txt}\n"
        "  lan: {type: file, behavior: ipcidr, path: ./rules/lan.yaml}\n"
        "  own: {type: inline, behavior: classical, payload: ['DOMAIN,own.test']}\n"
        "rules:\n  - RULE-SET,ads,REJECT\n  - RULE-SET,lan,DIRECT,no-resolve\n  - MATCH,DIRECT\n");

  json::array list;
  // Waits for the count of "ads" alone, because that set comes over HTTP, while "lan" is read from
  // a local file.
  for (int i = 0; i < 200; ++i) {
    list = providers();
    if (list.size() == 2 && list[0].at("count") == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(list.size(), 2u) << "an inline set has no file and is not listed: " << json::serialize(list);
  EXPECT_EQ(list[0].at("name"), "ads");
  EXPECT_EQ(list[0].at("type"), "Rule");
  EXPECT_EQ(list[0].at("vehicle-type"), "HTTP");
  EXPECT_EQ(list[0].at("count"), 2);
  EXPECT_EQ(fs::path(std::string(list[0].at("path").as_string())), fs::path(home_) / "rules/ads.txt");
  // nginx sends the subscription header with this file too, so the null shows that a rule provider
  // does not report those figures.
  EXPECT_TRUE(list[0].at("subscription-info").is_null());
  const std::string loadedAt(list[0].at("update-at").as_string());
  // A time that does not parse gives -1, which is far more than 60 s from now, so this bound also
  // catches a wrong format.
  EXPECT_LE(std::abs(std::time(nullptr) - parseLocalTime(loadedAt)), 60) << loadedAt;
  EXPECT_EQ(list[1].at("name"), "lan");
  EXPECT_EQ(list[1].at("vehicle-type"), "File");
  EXPECT_EQ(fs::path(std::string(list[1].at("path").as_string())), fs::path(home_) / "rules/lan.yaml");

  std::ofstream(www_ + "/ads.txt") << "one.test\n";
  EXPECT_EQ(call("updateExternalProvider", json::string("ads")), "");
  EXPECT_TRUE(servedBecomes("ads.txt", 2));
  EXPECT_EQ(provider("ads").at("count"), 1);

  EXPECT_EQ(sideLoad("ads", "a.test\nb.test\nc.test\n"), "");
  EXPECT_EQ(provider("ads").at("count"), 3);
  EXPECT_EQ(readFile(home_ + "/rules/ads.txt"), "a.test\nb.test\nc.test\n");
  // "own" is known to the core, so the answer differs from the "external provider is not exist"
  // that an unknown name gets.
  EXPECT_EQ(sideLoad("own", "x.test"), "not external provider") << "an inline set takes no outside content";
}

}  // namespace
}  // namespace tarvolen::core
