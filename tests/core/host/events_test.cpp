// Events over the real core's pipe: log lines by "startLog" and "stopLog", one "request" per connection,
// "loaded" per provider, the two "geoUpdate" of a failed download, and an application that stops reading,
// which loses events but no connection and no reply. "delay" in process, through a link of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "core/host/events.h"
#include "core/host/link.h"
#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/base/first_of.h"
#include "korvel/component/updater/updater.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/tunnel/statistic/manager.h"
#include "platform/ipc/pipe_client.h"
#include "tests/korvel/transport/harvelin/fixture.h"
#include "tests/korvel/tunnel/fakes.h"
#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/shell.h"

namespace tarvolen::core {
namespace {

using testsupport::lowFreePort;
using testsupport::CoreProcess;
using testsupport::sh;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

using hosttest::kCore;

std::string text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

bool isEvent(const json::object& m, std::string_view type) {
  const auto* d = m.if_contains("data");
  return m.at("id") == "" && m.at("method") == "message" && m.at("code") == 0 && d && d->is_object() &&
         d->as_object().at("type") == json::value(json::string(type));
}

// Events of one type from the frames Call set aside and the ones still to come: returns when `want` were seen
// or `limit` passed. Other frames stay for Call.
std::vector<json::value> take(CoreProcess& core, std::string_view type, std::size_t want, ms limit) {
  std::vector<json::value> out;
  auto& others = core.Others();
  for (auto it = others.begin(); it != others.end() && out.size() < want;) {
    if (isEvent(*it, type)) {
      out.push_back(it->at("data").as_object().at("data"));
      it = others.erase(it);
    } else {
      ++it;
    }
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = core.ReadMessage(left);
    if (!m) break;
    if (isEvent(*m, type)) out.push_back(m->at("data").as_object().at("data"));
    else others.push_back(std::move(*m));
  }
  return out;
}

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

constexpr const char* kPage = "page of the events\n";

// One loopback nginx for the suite: a page, two provider files; everything else answers 404.
class Events : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new korvel::harveltest::TempDir("events");
    const std::string d = dir_->path;
    fs::create_directories(d + "/www");
    std::ofstream(d + "/www/page.txt") << kPage;
    for (const char* name : {"alpha", "beta"})
      std::ofstream(d + "/www/" + name + ".yaml")
          << "proxies:\n  - {name: " << name << "-1, type: socks5, server: 127.0.0.1, port: 1}\n";
    web_ = lowFreePort();
    std::ofstream(d + "/nginx.conf") << testsupport::NginxConf(d, testsupport::NginxFileServer(web_, d + "/www"), 512);
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"});
    ready_ = testsupport::WaitListening("127.0.0.1", web_);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "nginx did not start";
    char tmpl[] = "/tmp/core-events-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    mixed_ = lowFreePort();
  }
  void TearDown() override {
    core_.CloseSocket();
    core_.WaitExit();
    fs::remove_all(home_);
  }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(web_) + path; }

  // Starts the core on config.yaml with the given top-level lines, initialised and set up.
  void start(const std::string& extra) {
    std::ofstream(home_ + "/config.yaml") << "mixed-port: " << mixed_ << "\n" << extra << "rules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(core_.StartAndAccept(kCore));
    ASSERT_EQ(call("initVexlo", json::serialize(json::object{{"home-dir", home_}})), "true");
    ASSERT_EQ(call("setupConfig", "{}"), "");
  }
  void listen() { ASSERT_EQ(callValue("startListener", true), ""); }

  std::string callValue(const std::string& method, json::value data) {
    auto r = core_.Call(method, std::move(data));
    if (!r) return "<no reply>";
    if (r->at("code") != 0) return "<code " + json::serialize(r->at("code")) + "> " + text(r->at("data"));
    return text(r->at("data"));
  }
  std::string call(const std::string& method, const std::string& data) {
    return callValue(method, json::value(json::string(data)));
  }
  std::string call(const std::string& method) { return callValue(method, nullptr); }

  std::string page() const {
    return sh("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(mixed_) + " " + url("/page.txt"))
        .out;
  }

  static inline korvel::harveltest::TempDir* dir_;
  static inline testsupport::PeerProcess* nginx_;
  static inline uint16_t web_;
  static inline bool ready_ = false;
  std::string home_;
  uint16_t mixed_ = 0;
  CoreProcess core_;
};

