// The application's connect flow against the real core: a home directory with config.yaml, a SOCKS5 proxy on a
// loopback dante-server, a harvelin proxy on the Python test node, a select group, and DST-PORT rules sending
// three loopback nginx ports to DIRECT, dante and the group; then the live updates and the failures the
// application must be able to tell apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "tests/korvel/transport/harvelin/fixture.h"
#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"
#include "tests/support/peer_process.h"
#include "tests/support/shell.h"
#include "tests/support/test_certs.h"

namespace tarvolen::core {
namespace {

using testsupport::lowFreePort;
using testsupport::CoreProcess;
using testsupport::readFile;
using testsupport::sh;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

using hosttest::kCore;

// Gives a reply's data for messages and comparisons. A missing or non-string value becomes a
// visible placeholder instead of an exception, so the failed expectation shows what came back.
std::string text(const json::object& o) {
  const auto* v = o.if_contains("data");
  return v && v->is_string() ? std::string(v->get_string()) : std::string("<not a text>");
}

bool tcpFree(uint16_t p) { return testsupport::bindsNow(SOCK_STREAM, p); }

// nginx on three ports (one page each, and a large file), dante-server and the harvelin node, once per suite.
class ConnectFlow : public ::testing::Test {
 protected:
  // Nothing is asserted here: the outcome goes into ready_, which SetUp checks for each test. Each
  // peer's files are written before the peer starts, since it reads them on start-up.
  static void SetUpTestSuite() {
    dir_ = new korvel::harveltest::TempDir("connect");
    const std::string d = dir_->path;
    fs::create_directories(d + "/www");
    std::ofstream(d + "/www/page.txt") << "page of the connect flow\n";
    {
      // Six blocks of 1 MiB make 6291456 bytes, the 6 << 20 the download test expects. The
      // enclosing braces close the stream, so the file is complete before nginx runs.
      std::ofstream big(d + "/www/big.bin", std::ios::binary);
      std::string block(1 << 20, 'x');
      for (int i = 0; i < 6; ++i) big << block;
    }
    // The rules in config() match on destination port alone, so which of these ports a fetch names
    // decides its route.
    for (auto& w : web_) w = lowFreePort();
    // One server block listens on all three ports with one root, so the page is the same whatever
    // the route; only the peers' logs tell the routes apart. The temporary paths stay under the
    // suite's directory.
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/nginx-error.log;\nevents { worker_connections 128; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path "
        << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << web_[0] << ";\n    listen 127.0.0.1:" << web_[1]
        << ";\n    listen 127.0.0.1:" << web_[2] << ";\n    root " << d << "/www;\n  }\n}\n";
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"});

    dante_ = lowFreePort();
    // The "log: connect" on the pass rules is what puts each target into danted.log, where the
    // tests look for it.
    std::ofstream(d + "/danted.conf") << "logoutput: " << d << "/danted.log\ninternal: 127.0.0.1 port = " << dante_
                                      << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                      << "user.privileged: root\nuser.unprivileged: nobody\n"
                                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n"
                                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n";
    dantePeer_ = new testsupport::PeerProcess(
        {"/usr/sbin/danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid", "-N", "1"});
    node_ = new korvel::harveltest::Node({"--password", "pw"}, d + "/node.log");
    // The second web port is not waited for by itself: the same nginx process opens all three.
    ready_ = node_->Ready() && testsupport::WaitListening("127.0.0.1", dante_) &&
             testsupport::WaitListening("127.0.0.1", web_[0]) && testsupport::WaitListening("127.0.0.1", web_[2]);
  }
  static void TearDownTestSuite() {
    // The directory goes last because the peers' configuration and logs lie in it.
    delete node_;
    delete dantePeer_;
    delete nginx_;
    delete dir_;
  }

  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(ready_) << "a peer did not start";
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/core-home-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    mixed_ = lowFreePort();
    // Each test gets its own core and home directory, so no core state passes between tests. The
    // peers and their logs are shared by the suite.
    ASSERT_TRUE(core_.StartAndAccept(kCore));
  }
  void TearDown() override {
    // The core is asked to end by closing its socket and is waited for before its home directory
    // is removed. The first test has already done both in its body, so there they run a second
    // time.
    core_.CloseSocket();
    core_.WaitExit();
    fs::remove_all(home_);
  }

