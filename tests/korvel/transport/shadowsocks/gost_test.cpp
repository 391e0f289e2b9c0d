// The gost relay client: its request bytes, the UDP association's framing over a loopback pair, and the
// "gost-relay" outbound against the Python relay server of tests/support (plain, TLS, smux, fault modes),
// fetching from nginx and asking dnsmasq.
#include <gtest/gtest.h>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/gost/gost.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"
#include "tests/support/script_node.h"

namespace korvel::shadowsocks {
namespace {

using namespace sstest_kernel;

// The encoder returns its request as several byte pieces. They are joined into one lower-case hex
// string here, so the tests pin the bytes and their order but not where one piece ends and the
// next begins.
std::string hexOf(const std::vector<std::vector<uint8_t>>& pieces) {
  std::string s;
  // Two hex digits and the terminating NUL that snprintf writes.
  char t[3];
  for (const auto& p : pieces)
    for (auto b : p) {
      std::snprintf(t, sizeof t, "%02x", b);
      s += t;
    }
  return s;
}

// Bytes three and four count what follows them. For target-host:443 the target field is 02, the
// length 000f and 15 bytes (03, the name length 0b, 11 name bytes, port 01bb), so 18 in all; the
// closing field 0400020000 adds 5, and 18 + 5 = 23 = 0x17. UDP changes two places: the second byte
// goes from 01 to 81 and the last from 00 to 01. The IPv4-mapped address is written in the
// four-byte form, 01 0a000001, not as sixteen bytes.
TEST(GostRelay, RequestBytes) {
  struct Case {
    bool udp;
    std::string target, user, pass, want;
  } cases[] = {
      {false, "", "", "", "010100050400020000"},
      {true, "", "", "", "018100050400020001"},
      {false, "target-host:443", "", "",
       "01010017" "02000f030b" "7461726765742d686f7374" "01bb" "0400020000"},
      {false, "[::ffff:10.0.0.1]:53", "", "", "0101000f" "020007010a0000010035" "0400020000"},
      {true, "[2001:db8::1]:53", "", "",
       "0181001b" "0200130420010db8000000000000000000000001" "0035" "0400020001"},
      {false, "", "u", "pw", "0101000d" "010005" "0175" "027077" "0400020000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = gost::EncodeRelayRequest(c.udp, c.target, c.user, c.pass);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(hexOf(*r), c.want);
  }
  // Values just past a limit: 256 does not fit the one-byte lengths of names and credentials, and
  // 65536 does not fit the two-byte port. An empty target is no error in itself, so the first row
  // fails on the user name alone.
  struct Bad {
    std::string target, user, want;
  } bad[] = {
      {"", std::string(256, 'u'), "gost relay username or password too long"},
      {"host", "", "invalid relay target address \"host\": "},
      {"host:65536", "", "invalid relay target port in \"host:65536\""},
      {"host:x", "", "invalid relay target port in \"host:x\""},
      {std::string(256, 'h') + ":1", "", "relay target host too long"},
  };
  for (const auto& b : bad) {
    auto r = gost::EncodeRelayRequest(false, b.target, b.user, "");
    ASSERT_FALSE(r) << b.want;
    // Only the start is compared, because the "host" row's message goes on after the colon with a
    // detail that this test leaves open.
    EXPECT_TRUE(r.error().Text().starts_with(b.want)) << r.error().Text();
  }
}

// On the stream a datagram is a two-byte big-endian length followed by the payload, with no
// address. The association therefore has one fixed peer, which ReadFrom reports as the source and
// WriteTo demands as the destination.
TEST(GostRelay, PacketAssociationFraming) {
  auto pair = await(net::LoopbackPair());
  ASSERT_TRUE(pair);
  auto [mine, peer] = std::move(*pair);
  const HostPort bound(IP::V4(127, 0, 0, 1), 53);
  auto pc = std::make_shared<gost::relayPacketConn>(mine, bound);
  // A 100-byte datagram read into 10 bytes gives 10 and is consumed whole: the next one reads clean.
  std::string frames = std::string("\x00\x64", 2) + std::string(100, 'a') + std::string("\x00\x02xy", 4);
  ASSERT_TRUE(await(peer->Write(std::as_bytes(std::span(frames)))));
  std::vector<std::byte> small(10);
  auto r = await(pc->ReadFrom(small));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 10u);
  EXPECT_EQ(r->second, bound);
  std::vector<std::byte> buf(64);
  // If the 90 bytes that did not fit had stayed on the stream, this read would take "aa" as the
  // length 0x6161 and never reach "xy".
  r = await(pc->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), "xy");
  // Writes elsewhere, or too large, put nothing on the stream.
  const std::string p = "ping";
  auto foreign = await(pc->WriteTo(std::as_bytes(std::span(p)), HostPort(IP::V4(127, 0, 0, 2), 53)));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "gost relay udp association is bound to 127.0.0.1:53, got 127.0.0.2:53");
  // One byte more than the two-byte length can express; 65535 is the largest value it holds.
  std::vector<std::byte> huge(65536);
  auto big = await(pc->WriteTo(huge, bound));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "gost relay udp packet too large: 65536");
  ASSERT_TRUE(await(pc->WriteTo(std::as_bytes(std::span(p)), bound)));
  // Six bytes are the whole frame for "ping": length 0004 and four characters. Since both refused
  // writes came first, any byte they had leaked would sit at the front and break the comparison.
  std::vector<std::byte> got(6);
  // ReadFull hands back an error value, so false means that the buffer was filled.
  ASSERT_FALSE(await(net::ReadFull(*peer, std::span(got))));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), 6), std::string("\x00\x04ping", 6));
  pc->Close();
  peer->Close();
}

