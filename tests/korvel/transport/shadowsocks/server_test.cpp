// The kernel's Shadowsocks servers (a `shadowsocks` listener entry and the legacy URL setting) against Debian's
// ss-local and ss-tunnel, plain and behind obfs-local, and against the kernel's own "ss" outbound in every method
// the engine serves, with each disguise: TCP, UDP and UDP over TCP reach nginx and dnsmasq, a wrong password
// relays nothing, 2022 replays and stale clocks are refused, a request for an empty host is refused, and the
// start-up refusals.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "korvel/common/base/base64.h"
#include "korvel/listener/config/accept.h"
#include "korvel/listener/shadowsocks/shadowsocks.h"
#include "korvel/listener/shadowsocks_service/service.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/shadowsocks/engine/engine.h"
#include "korvel/transport/shadowsocks/engine/ss2022.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"
#include "tests/support/shell.h"

namespace korvel::shadowsocks {
namespace {

using namespace sstest_kernel;

class SSListener : public SSServer {
 protected:
  static std::string listenerEntry(uint16_t port, const std::string& cipher, const std::string& password,
                                   const std::string& obfs) {
    std::string e = "{name: ssin, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
                    ", cipher: " + cipher + ", password: '" + password + "'";
    if (!obfs.empty()) e += ", simple-obfs: {enable: true, mode: " + obfs + "}";
    return e + "}";
  }
  static std::string proxyEntry(uint16_t port, const std::string& cipher, const std::string& password,
                                const std::string& obfs, const std::string& more = "") {
    std::string e = "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " + cipher +
                    ", password: '" + password + "', udp: true";
    if (!obfs.empty()) e += ", plugin: obfs, plugin-opts: {mode: " + obfs + ", host: cdn.test}";
    return e + more + "}";
  }
  // dnsmasq's answer through a UDP port; a loaded machine may lose a try, whose notice is left out.
  static std::string dig(uint16_t port, int tries = 3) {
    return sh("dig +short +time=2 +tries=" + std::to_string(tries) + " @127.0.0.1 -p " + std::to_string(port) +
              " h.test A | grep -v '^;;'").out;
  }
  static std::vector<std::string> obfsArgs(const std::string& obfs) {
    if (obfs.empty()) return {};
    return {"--plugin", "obfs-local", "--plugin-opts", "obfs=" + obfs + ";obfs-host=cdn.test"};
  }
};

std::string userKey(size_t n, uint8_t seed) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed + i);
  return EncodeBase64(k, Base64::Std);
}

// ss-local downloads through the kernel's server and ss-tunnel gets dnsmasq's answer through it, for methods on
// the engine and on the kernel's own suite, plain and behind both disguises.
TEST_F(SSListener, ServesSSLocalAndSSTunnel) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  for (const char* m : {"aes-128-gcm", "chacha20-ietf-poly1305", "rc4-md5", "aes-256-cfb"}) {
    for (const std::string obfs : {"", "http", "tls"}) {
      SCOPED_TRACE(std::string(m) + " obfs=" + obfs);
      const uint16_t port = lowFreePort(), local = lowFreePort(), tunnel = lowFreePort();
      apply(proxyEntry(port, m, "secret pass", obfs), mixed, udpTunnel, tcpTunnel,
            listenerEntry(port, m, "secret pass", obfs));
      std::vector<std::string> args = {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                       std::to_string(local), "-k", "secret pass", "-m", m, "-t", "30"};
      auto more = obfsArgs(obfs);
      args.insert(args.end(), more.begin(), more.end());
      testsupport::PeerProcess ssLocal(args);
      testsupport::PeerProcess ssTunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                         std::to_string(tunnel), "-k", "secret pass", "-m", m, "-U", "-L",
                                         "127.0.0.1:" + std::to_string(dns_)});
      ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", local));
      download(local);
      EXPECT_EQ(dig(tunnel), "10.1.2.4\n");
    }
  }
}

