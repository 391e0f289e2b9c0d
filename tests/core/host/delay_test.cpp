// Delay tests against the real core: a loopback web server that answers 204 (or the status its path names) and
// counts the requests it serves at once, microsocks as the tested proxy and as a chain's exit, tinyproxy as an
// HTTP exit. The core's default test URL is pointed at the web server, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/host/delay_params.h"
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

// Answers every request with 204, or with N for a path "/status/N". It counts the requests between their head
// and their answer; with a gate it holds them until that many are in flight at once (or 20 s have passed), and
// then a moment longer, so that a run that exceeds the gate shows in the highest count.
class Web {
 public:
  explicit Web(int gate = 0) : gate_(gate) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    for (;;) {
      port = lowFreePort();
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    }
    ::listen(fd_, 256);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~Web() {
    stop_ = true;
    cv_.notify_all();
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int requests(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = paths_.find(path);
    return it == paths_.end() ? 0 : it->second;
  }
  int highest() const { return highest_; }

  uint16_t port = 0;

 private:
  void accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        in.append(buf, static_cast<size_t>(r));
        continue;
      }
      const auto first = in.find(' '), second = in.find(' ', first + 1);
      const std::string path = in.substr(first + 1, second - first - 1);
      in.erase(0, end + 4);
      const std::string reply = answer(path);
      const bool sent = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) >= 0;
      {
        std::lock_guard lk(mu_);
        --inFlight_;
      }
      if (!sent) break;
    }
    std::lock_guard lk(mu_);
    conns_.erase(std::find(conns_.begin(), conns_.end(), c));
    ::close(c);
  }

  std::string answer(const std::string& path) {
    std::unique_lock lk(mu_);
    ++paths_[path];
    highest_ = std::max(highest_.load(), ++inFlight_);
    if (gate_ > 0) {
      if (inFlight_ >= gate_ && !opened_) {
        opened_ = true;
        openedAt_ = std::chrono::steady_clock::now();
        cv_.notify_all();
      }
      cv_.wait_for(lk, 20s, [&] { return opened_ || stop_.load(); });
      const auto release = openedAt_ + 500ms;
      cv_.wait_until(lk, release, [&] { return stop_.load(); });
    }
    const int status = path.rfind("/status/", 0) == 0 ? std::stoi(path.substr(8)) : 204;
    return "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: 0\r\n\r\n";
  }

  const int gate_;
  int fd_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::map<std::string, int> paths_;
  int inFlight_ = 0;
  std::atomic<int> highest_{0};
  bool opened_ = false;
  std::chrono::steady_clock::time_point openedAt_;
};

// microsocks on loopback, its connection log (one "connected to host:port" line each) in a file.
struct Socks {
  uint16_t port = lowFreePort();
  std::string log;
  testsupport::PeerProcess p;
  explicit Socks(const std::string& dir, const std::string& name) : log(dir + "/" + name + ".log") {
    p.Start({"/bin/sh", "-c", "exec microsocks -i 127.0.0.1 -p " + std::to_string(port) + " 2>" + log});
  }
  bool saw(uint16_t to) const {
    return readFile(log).find("connected to 127.0.0.1:" + std::to_string(to)) != std::string::npos;
  }
};

class DelayFlow : public ::testing::Test {
 protected:
  // Peers of each test's own, so that their counts and logs tell of that test alone.
  DelayFlow() : dir_("delay"), web_(new Web()), hop_(new Socks(dir_.path, "hop")), exit_(new Socks(dir_.path, "exit")) {
    tiny_ = lowFreePort();
    std::ofstream(dir_.path + "/tinyproxy.conf")
        << "Port " << tiny_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\nLogFile \""
        << dir_.path << "/tinyproxy.log\"\nMaxClients 20\n";
    tinyPeer_.Start({"tinyproxy", "-d", "-c", dir_.path + "/tinyproxy.conf"});
  }

