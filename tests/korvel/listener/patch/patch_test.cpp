// Entries and forwarders against real clients: curl through a mixed entry to a loopback nginx, raw SOCKS5
// connections that must survive a re-patch, ncat and socat echoes behind `tunnels` forwarders, and the start
// order and clean-up of entries with several sockets.
#include "korvel/listener/patch/patch.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "korvel/common/structure/yaml.h"
#include "korvel/listener/entries/tun.h"
#include "korvel/listener/patch/parse.h"
#include "korvel/listener/tunnel/tunnel.h"
#include "tests/korvel/listener/mixed/port_fixture.h"
#include "tests/support/log_lines.h"

namespace korvel::listener::patch_test {
namespace {

// OpenSSL's state is made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using testsupport::bindsNow;
using testsupport::lowFreePort;
using porttest::sh;
using socktest::bytes;
using socktest::readN;
using socktest::send;
using tarvolen::test::logLines;
using namespace std::chrono_literals;

using EntryPtr = std::shared_ptr<constant::InboundListener>;
using net::Task;

// The entry is not started here: callers either call Listen on it themselves or hand it to
// PatchInboundListeners. A parse error is thrown, so a bad definition ends the test at once
// instead of passing an empty entry on.
EntryPtr entry(const std::string& yaml) {
  auto l = ParseListener(*structure::FromYAML(YAML::Load(yaml)));
  if (!l) throw std::runtime_error(l.error().Text());
  return *l;
}

std::string port(uint16_t p) { return std::to_string(p); }
std::string loop(uint16_t p) { return "127.0.0.1:" + port(p); }
// Whether something listens on the TCP port (connections that linger on it do not count).
bool tcpBound(uint16_t p) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The answer comes from trying to take the port: a bind that fails counts as bound. Address
  // reuse lets the bind pass over old connections in TIME_WAIT, while a socket that is listening
  // still refuses it. The probe does not listen itself and is closed at once, so asking leaves the
  // port as it was.
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(p);
  bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return !free;
}
// UDP has no TIME_WAIT, so this needs no address reuse of the kind tcpBound sets up.
bool udpBound(uint16_t p) { return !bindsNow(SOCK_DGRAM, p); }

// A socket that holds a port for as long as it lives. A TCP one reuses the address: a connection of an earlier
// listener on the port may linger in TIME_WAIT, and a listening socket still keeps any other from binding.
struct holder {
  int fd;
  holder(int type, uint16_t p) : fd(::socket(AF_INET, type, 0)) {
    if (type == SOCK_STREAM) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    // A test that goes on without really holding the port would check nothing, so a failed bind
    // throws.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("port taken");
    // Listening is what makes the hold work for TCP. Two sockets that both set SO_REUSEADDR may
    // bind the same port on Linux as long as neither listens, so a socket that was merely bound
    // might not stop the entry under test.
    if (type == SOCK_STREAM) ::listen(fd, 4);
  }
  ~holder() { ::close(fd); }
};

// Lines of the listener package (starts, failures, forwarders) since the collector began.
std::vector<std::string> listenerLines(logLines& l) {
  // Lines may be written by other threads, so the pause gives late ones time to arrive. It matters
  // most to the tests that expect an empty list, which would otherwise pass before a stray line
  // showed up.
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> out;
  for (auto& s : l.Lines()) {
    // Filtering by these phrases keeps log lines of other parts out, so callers can compare the
    // exact number of lines.
    if (s.find("listening at") != std::string::npos || s.find("listen err") != std::string::npos ||
        s.find("tunnel") != std::string::npos || s.find("unknown network") != std::string::npos)
      out.push_back(s);
  }
  return out;
}

// A SOCKS5 CONNECT through addr to the loopback port, ready for the application bytes.
net::ConnPtr socksConnect(const std::string& addr, uint16_t to) {
  auto c = porttest::dial(addr);
  // The greeting offers one method, 0 for no authentication, and the server must choose it.
  send(c, bytes({5, 1, 0}));
  EXPECT_EQ(readN(c, 2), bytes({5, 0}));
  // Version 5, command 1 for CONNECT, a reserved zero, address type 1 for IPv4, then the address
  // and the port with its high byte first. Port 8080 is 0x1f90 and goes out as 31, 144.
  send(c, bytes({5, 1, 0, 1, 127, 0, 0, 1, to >> 8, to & 0xff}));
  // The reply is 4 bytes of header, 4 of address and 2 of port. Just the version and status are
  // compared, but all ten bytes must be read: leftovers would be taken for the start of the
  // application's answer.
  EXPECT_EQ(readN(c, 10).substr(0, 2), bytes({5, 0}));
  return c;
}

// Proxies, rules, entries and forwarders are state of the whole process, so the fixture sets the
// first two before each test and clears away the last two after it.
class Entries : public porttest::PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    // Both outbounds connect directly and reach the same place, so whether an entry picked "via"
    // can be told from the connection's metadata alone.
    korvel::tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                           {"via", adapter::NewProxy(outbound::NewDirect())}},
                          {});
    // A rule set stored under the name R, which an entry selects with `rule: R`. Its single MATCH
    // rule sends everything to DIRECT.
    std::vector<constant::RulePtr> sub{
        std::make_shared<testing::fixedRule>(constant::RuleType::MATCH, "", "DIRECT")};
    korvel::tunnel::UpdateRules({}, {{"R", sub}}, {});
  }
  void TearDown() override {
    // An empty list with drop-old set closes whatever entries the test left running, and the empty
    // tunnel list does the same for forwarders. Without this they would hold their ports and names
    // into the next test.
    PatchInboundListeners({}, korvel::tunnel::Tunnel(), true);
    PatchTunnel({}, korvel::tunnel::Tunnel());
    PortTest::TearDown();
  }

  // One GET over an open connection to nginx, keep-alive.
  static std::string get(const net::ConnPtr& c) {
    // The request does not ask for the connection to be closed, so the same connection can carry a
    // further get. The re-patch test relies on that to show that a connection lived on.
    send(c, "GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return porttest::readReply(c);
  }
};

