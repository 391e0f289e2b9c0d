// The legacy ports against a real tunnel and a loopback nginx: what a re-creation keeps, what it replaces, the
// lines it logs, a taken port, and the pure helpers (addresses, range lists).
#include "korvel/listener/legacy/legacy.h"

#include "korvel/adapter/inbound/inbound.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "tests/korvel/listener/mixed/port_fixture.h"
#include "tests/support/log_lines.h"

namespace korvel::listener {
namespace {

// As a static initializer this runs before main, so OpenSSL's library and random state exist
// before a test starts any io thread. The comma expression makes the calls for their effect and
// then yields true.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using testsupport::lowFreePort;
using socktest::bytes;
using socktest::readN;
using socktest::send;
using tarvolen::test::logLines;
using namespace std::chrono_literals;

TEST(LegacyAddr, GenAddrAndPortZero) {
  struct row {
    std::string bind;
    int port;
    bool lan;
    std::string want;
  };
  // Without LAN access the bind address is ignored and loopback is used. With it, "*" becomes an
  // empty host, meaning all interfaces, and an IPv6 address gets brackets unless it has them. Port
  // 0 gets no special treatment here; portIsZero is what detects it.
  for (const auto& r : std::vector<row>{{"*", 7890, false, "127.0.0.1:7890"},
                                        {"192.168.1.2", 7890, false, "127.0.0.1:7890"},
                                        {"*", 7890, true, ":7890"},
                                        {"192.168.1.2", 80, true, "192.168.1.2:80"},
                                        {"::1", 7890, true, "[::1]:7890"},
                                        {"[::1]", 7890, true, "[::1]:7890"},
                                        {"*", 0, true, ":0"}})
    EXPECT_EQ(genAddr(r.bind, r.port, r.lan), r.want) << r.bind << " " << r.port << " " << r.lan;

  // The check is on the text: "0", an empty port and a text without a port all count as zero, but
  // ":00" does not.
  for (const auto& [addr, zero] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1:0", true}, {":0", true}, {"127.0.0.1:", true}, {"nohostport", true},
           {"127.0.0.1:7890", false}, {":00", false}})
    EXPECT_EQ(portIsZero(addr), zero) << addr;
}

TEST(LegacyRange, ReadsAndRefusesRangeTexts) {
  using R32 = std::vector<std::pair<uint32_t, uint32_t>>;
  // The given defaults come first, then the texts in order. A prefix sets the base of each number:
  // 0x10 is 16, 0o7 is 7, 010 is octal and gives 8, 0b11 is 3. The last end is the largest 32-bit
  // value.
  auto ok = parseRange<uint32_t>({{7, 7}}, {"1000:2000", "0x10:0x20", "0o7:010", "0b11:4294967295"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, (R32{{7, 7}, {1000, 2000}, {16, 32}, {7, 8}, {3, 4294967295u}}));
  auto none = parseRange<uint32_t>({{1, 2}}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (R32{{1, 2}}));

  // Numbers are read as 32 bits and then cut to the target type: 65537 - 65536 = 1 and 65538 -
  // 65536 = 2. A narrow type therefore wraps where a number over 32 bits is an error.
  auto narrow = parseRange<uint16_t>({}, {"65537:65538"});
  ASSERT_TRUE(narrow);
  EXPECT_EQ(*narrow, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 2}}));

  // "1:2:3" is split at the first colon, leaving "2:3" as an end that is no number. 4294967296 is
  // one past the 32-bit maximum, and signs are refused.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {":5", "missing range start: :5"},
           {"5:", "missing range end: 5:"},
           {"5", "missing ':' in range: 5"},
           {"1:2:3", "parse range end: "},
           {"x:3", "parse range start: "},
           {"1:4294967296", "parse range end: "},
           {"-1:3", "parse range start: "}}) {
    // A bad text anywhere fails the whole list.
    auto r = parseRange<uint32_t>({}, {"1:2", text});
    ASSERT_FALSE(r) << text;
    // Only the start is compared, because the number parser's own message follows it.
    EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
  }
}

// Waits a moment for lines logged from other threads, then keeps those about starting or failing,
// in order. Unrelated lines would upset the exact counts in the tests.
std::vector<std::string> listenerLines(logLines& l) {
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> out;
  for (auto& s : l.Lines())
    if (s.find("listening at") != std::string::npos || s.find("error") != std::string::npos ||
        s.find("Failed") != std::string::npos)
      out.push_back(s);
  return out;
}

// Whether a TCP or UDP port of 127.0.0.1 has a listening or bound socket now (connections that linger on a TCP
// port do not count).
bool bound(int type, int p) {
  int s = ::socket(AF_INET, type, 0);
  int one = 1;
  // With this option a TCP port with old connections still winding down can be bound, while a
  // listening socket still makes the bind fail. UDP has no such leftovers and needs no option.
  if (type == SOCK_STREAM) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(p));
  // The result is stored before the close, and the close frees the port again, so the probe does
  // not disturb a later start on it.
  const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return !free;
}

