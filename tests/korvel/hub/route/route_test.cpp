// The controller driven from outside as dashboards drive it: curl, python3-websockets and raw sockets against
// a kernel applied in this process, with nginx, dnsmasq and kdig as loopback peers.
#include "korvel/hub/route/route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/listener.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/hub/hub.h"
#include "korvel/hub/route/common.h"
#include "korvel/log/log.h"
#include "korvel/config/config.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/support/await.h"
#include "tests/support/dns_loopback.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"
#include "tests/support/test_certs.h"

namespace korvel::hub::route {
boost::json::value generalJSON(const config::General& g);
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testsupport::await;
using testsupport::sh;

const char* kSecret = "s3cret";

struct Reply {
  int status = 0;
  std::string body;
  json::value json() const {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    return ec ? json::value() : v;
  }
};

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A text for a double-quoted YAML scalar.
std::string yamlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
  return out;
}

// The kernel of every test: nginx and dnsmasq on loopback, a configuration with the controller on TCP, TLS
// (client certificates required) and a Unix socket, applied in this process.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // Inside the namespace only the wildcard test runs, on its own.
    if (std::getenv("ROUTE_TEST_IN_NETNS")) return;
    char tmpl[] = "/tmp/route-test-XXXXXX";
    home = ::mkdtemp(tmpl);
    constant::SetHomeDir(home);
    nginxPort = testsupport::lowFreePort();
    plainPort = testsupport::lowFreePort();
    dnsPort = testsupport::lowFreePort();
    apiPort = testsupport::lowFreePort();
    tlsPort = testsupport::lowFreePort();
    mixedPort = testsupport::lowFreePort();
    std::filesystem::create_directories(home + "/www");
    std::filesystem::create_directories(home + "/ui/assets");
    std::ofstream(home + "/ui/index.html") << "<html>dash</html>";
    std::ofstream(home + "/ui/assets/app.js") << "let a = 1;";
    std::ofstream(home + "/secret.txt") << "outside";
    std::filesystem::create_symlink(home + "/secret.txt", home + "/ui/leak.txt");
    {
      std::ofstream big(home + "/www/big.bin", std::ios::binary);
      std::string chunk(1 << 20, 'z');
      for (int i = 0; i < 8; ++i) big << chunk;
    }
    // The dashboard archive for /upgrade/ui.
    std::filesystem::create_directories(home + "/zipsrc/dist");
    std::ofstream(home + "/zipsrc/dist/index.html") << "<html>fresh</html>";
    sh("cd " + home + "/zipsrc && python3 -c \"import shutil; shutil.make_archive('" + home +
       "/www/ui', 'zip', '.')\"");

    ca = testsupport::MakeCert("route test root", nullptr, true, -1, 30);
    server = testsupport::MakeCert("localhost", &ca, false, -1, 30, "DNS:localhost,IP:127.0.0.1");
    client = testsupport::MakeCert("dashboard", &ca, false, -1, 30);
    testsupport::WriteFile(home + "/ca.pem", ca.CertPEM());
    testsupport::WriteFile(home + "/server.pem", server.CertPEM());
    testsupport::WriteFile(home + "/server.key", server.KeyPEM());
    testsupport::WriteFile(home + "/client.pem", client.CertPEM());
    testsupport::WriteFile(home + "/client.key", client.KeyPEM());

    std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) + " ssl;\n" +
                          "    ssl_certificate " + home + "/server.pem;\n    ssl_certificate_key " + home +
                          "/server.key;\n    root " + home + "/www;\n    location /generate_204 { return 204; }\n" +
                          "    location /big.bin { limit_rate 64k; }\n  }\n" + "  server {\n    listen 127.0.0.1:" +
                          std::to_string(plainPort) + ";\n    root " + home +
                          "/www;\n    location /generate_204 { return 204; }\n    location /big.bin { limit_rate 64k; }\n  }\n";
    testsupport::WriteFile(home + "/nginx.conf", testsupport::NginxConf(home, servers));
    nginx.Start({"/usr/sbin/nginx", "-c", home + "/nginx.conf", "-p", home});
    std::string txt;
    for (int i = 0; i < 12; ++i) txt += "txt-record=big.test,\"" + std::string(250, char('a' + i)) + "\"\n";
    testsupport::WriteFile(home + "/dnsmasq.conf", "no-resolv\nno-hosts\nlisten-address=127.0.0.1\nbind-interfaces\n"
                                                   "address=/example.test/10.1.2.3\n" + txt);
    dnsmasq.Start({"/usr/sbin/dnsmasq", "-k", "-C", home + "/dnsmasq.conf", "-p", std::to_string(dnsPort),
                   "--pid-file=" + home + "/dnsmasq.pid", "--edns-packet-max=4096"});
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", plainPort));

    yaml = "mode: rule\nlog-level: info\nipv6: false\n"
           "external-controller: 127.0.0.1:" + std::to_string(apiPort) + "\n"
           "external-controller-tls: 127.0.0.1:" + std::to_string(tlsPort) + "\n"
           "external-controller-unix: ctl/api.sock\n"
           "external-doh-server: /dns-query\n"
           "external-ui: ui\n"
           "external-ui-url: https://127.0.0.1:" + std::to_string(nginxPort) + "/ui.zip\n"
           "secret: " + kSecret + "\n"
           "tls:\n  certificate: " + home + "/server.pem\n  private-key: " + home + "/server.key\n"
           "  client-auth-cert: " + home + "/ca.pem\n  custom-certifactes: [\"" + yamlEscaped(ca.CertPEM()) + "\"]\n"
           "dns:\n  enable: true\n  ipv6: false\n  nameserver: [\"127.0.0.1:" + std::to_string(dnsPort) + "\"]\n"
           "proxies:\n"
           "  - {name: d1, type: direct}\n"
           "  - {name: \"with space\", type: direct}\n"
           "  - {name: shared, type: direct, udp: true}\n"
           "proxy-providers:\n"
           "  \"prov/one\":\n    type: inline\n    payload:\n"
           "      - {name: shared, type: reject}\n      - {name: pa, type: direct}\n"
           "proxy-groups:\n"
           "  - {name: sel, type: select, proxies: [d1, \"with space\"]}\n"
           "  - {name: auto, type: url-test, proxies: [d1], url: \"" + testURL() + "\", interval: 3600}\n"
           "rules:\n  - DOMAIN,example.test,d1\n  - DST-PORT,1,d1\n  - MATCH,sel\n";
    testsupport::WriteFile(home + "/config.yaml", yaml);
    auto cfg = await(executor::ParseWithPath(home + "/config.yaml"));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    hub::ApplyConfig(*cfg);
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", apiPort));
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", tlsPort));
  }
  void TearDown() override {
    if (home.empty()) return;
    nginx.Stop();
    dnsmasq.Stop();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::string testURL() const { return "http://127.0.0.1:" + std::to_string(plainPort) + "/generate_204"; }

  std::string home, yaml;
  uint16_t nginxPort = 0, plainPort = 0, dnsPort = 0, apiPort = 0, tlsPort = 0, mixedPort = 0;
  testsupport::TestCert ca, server, client;
  testsupport::PeerProcess nginx, dnsmasq;
};
Env* env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// curl with the given arguments against path on the plain server.
Reply curl(const std::string& args, const std::string& path = "", int port = 0) {
  std::string url = path.empty() ? "" : " " + shellQuote("http://127.0.0.1:" + std::to_string(port ? port : env->apiPort) + path);
  auto r = sh("curl -s --max-time 20 -o - -w '\\n%{http_code}' " + args + url);
  Reply out;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return out;
  out.status = std::atoi(r.out.c_str() + nl + 1);
  out.body = r.out.substr(0, nl);
  // JSON answers end in a line feed; the comparisons leave it out.
  if (out.body.ends_with('\n')) out.body.pop_back();
  return out;
}
std::string bearer() { return std::string("-H 'Authorization: Bearer ") + kSecret + "' "; }
Reply api(const std::string& method, const std::string& path, const std::string& body = "") {
  std::string args = bearer() + "-X " + method;
  if (!body.empty()) args += " --data-binary " + shellQuote(body);
  return curl(args, path);
}