  // Routes the first web port to DIRECT, the second to dante and the third to the group, whose
  // first member is the harvelin node. The extra text is pasted between top-level keys, so it must
  // hold whole top-level blocks and end with a newline.
  std::string config(uint16_t mixed, const std::string& extra = "") const {
    return "mixed-port: " + std::to_string(mixed) + "\nlog-level: info\n" + extra +
           "proxies:\n"
           "  - {name: dante, type: socks5, server: 127.0.0.1, port: " + std::to_string(dante_) + "}\n"
           "  - {name: node, type: harvelin, server: 127.0.0.1, port: " + std::to_string(node_->Port) +
           ", password: pw, server-public-key: '" + node_->PublicKey + "'}\n"
           "proxy-groups:\n  - {name: group, type: select, proxies: [node, dante]}\n"
           "rules:\n  - DST-PORT," + std::to_string(web_[0]) + ",DIRECT\n  - DST-PORT," + std::to_string(web_[1]) +
           ",dante\n  - DST-PORT," + std::to_string(web_[2]) + ",group\n  - MATCH,DIRECT\n";
  }
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // the next call to the core.
  void write(const std::string& yaml) const { std::ofstream(home_ + "/config.yaml") << yaml; }

  // Folds a reply into one string to compare. No reply and a non-zero code get an angle-bracket
  // prefix, as in "<code -1> " and the text; with code 0 a string comes back bare and anything
  // else as JSON, so a boolean reads "true" and an empty string means an empty text was answered.
  std::string callValue(const std::string& method, json::value data) {
    auto r = core_.Call(method, std::move(data));
    if (!r) return "<no reply>";
    if (r->at("code") != 0) return "<code " + json::serialize(r->at("code")) + "> " + text(*r);
    const auto& d = r->at("data");
    return d.is_string() ? std::string(d.get_string()) : json::serialize(d);
  }
  // Sends the data as a JSON string: "{}" travels as a two-character text, not as an object.
  // init() serializes its object first for the same reason.
  std::string call(const std::string& method, const std::string& data) {
    return callValue(method, json::value(json::string(data)));
  }
  std::string call(const std::string& method) { return callValue(method, nullptr); }
  std::string init() { return call("initVexlo", json::serialize(json::object{{"home-dir", home_}})); }

  // Returns what curl printed. With -s a fetch that fails before any body gives an empty string,
  // which then fails the comparison with the page.
  std::string viaSocks(int web, const std::string& file = "page.txt") const {
    return sh("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(mixed_) + " http://127.0.0.1:" +
              std::to_string(web) + "/" + file)
        .out;
  }
  // Uses the same port as viaSocks, since the mixed port has to serve both proxy protocols.
  std::string viaHTTP(int web) const {
    return sh("curl -s --max-time 20 -x http://127.0.0.1:" + std::to_string(mixed_) + " http://127.0.0.1:" +
              std::to_string(web) + "/page.txt")
        .out;
  }
  // Both logs are read afresh on every call and keep growing over the suite, so a match may come
  // from an earlier fetch.
  static std::string danteLog() { return readFile(dir_->path + "/danted.log"); }
  static std::string nodeLog() { return readFile(dir_->path + "/node.log"); }
  // The form in which dante logs an address: the port follows a dot, where the node's log has a
  // colon.
  static std::string seen(int web) { return "127.0.0.1." + std::to_string(web); }
  // Counts the core's listener announcements so far; an unchanged count across a set-up means that
  // no listener was opened again.
  size_t listeningLines() const {
    const auto out = core_.Stdout();
    size_t n = 0;
    for (size_t p = out.find(" listening at: "); p != std::string::npos; p = out.find(" listening at: ", p + 1)) ++n;
    return n;
  }

  // Static because the suite set-up and tear-down are static; pointers let those two decide when
  // each peer starts and ends.
  static inline korvel::harveltest::TempDir* dir_;
  static inline testsupport::PeerProcess *nginx_, *dantePeer_;
  static inline korvel::harveltest::Node* node_;
  static inline uint16_t web_[3], dante_;
  static inline bool ready_ = false;
  std::string home_;
  uint16_t mixed_ = 0;
  CoreProcess core_;
};

TEST_F(ConnectFlow, PagesReachTheirServersDirectlyAndThroughNodes) {
  // The refusal before initialization comes as ordinary text with code 0, otherwise callValue
  // would have put a code in front.
  EXPECT_EQ(call("setupConfig", "{}"), "not initialized");
  write(config(mixed_));
  ASSERT_EQ(init(), "true");
  ASSERT_EQ(call("setupConfig", "{}"), "");
  EXPECT_TRUE(tcpFree(mixed_)) << "set-up alone opens no port";
  ASSERT_EQ(callValue("startListener", true), "");
  const std::string page = "page of the connect flow\n";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(viaSocks(web_[i]), page) << i << core_.Stdout();
    EXPECT_EQ(viaHTTP(web_[i]), page) << i;
  }
  // This must come before the global-mode part below, which sends the same port through dante and
  // leaves it in the log for good.
  EXPECT_EQ(danteLog().find(seen(web_[0])), std::string::npos) << "DIRECT never reaches dante";
  EXPECT_NE(danteLog().find(seen(web_[1])), std::string::npos) << danteLog();
  EXPECT_NE(nodeLog().find("127.0.0.1:" + std::to_string(web_[2])), std::string::npos) << nodeLog();
  EXPECT_EQ(nodeLog().find("127.0.0.1:" + std::to_string(web_[1])), std::string::npos);