// Runs the process-wide legacy listeners against the tunnel and web server of the base fixture.
// The listeners and their settings are global, so each test begins from loopback only and ends
// with everything stopped.
class Legacy : public porttest::PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    SetAllowLan(false);
    SetBindAddress("*");
  }
  // The listeners go first, in reverse order of the setup, so none is still accepting when the
  // base fixture is taken down.
  void TearDown() override {
    StopListener();
    PortTest::TearDown();
  }
  static constant::TunnelPtr T() { return ::korvel::tunnel::Tunnel(); }

  // A SOCKS5 CONNECT through the port to nginx, then one keep-alive GET.
  static net::ConnPtr socksToWeb(int port) {
    auto c = porttest::dial("127.0.0.1:" + std::to_string(port));
    // The greeting offers one method, no authentication, and the proxy must accept it with 5, 0
    // before the request is sent.
    send(c, bytes({5, 1, 0}));
    EXPECT_EQ(readN(c, 2), bytes({5, 0}));
    // The port goes high byte first: 8080 is 0x1f90, sent as 31 and 144. The reply to an IPv4
    // request has 10 bytes; the test looks at version and status only, since the bound address may
    // vary.
    send(c, bytes({5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(web_ >> 8), static_cast<uint8_t>(web_ & 0xff)}));
    EXPECT_EQ(readN(c, 10).substr(0, 2), bytes({5, 0}));
    return c;
  }
  // The request does not ask for the connection to be closed, so get can be called again on the
  // same one. That is how the test tells a kept connection from a lost one.
  static bool get(const net::ConnPtr& c) {
    send(c, "GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return porttest::readReply(c).ends_with(kBody);
  }
};

TEST_F(Legacy, UnchangedPortKeepsListenerAndConnections) {
  const int p = lowFreePort();
  {
    // Each block has its own logLines, so its count covers only the calls made inside it.
    logLines lines;
    ASSERT_FALSE(ReCreateMixed(p, T()));
    ReCreateSocks(lowFreePort(), T());
    ReCreateHTTP(lowFreePort(), T());
    auto got = listenerLines(lines);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].starts_with("Mixed(http+socks) proxy listening at: ")) << got[0];
    EXPECT_TRUE(got[1].starts_with("SOCKS proxy listening at: ")) << got[1];
    EXPECT_TRUE(got[2].starts_with("HTTP proxy listening at: ")) << got[2];
  }
  EXPECT_EQ(GetPorts().MixedPort, p);
  EXPECT_TRUE(bound(SOCK_DGRAM, p)) << "the mixed port relays UDP too";

  // Opened before the re-creation and used again after it: a listener that was closed and started
  // anew on the same port would log a line or lose this connection.
  auto c = socksToWeb(p);
  ASSERT_TRUE(get(c));
  // The numbers are read back because the SOCKS and HTTP ports were picked in passing; the calls
  // below must repeat exactly the same ones.
  const auto ports = GetPorts();
  {
    logLines lines;
    ASSERT_FALSE(ReCreateMixed(p, T()));
    ReCreateSocks(ports.SocksPort, T());
    ReCreateHTTP(ports.Port, T());
    EXPECT_TRUE(listenerLines(lines).empty());
  }
  EXPECT_TRUE(get(c)) << "the connection through the kept listener still works";

  // LAN access changes the address from loopback to all interfaces: the listener is replaced.
  SetAllowLan(true);
  {
    logLines lines;
    ASSERT_FALSE(ReCreateMixed(p, T()));
    auto got = listenerLines(lines);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("Mixed(http+socks) proxy listening at: ")) << got[0];
  }
  EXPECT_EQ(GetPorts().MixedPort, p);

  // Port 0 switches the kind off without a line.
  {
    logLines lines;
    ASSERT_FALSE(ReCreateMixed(0, T()));
    EXPECT_TRUE(listenerLines(lines).empty());
  }
  EXPECT_EQ(GetPorts().MixedPort, 0);
  // The mixed kind has a TCP and a UDP socket, and switching it off must release both.
  EXPECT_FALSE(bound(SOCK_STREAM, p));
  EXPECT_FALSE(bound(SOCK_DGRAM, p));
}

TEST_F(Legacy, TakenPortFailsOnceAndLeavesKindOff) {
  const int p = lowFreePort();
  // A plain socket of the test holds the TCP side of the port. The UDP side stays free, so a UDP
  // socket started for the mixed port could still succeed and has to be undone.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(p));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  {
    logLines lines;
    auto e = ReCreateMixed(p, T());
    // The mixed call returns its error as well as logging it; the SOCKS call only logs. Two lines
    // in all show that each failure is reported once.
    ASSERT_TRUE(e);
    ReCreateSocks(p, T());
    auto got = listenerLines(lines);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].starts_with("Start Mixed(http+socks) server error: ")) << got[0];
    EXPECT_TRUE(got[1].starts_with("Start SOCKS server error: ")) << got[1];
  }
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_EQ(GetPorts().SocksPort, 0);
  EXPECT_FALSE(bound(SOCK_DGRAM, p)) << "no UDP companion is left behind";
  ::close(fd);
  // Free again: the next re-creation starts it.
  EXPECT_FALSE(ReCreateMixed(p, T()));
  EXPECT_EQ(GetPorts().MixedPort, p);
}