// The legacy setting: a URL starts the server, the same URL again keeps it and a download running through it,
// another URL replaces it.
TEST_F(SSListener, LegacyURLKeepsAnUnchangedServer) {
  const uint16_t port = lowFreePort(), local = lowFreePort();
  const std::string url = "ss://aes-128-gcm:secret%20pass@127.0.0.1:" + std::to_string(port);
  listener::ReCreateShadowSocks(url, tunnel::Tunnel());
  const auto first = listener::GetPorts().ShadowSocksConfig;
  EXPECT_NE(first.find("\"Cipher\":\"aes-128-gcm\""), std::string::npos) << first;
  testsupport::PeerProcess ssLocal({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l",
                                    std::to_string(local), "-k", "secret pass", "-m", "aes-128-gcm"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", local));
  // The kernel routes by the rules of the last applied configuration: everything direct here.
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  apply("{name: s, type: direct}", mixed, udpTunnel, tcpTunnel);
  const std::string d = dir_.string(), out = d + "/legacy.bin";
  const std::string cmd = "curl -s --limit-rate 4M -o " + out + " -w '%{size_download}' --socks5 127.0.0.1:" +
                          std::to_string(local) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin";
  auto curl = std::async(std::launch::async, [cmd] { return sh(cmd).out; });
  std::this_thread::sleep_for(1s);
  listener::ReCreateShadowSocks(url, tunnel::Tunnel());
  EXPECT_EQ(listener::GetPorts().ShadowSocksConfig, first);
  EXPECT_EQ(curl.get(), std::to_string(kBig));
  EXPECT_EQ(sh("cmp " + out + " " + d + "/www/big.bin && echo same").out, "same\n");
  std::filesystem::remove(out);
  listener::ReCreateShadowSocks("ss://aes-256-gcm:other@127.0.0.1:" + std::to_string(port), tunnel::Tunnel());
  EXPECT_NE(listener::GetPorts().ShadowSocksConfig.find("aes-256-gcm"), std::string::npos);
  listener::ReCreateShadowSocks("", tunnel::Tunnel());
  EXPECT_EQ(listener::GetPorts().ShadowSocksConfig, "");
}

// Own outbound to own server in every method the engine serves, with each disguise: TCP, UDP, UDP over TCP in
// both versions; a wrong password gets nothing through.
TEST_F(SSListener, OwnOutboundToOwnServerInEveryEngineMethod) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  for (auto method : engine::Methods()) {
    const std::string m(method);
    if (!listener::shadowsocks_service::EngineMethod(m)) continue;
    std::string password = "secret pass", wrong = "wrong pass";
    for (const auto& k : ss2022::Kinds()) {
      if (k.name == m) password = userKey(k.keyLen, 1), wrong = userKey(k.keyLen, 9);
    }
    if (!engine::NewServerMethod(m, password, nullptr)) continue;  // a method the engine knows but refuses
    for (const std::string obfs : {"", "http", "tls"}) {
      SCOPED_TRACE(m + " obfs=" + obfs);
      const uint16_t port = lowFreePort();
      const auto listener = listenerEntry(port, m, password, obfs);
      apply(proxyEntry(port, m, password, obfs), mixed, udpTunnel, tcpTunnel, listener);
      auto page = sh("curl -s --max-time 5 --socks5 127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                     std::to_string(web_) + "/small.txt");
      EXPECT_EQ(page.out, kSmall);
      EXPECT_EQ(dig(udpTunnel), "10.1.2.4\n");
      for (int v : {1, 2}) {
        auto p = adapter::ParseProxy(
            entry(proxyEntry(port, m, password, obfs, ", udp-over-tcp: true, udp-over-tcp-version: " + std::to_string(v))));
        ASSERT_TRUE(p) << p.error().Text();
        auto ip = lookup(*p);
        ASSERT_TRUE(ip) << "uot v" << v << ": " << ip.error().Text();
        EXPECT_EQ(*ip, "10.1.2.4");
      }
      if (obfs.empty() && m != "none") {
        apply(proxyEntry(port, m, wrong, obfs), mixed, udpTunnel, tcpTunnel, listener);
        auto none = sh("curl -s --max-time 3 --socks5 127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                       std::to_string(web_) + "/small.txt");
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(dig(udpTunnel, 1).find("10.1.2.4"), std::string::npos);
      }
    }
  }
}

listener::config::ShadowsocksServer record(const std::string& listen, const std::string& cipher) {
  listener::config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = listen;
  r.Cipher = cipher;
  r.Password = "pw";
  r.Udp = true;
  return r;
}

TEST(ShadowsocksServer, StartUpRefusals) {
  struct Case {
    const char* name;
    std::string cipher, mode;
    bool shadowTLS;
    std::string want;
  } cases[] = {
      {"unknown cipher", "no-such-cipher", "", false, "cipher not supported"},
      {"obfs websocket", "aes-128-gcm", "websocket", false, "unsupported simple obfs mode: websocket"},
      {"obfs websocket, own suite", "rc4-md5", "websocket", false, "unsupported simple obfs mode: websocket"},
      {"shadow-tls without a version", "aes-128-gcm", "", true, "unknown shadowtls protocol version: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = record("127.0.0.1:" + std::to_string(lowFreePort()), c.cipher);
    r.SimpleObfs = {!c.mode.empty(), c.mode};
    r.ShadowTLS.Enable = c.shadowTLS;
    auto l = listener::shadowsocks_service::New(r, tunnel::Tunnel());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.want);
  }
}

// Two addresses with UDP: two TCP listeners and two UDP sockets, TCP first; a second address already taken
// fails the start and frees the first.
TEST(ShadowsocksServer, AddressesAndTheirRelease) {
  for (const char* cipher : {"aes-128-gcm", "rc4-md5"}) {
    SCOPED_TRACE(cipher);
    const uint16_t a = lowFreePort(), b = lowFreePort();
    auto l = listener::shadowsocks_service::New(
        record("127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b), cipher), tunnel::Tunnel());
    ASSERT_TRUE(l) << l.error().Text();
    auto list = (*l)->AddrList();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].Port(), a);
    EXPECT_EQ(list[1].Port(), b);
    EXPECT_EQ(list[2].Port(), a);
    EXPECT_EQ(list[3].Port(), b);
    // b stays taken by l while a fresh server wants a fresh port and then b.
    const uint16_t c = lowFreePort();
    auto clash = listener::shadowsocks_service::New(
        record("127.0.0.1:" + std::to_string(c) + ",127.0.0.1:" + std::to_string(b), cipher), tunnel::Tunnel());
    ASSERT_FALSE(clash);
    auto again = listener::shadowsocks_service::New(record("127.0.0.1:" + std::to_string(c), cipher),
                                                    tunnel::Tunnel());
    EXPECT_TRUE(again) << "the first address was not freed: " << (again ? "" : again.error().Text());
    (*l)->Close();
  }
}

// A client that connects and sends nothing is closed once the handshake time-out passes.
TEST(ShadowsocksServer, SilentClientClosedAtTheTimeOut) {
  listener::SetHandshakeTimeout(std::chrono::milliseconds(300));
  for (const char* cipher : {"aes-128-gcm", "2022-blake3-aes-128-gcm", "rc4-md5"}) {
    SCOPED_TRACE(cipher);
    const uint16_t port = lowFreePort();
    auto r = record("127.0.0.1:" + std::to_string(port), cipher);
    if (std::string(cipher).starts_with("2022")) r.Password = userKey(16, 1);
    auto l = listener::shadowsocks_service::New(r, tunnel::Tunnel());
    ASSERT_TRUE(l) << l.error().Text();
    auto c = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port)));
    ASSERT_TRUE(c);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::byte> buf(16);
    (*c)->SetReadDeadline(net::Clock::now() + 5s);
    auto got = await((*c)->Read(buf));
    EXPECT_FALSE(got);
    EXPECT_FALSE(got.error().Is(ErrTimeout())) << "still open after 5 s";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    (*l)->Close();
  }
  listener::SetHandshakeTimeout(listener::kHandshakeTimeout);
}