  // The same set-up again keeps the listeners: an open download goes on, and nothing is re-opened.
  const size_t before = listeningLines();
  // std::launch::async starts curl at once; a deferred task would not run until get(). At 2 MiB a
  // second the 6 MiB take about three seconds, so the set-up sent after 800 ms lands in
  // mid-download.
  auto download = std::async(std::launch::async, [&] {
    return sh("curl -s --max-time 30 --limit-rate 2M -o /dev/null -w '%{http_code} %{size_download}' "
              "--socks5-hostname 127.0.0.1:" + std::to_string(mixed_) + " http://127.0.0.1:" +
              std::to_string(web_[0]) + "/big.bin")
        .out;
  });
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(call("setupConfig", "{}"), "");
  // curl reports the bytes it received, so a connection cut by the set-up would show a size below
  // 6291456.
  EXPECT_EQ(download.get(), "200 " + std::to_string(6 << 20));
  EXPECT_EQ(listeningLines(), before) << core_.Stdout();

  EXPECT_EQ(call("updateConfig", "{}"), "");
  // Global mode sends the DIRECT port through the global group, here steered to dante.
  ASSERT_EQ(call("setupConfig", R"({"selected-map":{"GLOBAL":"dante"}})"), "");
  // The web port fetched next is DIRECT under the rules, so its appearance in dante's log can only
  // come from global mode.
  EXPECT_EQ(call("updateConfig", R"({"mode":"GLOBAL"})"), "");
  EXPECT_EQ(viaSocks(web_[0]), page);
  EXPECT_NE(danteLog().find(seen(web_[0])), std::string::npos) << danteLog();
  // An unknown mode is a decode error and changes nothing, also not the port given beside it.
  auto count = [](const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  };
  // The log already holds this port from the fetch above, so finding it again proves nothing; the
  // number of entries has to rise.
  const size_t globalSeen = count(danteLog(), seen(web_[0]));
  // The valid port beside the bad mode would show a half-applied update: viaSocks still connects
  // to mixed_ and would fail had the listener moved.
  EXPECT_EQ(call("updateConfig", R"({"mode":"sideways","mixed-port":1})"), "invalid mode");
  EXPECT_EQ(viaSocks(web_[0]), page) << "still on the same port";
  EXPECT_GT(count(danteLog(), seen(web_[0])), globalSeen) << "still global";
  EXPECT_EQ(call("updateConfig", R"({"mode":"rule"})"), "");

  // A TUN that cannot be created (a device name the system refuses, so no device is made): the answer says so
  // and the earlier TUN block is back.
  EXPECT_EQ(call("updateConfig", R"({"tun":{"enable":true,"device":"a-name-far-too-long"}})"),
            "apply runtime config: TUN_CREATE_FAILED: configure tun interface: interface name too long: "
            "a-name-far-too-long");
  // The refused device name has 19 characters, while Linux allows 15. An empty update and the
  // status then show that nothing of it stayed in force.
  EXPECT_EQ(call("updateConfig", "{}"), "");
  EXPECT_EQ(call("getTunStatus"), "false");

