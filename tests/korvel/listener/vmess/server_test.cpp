// The kernel's VMess server against its own outbound through a running kernel (curl through the mixed port, dig
// through a udp tunnel) over each transport and request form; the time window, replays and user keys against
// a client of the test's own; and the "vless", "vmess" and "trojan" listener entries and the vmess-config
// listener in a running kernel.
#include "korvel/adapter/outbound/registry.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/listener/entries/trojan.h"
#include "korvel/listener/entries/vless.h"
#include "korvel/listener/entries/vmess.h"
#include "korvel/listener/patch/parse.h"
#include "korvel/transport/vmess/engine/client.h"
#include "tests/korvel/listener/vmess/fixture.h"
#include "tests/support/log_lines.h"

namespace korvel::vmesstest {
namespace {

using listener::vmess::Listener;
using trojantest::readAll;
using trojantest::write;

const std::string kGetSmall = "GET /small.txt HTTP/1.0\r\n\r\n";

structure::Value yaml(const std::string& text) { return *structure::FromYAML(YAML::Load(text)); }

class VmessServerTest : public VmessKernel {
 protected:
  void SetUp() override {
    VmessKernel::SetUp();
    testsupport::writeFile(dir() + "/www/small.txt", "small body\n");
  }
  // A "vmess" outbound to the port, built from its entry's keys.
  static outbound::ProxyAdapterPtr outboundTo(uint16_t port, const std::string& more = "", const char* uuid = kAlice,
                                              int alterId = 0) {
    auto* kind = Kinds<outbound::Builder>().Find("vmess");
    EXPECT_NE(kind, nullptr);
    auto p = (*kind)(yaml(vmessLine(port, "auto", more, uuid, alterId)), outbound::BuildContext{});
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : nullptr;
  }
  // The small file through the outbound: the body, or "" when the server gave nothing.
  static std::string fetchSmall(const outbound::ProxyAdapterPtr& p) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = web_;
    auto c = await(p->DialContext(Context::Background(), m));
    if (!c) return "dial: " + c.error().Text();
    // A server that refused the request may have closed before the write.
    (void)await((*c)->Write(std::as_bytes(std::span(kGetSmall))));
    auto got = readAll(*c, 5s);
    (*c)->Close();
    auto body = got.find("\r\n\r\n");
    return body == std::string::npos ? got : got.substr(body + 4);
  }
};

TEST_F(VmessServerTest, OwnOutboundThroughTheMixedPort) {
  const std::string tlsOut = "tls: true, servername: trojan.test, skip-cert-verify: true";
  const std::string tlsIn = "certificate: '" + cert() + "', private-key: '" + key() + "'";
  const std::string users = "users: [{username: alice, uuid: '" + std::string(kAlice) + "', alterId: 0}, {username: vic, uuid: '" +
                            kVic + "', alterId: 4}]";
  struct row {
    const char* name;
    std::string listener, cipher, proxy;
    const char* uuid = kAlice;
    int alterId = 0;
  };
  const row rows[] = {
      {"plain tcp", "", "auto", ""},
      {"legacy header, aes-128-cfb", "", "aes-128-cfb", "", kVic, 4},
      {"global padding, authenticated length", "", "aes-128-gcm", "global-padding: true, authenticated-length: true"},
      {"chacha20, authenticated length", "", "chacha20-poly1305", "authenticated-length: true"},
      {"tls", tlsIn, "zero", tlsOut},
      {"grpc", tlsIn + ", grpc-service-name: gs", "auto", "network: grpc, " + tlsOut + ", grpc-opts: {grpc-service-name: gs}"},
      {"ws, early data", "ws-path: /ws", "none",
       "network: ws, ws-opts: {path: /ws, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}"},
      {"xudp", "", "auto", "packet-encoding: xudp"},
      {"packet addressing", "", "auto", "packet-addr: true"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const uint16_t port = lowFreePort(), mixed = lowFreePort(), udpTunnel = lowFreePort();
    apply(mixed, udpTunnel, vmessLine(port, r.cipher, r.proxy, r.uuid, r.alterId), "a",
          "{name: vin, type: vmess, listen: 127.0.0.1, port: " + std::to_string(port) + ", proxy: DIRECT, " + users +
              (r.listener.empty() ? "" : ", " + r.listener) + "}");
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    auto [got, same] = curl(mixed, bigURL());
    EXPECT_EQ(got, want());
    EXPECT_TRUE(same);
    EXPECT_EQ(dig(udpTunnel), "10.1.2.5\n");
  }
}

// The bytes the engine's client sends for one request with the small GET in its first chunk.
std::string firstFlight(uint16_t web, const char* uuid, vmess::engine::ClockFn clock = {}) {
  vmess::engine::ClientOptions o;
  o.Clock = std::move(clock);
  auto c = vmess::engine::Client::New(uuid, "auto", 0, o);
  EXPECT_TRUE(c);
  auto p = await(net::LoopbackPair());
  EXPECT_TRUE(p);
  auto d = await((*c)->DialConn(p->first, HostPort(IP::V4(127, 0, 0, 1), web), true));
  EXPECT_TRUE(d);
  write(*d, kGetSmall);
  std::string out;
  std::vector<std::byte> b(4096);
  p->second->SetReadDeadline(net::Clock::now() + 300ms);
  for (;;) {
    auto r = await(p->second->Read(b));
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  p->first->Close();
  p->second->Close();
  EXPECT_GT(out.size(), 60u);
  return out;
}

// How many bytes the server sends back for a raw first flight before it closes.
size_t answered(uint16_t port, const std::string& flight) {
  auto c = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port)));
  if (!c) return 0;
  write(*c, flight);
  auto got = readAll(*c, 5s);
  (*c)->Close();
  return got.size();
}