class RelayNode : public testsupport::ScriptNode {
 public:
  RelayNode(std::vector<std::string> args, const std::string& log)
      : ScriptNode(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/gost_relay.py", std::move(args), log) {}
};

class GostRelayNode : public SSServer {
 protected:
  static constexpr int kNoPort = 0;
  // The small page through the outbound, straight from a dial (no kernel around it).
  static Result<std::string> fetch(const std::string& proxy) {
    auto p = adapter::ParseProxy(entry(proxy));
    if (!p) return Fail(p.error());
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = web_;
    auto c = await((*p)->DialContext(Context::Background(), m));
    if (!c) return Fail(c.error());
    // HTTP/1.0 without keep-alive makes the origin close after the page, and that close is what
    // ends the read loop below.
    const std::string req = "GET /small.txt HTTP/1.0\r\nHost: web\r\n\r\n";
    if (auto w = await((*c)->Write(std::as_bytes(std::span(req)))); !w) return Fail(w.error());
    (*c)->SetReadDeadline(net::Clock::now() + 10s);
    std::string got;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto r = await((*c)->Read(buf));
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    (*c)->Close();
    auto body = got.find("\r\n\r\n");
    // Without a blank line there is no header to cut off, and the raw text is returned so that a
    // failed comparison shows it.
    return body == std::string::npos ? got : got.substr(body + 4);
  }
  // An A query for h.test through the outbound's UDP association; the answer's last four bytes.
  static Result<std::string> lookup(const std::string& proxy) {
    auto p = adapter::ParseProxy(entry(proxy));
    if (!p) return Fail(p.error());
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = dns_;
    auto pc = await((*p)->ListenPacketContext(Context::Background(), m));
    if (!pc) return Fail(pc.error());
    // A hand-built DNS query of 24 bytes: a 12-byte header with id 0x1234, recursion desired and
    // one question; then the name as the labels 1 'h' and 4 'test' with a closing zero; then type
    // 1 (A) and class 1 (IN).
    const uint8_t q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    if (auto w = await((*pc)->WriteTo(std::as_bytes(std::span(q)), HostPort(IP::V4(127, 0, 0, 1), dns_))); !w)
      return Fail(w.error());
    (*pc)->SetReadDeadline(net::Clock::now() + 10s);
    std::vector<std::byte> buf(512);
    auto r = await((*pc)->ReadFrom(buf));
    (*pc)->Close();
    if (!r) return Fail(r.error());
    if (r->first < 4) return Fail(Error("short answer"));
    std::string ip;
    // The address of an A record is the record's last field, so in an answer that ends with that
    // record it is the final four bytes. Any other reply gives different numbers and fails the
    // caller's comparison.
    for (size_t i = r->first - 4; i < r->first; i++)
      ip += (ip.empty() ? "" : ".") + std::to_string(static_cast<int>(buf[i]));
    return ip;
  }
  // The extra settings are pasted inside the braces, so a non-empty one must begin with a comma.
  static std::string node(uint16_t port, const std::string& more = "") {
    return "{name: g, type: gost-relay, server: 127.0.0.1, port: " + std::to_string(port) + ", udp: true" + more +
           "}";
  }
};

TEST_F(GostRelayNode, FetchesAndAnswersThroughEachLayering) {
  const std::string d = dir_.string();
  auto cert = testsupport::MakeCert("relay.test", nullptr, false, -1, 30, "DNS:localhost");
  testsupport::WriteFile(d + "/relay.crt", cert.CertPEM());
  testsupport::WriteFile(d + "/relay.key", cert.KeyPEM());
  // The relay's arguments and the client's settings have to describe the same layers: --mux goes
  // with mux: true, --tls with tls: true, and the credentials must match on both sides.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string more;
  } cases[] = {
      {"plain", {}, ""},
      {"credentials", {"--user", "u:p w"}, ", username: u, password: 'p w'"},
      {"a reply with feature bytes", {"--fault", "extra3"}, ""},
      {"mux", {"--mux"}, ", mux: true"},
      {"tls and mux", {"--tls", d + "/relay.crt", d + "/relay.key", "--mux"},
       ", tls: true, mux: true, skip-cert-verify: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayNode relay(c.args, d + "/relay.log");
    ASSERT_NE(relay.Port, 0);
    auto page = fetch(node(relay.Port, c.more));
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(*page, kSmall);
    // fetch and lookup each parse the entry anew, so the TCP stream and the UDP association come
    // from separate outbounds talking to one relay.
    auto ip = lookup(node(relay.Port, c.more));
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(*ip, "10.1.2.4");
  }
  // Without sni the server name is the configured server (a name the applied kernel resolves).
  apply("{name: s, type: direct}", lowFreePort(), lowFreePort(), lowFreePort());
  // The relays above were given the same log, and the comparison below is with the whole file, so
  // it must hold nothing but this relay's line.
  std::filesystem::remove(d + "/relay.log");
  RelayNode tls({"--tls", d + "/relay.crt", d + "/relay.key"}, d + "/relay.log");
  auto page = fetch("{name: g, type: gost-relay, server: localhost, port: " + std::to_string(tls.Port) +
                    ", tls: true, skip-cert-verify: true}");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(testsupport::readFile(d + "/relay.log"), "sni localhost\n");
  // Forward mode: the relay picks the target.
  RelayNode fwd({"--forward", "127.0.0.1:" + std::to_string(web_), "--record", d + "/fwd.log"}, d + "/relay.log");
  // The metadata still names the web server, yet the recorded request has no target field: it
  // equals the first row of RequestBytes. The page can thus only have come from the relay's own
  // choice of target.
  page = fetch(node(fwd.Port, ", forward: true"));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(*page, kSmall);
  EXPECT_EQ(testsupport::readFile(d + "/fwd.log"), "010100050400020000\n");
}

TEST_F(GostRelayNode, Failures) {
  const std::string d = dir_.string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string more, want;
  } cases[] = {
      {"bad version", {"--fault", "bad-version"}, "", "g connect error: gost relay bad version: 2"},
      {"status 9", {"--fault", "status9"}, "", "g connect error: gost relay connect failed with status 0x09 (unknown)"},
      {"wrong credentials", {"--user", "u:p"}, ", username: u, password: x",
       "g connect error: gost relay connect failed with status 0x02 (unauthorized)"},
      {"user name of 256 bytes", {"--record", d + "/sent.log"}, ", username: " + std::string(256, 'u'),
       "g connect error: gost relay username or password too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayNode relay(c.args, d + "/relay.log");
    ASSERT_NE(relay.Port, 0);
    auto page = fetch(node(relay.Port, c.more));
    // Because fetch turns read errors into a success, a failure here shows that the relay's
    // refusal surfaces from the dial or the first write, not as an early end of the page. The
    // leading "g" in the messages is the entry's name.
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().Text(), c.want);
  }
  // The over-long name sent nothing at all.
  EXPECT_FALSE(std::filesystem::exists(d + "/sent.log"));
  // A missing server and the two ports just outside 1 to 65535 are turned down while the entry is
  // parsed, with one common message and before any dial.
  for (const char* bad : {"{name: g, type: gost-relay, port: 1}", "{name: g, type: gost-relay, server: h, port: 0}",
                          "{name: g, type: gost-relay, server: h, port: 65536}"}) {
    auto p = adapter::ParseProxy(entry(bad));
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Text(), "gost-relay g requires a valid server and port");
  }
}

}  // namespace
}  // namespace korvel::shadowsocks