// The WebSocket client's lines: "<seconds> <message>".
std::vector<std::pair<double, std::string>> wsLines(const std::string& path, int count, const std::string& headers = "") {
  auto r = sh("/usr/bin/python3 " + std::string(TEST_SOURCE_DIR) + "/ws_client.py " +
              shellQuote("ws://127.0.0.1:" + std::to_string(env->apiPort) + path) + " " + std::to_string(count) +
              " " + headers);
  std::vector<std::pair<double, std::string>> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) {
      out.emplace_back(-1, line);
      continue;
    }
    char* end = nullptr;
    double t = std::strtod(line.c_str(), &end);
    if (end != line.c_str() + sp) out.emplace_back(-1, line);
    else out.emplace_back(t, line.substr(sp + 1));
  }
  return out;
}

// A raw loopback TCP client.
struct rawConn {
  int fd = -1;
  explicit rawConn(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~rawConn() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& s) { (void)::write(fd, s.data(), s.size()); }
  // Exactly n bytes, or fewer when the peer ends or 10 s pass.
  std::string read(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buf[65536];
      ssize_t k = ::recv(fd, buf, std::min(n - out.size(), sizeof buf), 0);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  // The response head (through the empty line).
  std::string head() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto c = read(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
};

std::string upgradeRequest(const std::string& path, const std::string& extra = "", const std::string& method = "GET",
                           const std::string& proto = "HTTP/1.1") {
  return method + " " + path + " " + proto + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kSecret + "\r\n" +
         extra + "\r\n";
}
const std::string kUpgradeHeaders =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

TEST(RouteAuth, SecretTable) {
  struct {
    std::string args;
    int status;
  } cases[] = {
      {"", 401},
      {"-H 'Authorization: Bearer s3cret'", 200},
      {"-H 'Authorization: bearer s3cret'", 401},
      {"-H 'Authorization: Bearers3cret'", 401},
      {"-H 'Authorization: Bearer s3cretx'", 401},
      {"-H 'Authorization: Bearer s3cre'", 401},
      // The token counts only on a WebSocket upgrade.
      {"-G -d token=s3cret", 401},
  };
  for (const auto& c : cases) {
    auto r = curl(c.args, "/version");
    EXPECT_EQ(r.status, c.status) << c.args;
    if (c.status == 401) EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}") << c.args;
    else EXPECT_EQ(r.body, "{\"kalvo\":true,\"version\":\"1.10.0\"}");
  }
  EXPECT_EQ(api("GET", "/").body, "{\"hello\":\"korvel\"}");
  // The token passes a WebSocket client; a wrong one does not.
  auto ok = wsLines("/memory?token=s3cret", 1);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(ok[0].second.starts_with("{\"inuse\":0")) << ok[0].second;
  auto bad = wsLines("/traffic?token=nope", 1);
  ASSERT_FALSE(bad.empty());
  EXPECT_EQ(bad[0].second, "status 401");
}

TEST(RouteWebSocket, HandshakeTable) {
  struct {
    std::string request;
    std::string status;
    std::string message;
  } cases[] = {
      {upgradeRequest("/logs", kUpgradeHeaders, "GET", "HTTP/1.0"), "505", "handshake error: bad HTTP protocol version"},
      {upgradeRequest("/logs", "Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"),
       "400", "handshake error: bad Connection header"},
      {upgradeRequest("/logs", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ=\r\nSec-WebSocket-Version: 13\r\n"),
       "400", "handshake error: bad Sec-WebSocket-Key header"},
      {upgradeRequest("/logs", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"),
       "426", "handshake error: bad Sec-WebSocket-Version header"},
      {upgradeRequest("/logs", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       "400", "handshake error: bad Sec-WebSocket-Version header"},
  };
  for (const auto& c : cases) {
    rawConn rc(env->apiPort);
    rc.send(c.request);
    auto head = rc.head();
    EXPECT_EQ(head.substr(9, 3), c.status) << c.request;
    auto len = std::regex_replace(head, std::regex("(.|\r|\n)*Content-Length: ([0-9]+)(.|\r|\n)*"), "$2");
    EXPECT_EQ(rc.read(std::stoul(len)), c.message);
    if (c.status == "426") {
      EXPECT_NE(head.find("Sec-Websocket-Version: 13\r\n"), std::string::npos) << head;
    }
  }
  // The streams are GET routes: another method is the router's 405 before any handshake.
  {
    rawConn rc(env->apiPort);
    rc.send(upgradeRequest("/traffic", kUpgradeHeaders, "POST"));
    EXPECT_EQ(rc.head().substr(9, 3), "405");
  }
  // The kernel's answer to a good request.
  rawConn rc(env->apiPort);
  rc.send(upgradeRequest("/memory", kUpgradeHeaders));
  auto head = rc.head();
  EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: "
                  "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
}

// A log line whose frame payload (the JSON line) is exactly n bytes.
void logWarningOfFrameSize(size_t n) {
  static const size_t overhead = std::string("{\"type\":\"warning\",\"payload\":\"\"}\n").size();
  log::Warnln("%s", std::string(n - overhead, 'q'));
}

TEST(RouteWebSocket, FrameHeaderAtLengthBounds) {
  rawConn rc(env->apiPort);
  rc.send(upgradeRequest("/logs?level=warning", kUpgradeHeaders));
  ASSERT_NE(rc.head().find(" 101 "), std::string::npos);
  std::this_thread::sleep_for(200ms);
  struct frame {
    uint8_t b0 = 0, b1 = 0;
    size_t len = 0;
    std::string payload;
  };
  auto next = [&rc]() {
    frame f;
    auto h = rc.read(2);
    if (h.size() != 2) return f;
    f.b0 = uint8_t(h[0]);
    f.b1 = uint8_t(h[1]);
    size_t ext = (f.b1 & 0x7f) == 126 ? 2 : (f.b1 & 0x7f) == 127 ? 8 : 0;
    f.len = f.b1 & 0x7f;
    if (ext) {
      f.len = 0;
      for (char c : rc.read(ext)) f.len = (f.len << 8) | uint8_t(c);
    }
    f.payload = rc.read(f.len);
    return f;
  };
  for (size_t n : {size_t(125), size_t(126), size_t(65535), size_t(65536)}) {
    logWarningOfFrameSize(n);
    frame f;
    // Other warnings of the kernel may come between.
    for (int i = 0; i < 20 && f.payload.find("qqqq") == std::string::npos; ++i) f = next();
    ASSERT_NE(f.payload.find("qqqq"), std::string::npos) << n;
    EXPECT_EQ(f.b0, 0x81) << n;
    EXPECT_EQ(f.b1 & 0x80, 0) << "server frames are not masked";
    EXPECT_EQ(f.b1, n <= 125 ? n : n <= 65535 ? 126 : 127) << n;
    EXPECT_EQ(f.len, n);
    EXPECT_EQ(f.payload.size(), n);
    EXPECT_TRUE(f.payload.ends_with("\"}\n"));
  }
}

TEST(RouteStreams, LogsLevelAndStructuredForm) {
  auto r = api("GET", "/logs?level=Info");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}");
  // Logged until the client has its lines: when it connects is not known here.
  std::atomic<bool> done{false};
  std::thread logger([&done] {
    for (int i = 0; i < 100 && !done; ++i) {
      std::this_thread::sleep_for(200ms);
      log::Infoln("below the level");
      log::Warnln("structured warning");
      log::Errorln("structured error");
    }
  });
  auto lines = wsLines("/logs?level=warning&format=structured", 2, "'Authorization:Bearer s3cret'");
  done = true;
  logger.join();
  ASSERT_EQ(lines.size(), 2u);
  auto first = json::parse(lines[0].second).as_object();
  EXPECT_EQ(first["level"], "warn");
  EXPECT_EQ(first["message"], "structured warning");
  EXPECT_TRUE(first["fields"].as_array().empty());
  EXPECT_TRUE(std::regex_match(std::string(first["time"].as_string()), std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")));
  EXPECT_EQ(json::parse(lines[1].second).as_object()["level"], "error");
}

TEST(RouteStreams, StalledReaderHoldsUpNoLogLine) {
  // A client that takes the stream and never reads.
  rawConn stalled(env->apiPort);
  stalled.send(upgradeRequest("/logs?level=debug", kUpgradeHeaders));
  ASSERT_NE(stalled.head().find(" 101 "), std::string::npos);
  const std::string line(4000, 'w');
  for (int i = 0; i < 4000; ++i) log::Debugln("%s", line);  // 16 MB: far more than the socket buffers hold
  std::atomic<bool> done{false};
  std::thread late([&done] {
    for (int i = 0; i < 100 && !done; ++i) {
      std::this_thread::sleep_for(200ms);
      log::Warnln("after the flood");
    }
  });
  auto lines = wsLines("/logs?level=warning", 1, "'Authorization:Bearer s3cret'");
  done = true;
  late.join();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].second.find("after the flood"), std::string::npos);
}

TEST(RouteStreams, TrafficAfterASecondAndMemoryStartsAtZero) {
  auto traffic = wsLines("/traffic", 1, "'Authorization:Bearer s3cret'");
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_GE(traffic[0].first, 0.9);
  auto t = json::parse(traffic[0].second).as_object();
  for (auto key : {"up", "down", "upTotal", "downTotal"}) EXPECT_TRUE(t.contains(key)) << key;
  auto memory = wsLines("/memory", 2, "'Authorization:Bearer s3cret'");
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_EQ(json::parse(memory[0].second).as_object()["inuse"], 0);
  EXPECT_GT(json::parse(memory[1].second).as_object()["inuse"].to_number<int64_t>(), 0);
  EXPECT_EQ(json::parse(memory[1].second).as_object()["oslimit"], 0);
  // Without an upgrade the stream is a chunked JSON body.
  auto plain = curl(bearer() + "--max-time 2", "/memory");
  EXPECT_TRUE(plain.body.starts_with("{\"inuse\":0,\"oslimit\":0}")) << plain.body;
}

json::value proxyJSON(const std::string& escapedName) { return api("GET", "/proxies/" + escapedName).json(); }

TEST(RouteConfigs, PatchModeAndTun) {
  auto r = api("PATCH", "/configs", "{\"mode\": \"global\"}");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(api("GET", "/configs").json().as_object()["mode"], "global");
  EXPECT_EQ(api("PATCH", "/configs", "{\"mode\": \"rule\"}").status, 204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
  // "tun" without "enable" switches TUN off and keeps the fields it gives.
  EXPECT_EQ(api("PATCH", "/configs", "{\"tun\": {\"stack\": \"mixed\", \"mtu\": 1400}}").status, 204);
  auto tun = api("GET", "/configs").json().as_object()["tun"].as_object();
  EXPECT_EQ(tun["enable"], false);
  EXPECT_EQ(tun["stack"], "Mixed");
  EXPECT_EQ(tun["mtu"], 1400);
  // A body that does not decode, or a value of the wrong form, changes nothing.
  for (std::string body : {"", "{", "{\"mode\": \"sideways\"}", "{\"port\": \"80\"}", "{\"tun\": {\"mtu\": \"big\"}}",
                           "{\"mode\": \"global\", \"ipv6\": 1}"}) {
    auto bad = api("PATCH", "/configs", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}") << body;
  }
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
}

TEST(RouteConfigs, PutPayloadAndPaths) {
  json::object withPayload{{"path", "relative"}, {"payload", env->yaml}};
  EXPECT_EQ(api("PUT", "/configs?force=true", json::serialize(withPayload)).status, 204);
  EXPECT_EQ(api("PUT", "/configs", "{}").status, 204);
  auto rel = api("PUT", "/configs", "{\"path\": \"relative.yaml\"}");
  EXPECT_EQ(rel.status, 400);
  EXPECT_EQ(rel.json().as_object()["message"], "path is not a absolute path");
  auto outside = api("PUT", "/configs", "{\"path\": \"/etc/passwd\"}");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.json().as_object()["message"],
            json::value(json::string("path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [" +
                                     env->home + "]")));
  auto broken = api("PUT", "/configs", "{\"payload\": \"proxies: 7\"}");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(api("PUT", "/configs", "").status, 400);
  // The kernel still runs the fixture's configuration.
  EXPECT_TRUE(proxyJSON("sel").is_object());
}

TEST(RouteConfigs, GeneralMasksSecrets) {
  config::General g;
  g.ShadowSocksConfig = "ss://aes-128-gcm:hunter2@127.0.0.1:8388";
  g.VmessConfig = "vmess://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086";
  g.TuicServer.Token = {"tok1"};
  g.TuicServer.Users = {{"alice", "pw1"}};
  g.TuicServer.PrivateKey = "-----BEGIN PRIVATE KEY-----";
  auto text = json::serialize(generalJSON(g));
  for (auto secret : {"hunter2", "aes-128-gcm", "b831381d", "tok1", "pw1", "BEGIN PRIVATE"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find("127.0.0.1:8388"), std::string::npos);
  EXPECT_NE(text.find("alice"), std::string::npos);
  // The live reply has every key.
  auto live = api("GET", "/configs").json().as_object();
  for (auto key : {"port", "tun", "tuic-server", "ss-config", "authentication", "geox-url", "disable-keep-alive"})
    EXPECT_TRUE(live.contains(key)) << key;
}

TEST(RouteProxies, SelectionReachesTheTrackerAndConnectionsEnd) {
  // The inbound access list is the listener control's to set; the kernel alone admits nobody.
  ASSERT_EQ(api("PATCH", "/configs",
                "{\"lan-allowed-ips\": [\"0.0.0.0/0\", \"::/0\"], \"mixed-port\": " + std::to_string(env->mixedPort) + "}")
                .status,
            204);
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", env->mixedPort));
  auto r = api("PUT", "/proxies/sel", "{\"name\": \"with space\"}");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(proxyJSON("sel").as_object()["now"], "with space");
  auto bad = api("PUT", "/proxies/sel", "{\"name\": \"nobody\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(std::string(bad.json().as_object()["message"].as_string()).starts_with("Selector update error: "));
  EXPECT_EQ(api("PUT", "/proxies/d1", "{\"name\": \"x\"}").json().as_object()["message"], "Must be a Selector");

  // A slow download through the mixed port, routed by MATCH to the group.
  testsupport::PeerProcess download({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "60", "-x",
                                     "http://127.0.0.1:" + std::to_string(env->mixedPort),
                                     "http://127.0.0.1:" + std::to_string(env->plainPort) + "/big.bin"});
  json::array conns;
  ASSERT_TRUE(waitFor([&] {
    auto v = api("GET", "/connections").json();
    if (!v.is_object() || !v.as_object()["connections"].is_array()) return false;
    conns = v.as_object()["connections"].as_array();
    return !conns.empty();
  }));
  auto chains = conns[0].as_object()["chains"].as_array();
  ASSERT_EQ(chains.size(), 2u) << json::serialize(conns[0]);
  EXPECT_EQ(chains[0], "with space");
  EXPECT_EQ(chains[1], "sel");
  EXPECT_EQ(conns[0].as_object()["rule"], "Match");
  EXPECT_EQ(api("DELETE", "/connections/no-such-id").status, 204);
  EXPECT_EQ(api("DELETE", "/connections").status, 204);
  EXPECT_TRUE(waitFor([&] { int st = 0; return ::waitpid(download.Pid(), &st, WNOHANG) == download.Pid(); }, 10s)) << "the download was not ended";
  EXPECT_TRUE(waitFor([] { return api("GET", "/connections").json().as_object()["connections"].is_null(); }));
}

TEST(RouteProxies, DelayTests) {
  auto url = "&url=" + env->testURL();
  EXPECT_EQ(api("GET", "/proxies/d1/delay?timeout=40000" + url).status, 400);
  EXPECT_EQ(api("GET", "/proxies/d1/delay" + std::string("?url=") + env->testURL()).status, 400);
  EXPECT_EQ(api("GET", "/proxies/d1/delay?timeout=5000&expected=abc" + url).status, 400);
  auto zero = api("GET", "/proxies/d1/delay?timeout=0" + url);
  EXPECT_EQ(zero.status, 504);
  EXPECT_EQ(zero.body, "{\"message\":\"Timeout\"}");
  auto ok = api("GET", "/proxies/d1/delay?timeout=5000" + url);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_GT(ok.json().as_object()["delay"].to_number<int64_t>(), 0);
  auto group = api("GET", "/group/auto/delay?timeout=40000" + url);
  EXPECT_EQ(group.status, 200) << group.body;
  EXPECT_TRUE(group.json().as_object().contains("d1"));
  EXPECT_EQ(api("GET", "/group/d1/delay?timeout=1000" + url).status, 404);
  EXPECT_EQ(api("GET", "/group/d1").status, 404);
  EXPECT_EQ(api("GET", "/proxies/d1").status, 200);
  auto groups = api("GET", "/group").json().as_object()["proxies"].as_array();
  EXPECT_EQ(groups.size(), 3u);  // sel, auto and the kernel's own GLOBAL
}

TEST(RouteProxies, UnfixAndNames) {
  auto sel = api("DELETE", "/proxies/sel");
  EXPECT_EQ(sel.status, 400);
  EXPECT_EQ(sel.body, "{\"message\":\"Body invalid\"}");
  EXPECT_EQ(api("DELETE", "/proxies/auto").status, 204);
  // Percent-encoded names: a blank, and a slash in a provider's name.
  EXPECT_EQ(proxyJSON("with%20space").as_object()["name"], "with space");
  auto prov = api("GET", "/providers/proxies/prov%2Fone");
  EXPECT_EQ(prov.status, 200) << prov.body;
  EXPECT_EQ(prov.json().as_object()["name"], "prov/one");
  EXPECT_EQ(api("GET", "/providers/proxies/prov%2Fone/pa").status, 200);
  EXPECT_EQ(api("GET", "/providers/proxies/prov%2Fone/d1").status, 404);
  EXPECT_EQ(api("GET", "/providers/proxies/nope").status, 404);
  EXPECT_EQ(api("GET", "/providers/proxies/prov%2Fone/pa/healthcheck").status, 400);
  EXPECT_EQ(api("GET", "/providers/proxies/prov%2Fone/healthcheck").status, 204);
  // A provider's proxy is served before a configured one of the same name.
  EXPECT_EQ(proxyJSON("shared").as_object()["type"], "Reject");
  EXPECT_EQ(api("GET", "/proxies/nobody").body, "{\"message\":\"Resource not found\"}");
  EXPECT_TRUE(api("GET", "/providers/proxies").json().as_object()["providers"].as_object().contains("prov/one"));
  EXPECT_TRUE(api("GET", "/proxies").json().as_object()["proxies"].as_object().contains("pa"));
}

TEST(RouteRules, ListAndDisable) {
  auto rules = api("GET", "/rules").json().as_object()["rules"].as_array();
  ASSERT_EQ(rules.size(), 3u);
  auto r0 = rules[0].as_object();
  EXPECT_EQ(r0["type"], "Domain");
  EXPECT_EQ(r0["payload"], "example.test");
  EXPECT_EQ(r0["proxy"], "d1");
  EXPECT_EQ(r0["size"], -1);
  ASSERT_TRUE(r0.contains("extra")) << json::serialize(r0);
  EXPECT_EQ(r0["extra"].as_object()["disabled"], false);
  struct {
    std::string body;
    int status;
  } cases[] = {{"{\"0\": true}", 204}, {"{\"-1\": true, \"100000\": true}", 204}, {"{\"x\": true}", 400},
               {"{\"0\": \"yes\"}", 400}, {"", 400}};
  for (const auto& c : cases) EXPECT_EQ(api("PATCH", "/rules/disable", c.body).status, c.status) << c.body;
  rules = api("GET", "/rules").json().as_object()["rules"].as_array();
  EXPECT_EQ(rules[0].as_object()["extra"].as_object()["disabled"], true);
  EXPECT_EQ(rules[2].as_object()["extra"].as_object()["disabled"], false);
  EXPECT_EQ(api("PATCH", "/rules/disable", "{\"0\": false}").status, 204);
  EXPECT_EQ(api("GET", "/providers/rules").json().as_object()["providers"].as_object().size(), 0u);
  EXPECT_EQ(api("PUT", "/providers/rules/none").status, 404);
}

TEST(RouteConnections, StreamInterval) {
  auto lines = wsLines("/connections?interval=250", 3, "'Authorization:Bearer s3cret'");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_LT(lines[0].first, 0.2);
  EXPECT_GE(lines[2].first, 0.45);
  EXPECT_TRUE(json::parse(lines[0].second).as_object().contains("downloadTotal"));
  for (std::string bad : {"abc", "0", "-5"}) {
    auto none = wsLines("/connections?interval=" + bad, 1, "'Authorization:Bearer s3cret'");
    ASSERT_EQ(none.size(), 1u) << bad;
    EXPECT_EQ(none[0].second, "closed") << bad;
  }
  // "WebSocket" in another case is no upgrade: a plain snapshot.
  auto plain = curl(bearer() + "-H 'Upgrade: WebSocket'", "/connections");
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.json().as_object().contains("uploadTotal"));
}

TEST(RouteDNS, QueryAndDoH) {
  auto q = api("GET", "/dns/query?name=example.test");
  ASSERT_EQ(q.status, 200) << q.body;
  auto o = q.json().as_object();
  EXPECT_EQ(o["Status"], 0);
  EXPECT_EQ(o["Question"].as_array()[0].as_object()["Name"], "example.test.");
  EXPECT_EQ(o["Answer"].as_array()[0].as_object()["data"], "10.1.2.3");
  EXPECT_EQ(o["Answer"].as_array()[0].as_object()["type"], 1);
  EXPECT_FALSE(o.contains("Authority"));
  auto lower = api("GET", "/dns/query?name=example.test&type=aaaa");
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(lower.body, "{\"message\":\"invalid query type\"}");

  const std::string kdig = "kdig @127.0.0.1 -p " + std::to_string(env->tlsPort) + " +https=/dns-query +tls-ca=" +
                           env->home + "/ca.pem +tls-hostname=localhost +tls-certfile=" + env->home +
                           "/client.pem +tls-keyfile=" + env->home + "/client.key +timeout=5 ";
  auto a = sh(kdig + "example.test A");
  EXPECT_NE(a.out.find("10.1.2.3"), std::string::npos) << a.out;
  auto padded = sh(kdig + "+padding example.test A");
  EXPECT_NE(padded.out.find("10.1.2.3"), std::string::npos) << padded.out;
  auto big = sh(kdig + "+bufsize=4096 big.test TXT");
  EXPECT_NE(big.out.find(" tc"), std::string::npos) << big.out;

  const std::string tls = "--cacert " + env->home + "/ca.pem --cert " + env->home + "/client.pem --key " + env->home +
                          "/client.key ";
  const std::string doh = "https://localhost:" + std::to_string(env->tlsPort) + "/dns-query";
  auto charset = sh("curl -s -w '\n%{http_code}' " + tls + "-H 'Content-Type: application/dns-message; charset=utf-8' "
                    "--data-binary x " + doh);
  EXPECT_EQ(charset.out, "invalid content-type\n\n500");
  auto paddedB64 = sh("curl -s -w '\n%{http_code}' " + tls + "'" + doh + "?dns=AAABAAABAAAAAAAAB2V4YW1wbGUEdGVzdAAAAQAB=='");
  EXPECT_TRUE(paddedB64.out.ends_with("500")) << paddedB64.out;
  auto method = sh("curl -s -w '\n%{http_code}' " + tls + "-X PUT " + doh);
  EXPECT_EQ(method.out, "method not allowed\n\n405");
}

TEST(RouteStorage, Limits) {
  EXPECT_EQ(api("PUT", "/storage/k", "{\"a\":1}").status, 204);
  auto got = api("GET", "/storage/k");
  EXPECT_EQ(got.body, "{\"a\":1}");
  auto none = curl(bearer() + "-i", "/storage/never");
  EXPECT_NE(none.body.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(none.body.ends_with("\r\n\r\nnull")) << none.body;
  EXPECT_EQ(api("PUT", "/storage/k", "abc").body, "{\"message\":\"Body invalid\"}");
  std::string huge = "\"" + std::string(1048575, 'h') + "\"";
  testsupport::WriteFile(env->home + "/huge.json", huge);
  auto tooBig = curl(bearer() + "-X PUT --data-binary @" + env->home + "/huge.json", "/storage/k");
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.body, "{\"message\":\"payload exceeds 1MB limit\"}");
  const std::string longKey(65, 'k');
  EXPECT_EQ(api("PUT", "/storage/" + longKey, "1").status, 204);
  EXPECT_EQ(api("GET", "/storage/" + longKey).body, "null");
  EXPECT_EQ(api("DELETE", "/storage/k").status, 204);
  EXPECT_EQ(api("GET", "/storage/k").body, "null");
  EXPECT_EQ(api("POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(api("POST", "/cache/dns/flush").status, 204);
}

TEST(RouteServers, TLSByALPNWithClientCertificate) {
  const std::string base = "curl -s -o /dev/null -w '%{http_version} %{http_code}' --cacert " + env->home + "/ca.pem " +
                           bearer();
  const std::string cert = "--cert " + env->home + "/client.pem --key " + env->home + "/client.key ";
  const std::string url = "https://localhost:" + std::to_string(env->tlsPort) + "/version";
  EXPECT_EQ(sh(base + cert + "--http2 " + url).out, "2 200");
  EXPECT_EQ(sh(base + cert + "--http1.1 " + url).out, "1.1 200");
  EXPECT_NE(sh(base + "--http1.1 " + url).out, "1.1 200") << "no client certificate, no answer";
}

TEST(RouteServers, UnixSocketAsOwnerOnly) {
  const std::string sock = env->home + "/ctl/api.sock";
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(sock); }));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No secret on the socket.
  auto r = sh("curl -s --unix-socket " + sock + " http://localhost/version");
  EXPECT_EQ(r.out, "{\"kalvo\":true,\"version\":\"1.10.0\"}\n");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try as nobody";
  auto nobody = sh("setpriv --reuid=nobody --regid=nogroup --clear-groups curl -s --max-time 5 --unix-socket " + sock +
                   " http://localhost/version");
  EXPECT_EQ(nobody.out, "");
}

TEST(RouteUI, DownloadServeAndEscapes) {
  auto page = curl("", "/ui/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>dash</html>");
  EXPECT_EQ(curl("", "/ui/assets/app.js").body, "let a = 1;");
  EXPECT_EQ(curl("-i", "/ui").body.substr(0, 12), "HTTP/1.1 307");
  for (std::string escape : {"/ui/leak.txt", "/ui/..%2Fsecret.txt", "/ui/%2e%2e/secret.txt", "/ui/nothing.html"})
    EXPECT_EQ(curl("--path-as-is", escape).status, 404) << escape;
  auto up = api("POST", "/upgrade/ui");
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, "{\"status\":\"ok\"}");
  EXPECT_EQ(curl("", "/ui/").body, "<html>fresh</html>");
}

// A router of its own on a loopback port, served as the controller serves it.
struct routerServer {
  net::ListenerPtr l;
  int port = 0;
  explicit routerServer(const RouterOptions& o) {
    auto r = inbound::Listen("tcp", "127.0.0.1:0");
    if (!r) return;
    l = *r;
    port = l->Addr().Port();
    runtime::Spawn([](net::ListenerPtr l, http::Handler h) -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        runtime::Spawn(http::ServeConn(*c, h));
      }
    }(l, NewRouter(o)));
  }
  ~routerServer() {
    if (l) l->Close();
  }
};