TEST_F(VmessServerTest, ClockReplaysAndUserKeys) {
  applyDirect();
  const uint16_t port = lowFreePort();
  auto l = Listener::New(server(port), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  // A flight is answered once; the same bytes again get a closed stream.
  const std::string flight = firstFlight(web_, kAlice);
  EXPECT_GT(answered(port, flight), 100u);
  EXPECT_EQ(answered(port, flight), 0u);
  // A client 3 minutes ahead, by its own clock or by the server's, is closed unanswered.
  EXPECT_EQ(answered(port, firstFlight(web_, kAlice, [] { return std::chrono::system_clock::now() + 3min; })), 0u);
  (*l)->Close();
  const uint16_t skewed = lowFreePort();
  auto late = Listener::New(server(skewed), ::korvel::tunnel::Tunnel(), {}, [] { return std::chrono::system_clock::now() - 3min; });
  ASSERT_TRUE(late);
  EXPECT_EQ(fetchSmall(outboundTo(skewed)), "");
  EXPECT_EQ(fetchSmall(outboundTo(skewed, "", kVic, 4)), "") << "the legacy window moves with the clock too";
  (*late)->Close();

  // Of two users without names only the second one's id gets in.
  const uint16_t two = lowFreePort();
  auto s = server(two);
  s.Users = {{"", kAlice, 0}, {"", kVic, 0}};
  auto l2 = Listener::New(s, ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l2);
  EXPECT_EQ(fetchSmall(outboundTo(two)), "");
  EXPECT_EQ(fetchSmall(outboundTo(two, "", kVic)), "small body\n");
  (*l2)->Close();
}

TEST_F(VmessServerTest, WhatNewRefuses) {
  const uint16_t port = lowFreePort();
  auto s = server(port);
  s.Users[1].UUID.clear();
  auto l = Listener::New(s, ::korvel::tunnel::Tunnel());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "vmess: user 1 has an empty uuid");
  EXPECT_TRUE(testsupport::bindsNow(SOCK_STREAM, port));
  // A second address that cannot be opened closes the first again.
  auto blocker = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(blocker);
  s = server(port);
  s.Listen += ",127.0.0.1:" + std::to_string((*blocker)->Addr().Port());
  ASSERT_FALSE(Listener::New(s, ::korvel::tunnel::Tunnel()));
  EXPECT_TRUE(testsupport::bindsNow(SOCK_STREAM, port));
  (*blocker)->Close();
  // The settings' text form: the record's own field names, "mux-option" with brutal's "enabled" alone.
  s = server(port);
  s.Users = {{"alice", kAlice, 2}};
  auto ok = Listener::New(s, ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Config(),
            R"({"Enable":true,"Listen":"127.0.0.1:)" + std::to_string(port) + R"(","Users":[{"Username":"alice","UUID":")" +
                kAlice +
                R"(","AlterID":2}],"WsPath":"","GrpcServiceName":"","Certificate":"","PrivateKey":"","ClientAuthType":"",)"
                R"("ClientAuthCert":"","EchKey":"","RealityConfig":{"Dest":"","PrivateKey":"","ShortID":[],"ServerNames":[],)"
                R"("MaxTimeDifference":"","Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0},)"
                R"("LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}},"mux-option":{"brutal":{"enabled":false}}})");
  (*ok)->Close();
}

