// Against Debian's v2ray: its VLESS server behind a "vless" proxy of a running kernel over each transport both
// speak (curl through the mixed port), and its VLESS client, with and without its multiplexing, in front of the
// kernel's VLESS server.
#include "tests/korvel/listener/vless/fixture.h"

namespace korvel::vlesstest {
namespace {

// Each test checks one direction of interoperation with the installed v2ray. Both take their v2ray
// transport settings from stream(), so a path or TLS setting changed there must also change in the
// kernel's options in the test bodies.
class DebianV2Ray : public VlessKernel {
 protected:
  void SetUp() override {
    VlessKernel::SetUp();
    // A skip raised in SetUp keeps the test body from running, so a machine without v2ray reports
    // these tests as skipped rather than failed. The base set-up has already run by then.
    if (sh("command -v v2ray").code != 0) GTEST_SKIP() << "v2ray is not installed";
  }
  // Returns two JSON members without enclosing braces, so stream() can splice them in after a
  // comma and close the object itself. The server side names certificate files; the client side
  // names the expected host and accepts the test certificate without verifying it.
  static std::string tlsSettings(bool server) {
    if (server)
      return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert() +
             R"(","keyFile":")" + key() + R"("}]})";
    return R"("security":"tls","tlsSettings":{"serverName":"trojan.test","allowInsecure":true})";
  }
  // streamSettings of each transport, for its server or client side.
  static std::string stream(const std::string& name, bool server) {
    if (name == "tcp-tls") return R"({"network":"tcp",)" + tlsSettings(server) + "}";
    if (name == "ws") return R"({"network":"ws","wsSettings":{"path":"/ws"}})";
    if (name == "ws-tls") return R"({"network":"ws","wsSettings":{"path":"/ws"},)" + tlsSettings(server) + "}";
    if (name == "h2-tls") return R"({"network":"http","httpSettings":{"path":"/h2"},)" + tlsSettings(server) + "}";
    // Any name not matched above ends here: plain TCP with an HTTP request header, which is what
    // the "http" row asks for.
    return R"({"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/a","/b"]}}}})";
  }
};

TEST_F(DebianV2Ray, ItsServerCarriesTheOutboundsFetches) {
  // The first string picks v2ray's side through stream(), the second is the matching part of the
  // kernel's proxy line. The two must agree on TLS and path, as with /h2 in "h2-tls".
  const std::pair<std::string, std::string> rows[] = {
      {"tcp-tls", "tls: true, servername: trojan.test, skip-cert-verify: true"},
      {"ws", "network: ws, ws-opts: {path: /ws}"},
      {"ws-tls", "network: ws, tls: true, servername: trojan.test, skip-cert-verify: true, ws-opts: {path: /ws}"},
      {"h2-tls", "network: h2, tls: true, servername: trojan.test, skip-cert-verify: true, h2-opts: {path: /h2}"},
      {"http", "network: http, http-opts: {path: [/a, /b]}"},
  };
  for (const auto& [name, more] : rows) {
    SCOPED_TRACE(name);
    const uint16_t port = lowFreePort(), mixed = lowFreePort(), udpTunnel = lowFreePort();
    const std::string conf = dir() + "/v2ray-server.json";
    // v2ray listens with alice's id only, and its "freedom" outbound connects straight to the
    // requested address, here the nginx with the big file.
    testsupport::writeFile(conf, R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                                     std::to_string(port) +
                                     R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kAlice +
                                     R"("}],"decryption":"none"},"streamSettings":)" + stream(name, true) +
                                     R"(}],"outbounds":[{"protocol":"freedom"}]})");
    testsupport::PeerProcess peer({"v2ray", "-config", conf});
    // Starting the process does not mean its port is bound yet, so the fetch has to wait for it.
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    apply(mixed, udpTunnel, proxyLine(port, more), "a");
    // The helper deletes the previous download first, so a file left by an earlier row cannot pass
    // the comparison.
    auto [got, same] = curl(mixed, bigURL());
    EXPECT_EQ(got, want());
    EXPECT_TRUE(same);
  }
}

TEST_F(DebianV2Ray, ItsClientFetchesThroughTheKernelsServer) {
  applyDirect();
  const std::string rows[] = {"tcp-tls", "ws", "ws-tls"};
  for (const auto& name : rows) {
    // Three transports, each without and with multiplexing, give six runs, each with its own
    // listener, v2ray process and ports.
    for (bool mux : {false, true}) {
      SCOPED_TRACE(name + (mux ? " with mux" : ""));
      const uint16_t port = lowFreePort(), socks = lowFreePort();
      // Only "ws" goes without a certificate. New refuses such a server unless AllowInsecure is
      // set, so the two settings are exact opposites here.
      auto s = server(port, name != "ws");
      s.AllowInsecure = name == "ws";
      // Must equal the path that stream() gives the v2ray client.
      if (name != "tcp-tls") s.WsPath = "/ws";
      auto l = listener::vless::Listener::New(s, ::korvel::tunnel::Tunnel());
      ASSERT_TRUE(l) << l.error().Text();
      const std::string conf = dir() + "/v2ray-client.json";
      testsupport::writeFile(
          conf, R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks) +
                    R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                    std::to_string(port) + R"(,"users":[{"id":")" + kAlice +
                    R"(","encryption":"none"}]}]},"streamSettings":)" + stream(name, false) +
                    R"(,"mux":{"enabled":)" + (mux ? "true" : "false") + R"(,"concurrency":8}}]})");
      testsupport::PeerProcess peer({"v2ray", "-config", conf});
      ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", socks));
      // This fetch enters at v2ray's own socks port, not at the kernel's mixed port, so the curl()
      // helper does not fit.
      auto r = sh("curl -sS --max-time 60 -o " + dir() + "/got.bin -w '%{http_code} %{size_download}%{errormsg}' --socks5 127.0.0.1:" +
                  std::to_string(socks) + " " + bigURL());
      EXPECT_EQ(r.out, want());
      EXPECT_EQ(sh("cmp " + dir() + "/got.bin " + dir() + "/www/big.bin && echo same").out, "same\n");
      if (mux) {
        // A slow download keeps its sub-connection open while the tracker is read: the user and the inbound
        // reach the metadata of a multiplexed connection too.
        testsupport::PeerProcess slow({"curl", "-s", "-o", "/dev/null", "--limit-rate", "20k", "--max-time", "20",
                                       "--socks5", "127.0.0.1:" + std::to_string(socks), bigURL()});
        // At 20 KiB a second the 10 MiB file would need 512 seconds, so the transfer is still
        // running during this lookup; curl gives up after 20 seconds in any case.
        auto seen = trojantest::trackedTo(web_);
        ASSERT_TRUE(seen);
        EXPECT_EQ(constant::String(seen->Type), "Vless");
        EXPECT_EQ(seen->InName, "DEFAULT-VLESS");
        EXPECT_EQ(seen->InUser, "alice");
        slow.Stop();
      }
      (*l)->Close();
    }
  }
}

}  // namespace
}  // namespace korvel::vlesstest