  // Shutdown takes the core back to the uninitialized state, yet the process still answers calls.
  // It exits, with status 0, once the socket is closed.
  EXPECT_EQ(call("shutdown"), "true");
  EXPECT_EQ(call("setupConfig", "{}"), "not initialized");
  core_.CloseSocket();
  EXPECT_EQ(core_.WaitExit(), 0);
  EXPECT_TRUE(tcpFree(mixed_));
  // The mixed port is checked for UDP as well as TCP, after the process has ended.
  EXPECT_TRUE(testsupport::bindsNow(SOCK_DGRAM, mixed_));
}

TEST_F(ConnectFlow, TakenMixedPortClosesEveryPort) {
  const uint16_t socks = lowFreePort();
  write(config(mixed_, "socks-port: " + std::to_string(socks) + "\n"));
  ASSERT_EQ(init(), "true");
  ASSERT_EQ(call("setupConfig", "{}"), "");
  // The holder both binds and listens, and the test waits until it does; otherwise the core could
  // take the port first and the start would succeed.
  testsupport::PeerProcess holder({"/usr/bin/python3", "-c",
                                   "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," +
                                       std::to_string(mixed_) + "))\ns.listen(1)\ntime.sleep(60)"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", mixed_));
  // Only the part up to the port is compared, as the system's own error text follows it.
  const auto got = callValue("startListener", true);
  EXPECT_TRUE(got.starts_with("MIXED_LISTENER_FAILED: port " + std::to_string(mixed_) + ": ")) << got;
  EXPECT_TRUE(tcpFree(socks)) << "the SOCKS port started before the failure is closed again";
  EXPECT_EQ(call("startListener"), "false");
}

// A named listener that cannot start is answered by the set-up in its log line's words, while the rest of the
// configuration runs: a port something else holds, and a certificate outside the home directory.
TEST_F(ConnectFlow, ANamedListenerThatCannotStartIsAnswered) {
  const uint16_t taken = lowFreePort(), fine = lowFreePort();
  testsupport::PeerProcess holder({"/usr/bin/python3", "-c",
                                   "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," +
                                       std::to_string(taken) + "))\ns.listen(1)\ntime.sleep(60)"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", taken));
  // This lies in the suite's directory, not under home_. Both files exist, so a missing path
  // cannot be the cause of the failure.
  const std::string outside = dir_->path + "/outside";
  fs::create_directories(outside);
  testsupport::WriteFile(outside + "/cert.pem", "not read");
  testsupport::WriteFile(outside + "/key.pem", "not read");
  const auto listeners = [&](const std::string& second) {
    return "listeners:\n  - {name: ok, type: socks, listen: 127.0.0.1, port: " + std::to_string(fine) + "}\n  - " +
           second + "\n";
  };
  // The core first runs without named listeners, so every row below is a change to a running
  // configuration.
  ASSERT_EQ(init(), "true");
  write(config(mixed_));
  ASSERT_EQ(call("setupConfig", "{}"), "");
  ASSERT_EQ(callValue("startListener", true), "");
  const struct {
    const char* name;
    std::string entry, answer;
  } rows[] = {
      {"port taken", "{name: busy, type: socks, listen: 127.0.0.1, port: " + std::to_string(taken) + "}",
       "Listener busy listen err: "},
      {"certificate outside the home",
       "{name: far, type: trojan, listen: 127.0.0.1, port: " + std::to_string(lowFreePort()) +
           ", users: [{username: u, password: p}], certificate: '" + outside + "/cert.pem', private-key: '" + outside +
           "/key.pem'}",
       "Listener far listen err: "},
  };
  // The rows share one core: the second replaces the first's failed entry while the listener "ok"
  // stays in both configurations.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write(config(mixed_, listeners(r.entry)));
    const auto got = call("setupConfig", "{}");
    EXPECT_TRUE(got.starts_with(r.answer)) << got;
    // The rest is applied: the other listener and the mixed port serve.
    EXPECT_FALSE(tcpFree(fine));
    EXPECT_EQ(viaSocks(web_[0]), "page of the connect flow\n");
  }
  // Once the entry can start, the set-up succeeds again.
  write(config(mixed_,
               listeners("{name: busy, type: socks, listen: 127.0.0.1, port: " + std::to_string(lowFreePort()) + "}")));
  // The same name, busy, now has a free port, so the earlier failure must not stick to it.
  EXPECT_EQ(call("setupConfig", "{}"), "");
}

TEST_F(ConnectFlow, ConfigurationFailuresAreAnswered) {
  ASSERT_EQ(init(), "true");
  // No config.yaml: the error is answered and the default configuration runs.
  const auto missing = call("setupConfig", "{}");
  // Only the tail of the system's message is looked for, which leaves the path and the wording
  // before it open.
  EXPECT_NE(missing.find("such file or directory"), std::string::npos) << missing;
  EXPECT_EQ(callValue("startListener", true), "");
  // No proxy or group in config() is called x, so the tunnel's last field names nothing.
  write(config(mixed_, "tunnels:\n  - tcp,127.0.0.1:" + std::to_string(lowFreePort()) + ",127.0.0.1:80,x\n"));
  EXPECT_EQ(call("setupConfig", "{}"), "tunnel proxy x not found");

  const std::string naive = home_ + "/naive.yaml";
  std::ofstream(naive) << "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
                          "  - {name: b, type: naive, server: 127.0.0.1, port: 443, password: ''}\n";
  // The answer counts proxies from zero: entry a is proxy 0 and passes, and b, with its empty
  // password, is proxy 1.
  EXPECT_TRUE(call("validateConfig", naive).starts_with("proxy 1: naive: ")) << call("validateConfig", naive);
  write(config(mixed_));
  EXPECT_EQ(call("validateConfig", home_ + "/config.yaml"), "");
  // Unlike the set-up errors above, which come as text with code 0, an unreadable file is answered
  // with code -1.
  EXPECT_TRUE(call("getConfig", home_ + "/absent.yaml").starts_with("<code -1> ")) << call("getConfig", home_);
  const auto raw = call("getConfig", home_ + "/config.yaml");
  EXPECT_NE(raw.find("\"mixed-port\":" + std::to_string(mixed_)), std::string::npos) << raw;
}

}  // namespace
}  // namespace tarvolen::core
