// Against Debian's v2ray: its VMess server behind a "vmess" proxy of a running kernel, for each security over
// each transport both speak, with the legacy header and with global padding (curl through the mixed port, the
// scripted echo both ways, dig through the udp tunnel), and its VMess client, with and without its multiplexing
// and its padding, in front of the kernel's VMess server. Then the kernel's server against a scripted client.
#include "tests/korvel/listener/vmess/fixture.h"

namespace korvel::vmesstest {
namespace {

class VmessDebianV2Ray : public VmessKernel {
 protected:
  void SetUp() override {
    VmessKernel::SetUp();
    if (sh("command -v v2ray").code != 0) GTEST_SKIP() << "v2ray is not installed";
  }
  static std::string tlsSettings(bool server) {
    if (server)
      return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert() +
             R"(","keyFile":")" + key() + R"("}]})";
    return R"("security":"tls","tlsSettings":{"serverName":"trojan.test","allowInsecure":true})";
  }
  static std::string stream(const std::string& name, bool server) {
    if (name == "ws") return R"({"network":"ws","wsSettings":{"path":"/ws"}})";
    if (name == "ws-tls") return R"({"network":"ws","wsSettings":{"path":"/ws"},)" + tlsSettings(server) + "}";
    if (name == "h2-tls") return R"({"network":"http","httpSettings":{"path":"/h2"},)" + tlsSettings(server) + "}";
    return R"({"network":"tcp"})";
  }
  // The independent peer's echo check: "same <sha256>" when 1 MiB came back exact through the path.
  static std::string echo(const std::string& how) {
    return sh("timeout 120 /usr/bin/python3 " + std::string(TARVOLEN_SOURCE_DIR) +
              "/tests/support/vmess_peer.py --size " + std::to_string(1 << 20) + " " + how + " 2>&1")
        .out;
  }
  // What echo prints when every byte came back: the SHA-256 of the seeded 1 MiB it sends.
  static std::string same() {
    return "same " + sh("/usr/bin/python3 -c \"import hashlib, random; "
                        "print(hashlib.sha256(random.Random(1).randbytes(1 << 20)).hexdigest())\"")
                         .out;
  }
  static std::string transportKeys(const std::string& name) {
    const std::string tls = "tls: true, servername: trojan.test, skip-cert-verify: true";
    if (name == "ws") return "network: ws, ws-opts: {path: /ws}";
    if (name == "ws-tls") return "network: ws, " + tls + ", ws-opts: {path: /ws}";
    if (name == "h2-tls") return "network: h2, " + tls + ", h2-opts: {path: /h2}";
    return "";
  }
};

TEST_F(VmessDebianV2Ray, ItsServerCarriesTheOutboundsFetches) {
  // One v2ray with an inbound per transport; alice with 4 alter ids there, so that the legacy header is taken too.
  const std::string transports[] = {"tcp", "ws", "ws-tls", "h2-tls"};
  std::map<std::string, uint16_t> ports;
  std::string inbounds;
  for (const auto& t : transports) {
    ports[t] = lowFreePort();
    if (!inbounds.empty()) inbounds += ",";
    inbounds += R"({"listen":"127.0.0.1","port":)" + std::to_string(ports[t]) +
                R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kAlice +
                R"(","alterId":4}]},"streamSettings":)" + stream(t, true) + "}";
  }
  const std::string conf = dir() + "/v2ray-vmess-server.json";
  testsupport::writeFile(conf, R"({"log":{"loglevel":"none"},"inbounds":[)" + inbounds +
                                   R"(],"outbounds":[{"protocol":"freedom"}]})");
  testsupport::PeerProcess peer({"v2ray", "-config", conf});
  for (const auto& t : transports) ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", ports[t]));

  struct row {
    std::string transport, cipher;
    int alterId = 0;
    bool padding = false;
  };
  std::vector<row> rows;
  for (const auto& t : transports)
    for (const char* c : {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"}) rows.push_back({t, c});
  // The legacy header with each body security v2ray has.
  for (const char* c : {"aes-128-cfb", "aes-128-gcm", "none"}) rows.push_back({"tcp", c, 4});
  rows.push_back({"ws-tls", "aes-128-cfb", 4});
  // Global padding asked for: v2ray pads sealed chunks and datagrams, never a "none" stream.
  for (const char* c : {"aes-128-gcm", "chacha20-poly1305", "none", "zero"}) rows.push_back({"tcp", c, 0, true});
  rows.push_back({"tcp", "none", 4, true});
  rows.push_back({"ws", "none", 0, true});
  const std::string exact = same();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.transport + " " + r.cipher + " alterId " + std::to_string(r.alterId) +
                 (r.padding ? " global-padding" : ""));
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort();
    std::string keys = transportKeys(r.transport);
    if (r.padding) keys += std::string(keys.empty() ? "" : ", ") + "global-padding: true";
    apply(mixed, udpTunnel, vmessLine(ports[r.transport], r.cipher, keys, kAlice, r.alterId), "a");
    auto [got, same] = curl(mixed, bigURL());
    EXPECT_EQ(got, want());
    EXPECT_TRUE(same);
    EXPECT_EQ(echo("--socks " + std::to_string(mixed)), exact);
    EXPECT_EQ(dig(udpTunnel), "10.1.2.5\n");
  }
}