  void SetUp() override {
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", hop_->port) &&
                testsupport::WaitListening("127.0.0.1", exit_->port) && testsupport::WaitListening("127.0.0.1", tiny_))
        << "a peer did not start";
    char tmpl[] = "/tmp/core-home-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    const std::string hop = std::to_string(hop_->port);
    std::ofstream(home_ + "/config.yaml")
        << "log-level: debug\nproxies:\n"
        << "  - {name: hop, type: socks5, server: 127.0.0.1, port: " << hop << "}\n"
        << "  - {name: __DRAVO_NODE_HOP__, type: socks5, server: 127.0.0.1, port: " << hop << "}\n"
        << "  - {name: __DRAVO_USER_EXIT__, type: socks5, server: 127.0.0.1, port: " << hop << "}\n"
        << "proxy-groups:\n  - {name: auto, type: url-test, proxies: [hop], interval: 600}\n"
        << "rules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(core_.StartAndAccept(kCore, {"TARVOLEN_DEFAULT_TEST_URL=" + web_->url("/generate_204")}));
    ASSERT_EQ(call("initVexlo", json::serialize(json::object{{"home-dir", home_}})), "true");
    ASSERT_EQ(call("setupConfig", "{}"), "");
  }
  void TearDown() override {
    core_.CloseSocket();
    core_.WaitExit();
    fs::remove_all(home_);
  }

  std::string call(const std::string& method, const std::string& data) {
    auto r = core_.Call(method, json::value(json::string(data)));
    if (!r) return "<no reply>";
    if (r->at("code") != 0) return "<code " + json::serialize(r->at("code")) + "> " + json::serialize(r->at("data"));
    const auto& d = r->at("data");
    return d.is_string() ? std::string(d.get_string()) : json::serialize(d);
  }

  // The reply's Delay record; an empty object when the reply is no JSON object text.
  json::object delay(const json::object& params) {
    const std::string text = call("asyncTestDelay", json::serialize(params));
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return !ec && v.is_object() ? v.get_object() : json::object{};
  }
  static json::object test(const std::string& proxy, const std::string& url, int timeout = 10000) {
    return {{"proxy-name", proxy}, {"test-url", url}, {"timeout", timeout}};
  }
  static json::object chained(const std::string& proxy, const std::string& url, json::object chain) {
    auto t = test(proxy, url);
    t["chain-proxy"] = std::move(chain);
    return t;
  }
  json::object exitSocks() const {
    return {{"enabled", true}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", exit_->port}};
  }
  static int value(const json::object& d) {
    const auto* v = d.if_contains("value");
    return v && v->is_int64() ? static_cast<int>(v->get_int64()) : -100;
  }

  korvel::harveltest::TempDir dir_;
  std::unique_ptr<Web> web_;
  std::unique_ptr<Socks> hop_, exit_;
  testsupport::PeerProcess tinyPeer_;
  uint16_t tiny_ = 0;
  std::string home_;
  CoreProcess core_;
};

TEST_F(DelayFlow, SixtyAtOnceAreAllAnsweredWithFiftyInFlight) {
  constexpr int kPlaces = 50;
  Web gated(kPlaces);
  const std::string url = gated.url("/batch");
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(core_.Send("delay#" + std::to_string(i), "asyncTestDelay",
                           json::value(json::serialize(test("hop", url, 60000)))));
  for (int i = 0; i < 60; ++i) {
    auto r = core_.WaitReply("delay#" + std::to_string(i), 90s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->at("code"), 0);
    auto d = json::parse(r->at("data").as_string());
    EXPECT_EQ(json::serialize(d.at("url")), json::serialize(json::value(url)));
    EXPECT_EQ(d.at("name"), "hop");
    EXPECT_GT(d.at("value").to_number<int>(), 0) << i;
  }
  EXPECT_EQ(gated.requests("/batch"), 60);
  // The gate opens only once 50 are held at the server at once: fewer places would leave it shut, more would
  // show above 50.
  EXPECT_EQ(gated.highest(), kPlaces);
}