TEST_F(Entries, MixedEntryCarriesItsNameRuleAndProxy) {
  // No port is given, so the system picks one. The curl commands below are built from Address and
  // work only if it reports the port really bound.
  auto e = entry("{name: in-a, type: mixed, listen: 127.0.0.1, rule: R, proxy: via}");
  PatchInboundListeners({{"in-a", e}}, korvel::tunnel::Tunnel(), true);
  ASSERT_NE(e->Address(), "");
  EXPECT_NE(e->Address(), "127.0.0.1:0") << "the bound port is reported";
  // Both protocols are spoken to the same port, and in both the host name is left for the proxy to
  // resolve: curl does not look up web.test itself.
  for (const auto& how : {"--socks5-hostname " + e->Address(), "-x http://" + e->Address()}) {
    SCOPED_TRACE(how);
    porttest::joins j;
    auto r = sh("curl -s --max-time 10 " + how + " " + url("/file.txt", "web.test"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBody);
    auto m = j.last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->InName, "in-a");
    EXPECT_EQ(m->SpecialRules, "R");
    EXPECT_EQ(m->SpecialProxy, "via");
  }
}

TEST_F(Entries, OwnUsersAgainstTheKernelUsers) {
  // The kernel's user is k. The three entries differ in their `users` key alone: an empty list
  // asks for no login, a missing key falls back to the kernel's users, and a filled list replaces
  // them.
  DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"k", "pw"}}));
  auto open = entry("{name: open, type: mixed, listen: 127.0.0.1, users: []}");
  auto follows = entry("{name: follows, type: mixed, listen: 127.0.0.1}");
  auto own = entry("{name: own, type: mixed, listen: 127.0.0.1, users: [{username: o, password: x}]}");
  PatchInboundListeners({{"open", open}, {"follows", follows}, {"own", own}}, korvel::tunnel::Tunnel(), true);
  struct tc {
    EntryPtr e;
    std::string creds;
    bool ok;
  };
  // Two cases carry the most weight: k:pw is refused by the entry with its own users, so the lists
  // are not merged, and k:wrong passes the open entry, so credentials sent without need are not
  // checked.
  const std::vector<tc> cases = {{open, "", true},     {follows, "", false},  {follows, "k:pw", true},
                                 {own, "k:pw", false}, {own, "o:x", true},     {open, "k:wrong", true}};
  for (const auto& c : cases) {
    for (const std::string scheme : {"socks5h", "http"}) {
      SCOPED_TRACE(c.e->Name() + " " + scheme + " " + c.creds);
      std::string user = c.creds.empty() ? "" : c.creds + "@";
      auto r = sh("curl -s --max-time 10 -x " + scheme + "://" + user + c.e->Address() + " " + url());
      // The exit code is not enough: for a plain http URL curl ends with 0 even when the proxy
      // answers 407. Comparing the body tells the site's file from a refusal.
      EXPECT_EQ(r.code == 0 && r.out == kBody, c.ok) << r.code << " " << r.out;
    }
  }
}