TEST(RouteMends, WithoutSecretOnlyLoopbackHostsAndOrigins) {
  RouterOptions o;
  o.LoopbackOnly = true;
  o.Cors.AllowOrigins = {"*"};
  o.Cors.AllowPrivateNetwork = true;
  routerServer s(o);
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(curl("", "/version", s.port).status, 200);
  EXPECT_EQ(curl("-H 'Host: localhost:9090'", "/version", s.port).status, 200);
  EXPECT_EQ(curl("-H 'Host: [::1]:9090'", "/version", s.port).status, 200);
  auto foreign = curl("-H 'Host: attacker.example:9090'", "/version", s.port);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{\"message\":\"Forbidden\"}");
  EXPECT_EQ(curl("-H 'Host: 192.168.1.5'", "/", s.port).status, 403);
  auto fromPage = curl("-i -H 'Origin: http://attacker.example'", "/version", s.port);
  EXPECT_EQ(fromPage.body.find("Access-Control-Allow-Origin"), std::string::npos) << fromPage.body;
  auto fromDash = curl("-i -H 'Origin: http://127.0.0.1:8080'", "/version", s.port);
  EXPECT_NE(fromDash.body.find("Access-Control-Allow-Origin: http://127.0.0.1:8080"), std::string::npos) << fromDash.body;
  auto preflight = curl("-i -X OPTIONS -H 'Origin: http://localhost:3000' -H 'Access-Control-Request-Method: PATCH' "
                        "-H 'Access-Control-Request-Private-Network: true'", "/configs", s.port);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_NE(preflight.body.find("Access-Control-Allow-Methods: PATCH"), std::string::npos);
  EXPECT_NE(preflight.body.find("Access-Control-Max-Age: 300"), std::string::npos);
  EXPECT_EQ(preflight.body.find("Private-Network"), std::string::npos) << "no private-network grant without a secret";
}

