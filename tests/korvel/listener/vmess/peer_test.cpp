// g++ 12 with sanitizers misreads the coroutine frames' own operator new/delete pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Against Debian's v2ray: its VMess server behind a "vmess" proxy of a running kernel, for each security over
// each transport both speak and with the legacy header (curl through the mixed port, dig through the udp
// tunnel), and its VMess client, with and without its multiplexing, in front of the kernel's VMess server.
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
  };
  std::vector<row> rows;
  for (const auto& t : transports)
    for (const char* c : {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"}) rows.push_back({t, c});
  // The legacy header with each body security v2ray has.
  for (const char* c : {"aes-128-cfb", "aes-128-gcm", "none"}) rows.push_back({"tcp", c, 4});
  rows.push_back({"ws-tls", "aes-128-cfb", 4});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.transport + " " + r.cipher + " alterId " + std::to_string(r.alterId));
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort();
    apply(mixed, udpTunnel, vmessLine(ports[r.transport], r.cipher, transportKeys(r.transport), kAlice, r.alterId),
          "a");
    auto [got, same] = curl(mixed, bigURL());
    EXPECT_EQ(got, want());
    EXPECT_TRUE(same);
    EXPECT_EQ(dig(udpTunnel), "10.1.2.5\n");
  }
}

TEST_F(VmessDebianV2Ray, ItsClientFetchesThroughTheKernelsServer) {
  applyDirect();
  struct row {
    std::string transport, security, user;
    int alterId;
  };
  const row rows[] = {
      {"tcp", "auto", kAlice, 0},         {"ws", "auto", kAlice, 0},
      {"ws-tls", "auto", kAlice, 0},      {"tcp", "chacha20-poly1305", kAlice, 0},
      {"tcp", "none", kAlice, 0},         {"tcp", "zero", kAlice, 0},
      {"tcp", "aes-128-cfb", kVic, 4},    {"ws", "aes-128-gcm", kVic, 4},
  };
  for (const auto& r : rows) {
    for (bool mux : {false, true}) {
      SCOPED_TRACE(r.transport + " " + r.security + " alterId " + std::to_string(r.alterId) +
                   (mux ? " with mux" : ""));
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
      testsupport::PeerProcess peer({"v2ray", "-config", conf});
      ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", socks));
      auto got = sh("curl -sS --max-time 60 -o " + dir() + "/got.bin -w '%{http_code} %{size_download}%{errormsg}' --socks5 127.0.0.1:" +
                    std::to_string(socks) + " " + bigURL());
      EXPECT_EQ(got.out, want());
      EXPECT_EQ(sh("cmp " + dir() + "/got.bin " + dir() + "/www/big.bin && echo same").out, "same\n");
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

}  // namespace
}  // namespace korvel::vmesstest