TEST_F(Events, LogLinesArePushedOnceAtTheCurrentLevelAndNotAfterStopLog) {
  start("log-level: info\n");
  ASSERT_EQ(call("startLog"), "true");
  ASSERT_EQ(call("startLog"), "true");  // replaces the first subscription: still one pump

  // An info line ("forceGc"), then an error line whose text is known by its length (an undecodable frame):
  // the log events until the second, and a while after it.
  auto round = [&](std::size_t marker) {
    EXPECT_EQ(call("forceGc"), "true");
    EXPECT_TRUE(core_.SendFrame(std::string(marker, 'x')));
    const std::string tail = "(data: " + std::to_string(marker) + " bytes)";
    std::vector<json::value> seen;
    for (bool found = false; !found;) {
      auto got = take(core_, "log", 1, 10s);
      if (got.empty()) break;
      found = text(got[0].at("Payload")).ends_with(tail);
      seen.push_back(got[0]);
    }
    for (auto& late : take(core_, "log", 100, 500ms)) seen.push_back(late);
    std::map<std::string, std::vector<std::string>> levels;  // "gc" and "marker": the level of each copy
    for (const auto& e : seen) {
      const std::string payload = text(e.at("Payload"));
      if (payload == "[APP] request force GC") levels["gc"].push_back(text(e.at("LogLevel")));
      if (payload.ends_with(tail)) levels["marker"].push_back(text(e.at("LogLevel")));
    }
    return levels;
  };
  auto info = round(5);
  EXPECT_EQ(info["gc"], std::vector<std::string>{"info"});
  EXPECT_EQ(info["marker"], std::vector<std::string>{"error"});

  ASSERT_EQ(call("updateConfig", R"({"log-level":"warning"})"), "");
  auto warning = round(6);
  EXPECT_TRUE(warning["gc"].empty());
  EXPECT_EQ(warning["marker"], std::vector<std::string>{"error"});

  ASSERT_EQ(call("stopLog"), "true");
  EXPECT_EQ(call("stopLog"), "true");  // none to end: nothing happens
  ASSERT_TRUE(core_.SendFrame(std::string(7, 'x')));
  EXPECT_TRUE(take(core_, "log", 1, 1500ms).empty());
  EXPECT_EQ(count(core_.Stdout(), "(data: 7 bytes)"), 1u) << "the line was logged, only not pushed";
}

TEST_F(Events, EveryConnectionIsOneRequestEventWithItsTracker) {
  start("log-level: info\n");
  listen();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(page(), kPage) << i;
  auto requests = take(core_, "request", 5, 10s);
  for (auto& late : take(core_, "request", 10, 500ms)) requests.push_back(late);
  ASSERT_EQ(requests.size(), 5u);
  std::set<std::string> ids;
  for (const auto& r : requests) {
    const auto& t = r.as_object();
    ids.insert(text(t.at("id")));
    const auto& meta = t.at("metadata").as_object();
    EXPECT_EQ(text(meta.at("destinationPort")), std::to_string(web_)) << json::serialize(r);
    EXPECT_EQ(meta.at("type"), "Socks5") << json::serialize(r);
    EXPECT_EQ(t.at("chains"), json::array{"DIRECT"}) << json::serialize(r);
    EXPECT_EQ(t.at("rule"), "Match") << json::serialize(r);
    EXPECT_TRUE(t.contains("start") && t.contains("upload") && t.contains("download"));
  }
  EXPECT_EQ(ids.size(), 5u) << "one event per connection";
}