TEST_F(Entries, SocksEntryOpensTCPThenUDPPerAddress) {
  uint16_t p1 = lowFreePort(), p2 = lowFreePort();
  // The port list "p1/p2" gives one entry two addresses. Each block below takes away at most one
  // port, and what is open afterwards shows the order: TCP p1, UDP p1, TCP p2, UDP p2, stopping at
  // the first failure.
  std::string yaml = "{name: s2, type: socks, listen: 127.0.0.1, port: '" + port(p1) + "/" + port(p2) + "'}";
  {
    auto e = entry(yaml);
    ASSERT_FALSE(e->Listen(korvel::tunnel::Tunnel()));
    EXPECT_EQ(e->Address(), loop(p1) + "," + loop(p2)) << "only the TCP listeners are listed";
    EXPECT_TRUE(tcpBound(p1) && udpBound(p1) && tcpBound(p2) && udpBound(p2));
    EXPECT_FALSE(e->Close());
    EXPECT_FALSE(tcpBound(p1) || udpBound(p1) || tcpBound(p2) || udpBound(p2));
  }
  {
    // UDP of the second address taken: its TCP listener was already up when the UDP bind failed.
    holder h(SOCK_DGRAM, p2);
    auto e = entry(yaml);
    // A failed Listen does not undo what it already opened. The three sockets that came up stay
    // open and listed in Address until Close, so whoever calls Listen directly must call Close
    // after an error as well.
    EXPECT_TRUE(e->Listen(korvel::tunnel::Tunnel()));
    EXPECT_EQ(e->Address(), loop(p1) + "," + loop(p2));
    EXPECT_TRUE(tcpBound(p1) && udpBound(p1) && tcpBound(p2));
    e->Close();
  }
  {
    // TCP of the second address taken: nothing is tried after it.
    holder h(SOCK_STREAM, p2);
    auto e = entry(yaml);
    auto err = e->Listen(korvel::tunnel::Tunnel());
    ASSERT_TRUE(err);
    // The bind error may carry the errno as its code or just its wording, so either is accepted.
    EXPECT_TRUE(err.Code() == EADDRINUSE || err.Text().find("in use") != std::string::npos) << err.Text();
    EXPECT_TRUE(tcpBound(p1) && udpBound(p1));
    EXPECT_FALSE(udpBound(p2));
    e->Close();
  }
  {
    // Through the patcher: the failure is logged, both ports are freed, and a later patch starts the name anew.
    logLines log;
    {
      // The holder's scope ends before the second patch, which needs p2 itself. The log collector
      // is declared outside so that it sees the whole first patch.
      holder h(SOCK_STREAM, p2);
      PatchInboundListeners({{"s2", entry(yaml)}}, korvel::tunnel::Tunnel(), true);
      // TCP on p2 is left out of this check because the holder itself occupies it.
      EXPECT_FALSE(tcpBound(p1) || udpBound(p1) || udpBound(p2));
    }
    auto lines = listenerLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Listener s2 listen err: ")) << lines[0];
    // The definition is the same as the one that failed, yet it must start now. If the patcher
    // kept failed entries as current, this patch would find nothing changed and skip it.
    PatchInboundListeners({{"s2", entry(yaml)}}, korvel::tunnel::Tunnel(), true);
    EXPECT_TRUE(tcpBound(p1) && udpBound(p1) && tcpBound(p2) && udpBound(p2));
  }
}