TEST(RouteMends, CorsWithASecret) {
  RouterOptions o;
  o.LoopbackOnly = true;
  o.Secret = "x";
  o.Cors.AllowOrigins = {"https://*.dash.example"};
  o.Cors.AllowPrivateNetwork = true;
  routerServer s(o);
  // With a secret the Host is not checked and the origin list decides.
  EXPECT_EQ(curl("-H 'Authorization: Bearer x' -H 'Host: kernel.lan'", "/version", s.port).status, 200);
  auto allowed = curl("-i -X OPTIONS -H 'Origin: https://my.DASH.example' -H 'Access-Control-Request-Method: GET' "
                      "-H 'Access-Control-Request-Private-Network: true' -H 'Access-Control-Request-Headers: authorization'",
                      "/version", s.port);
  EXPECT_EQ(allowed.status, 204);
  EXPECT_NE(allowed.body.find("Access-Control-Allow-Origin: https://my.DASH.example"), std::string::npos) << allowed.body;
  EXPECT_NE(allowed.body.find("Access-Control-Allow-Private-Network: true"), std::string::npos);
  auto other = curl("-i -H 'Authorization: Bearer x' -H 'Origin: https://elsewhere.example'", "/version", s.port);
  EXPECT_EQ(other.body.find("Access-Control-Allow-Origin"), std::string::npos);
  // 404 and 405 come from the router; the debug routes exist only when asked for.
  EXPECT_EQ(curl("-H 'Authorization: Bearer x'", "/nothing", s.port).body, "404 page not found");
  EXPECT_EQ(curl("-H 'Authorization: Bearer x' -X DELETE", "/version", s.port).status, 405);
  EXPECT_EQ(curl("-H 'Authorization: Bearer x' -X PUT", "/debug/gc", s.port).status, 404);
  RouterOptions d = o;
  d.IsDebug = true;
  routerServer debug(d);
  EXPECT_EQ(curl("-H 'Authorization: Bearer x' -X PUT", "/debug/gc", debug.port).status, 200);
  EXPECT_EQ(curl("-X PUT", "/debug/gc", debug.port).status, 401);
  // A DoH path without its leading slash mounts nothing.
  RouterOptions n = o;
  n.DohServer = "dns-query";
  routerServer noDoh(n);
  EXPECT_EQ(curl("", "/dns-query", noDoh.port).status, 404);
}