TEST_F(Events, LoadedProvidersAndAFailedGeoIpUpdateAreEvents) {
  // Two providers load, the third one's file is missing on the server.
  start("log-level: info\ngeox-url: {geoip: '" + url("/absent/geoip.dat") + "'}\nproxy-providers:\n" +
        "  alpha: {type: http, url: '" + url("/alpha.yaml") + "', path: ./providers/alpha.yaml}\n" +
        "  beta: {type: http, url: '" + url("/beta.yaml") + "', path: ./providers/beta.yaml}\n" +
        "  gamma: {type: http, url: '" + url("/gamma.yaml") + "', path: ./providers/gamma.yaml}\n");
  auto loaded = take(core_, "loaded", 3, 20s);
  for (auto& late : take(core_, "loaded", 10, 1s)) loaded.push_back(late);
  std::multiset<std::string> names;
  for (const auto& l : loaded) names.insert(text(l));
  // "default" is the kernel's own provider of the configuration's proxy list.
  EXPECT_EQ(names, (std::multiset<std::string>{"alpha", "beta", "default"}));

  ASSERT_EQ(call("updateGeoData", "GEOIP"), "");
  auto geo = take(core_, "geoUpdate", 2, 30s);
  ASSERT_EQ(geo.size(), 2u);
  EXPECT_EQ(geo[0], (json::object{{"type", "GEOIP"}, {"updating", true}}));
  const auto& end = geo[1].as_object();
  EXPECT_EQ(end.at("type"), "GEOIP");
  EXPECT_EQ(end.at("updating"), false);
  EXPECT_FALSE(end.contains("skipped"));
  ASSERT_TRUE(end.contains("error")) << json::serialize(end);
  const std::string err = text(end.at("error"));
  EXPECT_TRUE(err.starts_with("can't download GeoIP database file: ")) << err;
  EXPECT_EQ(err.find("127.0.0.1"), std::string::npos) << "hosts are masked: " << err;
  EXPECT_TRUE(take(core_, "geoUpdate", 1, 500ms).empty());
}