TEST_F(Entries, RepatchKeepsWhatDidNotChange) {
  uint16_t pa = lowFreePort(), pb = lowFreePort(), pb2 = lowFreePort(), pc = lowFreePort(), pd = lowFreePort(),
           pe = lowFreePort();
  // Each call parses a new entry object, so the patcher cannot recognise an unchanged entry by its
  // pointer and has to compare what it was configured with.
  auto a = [&] { return entry("{name: A, type: socks, udp: false, listen: 127.0.0.1, port: " + port(pa) + "}"); };
  auto b = [&](uint16_t p) {
    return entry("{name: B, type: socks, udp: false, listen: 127.0.0.1, port: " + port(p) + "}");
  };
  PatchInboundListeners({{"A", a()}, {"B", b(pb)}}, korvel::tunnel::Tunnel(), true);
  // ca is used again after each of the next two patches and must still reach nginx through A. cb
  // is just left open, so B has a client on its old port when it moves away from it.
  auto ca = socksConnect(loop(pa), web_);
  auto cb = socksConnect(loop(pb), web_);
  EXPECT_NE(get(ca).find(kBody), std::string::npos);

  {
    logLines log;
    PatchInboundListeners({{"A", a()}, {"B", b(pb)}}, korvel::tunnel::Tunnel(), true);
    EXPECT_TRUE(listenerLines(log).empty()) << "an unchanged set starts, closes and logs nothing";
    EXPECT_NE(get(ca).find(kBody), std::string::npos) << "a connection through it goes on";
  }
  {
    logLines log;
    PatchInboundListeners({{"A", a()}, {"B", b(pb2)}}, korvel::tunnel::Tunnel(), true);
    auto lines = listenerLines(log);
    // One line means that B's new start was logged and that A, passed again in the same call, was
    // not restarted.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], log::RedactHosts("SOCKS[B] proxy listening at: " + loop(pb2)));
    EXPECT_FALSE(tcpBound(pb));
    EXPECT_NE(get(ca).find(kBody), std::string::npos);
  }
  {
    PatchInboundListeners({{"A", a()}}, korvel::tunnel::Tunnel(), false);
    EXPECT_TRUE(tcpBound(pb2)) << "without drop-old a vanished entry keeps running";
    PatchInboundListeners({{"A", a()}}, korvel::tunnel::Tunnel(), true);
    EXPECT_FALSE(tcpBound(pb2)) << "with drop-old it is closed";
  }
  {
    // Two ports are held so that two entries fail in one patch, which shows that the first failure
    // does not stop the rest.
    holder hc(SOCK_STREAM, pc), hd(SOCK_STREAM, pd);
    logLines log;
    auto mk = [&](const char* n, uint16_t p) {
      return entry(std::string("{name: ") + n + ", type: socks, udp: false, listen: 127.0.0.1, port: " + port(p) + "}");
    };
    PatchInboundListeners({{"A", a()}, {"C", mk("C", pc)}, {"D", mk("D", pd)}, {"E", mk("E", pe)}}, korvel::tunnel::Tunnel(),
                          true);
    auto lines = listenerLines(log);
    int errs = 0;
    // The errors are counted wherever they stand, so the test does not depend on which entry
    // starts first. The total number of lines is not compared because E logs its own start among
    // them.
    for (auto& l : lines) errs += l.starts_with("Listener C listen err: ") || l.starts_with("Listener D listen err: ");
    EXPECT_EQ(errs, 2);
    EXPECT_TRUE(tcpBound(pe)) << "the others still start";
  }
}