TEST_F(VmessServerTest, ListenerEntries) {
  applyDirect();
  log::SetLevel(log::LogLevel::Info);
  tarvolen::test::logLines lines;
  auto parse = [](const std::string& entry) {
    auto l = listener::ParseListener(yaml(entry));
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : nullptr;
  };
  // A vless entry with a certificate and two users on two ports.
  const uint16_t v1 = lowFreePort(), v2 = lowFreePort();
  auto vl = parse("{name: vin, type: vless, listen: 127.0.0.1, port: '" + std::to_string(v1) + "," + std::to_string(v2) +
                  "', certificate: '" + cert() + "', private-key: '" + key() + "', users: [{username: a, uuid: '" +
                  kAlice + "'}, {username: b, uuid: '" + kVic + "'}]}");
  ASSERT_FALSE(vl->Listen(::korvel::tunnel::Tunnel()));
  const std::string both = "127.0.0.1:" + std::to_string(v1) + ",127.0.0.1:" + std::to_string(v2);
  EXPECT_TRUE(lines.WaitFor(
      [&](const std::string& l) { return l == log::RedactHosts("Vless[vin] proxy listening at: " + both); }));
  vl->Close();

  // A vmess entry without a certificate serves plain TCP.
  const uint16_t m = lowFreePort();
  const std::string vmessEntry = "{name: min, type: vmess, listen: 127.0.0.1, port: " + std::to_string(m) +
                                 ", users: [{username: a, uuid: '" + kAlice + "', alterId: 0}]}";
  auto vm = parse(vmessEntry);
  ASSERT_FALSE(vm->Listen(::korvel::tunnel::Tunnel()));
  EXPECT_TRUE(lines.WaitFor([&](const std::string& l) {
    return l == log::RedactHosts("Vmess[min] proxy listening at: 127.0.0.1:" + std::to_string(m));
  }));
  EXPECT_EQ(fetchSmall(outboundTo(m)), "small body\n");
  vm->Close();
  // The mend: a user without id starts nothing.
  auto empty = parse("{name: e, type: vmess, listen: 127.0.0.1, port: " + std::to_string(m) +
                     ", users: [{username: a, uuid: ''}]}");
  EXPECT_EQ(empty->Listen(::korvel::tunnel::Tunnel()).Text(), "vmess: user 0 has an empty uuid");

  // A trojan entry's Shadowsocks layer without a password.
  auto tj = parse("{name: t, type: trojan, listen: 127.0.0.1, port: " + std::to_string(lowFreePort()) +
                  ", users: [{username: a, password: p}], ss-option: {enabled: true}}");
  EXPECT_EQ(tj->Listen(::korvel::tunnel::Tunnel()).Text(), "empty password");

  // Equal: two decodings of one entry are; a changed member of a user is not, nor another kind.
  struct pairRow {
    std::string a, b;
    bool equal;
  };
  const pairRow pairs[] = {
      {vmessEntry, vmessEntry, true},
      {vmessEntry, "{name: min, type: vmess, listen: 127.0.0.1, port: " + std::to_string(m) + ", users: [{username: a, uuid: '" +
                       kAlice + "', alterId: 1}]}", false},
      {"{name: x, type: vless, port: 1, users: [{username: a, uuid: u}]}",
       "{name: x, type: vless, port: 1, users: [{username: a, uuid: u}]}", true},
      {"{name: x, type: vless, port: 1, users: [{username: a, uuid: u}]}",
       "{name: x, type: vless, port: 1, users: [{username: a, uuid: u, flow: xtls-rprx-vision}]}", false},
      {"{name: x, type: trojan, port: 1, users: [{username: a, password: p}]}",
       "{name: x, type: trojan, port: 1, users: [{username: a, password: q}]}", false},
      {"{name: x, type: trojan, port: 1}", "{name: x, type: vless, port: 1}", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.b);
    EXPECT_EQ(parse(p.a)->Config()->Equal(*parse(p.b)->Config()), p.equal);
  }

  // Key spellings: "_" for "-" and another case are read; "alter-id" is not "alterId".
  auto spelled = std::dynamic_pointer_cast<listener::entries::Vmess>(
      parse("{name: s, type: vmess, port: 1, grpc_service_name: gs, users: [{username: a, uuid: u, alterid: 3}, "
            "{username: b, uuid: v, alter-id: 5}]}"));
  ASSERT_TRUE(spelled);
  EXPECT_EQ(spelled->Server().GrpcServiceName, "gs");
  ASSERT_EQ(spelled->Server().Users.size(), 2u);
  EXPECT_EQ(spelled->Server().Users[0].AlterID, 3);
  EXPECT_EQ(spelled->Server().Users[1].AlterID, 0);
  log::SetLevel(log::LogLevel::Silent);
}