// Datagrams handed over one by one, then the socket is closed; what is written is kept.
class scriptedPackets final : public net::PacketConn {
 public:
  std::vector<std::string> In, Out;
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    if (next_ >= In.size()) co_return Fail(ErrNetClosing());
    const auto& d = In[next_++];
    std::memcpy(buf.data(), d.data(), std::min(d.size(), buf.size()));
    co_return std::make_pair(std::min(d.size(), buf.size()), HostPort(IP::V4(127, 0, 0, 1), 5000));
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort&) override {
    Out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(IP::V4(127, 0, 0, 1), 1); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  size_t next_ = 0;
};

// A 2022 request stream replayed byte for byte is refused, as is one whose clock is a minute off; a 2022 datagram
// sent twice is served once.
TEST(ShadowsocksServer, Replays2022AreRefused) {
  const std::string method = "2022-blake3-aes-128-gcm", key = userKey(16, 7);
  auto client = *engine::NewMethod(method, key, nullptr);
  auto server = *engine::NewServerMethod(method, key, nullptr);
  const HostPort dest(IP::V4(127, 0, 0, 1), 80);
  auto sent = sstest::wire([&](net::ConnPtr c) { return client->DialEarlyConn(c, dest); },
                           [](auto& c) { ASSERT_TRUE(sstest::await(c->Write(sstest::bytesOf("hello")))); });
  auto first = sstest::await(server->Accept(sstest::replay(sent)));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->second, dest);
  std::vector<std::byte> buf(64);
  auto n = sstest::await(first->first->Read(buf));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "hello");
  auto again = sstest::await(server->Accept(sstest::replay(sent)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "ss2022: salt not unique");

  auto late = *engine::NewMethod(method, key, [] { return std::chrono::system_clock::now() - 60s; });
  auto lateSent = sstest::wire([&](net::ConnPtr c) { return late->DialEarlyConn(c, dest); },
                               [](auto& c) { ASSERT_TRUE(sstest::await(c->Write(sstest::bytesOf("x")))); });
  auto refused = sstest::await(server->Accept(sstest::replay(lateSent)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "ss2022: bad timestamp");

  auto capture = std::make_shared<scriptedPackets>();
  auto cpc = client->DialPacketConn(capture, HostPort(IP::V4(127, 0, 0, 1), 1));
  ASSERT_TRUE(sstest::await(cpc->WriteTo(sstest::bytesOf("one"), dest)));
  ASSERT_TRUE(sstest::await(cpc->WriteTo(sstest::bytesOf("two"), dest)));
  ASSERT_EQ(capture->Out.size(), 2u);
  auto socket = std::make_shared<scriptedPackets>();
  socket->In = {capture->Out[0], capture->Out[0], capture->Out[1], capture->Out[0]};
  auto spc = server->PacketConn(socket);
  std::vector<std::string> got;
  std::vector<std::byte> pbuf(2048);
  for (;;) {
    auto d = sstest::await(spc->ReadPacket(pbuf));
    if (!d) break;
    EXPECT_EQ(d->Destination, dest);
    got.emplace_back(reinterpret_cast<const char*>(d->Payload.data()), d->Payload.size());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

// A request for a name of length 0 is refused on the stream and dropped as a datagram, on the kernel's stream
// ciphers and on the engine's AEAD alike; the same request for a real name passes, so the framing is right.
TEST(ShadowsocksServer, EmptyHostIsRefused) {
  const std::string password = "empty host";
  struct server {
    std::string client;
    engine::ServerMethodPtr method;
  };
  const server servers[] = {
      {"rc4-md5", engine::NewClassicServerMethod(*core::PickCipher("rc4-md5", {}, password))},
      {"aes-128-cfb", engine::NewClassicServerMethod(*core::PickCipher("aes-128-cfb", {}, password))},
      {"aes-128-gcm", *engine::NewServerMethod("aes-128-gcm", password, nullptr)},
  };
  const std::string empty("\x03\x00\x00\x50hello", 9), named("\x03\x06h.test\x00\x50hello", 15);
  for (const auto& s : servers) {
    SCOPED_TRACE(s.client);
    auto cipher = *core::PickCipher(s.client, {}, password);
    auto request = [&](const std::string& plain) {
      return sstest::wire([&](net::ConnPtr c) { return cipher->StreamConn(c); },
                          [&](auto& c) { ASSERT_TRUE(sstest::await(c->Write(sstest::bytesOf(plain)))); });
    };
    auto refused = sstest::await(s.method->Accept(sstest::replay(request(empty))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "address is invalid");
    auto served = sstest::await(s.method->Accept(sstest::replay(request(named))));
    ASSERT_TRUE(served) << served.error().Text();
    EXPECT_EQ(served->second, HostPort("h.test", 80));

    auto capture = std::make_shared<scriptedPackets>();
    auto cpc = cipher->PacketConn(capture);
    for (const auto* plain : {&empty, &named})
      ASSERT_TRUE(sstest::await(cpc->WriteTo(sstest::bytesOf(*plain), HostPort(IP::V4(127, 0, 0, 1), 1))));
    auto socket = std::make_shared<scriptedPackets>();
    socket->In = capture->Out;
    auto spc = s.method->PacketConn(socket);
    std::vector<std::byte> buf(2048);
    std::vector<HostPort> got;
    for (;;) {
      auto d = sstest::await(spc->ReadPacket(buf));
      if (!d) break;
      got.push_back(d->Destination);
    }
    EXPECT_EQ(got, (std::vector<HostPort>{HostPort("h.test", 80)}));
  }
}

TEST(ShadowsocksServer, ParseSSURL) {
  auto u = listener::shadowsocks::ParseSSURL("ss://aes-128-gcm:pa%3Ass@[::1]:8388");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Addr, "[::1]:8388");
  EXPECT_EQ(u->Cipher, "aes-128-gcm");
  EXPECT_EQ(u->Password, "pa:ss");
  auto bare = listener::shadowsocks::ParseSSURL("ss://127.0.0.1:1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Cipher, "");
  EXPECT_EQ(bare->Password, "");
  EXPECT_FALSE(listener::shadowsocks::ParseSSURL("ss://a b@%zz"));
}

}  // namespace
}  // namespace korvel::shadowsocks
