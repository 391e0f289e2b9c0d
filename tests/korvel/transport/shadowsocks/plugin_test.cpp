// The plugin keys of an "ss" entry: the construction errors, the built-in host of the disguise, and the Host the
// HTTP disguise shows (with the port of the server's address, also an IPv6 one), as read off the wire.
#include <gtest/gtest.h>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/transport/simple-obfs/obfs.h"
#include "korvel/common/net/socket.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"

namespace korvel::shadowsocks {
namespace {

using namespace sstest_kernel;

TEST(SSPlugin, ConstructionErrors) {
  const std::string node = "{name: s, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: pw, ";
  struct Case {
    std::string more, want;
  } cases[] = {
      {"plugin: obfs, plugin-opts: {mode: websocket}}", "ss 127.0.0.1:8388 obfs mode error: websocket"},
      {"plugin: obfs}", "ss 127.0.0.1:8388 obfs mode error: "},
      {"plugin: v2ray-plugin}", "ss 127.0.0.1:8388 initialize v2ray-plugin error: "},
      {"plugin: v2ray-plugin, plugin-opts: {mode: grpc}}", "ss 127.0.0.1:8388 obfs mode error: grpc"},
      {"plugin: gost-plugin}", "ss 127.0.0.1:8388 initialize gost-plugin error: "},
      {"plugin: gost-plugin, plugin-opts: {mode: grpc}}", "ss 127.0.0.1:8388 obfs mode error: grpc"},
      {"plugin: shadow-tls}", "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: "},
      {"plugin: restls}", "ss 127.0.0.1:8388 initialize restls-plugin error: "},
      {"plugin: restls, plugin-opts: {password: p, host: h.test, version-hint: tls14}}",
       "ss 127.0.0.1:8388 initialize restls-plugin error: restls: invalid version hint \"tls14\""},
      {"plugin: restls, plugin-opts: {password: p, host: h.test, version-hint: tls13, restls-script: '100~x'}}",
       "ss 127.0.0.1:8388 initialize restls-plugin error: restls: invalid script line \"100~x\""},
      {"plugin: kcptun, plugin-opts: {conn: \"-1\"}}",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcptun: conn -1 out of range 1-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    auto p = adapter::ParseProxy(entry(node + c.more));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Text().starts_with(c.want)) << p.error().Text();
  }
  auto missing = adapter::ParseProxy(entry(node + "plugin: v2ray-plugin}"));
  EXPECT_NE(missing.error().Text().find("mode"), std::string::npos) << missing.error().Text();
  // An unknown plugin is passed over.
  EXPECT_TRUE(adapter::ParseProxy(entry(node + "plugin: something-else}")));
}

// What the first dial writes, read by a listener standing in for the node.
std::string firstBytes(const std::string& listen, const std::string& proxy) {
  auto l = inbound::Listen("tcp", listen);
  if (!l) return "listen: " + l.error().Text();
  const uint16_t port = (*l)->Addr().Port();
  std::string yaml = proxy;
  const size_t at = yaml.find("PORT");
  yaml.replace(at, 4, std::to_string(port));
  auto p = adapter::ParseProxy(entry(yaml));
  if (!p) return "parse: " + p.error().Text();
  auto accepted = socktest::start((*l)->Accept());
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = "example.test";
  m->DstPort = 80;
  auto dial = socktest::start((*p)->DialContext(Context::Background(), m));
  auto peer = accepted.get();
  if (!peer) return "accept: " + peer.error().Text();
  // A whole request head, or more than a ClientHello's fixed part.
  std::string got;
  (*peer)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
  std::vector<std::byte> buf(4096);
  while (got.find("\r\n\r\n") == std::string::npos && got.size() < 230) {
    auto r = socktest::await((*peer)->Read(buf));
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (*peer)->Close();
  (void)dial.get();
  (*l)->Close();
  return got;
}

TEST(SSPlugin, DisguiseHostsOnTheWire) {
  // TLS without a host: the built-in one in the server name.
  auto hello = firstBytes("127.0.0.1:0", "{name: s, type: ss, server: 127.0.0.1, port: PORT, cipher: aes-128-gcm, "
                                         "password: pw, plugin: obfs, plugin-opts: {mode: tls}}");
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(hello[0], 0x16);
  EXPECT_NE(hello.find(std::string(obfs::DefaultHost)), std::string::npos);
  // HTTP: the host and the server's port, from an IPv6 address too.
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    const std::string server = std::string(listen).starts_with("[") ? "'::1'" : "127.0.0.1";
    auto request = firstBytes(listen, "{name: s, type: ss, server: " + server +
                                          ", port: PORT, cipher: aes-128-gcm, password: pw, plugin: obfs, "
                                          "plugin-opts: {mode: http, host: cdn.test}}");
    EXPECT_TRUE(request.starts_with("GET / HTTP/1.1\r\nHost: cdn.test:")) << request.substr(0, 80);
    const size_t end = request.find("\r\n", 16);
    const std::string port = request.substr(32, end - 32);
    EXPECT_FALSE(port.empty());
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
  }
}

}  // namespace
}  // namespace korvel::shadowsocks