TEST_F(Entries, TunnelEntryStartsForwardersInNetworkOrder) {
  uint16_t p = lowFreePort();
  std::string target = loop(web_);
  // nets is pasted into a YAML list as it stands, so its order is the order in which the entry
  // gets its networks.
  auto yaml = [&](const std::string& nets) {
    return "{name: tn, type: tunnel, listen: 127.0.0.1, port: " + port(p) + ", network: [" + nets +
           "], target: '" + target + "'}";
  };
  {
    logLines log;
    auto e = entry(yaml("udp, tcp"));
    ASSERT_FALSE(e->Listen(korvel::tunnel::Tunnel()));
    // Address puts TCP first although the list names udp first; the start order is checked
    // separately in the next block.
    EXPECT_EQ(e->Address(), "tcp://" + loop(p) + ",udp://" + loop(p));
    auto lines = listenerLines(log);
    // The entry's own summary comes last, after anything its forwarders log. The assertion also
    // guards back(), which must not be called on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), log::RedactHosts("Tunnel[tn](" + target + ")proxy listening at: " + e->Address()));
    // The forwarder reaches nginx through the tunnel.
    auto r = sh("curl -s --max-time 10 http://" + loop(p) + "/file.txt");
    EXPECT_EQ(r.out, kBody);
    e->Close();
  }
  {
    // With TCP held, an open UDP port after the failure proves that UDP was started before TCP was
    // tried.
    holder h(SOCK_STREAM, p);
    auto e = entry(yaml("udp, tcp"));
    EXPECT_TRUE(e->Listen(korvel::tunnel::Tunnel()));
    EXPECT_TRUE(udpBound(p)) << "UDP started first and stays open until Close";
    e->Close();
    EXPECT_FALSE(udpBound(p));
  }
  {
    logLines log;
    // Network names are matched with their case, so "TCP" is skipped with a log line and is no
    // error: Listen succeeds with nothing bound and an empty Address.
    auto e = entry(yaml("TCP"));
    ASSERT_FALSE(e->Listen(korvel::tunnel::Tunnel()));
    EXPECT_EQ(e->Address(), "");
    EXPECT_TRUE(log.WaitFor([](const std::string& l) { return l == "unknown network type: TCP, passed"; }));
    EXPECT_FALSE(tcpBound(p));
  }
}

TEST_F(Entries, TProxyFailsAndFreesItsPort) {
  uint16_t p = lowFreePort();
  logLines log;
  auto yaml = "{name: tp, type: tproxy, listen: 127.0.0.1, port: " + port(p) + "}";
  auto e = entry(yaml);
  auto err = e->Listen(korvel::tunnel::Tunnel());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "not supported on current platform");
  // Unlike the socks entry above, the port is free right after the failed Listen, without a call
  // to Close.
  EXPECT_FALSE(tcpBound(p) || udpBound(p));
  {
    holder h(SOCK_STREAM, p);
    // The bind is tried before the platform is refused, so a taken port hides the platform message
    // behind its own error.
    auto taken = entry(yaml)->Listen(korvel::tunnel::Tunnel());
    ASSERT_TRUE(taken);
    EXPECT_NE(taken.Text(), "not supported on current platform") << "a taken port reports the bind error";
  }
  PatchInboundListeners({{"tp", entry(yaml)}}, korvel::tunnel::Tunnel(), true);
  EXPECT_TRUE(log.WaitFor(tarvolen::test::startsWith("Listener tp listen err: not supported on current platform")));
}

// ncat echoes TCP, socat echoes UDP, both on loopback.
class Forwarders : public Entries {
 protected:
  static void SetUpTestSuite() {
    Entries::SetUpTestSuite();
    // Both echoes share one port number, so a single target address serves a forwarder for tcp and
    // udp alike.
    echo_ = lowFreePort();
    tcpEcho_ = new testsupport::PeerProcess({"ncat", "-l", "127.0.0.1", port(echo_), "-k", "--exec", "/bin/cat"});
    udpEcho_ = new testsupport::PeerProcess(
        {"socat", "UDP4-RECVFROM:" + port(echo_) + ",bind=127.0.0.1,fork", "PIPE"});
    // The outcome is kept in a flag for SetUp to assert, so that each test fails with a clear
    // cause if the echo did not come up.
    echoReady_ = testsupport::WaitListening("127.0.0.1", echo_);
  }
  static void TearDownTestSuite() {
    delete tcpEcho_;
    delete udpEcho_;
    Entries::TearDownTestSuite();
  }
  void SetUp() override {
    Entries::SetUp();
    ASSERT_TRUE(echoReady_);
  }