// The texts expected here belong to a platform without UDP redirection and TProxy, so the test is
// tied to such a platform.
TEST_F(Legacy, RedirAndTProxyLines) {
  const int r = lowFreePort(), t = lowFreePort();
  logLines lines;
  ReCreateRedir(r, T());
  ReCreateTProxy(t, T());
  auto got = listenerLines(lines);
  // Two calls give three lines: the redirect port logs its missing UDP part first and still starts
  // on TCP, while TProxy fails as a whole and its port stays 0.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "Failed to start Redir UDP Listener: not supported on current platform");
  EXPECT_TRUE(got[1].starts_with("Redirect proxy listening at: ")) << got[1];
  EXPECT_EQ(got[2], "Start TProxy server error: not supported on current platform");
  EXPECT_EQ(GetPorts().RedirPort, r);
  EXPECT_EQ(GetPorts().TProxyPort, 0);
  EXPECT_FALSE(bound(SOCK_STREAM, t));
  EXPECT_FALSE(bound(SOCK_DGRAM, r));
}

TEST_F(Legacy, StopClosesEveryPortAndKeepsLastTunSettings) {
  ASSERT_FALSE(ReCreateMixed(lowFreePort(), T()));
  ReCreateSocks(lowFreePort(), T());
  ReCreateHTTP(lowFreePort(), T());
  ReCreateRedir(lowFreePort(), T());
  const auto before = GetPorts();
  // A port of 0 would make the checks after the stop pass without meaning, as binding to 0 always
  // finds a free port.
  for (int port : {before.Port, before.SocksPort, before.RedirPort, before.MixedPort}) ASSERT_NE(port, 0);
  Tun tun;
  // Given out of order on purpose: the stored settings are expected sorted, as a:53, b:53.
  tun.DNSHijack = {"b:53", "a:53"};
  ASSERT_FALSE(ReCreateTun(tun, T()));
  StopListener();
  // Compares the whole text, so it also fixes the key names, their order, and that switched-off
  // kinds appear as 0 or an empty string instead of being left out.
  EXPECT_EQ(boost::json::serialize(ToJSON(GetPorts())),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"ss-config":"","vmess-config":""})");
  for (int p : {before.Port, before.SocksPort, before.RedirPort, before.MixedPort})
    EXPECT_FALSE(bound(SOCK_STREAM, p)) << p;
  // Only the SOCKS and mixed ports have a UDP side to check here.
  EXPECT_FALSE(bound(SOCK_DGRAM, before.SocksPort));
  EXPECT_FALSE(bound(SOCK_DGRAM, before.MixedPort));
  EXPECT_EQ(GetTunConf().DNSHijack, (std::vector<std::string>{"a:53", "b:53"})) << "sorted, and kept by the stop";
}

TEST_F(Legacy, ServersWithoutEngineFailClearly) {
  // Lives for the whole test, so the list at the end covers each start and switch-off in order.
  logLines lines;
  Tun tun;
  tun.Enable = true;
  tun.Device = "utun9";
  auto e = ReCreateTun(tun, T());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "TUN is not supported yet");
  EXPECT_FALSE(GetTunConf().Enable) << "a failed start is kept as disabled";
  // Only Enable is changed by the failure; the other settings stay as they were given.
  EXPECT_EQ(GetTunConf().Device, "utun9");
  EXPECT_FALSE(IsTunActive());

  // The Shadowsocks and TUIC servers start (on ports of the system's choosing; TUIC without a certificate on a
  // fresh random one).
  ReCreateShadowSocks("ss://aes-128-gcm:pass@127.0.0.1:0", T());
  // The stored configuration keeps the address as written, with port 0, and not the port the
  // system chose.
  EXPECT_NE(GetPorts().ShadowSocksConfig.find("\"Listen\":\"127.0.0.1:0\""), std::string::npos);
  TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:0";
  ReCreateTuic(tuic, T());
  EXPECT_TRUE(GetTuicConf().Enable);
  // Empty settings switch the servers off quietly.
  ReCreateShadowSocks("", T());
  ReCreateTuic(TuicServer{}, T());
  ASSERT_FALSE(ReCreateTun(Tun{}, T()));

  auto got = listenerLines(lines);
  // One Shadowsocks start logs two lines and one TUIC start a single line. Nothing follows them,
  // which proves that switching off logs nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"Start TUN listening error: TUN is not supported yet",
                                           "ShadowSocks proxy listening at: ***", "ShadowSocks proxy listening at: ***",
                                           "Tuic proxy listening at: ***"}));
  EXPECT_FALSE(GetTuicConf().Enable);
  EXPECT_TRUE(GetPorts().ShadowSocksConfig.empty());
}

}  // namespace
}  // namespace korvel::listener