TEST_F(DelayFlow, PlainTestsAndWhatFailsThem) {
  // An empty URL is the current one: the environment's default after a set-up without one, then the set-up's.
  auto d = delay(test("hop", ""));
  EXPECT_EQ(d.at("url"), web_->url("/generate_204").c_str());
  EXPECT_GT(value(d), 0) << json::serialize(d);
  EXPECT_EQ(json::serialize(d),
            json::serialize(json::object{{"url", d.at("url")}, {"name", "hop"}, {"value", d.at("value")}}))
      << "exactly url, name and value, in that order";
  ASSERT_EQ(call("setupConfig", json::serialize(json::object{{"test-url", web_->url("/other")}})), "");
  EXPECT_EQ(delay(test("hop", "")).at("url"), web_->url("/other").c_str());
  EXPECT_GE(web_->requests("/other"), 1);
  // The url-test group checks itself against the same default (in the background after the set-up).
  for (int i = 0; i < 200 && web_->requests("/generate_204") < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(web_->requests("/generate_204"), 2) << "the group's health check and the test above";

  // Any status counts when no chain is tested.
  EXPECT_GT(value(delay(test("hop", web_->url("/status/500")))), 0);

  struct Case {
    const char* what;
    json::object params;
  };
  const Case failures[] = {
      {"no time at all", test("hop", web_->url("/zero"), 0)},
      {"negative time", test("hop", web_->url("/zero"), -5)},
      {"unknown proxy", test("nowhere", web_->url("/zero"))},
      {"closed port", test("hop", "http://127.0.0.1:" + std::to_string(lowFreePort()) + "/")},
      {"unsupported scheme", test("hop", "ftp://127.0.0.1/")},
  };
  for (const auto& c : failures) {
    auto got = delay(c.params);
    EXPECT_EQ(value(got), -1) << c.what;
    EXPECT_EQ(got.at("name"), c.params.at("proxy-name")) << c.what;
  }
  EXPECT_EQ(web_->requests("/zero"), 0) << "an exhausted budget sends nothing";

  // Data that does not decode is answered with "", code 0; data that is no text is the dispatcher's fault.
  EXPECT_EQ(call("asyncTestDelay", "not json"), "");
  EXPECT_EQ(call("asyncTestDelay", R"({"proxy-name":"hop","timeout":"5000"})"), "");
  EXPECT_EQ(call("asyncTestDelay", R"({"proxy-name":"hop","chain-proxy":[]})"), "");
  auto wrong = core_.Call("asyncTestDelay", 5);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->at("code"), -1);
}

TEST_F(DelayFlow, ChainsThroughAnExitAndWhatRefusesThem) {
  const std::string url = web_->url("/chain");
  auto with = [](json::object chain, const char* key, json::value v) {
    chain[key] = std::move(v);
    return chain;
  };
  struct Case {
    const char* what;
    json::object params;
  };
  // Each is refused before any traffic: neither the hop, the exit nor the server hears of it.
  const Case refused[] = {
      {"disabled", chained("hop", url, with(exitSocks(), "enabled", false))},
      {"enabled absent", chained("hop", url, [this] {
         auto c = exitSocks();
         c.erase("enabled");
         return c;
       }())},
      {"port 0", chained("hop", url, with(exitSocks(), "port", 0))},
      {"port 65536", chained("hop", url, with(exitSocks(), "port", 65536))},
      {"blank server", chained("hop", url, with(exitSocks(), "server", "  "))},
      {"type ftp", chained("hop", url, with(exitSocks(), "type", "ftp"))},
      {"node hop", chained("__DRAVO_NODE_HOP__", url, exitSocks())},
      {"user exit", chained("__DRAVO_USER_EXIT__", url, exitSocks())},
      {"unknown first hop", chained("nowhere", url, exitSocks())},
  };
  for (const auto& c : refused) EXPECT_EQ(value(delay(c.params)), -1) << c.what;
  EXPECT_EQ(web_->requests("/chain"), 0);
  EXPECT_FALSE(hop_->saw(exit_->port)) << readFile(hop_->log);

  // The reserved names are tested like any proxy without a chain.
  EXPECT_GT(value(delay(test("__DRAVO_NODE_HOP__", url))), 0);
  const int plain = web_->requests("/chain");
  EXPECT_EQ(plain, 1);

  // The type is read without blanks and case; the test goes hop, then exit, then the server.
  auto d = delay(chained("hop", url, with(exitSocks(), "type", " SOCKS5 ")));
  EXPECT_GT(value(d), 0) << json::serialize(d);
  EXPECT_EQ(d.at("name"), "hop");
  EXPECT_EQ(web_->requests("/chain"), plain + 1);
  EXPECT_TRUE(hop_->saw(exit_->port)) << readFile(hop_->log);
  EXPECT_TRUE(exit_->saw(web_->port)) << readFile(exit_->log);

  // An HTTP exit works the same way.
  auto http = json::object{{"enabled", true}, {"type", "HTTP"}, {"server", " 127.0.0.1 "}, {"port", tiny_}};
  EXPECT_GT(value(delay(chained("hop", web_->url("/via-http"), http))), 0);
  EXPECT_EQ(web_->requests("/via-http"), 1);
  EXPECT_TRUE(hop_->saw(tiny_)) << readFile(hop_->log);

  // Through a chain only 200-399 counts.
  EXPECT_EQ(value(delay(chained("hop", web_->url("/status/500"), exitSocks()))), -1);
  EXPECT_EQ(value(delay(chained("hop", web_->url("/status/404"), exitSocks()))), -1);
  EXPECT_GT(value(delay(chained("hop", web_->url("/status/302"), exitSocks()))), 0);
  // An exit that does not listen fails the test.
  EXPECT_EQ(value(delay(chained("hop", url, with(exitSocks(), "port", lowFreePort())))), -1);
}

