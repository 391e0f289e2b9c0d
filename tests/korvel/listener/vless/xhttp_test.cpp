// g++ 12 with sanitizers misreads the coroutine frames' own operator new/delete pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// VLESS over XHTTP through a running kernel: the own outbound's "xhttp" network against the server's
// xhttp-config, every mode over HTTP/1.1 and HTTP/2, with TLS and in the clear; what New and NewVless refuse.
#include <filesystem>

#include "tests/korvel/listener/vless/fixture.h"
#include "tests/support/nginx.h"

namespace korvel::vlesstest {
namespace {

class VlessXhttpTest : public VlessKernel {};

TEST_F(VlessXhttpTest, EveryModeAndHTTPVersionCarriesTheBigFile) {
  const std::string users = "users: [{username: alice, uuid: '" + std::string(kAlice) + "'}]";
  const std::string tlsIn = "certificate: '" + cert() + "', private-key: '" + key() + "'";
  const std::string tlsOut = "tls: true, servername: trojan.test, skip-cert-verify: true";
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (std::string alpn : {"http/1.1", "h2"}) {
      for (bool tls : {true, false}) {
        SCOPED_TRACE(mode + " " + alpn + (tls ? " tls" : " clear"));
        const uint16_t port = lowFreePort(), mixed = lowFreePort(), udpTunnel = lowFreePort();
        const std::string listener = "{name: vin, type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
                                     ", proxy: DIRECT, " + users + ", " + (tls ? tlsIn : "allow-insecure: true") +
                                     ", xhttp-config: {path: /x, mode: " + mode + "}}";
        const std::string proxy = "network: xhttp, alpn: ['" + alpn + "'], " + (tls ? tlsOut + ", " : "") +
                                  "xhttp-opts: {path: /x, mode: " + mode + "}";
        apply(mixed, udpTunnel, proxyLine(port, proxy), "a", listener);
        ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
        auto [got, same] = curl(mixed, bigURL());
        EXPECT_EQ(got, want());
        EXPECT_TRUE(same);
      }
    }
  }
}

// nginx in front passes every post and the held-open download on to the listener.
TEST_F(VlessXhttpTest, PacketUpThroughNginx) {
  const uint16_t port = lowFreePort(), front = lowFreePort(), mixed = lowFreePort(), udpTunnel = lowFreePort();
  const std::string d = dir() + "/xhttp-nginx";
  std::filesystem::create_directories(d);
  const std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(front) +
                              ";\n    client_max_body_size 0;\n    location /x/ {\n      proxy_pass http://127.0.0.1:" +
                              std::to_string(port) + ";\n      proxy_http_version 1.1;\n      proxy_buffering off;\n    }\n  }\n";
  std::unique_ptr<testsupport::PeerProcess> nginx(testsupport::StartNginx(d, servers));
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", front));
  const std::string listener = "{name: vin, type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
                               ", proxy: DIRECT, users: [{username: alice, uuid: '" + std::string(kAlice) +
                               "'}], allow-insecure: true, xhttp-config: {path: /x, mode: packet-up}}";
  apply(mixed, udpTunnel, proxyLine(front, "network: xhttp, alpn: ['http/1.1'], xhttp-opts: {path: /x, mode: packet-up}"),
        "a", listener);
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  auto [got, same] = curl(mixed, bigURL());
  EXPECT_EQ(got, want());
  EXPECT_TRUE(same);
}

// The listener's refusals are rows of VlessServerTest.WhatNewRefuses.
TEST_F(VlessXhttpTest, WhatTheOutboundRefuses) {
  outbound::VlessOption o;
  o.Name = "a";
  o.Server = "127.0.0.1";
  o.Port = 1;
  o.UUID = kAlice;
  o.Network = "xhttp";
  o.XHTTPOpts.Mode = "stream-one";
  o.XHTTPOpts.DownloadSettings.emplace();
  auto v = outbound::NewVless(o);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "xhttp mode \"stream-one\" cannot be used with download-settings");
  o.XHTTPOpts.DownloadSettings.reset();
  o.XHTTPOpts.Mode = "packet-down";
  v = outbound::NewVless(o);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "xhttp mode packet-down is not implemented yet");

  // HTTP/3 builds; without TLS each dial says why it cannot run.
  o.XHTTPOpts.Mode = "";
  o.ALPN = {"h3"};
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  o.TLS = false;
  auto h3 = outbound::NewVless(o);
  ASSERT_TRUE(h3) << h3.error().Text();
  auto c = await((*h3)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("xhttp HTTP/3 requires TLS"), std::string::npos) << c.error().Text();
  (*h3)->Close();
}

TEST_F(VlessXhttpTest, ALPNOrderOfTheFront) {
  listener::config::VlessServer s = server(lowFreePort());
  s.XHTTPConfig.Path = "/x";
  auto l = listener::vless::Listener::New(s, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->ALPN(), (std::vector<std::string>{"h2", "http/1.1"}));
  (*l)->Close();
  s = server(lowFreePort());
  s.XHTTPConfig.Path = "/x";
  s.GrpcServiceName = "gs";
  l = listener::vless::Listener::New(s, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->ALPN(), (std::vector<std::string>{"http/1.1", "h2"}));
  (*l)->Close();
}

}  // namespace
}  // namespace korvel::vlesstest