  static std::string tcpRound(const net::ConnPtr& c, const std::string& s) {
    send(c, s);
    // An echo returns as many bytes as it got. Reading exactly that many leaves the connection
    // empty, ready for another round.
    return readN(c, s.size());
  }
  // One datagram to the forwarder and its answer, through a socket of the test's own.
  static std::string udpRound(uint16_t p, const std::string& s) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    // The echo forks per datagram: on a loaded machine a first answer may be late, so a few tries.
    char buf[2048];
    ssize_t n = -1;
    // Each try sends the datagram again and waits up to a second, so a dead forwarder costs about
    // five seconds and yields an empty string. A retry means the forwarder gets more than one
    // packet, which matters to tests that count them.
    for (int i = 0; i < 5 && n <= 0; ++i) {
      ::sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      n = ::recv(fd, buf, sizeof buf, 0);
    }
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  static inline uint16_t echo_;
  static inline testsupport::PeerProcess *tcpEcho_, *udpEcho_;
  static inline bool echoReady_;
};

TEST_F(Forwarders, PatchTunnelKeepsChangesAndReportsOnlyWhatChanged) {
  uint16_t f = lowFreePort(), g = lowFreePort();
  // One Tunnel with two networks becomes two forwarders on the same port number, hence the two
  // start lines below, in the order of its networks.
  Tunnel both{{"tcp", "udp"}, loop(f), loop(echo_), ""};
  {
    logLines log;
    PatchTunnel({both}, korvel::tunnel::Tunnel());
    auto lines = listenerLines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], log::RedactHosts("Tunnel(tcp/" + loop(echo_) + ") proxy  listening at: " + loop(f)));
    EXPECT_EQ(lines[1], log::RedactHosts("Tunnel(udp/" + loop(echo_) + ") proxy  listening at: " + loop(f)));
  }
  // This connection stays open over the next two patches. A forwarder that was closed and started
  // again would break it even if its port looked bound afterwards.
  auto c = porttest::dial(loop(f));
  EXPECT_EQ(tcpRound(c, "over tcp"), "over tcp");
  EXPECT_EQ(udpRound(f, "over udp"), "over udp");
  {
    logLines log;
    PatchTunnel({both}, korvel::tunnel::Tunnel());
    EXPECT_TRUE(listenerLines(log).empty());
    EXPECT_EQ(tcpRound(c, "still"), "still");
  }
  {
    Tunnel tcpOnly = both;
    // Networks are compared one by one: removing udp must close that forwarder alone and leave the
    // TCP one, with its connection, untouched.
    tcpOnly.Network = {"tcp"};
    logLines log;
    PatchTunnel({tcpOnly}, korvel::tunnel::Tunnel());
    EXPECT_TRUE(listenerLines(log).empty());
    EXPECT_FALSE(udpBound(f)) << "dropping udp closes the UDP forwarder";
    EXPECT_TRUE(tcpBound(f));
    EXPECT_EQ(tcpRound(c, "tcp lives"), "tcp lives");
  }
  c->Close();
  {
    logLines log;
    // This list replaces the earlier one, so two things happen in one call: the forwarder on f is
    // closed because it is no longer listed, and the new one fails because its target has no port.
    PatchTunnel({Tunnel{{"tcp"}, loop(g), "127.0.0.1", ""}}, korvel::tunnel::Tunnel());
    auto lines = listenerLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], log::RedactHosts("Start tunnel 127.0.0.1 error: invalid target address 127.0.0.1"));
    EXPECT_FALSE(tcpBound(g)) << "the port is free again";
    EXPECT_FALSE(tcpBound(f)) << "the forwarder that left the list is closed";
  }
  // A host that is empty, or only dots once the trailing dots are gone, names no destination.
  for (const std::string target : {":53", "...:53"}) {
    logLines log;
    PatchTunnel({Tunnel{{"tcp", "udp"}, loop(g), target, ""}}, korvel::tunnel::Tunnel());
    auto lines = listenerLines(log);
    // Each network fails on its own, so one bad target with tcp and udp gives two equal lines.
    ASSERT_EQ(lines.size(), 2u) << target;
    for (const auto& line : lines)
      EXPECT_EQ(line, log::RedactHosts("Start tunnel " + target + " error: invalid target address " + target));
    EXPECT_FALSE(tcpBound(g) || udpBound(g)) << target;
  }
  {
    // A proxy name holding "/" is kept apart from its neighbours: the same list changes nothing.
    Tunnel slash{{"tcp", "udp"}, loop(g), loop(echo_), "via/2"};
    korvel::tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                           {"via/2", adapter::NewProxy(outbound::NewDirect())}},
                          {});
    PatchTunnel({slash}, korvel::tunnel::Tunnel());
    // The collector is made after the first patch, so the two start lines of that patch do not
    // count against the empty list expected here.
    logLines log;
    PatchTunnel({slash}, korvel::tunnel::Tunnel());
    EXPECT_TRUE(listenerLines(log).empty());
    porttest::joins j;
    auto d = porttest::dial(loop(g));
    EXPECT_EQ(tcpRound(d, "pinned"), "pinned");
    auto m = j.last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->SpecialProxy, "via/2");
    EXPECT_EQ(m->Type, constant::Type::TUNNEL);
  }
}