TEST_F(DelayFlow, DelayEventsCarryTheRepliesValueAndNoneForTheChainProxy) {
  const std::string ok = web_->url("/event"), closed = "http://127.0.0.1:" + std::to_string(lowFreePort()) + "/",
                    chain = web_->url("/event-chain"), marker = web_->url("/marker");
  const int measured = value(delay(test("hop", ok)));
  ASSERT_GT(measured, 0);
  ASSERT_EQ(value(delay(test("hop", closed))), -1);
  ASSERT_GT(value(delay(chained("hop", chain, exitSocks()))), 0);
  EXPECT_EQ(web_->requests("/event-chain"), 1);
  const int last = value(delay(test("hop", marker)));

  // Every event is in once the last test's has come (the group's own health checks go to other URLs).
  std::vector<json::object> events;
  auto collect = [&] {
    for (auto& m : core_.Others())
      if (m.at("method") == "message" && m.at("data").at("type") == "delay")
        events.push_back(m.at("data").at("data").as_object());
    core_.Others().clear();
    return std::any_of(events.begin(), events.end(),
                       [&](const json::object& e) { return e.at("url") == marker.c_str(); });
  };
  for (int i = 0; i < 50 && !collect(); ++i)
    if (auto m = core_.ReadMessage(200ms)) core_.Others().push_back(std::move(*m));
  std::vector<std::string> mine;
  for (const auto& e : events)
    if (e.at("url") != web_->url("/generate_204").c_str()) mine.push_back(json::serialize(e));
  auto event = [](const std::string& url, const std::string& name, int v) {
    return json::serialize(json::object{{"url", url}, {"name", name}, {"value", v}});
  };
  EXPECT_EQ(mine, (std::vector<std::string>{event(ok, "hop", measured), event(closed, "hop", -1),
                                            event(marker, "hop", last)}))
      << "the chain test's temporary proxy sends none";
}

TEST(DelayParams, DecodesByThePipeRules) {
  auto p = decodeTestDelayParams(
      R"({"Proxy-Name":"a","test-url":"u","timeout":7,"chain-proxy":{"enabled":true,"TYPE":"http","port":8,
          "server":"s","username":"n","password":" p "},"other":1})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->proxyName, "a");
  EXPECT_EQ(p->timeout, 7);
  ASSERT_TRUE(p->chainProxy);
  EXPECT_EQ(p->chainProxy->type, "http");
  EXPECT_EQ(p->chainProxy->password, " p ");
  p = decodeTestDelayParams(R"({"proxy-name":"a","chain-proxy":null})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->chainProxy) << "null is absent";
  for (const char* bad : {"[]", R"({"timeout":1.5})", R"({"chain-proxy":{"port":"1"}})", R"({"proxy-name":1})"})
    EXPECT_FALSE(decodeTestDelayParams(bad)) << bad;
  EXPECT_EQ(encodeDelay({"u", "n", -1}), R"({"url":"u","name":"n","value":-1})");
}

}  // namespace
}  // namespace tarvolen::core