// The application stops reading while log lines (undecodable frames, each an error line) and 100 connections
// make events: connections and replies go on, events beyond the bound are dropped and every one of them is
// counted in the warnings; once reading resumes, every event is either read or counted.
TEST_F(Events, AnApplicationThatStopsReadingLosesEventsButNoConnection) {
  start("log-level: info\n");
  listen();
  ASSERT_EQ(call("startLog"), "true");
  while (core_.ReadFrame(500ms)) {
  }
  const std::size_t before = core_.Stdout().size();

  const auto stalled = std::chrono::steady_clock::now();
  for (int batch = 0; batch < 40; ++batch) {
    std::string frames;
    for (int i = 0; i < 100; ++i) frames += CoreProcess::Frame("junk-frame");
    ASSERT_TRUE(core_.SendRaw(frames));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(core_.Send("stalled#1", "getIsInit"));
  // A loaded machine may still be working through the frames when the connections are done; reading then would
  // drain the events before the bound is reached. The stall lasts until every frame has been logged.
  const auto logged = [&] { return count(core_.Stdout().substr(before), "server unmarshal error"); };
  for (auto until = std::chrono::steady_clock::now() + 60s; logged() < 4000 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  std::vector<std::future<std::string>> clients;
  for (int c = 0; c < 10; ++c)
    clients.push_back(std::async(std::launch::async, [&] {
      std::string bad;
      for (int i = 0; i < 10; ++i)
        if (auto got = page(); got != kPage) bad += "[" + got + "]";
      return bad;
    }));
  for (auto& c : clients) EXPECT_EQ(c.get(), "") << "every connection completes";
  const auto stallSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stalled);

  std::size_t events = 0, requests = 0;
  bool replied = false;
  while (auto m = core_.ReadMessage(3s)) {
    if (m->at("id") == "stalled#1") replied = m->at("data") == true;
    if (m->at("id") == "") ++events;
    if (isEvent(*m, "request")) ++requests;
  }
  EXPECT_TRUE(replied) << "the reply queued while nobody read arrives";
  EXPECT_EQ(callValue("getIsInit", nullptr), "true");

  const std::string out = core_.Stdout().substr(before);
  std::size_t lines = count(out, "\n"), dropped = 0, warnings = 0;
  static const std::regex warning(R"((\d+) events dropped: the application is not reading)");
  for (std::sregex_iterator it(out.begin(), out.end(), warning), e; it != e; ++it) {
    dropped += std::stoul((*it)[1]);
    ++warnings;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(warnings, std::size_t(stallSeconds.count()) + 5) << "one warning a second at most";
  // Every line printed since startLog is a log event, and every connection one request event.
  EXPECT_LE(events, lines + 100) << "no event twice";
  EXPECT_GE(events + dropped, lines + 100) << "no event lost uncounted";
  EXPECT_LE(requests, 100u);
  EXPECT_GE(count(out, "server unmarshal error"), 4000u);
}

// DIRECT that takes 20 ms longer to connect, so a measured delay is never 0.
class slowDirect final : public korvel::outbound::Base {
 public:
  explicit slowDirect(std::string name)
      : Base(korvel::testing::baseOption(std::move(name), korvel::constant::AdapterType::Direct, true)) {}
  korvel::net::Task<korvel::Result<korvel::constant::ConnPtr>> DialContext(
      korvel::ContextPtr ctx, korvel::constant::MetadataPtr m) override {
    co_await korvel::Sleep(20ms);
    co_return co_await direct_->DialContext(std::move(ctx), std::move(m));
  }

 private:
  std::shared_ptr<korvel::outbound::Direct> direct_ = korvel::outbound::NewDirect();
};

TEST_F(Events, DelayEventsCarryTheTestedValueExceptForTheChainTestProxy) {
  CoreProcess app;  // only the application's end of a pipe
  auto link = ipc::PipeClient::Dial(app.SocketPath());
  ASSERT_TRUE(link);
  ASSERT_TRUE(app.Accept());
  setLink(*link);
  installEventHooks();
  struct restore {
    ~restore() {
      korvel::adapter::SetDelayResultHook(nullptr);
      korvel::statistic::SetConnectionJoinHook(nullptr);
      korvel::hub::executor::SetProviderLoadedHook(nullptr);
      korvel::updater::SetGeoUpdateStatusHook(nullptr);
      setLink(nullptr);
    }
  } restoreAfter;

  auto test = [](const std::string& name, const std::string& target) {
    auto p = korvel::adapter::NewProxy(std::make_shared<slowDirect>(name));
    auto r = korvel::testing::await(p->URLTest(korvel::Context::Background(), target, {}));
    return r ? int(*r) : -1;
  };
  const std::string ok = url("/page.txt"), closed = "http://127.0.0.1:" + std::to_string(lowFreePort()) + "/";
  const int measured = test("node", ok);
  ASSERT_GE(measured, 20);
  EXPECT_EQ(test("node", closed), -1);
  EXPECT_GE(test(std::string(kChainDelayTestProxy), ok), 20);
  const int last = test("after", ok);

  // Frames leave in the order the hooks ran: a chain test's event would be the third.
  std::vector<json::value> delays;
  while (delays.size() < 3) {
    auto m = app.ReadMessage(5s);
    if (!m) break;
    if (isEvent(*m, "delay")) delays.push_back(m->at("data").as_object().at("data"));
  }
  ASSERT_EQ(delays.size(), 3u);
  EXPECT_EQ(delays[0], (json::object{{"url", ok}, {"name", "node"}, {"value", measured}}));
  EXPECT_EQ(delays[1], (json::object{{"url", closed}, {"name", "node"}, {"value", -1}}));
  EXPECT_EQ(delays[2], (json::object{{"url", ok}, {"name", "after"}, {"value", last}}))
      << "the chain test proxy's result is no event";
}

}  // namespace
}  // namespace tarvolen::core