TEST_F(VmessServerTest, TheVmessConfigListener) {
  applyDirect();
  struct row {
    std::string url, listen, user, password;
  };
  const row rows[] = {
      {"vmess://user:" + std::string(kAlice) + "@127.0.0.1:1234", "127.0.0.1:1234", "user", kAlice},
      {"anything://a%20b:p%40ss@[::1]:80/path?q=1#f", "[::1]:80", "a b", "p@ss"},
      {"x://127.0.0.1:9", "127.0.0.1:9", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto u = listener::vmess::ParseVmessURL(r.url);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Listen, r.listen);
    EXPECT_EQ(u->User, r.user);
    EXPECT_EQ(u->Password, r.password);
  }
  EXPECT_FALSE(listener::vmess::ParseVmessURL("not a url"));

  log::SetLevel(log::LogLevel::Info);
  tarvolen::test::logLines lines;
  const uint16_t port = lowFreePort();
  const std::string url = "socks://legacy:" + std::string(kVic) + "@127.0.0.1:" + std::to_string(port);
  listener::ReCreateVmess(url, ::korvel::tunnel::Tunnel());
  EXPECT_TRUE(lines.WaitFor([&](const std::string& l) {
    return l == log::RedactHosts("Vmess proxy listening at: 127.0.0.1:" + std::to_string(port));
  }));
  const std::string cfg = listener::GetPorts().VmessConfig;
  EXPECT_NE(cfg.find(R"("Users":[{"Username":"legacy","UUID":")" + std::string(kVic) + R"(","AlterID":1}])"),
            std::string::npos)
      << cfg;
  // Its one user has one alter id: both headers get in.
  EXPECT_EQ(fetchSmall(outboundTo(port, "", kVic)), "small body\n");
  EXPECT_EQ(fetchSmall(outboundTo(port, "", kVic, 1)), "small body\n");
  // The same URL keeps the server; the mend: a URL without password starts none.
  listener::ReCreateVmess(url, ::korvel::tunnel::Tunnel());
  EXPECT_EQ(listener::GetPorts().VmessConfig, cfg);
  listener::ReCreateVmess("vmess://nopw@127.0.0.1:" + std::to_string(port), ::korvel::tunnel::Tunnel());
  EXPECT_TRUE(lines.WaitFor(
      [](const std::string& l) { return l == "Start Vmess server error: vmess: user 0 has an empty uuid"; }));
  EXPECT_EQ(listener::GetPorts().VmessConfig, "");
  listener::ReCreateVmess("", ::korvel::tunnel::Tunnel());
  log::SetLevel(log::LogLevel::Silent);
}

}  // namespace
}  // namespace korvel::vmesstest
