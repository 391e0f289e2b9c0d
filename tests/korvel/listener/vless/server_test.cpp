// The kernel's VLESS server against the own outbound through a running kernel (curl through the mixed port, dig
// through a udp tunnel) over TLS, WebSocket, gRPC, VLESS encryption and Vision; its refusals and wire form
// against a client of the test's own; and what New refuses.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include "korvel/common/base/base64.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/vless/vless.h"
#include "tests/korvel/listener/vless/fixture.h"
#include "tests/support/log_lines.h"

namespace korvel::vlesstest {
namespace {

using listener::vless::Listener;
using trojantest::dialTLS;
using trojantest::readAll;
using trojantest::write;

// Taking ints lets callers pass values above 127 and computed ones without narrowing errors, and
// push_back keeps zero bytes, at which a string built from a C literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The id goes on the wire as 16 raw bytes. UUIDMap also turns a plain word into a UUID, so "some
// word" works here as well as kAlice.
std::string idBytes(const std::string& uuid) {
  auto u = utils::UUIDMap(uuid);
  return std::string(reinterpret_cast<const char*>(u.bytes.data()), 16);
}

// A request header: version, id, addons (a flow), command and, unless multiplexed, 127.0.0.1:port.
std::string request(const std::string& uuid, uint8_t command, uint16_t port, const std::string& flow = "",
                    uint8_t version = 0) {
  std::string addons;
  // A tag byte, one length byte and the text: "xtls-rprx-vision" has 16 characters, which makes 18
  // bytes of addons. Without a flow the addons are empty and their length byte is 0.
  if (!flow.empty()) addons = bytes({0x0a, int(flow.size())}) + flow;
  std::string h = bytes({version}) + idBytes(uuid) + bytes({int(addons.size())}) + addons + bytes({command});
  // The port goes high byte first, so 8080 becomes 31, 144. Without a flow the header is 19 bytes
  // up to the command and 26 with this destination; the Vision flow makes that 44.
  if (command != vless::CommandMux) h += bytes({port >> 8, port & 0xFF, vless::AtypIPv4, 127, 0, 0, 1});
  return h;
}

// An X25519 key pair for VLESS encryption, both in the URL alphabet without padding.
std::pair<std::string, std::string> x25519Keys() {
  // Any 32 random bytes serve as an X25519 private key, so no generation step is needed and the
  // public half is derived from them. The private key is returned first.
  std::vector<uint8_t> priv(32), pub(32);
  RAND_bytes(priv.data(), 32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return {EncodeBase64(priv, Base64::RawURL), EncodeBase64(pub, Base64::RawURL)};
}

// A UDP peer that sends every datagram back.
class udpEcho {
 public:
  // The address is zeroed, so the bind asks for port 0 and the system picks a free one, which
  // getsockname then reads back. The thread starts last, when the socket and port are already set.
  udpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      char b[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t r = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // Ends the thread once the destructor shuts the socket down. An empty datagram also
        // returns 0 and would end it too, so tests must send at least one byte.
        if (r <= 0) return;
        ::sendto(fd_, b, size_t(r), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The shutdown comes first because closing a descriptor does not by itself wake a thread blocked
  // in recvfrom on Linux. The join must follow, since destroying a joinable std::thread terminates
  // the program.
  ~udpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
};

// HTTP/1.0 needs no Host header and has the server close after the reply, which gives readAll an
// end to read up to.
const std::string kGetSmall = "GET /small.txt HTTP/1.0\r\n\r\n";

class VlessServerTest : public VlessKernel {
 protected:
  void SetUp() override {
    VlessKernel::SetUp();
    testsupport::writeFile(dir() + "/www/small.txt", "small body\n");
  }
};

TEST_F(VlessServerTest, OwnOutboundThroughTheMixedPort) {
  // One pair serves both encryption rows: the private half goes into the listener's "decryption",
  // the public half into the outbound's "encryption".
  const auto [priv, pub] = x25519Keys();
  const std::string tlsOut = "tls: true, servername: trojan.test, skip-cert-verify: true";
  const std::string users = "users: [{username: alice, uuid: '" + std::string(kAlice) + "'}, {username: vic, uuid: '" +
                            kVic + "', flow: xtls-rprx-vision}]";
  const std::string tlsIn = "certificate: '" + cert() + "', private-key: '" + key() + "'";
  struct row {
    const char* name;
    std::string listener;  // the server entry's own keys
    std::string proxy;
    // Rows that leave this out run as alice, who has no flow; only the Vision row names vic,
    // because the flow has to match the user's.
    std::string uuid = kAlice;
  };
  const row rows[] = {
      {"tls", tlsIn, tlsOut},
      {"tls, packet addressing", tlsIn, tlsOut + ", packet-encoding: packetaddr"},
      {"ws+tls, early data", tlsIn + ", ws-path: /ws",
       "network: ws, " + tlsOut +
           ", ws-opts: {path: /ws, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}"},
      {"grpc", tlsIn + ", grpc-service-name: gs", "network: grpc, " + tlsOut + ", grpc-opts: {grpc-service-name: gs}"},
      {"encryption 1rtt", "decryption: mlkem768x25519plus.native.600s." + priv,
       "encryption: mlkem768x25519plus.native.1rtt." + pub},
      {"encryption 0rtt", "decryption: mlkem768x25519plus.native.600s." + priv,
       "encryption: mlkem768x25519plus.native.0rtt." + pub},
      {"vision", tlsIn, tlsOut + ", flow: xtls-rprx-vision", kVic},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const uint16_t port = lowFreePort(), mixed = lowFreePort(), udpTunnel = lowFreePort();
    // Both ends run in the same kernel: curl enters the mixed port, proxy "a" dials listener "vin"
    // over the row's transport, and "vin" sends the traffic out DIRECT.
    apply(mixed, udpTunnel, proxyLine(port, r.proxy, r.uuid), "a",
          "{name: vin, type: vless, listen: 127.0.0.1, port: " + std::to_string(port) + ", proxy: DIRECT, " + users +
              ", " + r.listener + "}");
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    auto [got, same] = curl(mixed, bigURL());
    EXPECT_EQ(got, want());
    EXPECT_TRUE(same);
    // Twice: the second 0-RTT connection goes out on the ticket of the first.
    EXPECT_EQ(dig(udpTunnel), "10.1.2.5\n");
    EXPECT_EQ(dig(udpTunnel), "10.1.2.5\n");
    // Vision stops wrapping data only when the carried traffic is itself TLS 1.3, which the plain
    // http fetch above cannot show. Hence a second fetch from the https server.
    if (std::string(r.name) == "vision") {
      // The level is raised and the collector set up before the fetch, so the line logged during
      // it is caught.
      log::SetLevel(log::LogLevel::Debug);
      tarvolen::test::logLines lines;
      // The certificate is made out to "trojan.test" while the URL has an address, hence -k. The
      // nginx also offers TLS 1.2, so 1.3 is demanded.
      auto [code, same2] =
          curl(mixed, "https://127.0.0.1:" + std::to_string(https_) + "/big.bin", "-k --tlsv1.3");
      EXPECT_EQ(code, want());
      EXPECT_TRUE(same2);
      EXPECT_TRUE(lines.WaitFor([](const std::string& l) {
        return l.find("XTLS Vision direct write start") != std::string::npos;
      }));
      log::SetLevel(log::LogLevel::Silent);
    }
  }
}

TEST_F(VlessServerTest, RefusalsCloseWithoutAByte) {
  applyDirect();
  const uint16_t port = lowFreePort();
  auto l = Listener::New(server(port), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  // Each row breaks one rule, the first being version 1 instead of 0. The other parts of the
  // header stay well formed, so the refusal comes from the rule under test.
  const std::string rows[] = {
      request(kAlice, vless::CommandTCP, web_, "", 1),
      request("00000000-0000-0000-0000-000000000001", vless::CommandTCP, web_),
      request(kAlice, vless::CommandTCP, web_, "xtls-rprx-vision"),  // flow mismatch
      request(kVic, vless::CommandUDP, dns_, "xtls-rprx-vision"),    // Vision has no UDP
      request("x user", vless::CommandTCP, web_, "x"),                // unknown flow
      request(kAlice, 9, web_),                                        // unknown command
  };
  for (const auto& r : rows) {
    // The requests are binary, so the trace names a row by its length instead of printing it.
    SCOPED_TRACE(::testing::Message() << "row of " << r.size() << " bytes");
    auto c = dialTLS(port);
    ASSERT_TRUE(c);
    // A complete HTTP request follows the header, so a server that wrongly accepted the row would
    // have a page to send back and the read would not be empty.
    write(c, r + kGetSmall);
    EXPECT_EQ(readAll(c, 5s), "");
  }
  // The first bytes out are the response header; a Vision user without client flow is served plain; a word
  // id is the version-5 UUID of the word.
  for (const char* user : {kAlice, kVic, "some word"}) {
    SCOPED_TRACE(user);
    auto c = dialTLS(port);
    ASSERT_TRUE(c);
    write(c, request(user, vless::CommandTCP, web_) + kGetSmall);
    auto got = readAll(c);
    ASSERT_GE(got.size(), 2u);
    // Version 0 and an addons length of 0, sent ahead of the page.
    EXPECT_EQ(got.substr(0, 2), bytes({0, 0}));
    EXPECT_NE(got.find("small body"), std::string::npos);
  }
  // UDP: each datagram a 2-byte length; the reply comes back framed alike after the response header.
  udpEcho echo;
  auto c = dialTLS(port);
  ASSERT_TRUE(c);
  write(c, request(kAlice, vless::CommandUDP, echo.Port()) + bytes({0, 5}) + "hello");
  // Datagrams can be lost, so this bounds the loop below; on a time-out the read fails and the
  // comparison shows what had arrived.
  c->SetReadDeadline(net::Clock::now() + 5s);
  std::string got;
  std::vector<std::byte> b(64);
  // Nine bytes are 2 of response header, 2 of length and 5 of "hello". They may arrive over
  // several reads, so the loop collects them.
  while (got.size() < 9) {
    auto r = await(c->Read(b));
    if (!r) break;
    got.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  EXPECT_EQ(got, bytes({0, 0, 0, 5}) + "hello");
  c->Close();
  (*l)->Close();
}

// The error texts, from the service over a stream of the test's own.
TEST_F(VlessServerTest, ServiceNamesWhatItRefuses) {
  applyDirect();
  listener::sing::ListenerConfig hc;
  hc.Tunnel = ::korvel::tunnel::Tunnel();
  hc.Type = constant::Type::VLESS;
  // Called directly, the service returns its error, whereas a client of the listener sees only a
  // closed connection.
  listener::vless::Service svc(listener::sing::NewListenerHandler(hc));
  // The three lists are matched by position: name, id and flow of one user share an index.
  svc.UpdateUsers({"alice", "vic", "x"}, {kAlice, kVic, "x user"}, {"", "xtls-rprx-vision", "x"});
  struct row {
    std::string req, err;
  };
  // The last row is put together by hand because request() writes only IPv4 destinations: version
  // 0, alice's id, no addons, command 1, port 80 and then address type 9.
  const row rows[] = {
      {request(kAlice, 1, web_, "", 1), "unknown version: 1"},
      {request("00000000-0000-0000-0000-000000000001", 1, web_),
       "unknown UUID: 00000000-0000-0000-0000-000000000001"},
      {request(kAlice, 1, web_, "xtls-rprx-vision"), "flow mismatch: expected none, but got xtls-rprx-vision"},
      {request(kVic, 1, web_, "xtls-rprx-visionx"), "flow mismatch: expected xtls-rprx-vision, but got xtls-rprx-visionx"},
      {request("x user", 1, web_, "x"), "unknown flow: x"},
      {request(kAlice, 7, web_), "unknown command: 7"},
      {bytes({0}) + idBytes(kAlice) + bytes({0, 1, 0, 80, 9}), "unknown address type: 9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err);
    auto p = await(net::LoopbackPair());
    ASSERT_TRUE(p);
    auto [client, serverSide] = *p;
    // The request is small enough for the socket's buffer, so it can be written before anything
    // reads it, and one thread plays both sides.
    write(client, r.req);
    auto e = await(svc.NewConnection(Context::Background(), serverSide, HostPort(IP::V4(127, 0, 0, 1), 1)));
    EXPECT_EQ(e.Text(), r.err);
    client->Close();
    serverSide->Close();
  }
}

TEST_F(VlessServerTest, WhatNewRefuses) {
  // All rows share this port, so each has to give it up before the next one runs.
  const uint16_t port = lowFreePort();
  const std::string plainText = "disallow using Vless without any certificates/reality/decryption/allow-insecure config";
  struct row {
    const char* name;
    // Applied to settings without a certificate. Rows that test something else set AllowInsecure,
    // or the plain-text refusal would hide the error they look for.
    std::function<void(listener::config::VlessServer&)> edit;
    std::string err;  // "" builds
  };
  const row rows[] = {
      {"plain", [](auto&) {}, plainText},
      {"decryption none", [](auto& s) { s.Decryption = "none"; }, plainText},
      {"allow-insecure", [](auto& s) { s.AllowInsecure = true; }, ""},
      {"empty uuid", [](auto& s) {
         s.AllowInsecure = true;
         // Index 1 is vic in the fixture's list, and the error counts from zero as well.
         s.Users[1].UUID = "";
       }, "vless: user 1 has an empty uuid"},
      {"xhttp path", [](auto& s) {
         s.AllowInsecure = true;
         s.XHTTPConfig.Path = "/x";
       }, ""},
      {"xhttp mode", [](auto& s) {
         s.AllowInsecure = true;
         s.XHTTPConfig.Mode = "stream-two";
       }, "unsupported xhttp mode"},
      {"xhttp padding", [](auto& s) {
         s.AllowInsecure = true;
         s.XHTTPConfig.Path = "/x";
         // The lower bound is above the upper one, which makes the range invalid.
         s.XHTTPConfig.XPaddingBytes = "9-5";
       }, "invalid x-padding-bytes: invalid range: 9-5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Built anew for each row, so one row's edit does not carry over into the next.
    auto s = server(port, false);
    r.edit(s);
    auto l = Listener::New(s, ::korvel::tunnel::Tunnel());
    if (r.err.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      // The one address in Listen gives one entry.
      EXPECT_EQ((*l)->AddrList().size(), 1u);
      (*l)->Close();
      continue;
    }
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), r.err);
    // Nothing stays open.
    EXPECT_TRUE(testsupport::bindsNow(SOCK_STREAM, port));
  }
}

}  // namespace
}  // namespace korvel::vlesstest