TEST_F(VmessDebianV2Ray, ItsClientFetchesThroughTheKernelsServer) {
  applyDirect();
  struct row {
    std::string transport, security, user;
    int alterId;
    // v2ray pads its AEAD bodies always, a "none" or "zero" one only when its environment asks.
    bool padding = false;
  };
  const row rows[] = {
      {"tcp", "auto", kAlice, 0},         {"ws", "auto", kAlice, 0},
      {"ws-tls", "auto", kAlice, 0},      {"tcp", "chacha20-poly1305", kAlice, 0},
      {"tcp", "none", kAlice, 0},         {"tcp", "zero", kAlice, 0},
      {"tcp", "aes-128-cfb", kVic, 4},    {"ws", "aes-128-gcm", kVic, 4},
      {"tcp", "aes-128-gcm", kAlice, 0},  {"tcp", "none", kAlice, 0, true},
      {"tcp", "none", kVic, 4, true},
  };
  const std::string exact = same();
  for (const auto& r : rows) {
    for (bool mux : {false, true}) {
      SCOPED_TRACE(r.transport + " " + r.security + " alterId " + std::to_string(r.alterId) +
                   (r.padding ? " padded" : "") + (mux ? " with mux" : ""));
      const uint16_t port = lowFreePort(), socks = lowFreePort();
      auto s = server(port, r.transport == "ws-tls");
      if (r.transport != "tcp") s.WsPath = "/ws";
      auto l = listener::vmess::Listener::New(s, ::korvel::tunnel::Tunnel());
      ASSERT_TRUE(l) << l.error().Text();
      const std::string conf = dir() + "/v2ray-vmess-client.json";
      testsupport::writeFile(
          conf, R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks) +
                    R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                    std::to_string(port) + R"(,"users":[{"id":")" + r.user + R"(","alterId":)" +
                    std::to_string(r.alterId) + R"(,"security":")" + r.security + R"("}]}]},"streamSettings":)" +
                    stream(r.transport, false) + R"(,"mux":{"enabled":)" + (mux ? "true" : "false") +
                    R"(,"concurrency":8}}]})");
      std::vector<std::string> argv = {"v2ray", "-config", conf};
      if (r.padding) argv.insert(argv.begin(), {"env", "V2RAY_VMESS_PADDING=1"});
      testsupport::PeerProcess peer(argv);
      ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", socks));
      auto got = sh("curl -sS --max-time 60 -o " + dir() + "/got.bin -w '%{http_code} %{size_download}%{errormsg}' --socks5 127.0.0.1:" +
                    std::to_string(socks) + " " + bigURL());
      EXPECT_EQ(got.out, want());
      EXPECT_EQ(sh("cmp " + dir() + "/got.bin " + dir() + "/www/big.bin && echo same").out, "same\n");
      EXPECT_EQ(echo("--socks " + std::to_string(socks)), exact);
      if (mux && r.alterId == 0) {
        // A slow download keeps its sub-connection open while the tracker is read.
        testsupport::PeerProcess slow({"curl", "-s", "-o", "/dev/null", "--limit-rate", "20k", "--max-time", "20",
                                       "--socks5", "127.0.0.1:" + std::to_string(socks), bigURL()});
        auto seen = trojantest::trackedTo(web_);
        ASSERT_TRUE(seen);
        EXPECT_EQ(constant::String(seen->Type), "Vmess");
        EXPECT_EQ(seen->InName, "DEFAULT-VMESS");
        EXPECT_EQ(seen->InUser, "alice");
        slow.Stop();
      }
      (*l)->Close();
    }
  }
}

// The kernel's server fed by the scripted client: every body security with and without global padding and
// authenticated lengths, 1 MiB each way exact.
TEST_F(VmessDebianV2Ray, ItsServerReadsAScriptedClient) {
  applyDirect();
  const uint16_t port = lowFreePort();
  auto l = listener::vmess::Listener::New(server(port), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  const std::string exact = same();
  for (const char* security : {"none", "zero", "aes-128-gcm", "chacha20-poly1305"})
    for (const char* extra : {"", "--padding", "--auth-length", "--padding --auth-length"}) {
      SCOPED_TRACE(std::string(security) + " " + extra);
      EXPECT_EQ(echo("--vmess " + std::to_string(port) + " --uuid " + kAlice + " --security " + security + " " + extra),
                exact);
    }
  (*l)->Close();
}

}  // namespace
}  // namespace korvel::vmesstest