// The fixture's servers as the hub set them up, for tests that re-create them.
Config fixtureServers() {
  Config c;
  c.Addr = "127.0.0.1:" + std::to_string(env->apiPort);
  c.Secret = kSecret;
  return c;
}

bool listening(int port) {
  rawConn c(port);
  return c.fd >= 0;
}

TEST(RouteServers, RecreationsListenersAndPaths) {
  // Without a secret a non-loopback address is refused, with a line that says why.
  const int wide = testsupport::lowFreePort();
  Config c;
  c.Addr = "0.0.0.0:" + std::to_string(wide);
  auto sub = log::Subscribe();
  ReCreateServer(c);
  std::string line;
  ASSERT_TRUE(waitFor([&] {
    while (auto ev = sub->TryRecv())
      if (ev->Payload.starts_with("External controller listen error: ")) line = ev->Payload;
    return !line.empty();
  }));
  log::UnSubscribe(sub);
  EXPECT_NE(line.find("a secret is required"), std::string::npos) << line;
  EXPECT_FALSE(listening(wide));

  // Two re-creations in a row: only the second one's port stays.
  const int first = testsupport::lowFreePort(), second = testsupport::lowFreePort();
  Config a = fixtureServers(), b = fixtureServers();
  a.Addr = "127.0.0.1:" + std::to_string(first);
  b.Addr = "127.0.0.1:" + std::to_string(second);
  ReCreateServer(a);
  ReCreateServer(b);
  ASSERT_TRUE(waitFor([&] { return listening(second); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(listening(first));
  EXPECT_FALSE(listening(env->apiPort));

  // A regular file where the socket should be is left alone.
  const std::string file = env->home + "/not-a-socket";
  testsupport::WriteFile(file, "keep me");
  Config u = fixtureServers();
  u.UnixAddr = file;
  sub = log::Subscribe();
  ReCreateServer(u);
  line.clear();
  ASSERT_TRUE(waitFor([&] {
    while (auto ev = sub->TryRecv())
      if (ev->Payload.starts_with("External controller unix listen error: ")) line = ev->Payload;
    return !line.empty();
  }));
  log::UnSubscribe(sub);
  EXPECT_EQ(testsupport::readFile(file), "keep me");
  // A pipe name without its prefix starts no pipe server.
  Config p = fixtureServers();
  p.PipeAddr = "tarvolen-api";
  sub = log::Subscribe();
  ReCreateServer(p);
  line.clear();
  ASSERT_TRUE(waitFor([&] {
    while (auto ev = sub->TryRecv())
      if (ev->Payload.starts_with("External controller pipe listen error: ")) line = ev->Payload;
    return !line.empty();
  }));
  log::UnSubscribe(sub);
  EXPECT_EQ(line, R"(External controller pipe listen error: windows namedpipe must start with "\\.\pipe\")");
  EXPECT_EQ(line.size(), 84u);
  // An ECH key that is neither "ECH KEYS" PEM nor a file leaves the TLS port closed.
  Config t = fixtureServers();
  t.TLSAddr = "127.0.0.1:" + std::to_string(testsupport::lowFreePort());
  t.Certificate = env->home + "/server.pem";
  t.PrivateKey = env->home + "/server.key";
  t.EchKey = "AAAA";
  sub = log::Subscribe();
  ReCreateServer(t);
  line.clear();
  ASSERT_TRUE(waitFor([&] {
    while (auto ev = sub->TryRecv())
      if (ev->Payload.starts_with("External controller tls serve error: ")) line = ev->Payload;
    return !line.empty();
  }));
  log::UnSubscribe(sub);
  EXPECT_TRUE(line.starts_with("External controller tls serve error: parse ECH keys failed, maybe format error:invalid ECH "
                              "keys pem, or path error: "))
      << line;
  ASSERT_TRUE(waitFor([&] { return listening(env->apiPort); }));
}

// Run under "unshare -n" by the test below: a namespace of its own, where 0.0.0.0 reaches nobody outside.
TEST(RouteNamespace, WildcardNeedsSecret) {
  if (!std::getenv("ROUTE_TEST_IN_NETNS")) GTEST_SKIP() << "run by WildcardInNamespace";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  const int port = testsupport::lowFreePort();
  Config c;
  c.Addr = "0.0.0.0:" + std::to_string(port);
  ReCreateServer(c);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(listening(port));
  c.Secret = "x";
  ReCreateServer(c);
  EXPECT_TRUE(waitFor([&] { return listening(port); }));
}

TEST(RouteServers, WildcardInNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto r = sh(std::string("ROUTE_TEST_IN_NETNS=1 unshare -n ") + self +
              " --gtest_filter=RouteNamespace.WildcardNeedsSecret 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvel::hub::route