// Hands every packet's reply back with an unrelated address, as a NAT path may.
class replyingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    {
      // Packets arrive on a runtime thread while the test reads `seen` from its own, so both sides
      // take the mutex.
      std::lock_guard lk(mu);
      seen.push_back(m);
    }
    // This method is no coroutine and cannot await WriteBack, so the reply runs as a task of its
    // own and takes the packet over.
    runtime::Spawn(reply(std::move(packet)));
  }
  static Task<void> reply(constant::UDPPacketPtr p) {
    // The text lives in the coroutine's frame because WriteBack is given just a view of it, which
    // must stay valid until the write is done.
    std::string text = "re:" + std::string(reinterpret_cast<const char*>(p->Data().data()), p->Data().size());
    (void)co_await p->WriteBack(std::as_bytes(std::span(text)), *HostPort::Parse("192.0.2.7:9"));
    // Drop comes last, since the packet's data and its way back are both used before it.
    p->Drop();
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }
  std::mutex mu;
  std::vector<constant::MetadataPtr> seen;
};

TEST_F(Forwarders, UDPReplyGoesToItsSender) {
  auto t = std::make_shared<replyingTunnel>();
  uint16_t f = lowFreePort();
  auto pc = tunnel::NewUDP(loop(f), "example.test:53", "p", t, {inbound::WithInName("x")});
  ASSERT_TRUE(pc) << pc.error().Text();
  // The test's socket is not connected, so it would take a datagram from any source. What is
  // proved is that the forwarder sends the reply to the packet's sender and not to the address
  // passed to WriteBack.
  EXPECT_EQ(udpRound(f, "hello"), "re:hello");
  std::lock_guard lk(t->mu);
  // Exactly one packet is expected, so this also requires the first of udpRound's tries to be
  // answered.
  ASSERT_EQ(t->seen.size(), 1u);
  EXPECT_EQ(t->seen[0]->Host, "example.test");
  EXPECT_EQ(t->seen[0]->DstPort, 53);
  EXPECT_EQ(t->seen[0]->SpecialProxy, "p");
  EXPECT_EQ(t->seen[0]->InName, "x");
  EXPECT_EQ(t->seen[0]->InPort, f);
}

TEST(ForwarderRetry, PauseGrowsToASecond) {
  // Doubling from 5 ms gives 5, 10, 20 and 40 for the first four tries. The ninth would be 1280
  // ms, beyond the one-second limit. Try 50 checks the limit far out, where 5 doubled 49 times no
  // longer fits in 32 bits.
  EXPECT_EQ(tunnel::RetryPause(1), 5ms);
  EXPECT_EQ(tunnel::RetryPause(2), 10ms);
  EXPECT_EQ(tunnel::RetryPause(4), 40ms);
  EXPECT_EQ(tunnel::RetryPause(50), 1000ms);
}

}  // namespace
}  // namespace korvel::listener::patch_test
