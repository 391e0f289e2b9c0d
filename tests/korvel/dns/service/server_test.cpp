// The DNS server on loopback, asked with dig over UDP and TCP.
#include "korvel/dns/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "korvel/dns/enhancer.h"
#include "korvel/dns/service.h"
#include "korvel/dns/wire.h"
#include "tests/korvel/dns/service/fixture.h"
#include "tests/support/log_lines.h"

namespace korvel::dns::test {
namespace {

using tarvolen::test::logLines;
using tarvolen::test::startsWith;
using wire::get16;

// dig's answer lines ("name ttl class type value") for the query, or its failure text.
std::string dig(uint16_t port, const std::string& name, const std::string& type, bool tcp = false,
                const std::string& extra = "+noall +answer") {
  // Three seconds and two tries bound the wait for a silent server, and 2>&1 brings dig's error
  // text into the result so that a failed comparison shows it.
  std::string cmd = "/usr/bin/dig @127.0.0.1 -p " + std::to_string(port) + " +time=3 +tries=2 " + extra + " " +
                    (tcp ? "+tcp " : "") + name + " " + type + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (f && fgets(buf, sizeof buf, f)) out += buf;
  if (f) pclose(f);
  // Blanks and tabs between fields vary with the name's length.
  std::string squeezed;
  for (char c : out) {
    // Tabs become blanks first, then runs shrink to one: "h.test.", two tabs and "1" give "h.test.
    // 1".
    if (c == '\t') c = ' ';
    if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
    squeezed += c;
  }
  return squeezed;
}

// The lines with their TTL field as "T": answers from a cache count down between two queries.
std::string withoutTTL(const std::string& lines) {
  std::string out;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    // A last line without a newline is still taken, and gains one in the result.
    if (end == std::string::npos) end = lines.size();
    std::string l = lines.substr(start, end - start);
    size_t a = l.find(' ');
    size_t b = a == std::string::npos ? a : l.find(' ', a + 1);
    out += (b == std::string::npos ? l : l.substr(0, a) + " T" + l.substr(b)) + "\n";
    start = end + 1;
  }
  return out;
}

// A socket the test holds on a port of 127.0.0.1.
struct heldPort {
  // Records success in ok and does not assert, so a test can use it both to occupy a port and to
  // find out whether one is free.
  explicit heldPort(int type, uint16_t port) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && type == SOCK_STREAM) ok = listen(fd, 4) == 0;
  }
  ~heldPort() { Release(); }
  void Release() {
    if (fd >= 0) close(fd);
    // Makes a second Release harmless, such as the destructor's after an explicit call.
    fd = -1;
  }
  int fd = -1;
  bool ok = false;
};

class serverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this SetUp only; a derived fixture has to look at IsSkipped() itself.
    if (access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig is not installed";
    port = lowFreePort();
    addr = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    // The server belongs to the process, not to the fixture. An empty address stops it, so that
    // the next test starts with none.
    ReCreateServer("", nullptr);
    resolver::SetHostsTable(std::make_shared<resolver::Hosts>());
  }
  std::shared_ptr<ResolverEnhancer> enhancer(constant::DNSMode mode) {
    // The TTL 1 passed below marks fake answers in dig's output; there is no IPv6 pool and no
    // skipped name, and the hosts table is on.
    auto p4 = *fakeip::Pool::New(*Prefix::Parse("198.18.0.0/16"), 1000, false);
    return NewEnhancer(false, mode, p4, nullptr, nullptr, 1, true);
  }
  uint16_t port = 0;
  std::string addr;
};

class dnsmasqServerTest : public serverTest {
 protected:
  void SetUp() override {
    serverTest::SetUp();
    // Without this the setup would go on after the base class had skipped the test.
    if (IsSkipped()) return;
    if (!upstreamServer.Started()) GTEST_SKIP() << "dnsmasq is not installed";
    up = upstream(upstreamServer.Addr());
    // The child may not listen yet when its constructor returns, so the first query is repeated
    // for up to 3 seconds.
    ASSERT_TRUE(eventually([&] {
      return await(up->ExchangeContext(Context::Background(), Query("h.test", TypeA))).has_value();
    }));
  }
  dnsmasq upstreamServer;
  // Declared after the child, so the resolver is destroyed while its upstream still runs.
  std::shared_ptr<resolver::Resolver> up;
};

TEST_F(dnsmasqServerTest, UDPAndTCPGiveTheSameAnswers) {
  ReCreateServer(addr, NewService(up, enhancer(constant::DNSMode::FakeIP)));
  EXPECT_EQ(dig(port, "h.test", "A"), "h.test. 1 IN A 198.18.0.4\n");
  EXPECT_EQ(dig(port, "h.test", "A", true), "h.test. 1 IN A 198.18.0.4\n");
  // Here TCP asks first and UDP second, the reverse of h.test: the address depends on the name and
  // not on the transport that asked first. This is the second name, hence .5 after .4.
  EXPECT_EQ(dig(port, "other.test", "A", true), "other.test. 1 IN A 198.18.0.5\n");
  EXPECT_EQ(dig(port, "other.test", "A"), "other.test. 1 IN A 198.18.0.5\n");
  // Types the fake-IP step does not take go to dnsmasq.
  EXPECT_EQ(withoutTTL(dig(port, "t.test", "TXT")), "t.test. T IN TXT \"hello world\"\n");
  EXPECT_EQ(withoutTTL(dig(port, "t.test", "TXT", true)), "t.test. T IN TXT \"hello world\"\n");
  for (bool tcp : {false, true}) {
    // The status and the answer count stand in dig's comment lines, which the default options
    // hide.
    auto https = dig(port, "h.test", "HTTPS", tcp, "+noall +comments");
    EXPECT_NE(https.find("status: NOERROR"), std::string::npos) << https;
    EXPECT_NE(https.find("ANSWER: 0"), std::string::npos) << https;
  }
}

TEST_F(dnsmasqServerTest, HostsAndRealAnswers) {
  setHosts({{"fixed.test", {"192.0.2.1"}}, {"alias.test", {"h.test"}}});
  auto e = enhancer(constant::DNSMode::Mapping);
  ReCreateServer(addr, NewService(up, e));
  EXPECT_EQ(dig(port, "fixed.test", "A"), "fixed.test. 10 IN A 192.0.2.1\n");
  auto alias = dig(port, "alias.test", "A");
  // The alias carries the hosts table's fixed TTL of 10, so it is checked exactly. The address
  // behind it comes from the resolver, where the TTL may have counted down, so the next check
  // masks it.
  EXPECT_TRUE(alias.starts_with("alias.test. 10 IN CNAME h.test.\n")) << alias;
  EXPECT_EQ(withoutTTL(alias), "alias.test. T IN CNAME h.test.\nh.test. T IN A 10.1.2.4\n");
  EXPECT_EQ(withoutTTL(dig(port, "h.test", "A", true)), "h.test. T IN A 10.1.2.4\n");
  // The client asked for h.test over TCP and through the alias; the mapping names the host that
  // owns the address.
  EXPECT_EQ(e->FindHostByIP(*IP::Parse("10.1.2.4")), std::pair(std::string("h.test"), true));
}

TEST_F(serverTest, DeadUpstreamsGiveServerFailureWithIdAndQuestion) {
  ReCreateServer(addr, NewService(upstream("127.0.0.1:9"), enhancer(constant::DNSMode::Normal)));
  for (bool tcp : {false, true}) {
    auto out = dig(port, "dead.test", "A", tcp, "+noall +comments +question");
    // The server has to say that it failed: had it stayed silent, dig would print a timeout and no
    // status line.
    EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
    EXPECT_NE(out.find(";dead.test. IN A"), std::string::npos) << out;
    // dig prints this warning when a reply's id is not the one it sent.
    EXPECT_EQ(out.find("WARNING: ID mismatch"), std::string::npos) << out;
  }
}

TEST_F(serverTest, SameAddressKeepsSocketsAndSwapsTheService) {
  scriptServer real([](const Msg& q, bool) { return std::vector<Msg>{Reply(q, {{TypeA, 42, A("10.7.7.7")}})}; });
  // Starts with fake answers, so the change to real ones below shows which service is in use, even
  // though the address stays the same.
  ReCreateServer(addr, NewService(upstream(real.Addr()), enhancer(constant::DNSMode::FakeIP)));
  auto before = ServerAddrs();
  EXPECT_EQ(before.first, addr);
  EXPECT_EQ(before.second, addr);
  EXPECT_EQ(dig(port, "x.test", "A"), "x.test. 1 IN A 198.18.0.4\n");
  ReCreateServer(addr, NewService(upstream(real.Addr()), enhancer(constant::DNSMode::Normal)));
  // The answer is real at once (its TTL counts down in the resolver's cache).
  EXPECT_THAT(dig(port, "x.test", "A"), ::testing::MatchesRegex("x\\.test\\. 4[0-2] IN A 10\\.7\\.7\\.7\n"));
  EXPECT_THAT(dig(port, "x.test", "A", true), ::testing::MatchesRegex("x\\.test\\. 4[0-2] IN A 10\\.7\\.7\\.7\n"));
  EXPECT_EQ(ServerAddrs(), before);

  // A new address frees the old port.
  uint16_t other = lowFreePort();
  std::string otherAddr = "127.0.0.1:" + std::to_string(other);
  ReCreateServer(otherAddr, NewService(upstream(real.Addr()), enhancer(constant::DNSMode::Normal)));
  EXPECT_EQ(ServerAddrs(), std::pair(otherAddr, otherAddr));
  // Binding both kinds of socket on the old port, right after the move, shows that the server had
  // let go of it by the time ReCreateServer returned.
  heldPort u(SOCK_DGRAM, port), t(SOCK_STREAM, port);
  EXPECT_TRUE(u.ok);
  EXPECT_TRUE(t.ok);
  EXPECT_THAT(dig(other, "x.test", "A"), ::testing::HasSubstr("IN A 10.7.7.7"));
}

TEST_F(serverTest, NoPortStaysOffAndBadAddressIsLogged) {
  auto svc = NewService(upstream("127.0.0.1:9"), enhancer(constant::DNSMode::Normal));
  logLines logs;
  // Port 0 and an empty port both mean that no server is wanted, so nothing starts and nothing is
  // logged. An address with no port part, tried further down, is an error and is logged.
  for (const char* a : {"127.0.0.1:0", "127.0.0.1:"}) {
    ReCreateServer(a, svc);
    EXPECT_EQ(ServerAddrs(), (std::pair<std::string, std::string>{})) << a;
  }
  // Must stay ahead of the next call, which does write a line.
  EXPECT_TRUE(logs.Lines().empty());
  ReCreateServer("127.0.0.1", svc);
  EXPECT_TRUE(logs.Has("Start DNS server error: "));
  EXPECT_EQ(ServerAddrs(), (std::pair<std::string, std::string>{}));
  // A usable address alone is not enough: without a service the server stays off.
  ReCreateServer(addr, nullptr);
  EXPECT_EQ(ServerAddrs(), (std::pair<std::string, std::string>{}));
}

TEST_F(serverTest, FailedListenIsRetriedOnTheSameAddress) {
  // Takes only the UDP half of the port, so that one listener fails while the other can start.
  heldPort held(SOCK_DGRAM, port);
  ASSERT_TRUE(held.ok);
  auto svc = NewService(upstream("127.0.0.1:9"), enhancer(constant::DNSMode::FakeIP));
  logLines logs;
  ReCreateServer(addr, svc);
  EXPECT_TRUE(logs.Has("Start DNS server(UDP) error: "));
  // The pair is UDP first, then TCP: the empty first part tells that only TCP is listening.
  EXPECT_EQ(ServerAddrs(), std::pair(std::string(), addr));
  EXPECT_EQ(dig(port, "y.test", "A", true), "y.test. 1 IN A 198.18.0.4\n");

  held.Release();
  // Address and service are the same as before, yet the call must not be taken for a repeat, since
  // the UDP listener is still missing.
  ReCreateServer(addr, svc);
  EXPECT_EQ(ServerAddrs(), std::pair(addr, addr));
  EXPECT_EQ(dig(port, "y.test", "A"), "y.test. 1 IN A 198.18.0.4\n");
}

// What the server sends back to a plain UDP socket within a short wait, or nothing.
std::optional<Msg> askRaw(uint16_t port, const Msg& m) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Silence is an expected result here, so the wait is short: each unanswered message costs 0.4
  // seconds.
  timeval tv{0, 400000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint8_t buf[1500];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  if (n <= 0) return std::nullopt;
  return Msg(buf, buf + n);
}

double cpuSeconds() {
  // Adds user and system time of the whole process, all threads included. Only the difference
  // between two calls is of use.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(serverTest, RepliesAndOtherOpcodesAreNotAnsweredAsQueries) {
  scriptServer real([](const Msg& q, bool) { return std::vector<Msg>{Reply(q, {{TypeA, 42, A("10.7.7.7")}})}; });
  ReCreateServer(addr, NewService(upstream(real.Addr()), enhancer(constant::DNSMode::Normal)));
  // Proves that the server answers this very question, so that silence further down is due to the
  // changed message.
  ASSERT_THAT(dig(port, "x.test", "A"), ::testing::HasSubstr("IN A 10.7.7.7"));

  Msg q = Query("x.test", TypeA);
  Msg reply = q;
  // Sets the QR bit, which turns the query into a response.
  reply[2] |= 0x80;
  EXPECT_FALSE(askRaw(port, reply));
  // Three bytes are too short for the 12-byte header, so there is nothing to build a reply from.
  EXPECT_FALSE(askRaw(port, Msg{1, 2, 3}));
  Msg notify = q;
  // 0x87 clears the four opcode bits and keeps QR, AA, TC and RD; 4 << 3 is 0x20, so a flags byte
  // of 0x01 becomes 0x21.
  notify[2] = (notify[2] & 0x87) | (4 << 3);  // opcode NOTIFY
  auto r = askRaw(port, notify);
  ASSERT_TRUE(r);
  EXPECT_EQ(MsgRcode(*r), 4);  // NOTIMP
  EXPECT_EQ(get16(*r, 0), get16(q, 0));
  // 0xf8 selects QR and the opcode: the reply must be marked as a response and repeat opcode 4,
  // together 0xa0.
  EXPECT_EQ((*r)[2] & 0xf8, 0x80 | (4 << 3));

  // A query that seems to come from the server's own address: its answer goes to the server itself, which must
  // not answer it in turn. A raw socket forges the source port (root only).
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  // The checks above have already run at this point; only the rest is skipped without root.
  if (raw < 0) GTEST_SKIP() << "no raw socket: the forged datagram needs root";
  // Opened before the datagram is sent, since it sees only what arrives from then on. It gets
  // copies of the UDP packets delivered to this host, with their IP headers.
  int sniff = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  ASSERT_GE(sniff, 0);
  std::vector<uint8_t> dgram(8);
  // Source and destination port are both the server's, which makes the server the sender of its
  // own query.
  dgram[0] = dgram[2] = static_cast<uint8_t>(port >> 8);
  dgram[1] = dgram[3] = static_cast<uint8_t>(port);
  dgram[4] = static_cast<uint8_t>((8 + q.size()) >> 8);
  dgram[5] = static_cast<uint8_t>(8 + q.size());  // checksum 0: none
  dgram.insert(dgram.end(), q.begin(), q.end());
  // No port is set: on a raw socket the ports come from the UDP header built above.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(raw, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(dgram.size()));
  close(raw);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int selfPackets = 0;
  timeval tv{0, 100000};
  // Wakes the loop every 100 ms, so that it sees its deadline even when no packet comes.
  setsockopt(sniff, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (std::chrono::steady_clock::now() < until) {
    uint8_t buf[1500];
    ssize_t n = recv(sniff, buf, sizeof buf, 0);
    // 28 bytes are the shortest possible IPv4 header, 20, plus the 8 of UDP.
    if (n < 28) continue;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the UDP ports start
    // there.
    size_t ihl = (buf[0] & 0x0f) * 4;
    uint16_t sp = uint16_t(buf[ihl] << 8 | buf[ihl + 1]), dp = uint16_t(buf[ihl + 2] << 8 | buf[ihl + 3]);
    // Both ports are compared because the raw socket also sees UDP traffic of other programs.
    if (sp == port && dp == port) ++selfPackets;
  }
  close(sniff);
  EXPECT_GE(selfPackets, 1);  // the forged query itself
  EXPECT_LE(selfPackets, 2);  // and at most one answer to it
  double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Nothing is asked during this second, so a server still answering itself would show up as
  // processor time.
  EXPECT_LT(cpuSeconds() - before, 0.5);
}

// Many clients at once, answered from several sockets in batches: every fake-IP answer carries its query's id
// and one address per name whichever socket answered, and none waits behind a query that waits for its upstream.
TEST_F(serverTest, BurstsFromManyClientsAreAnsweredWhileAnUpstreamIsSlow) {
  scriptServer slow([](const Msg& q, bool) {
    // Long enough for the whole burst to be answered before this one reply is due.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return std::vector<Msg>{Reply(q, {})};
  });
  ReCreateServer(addr, NewService(upstream(slow.Addr()), enhancer(constant::DNSMode::FakeIP)));
  ASSERT_EQ(ServerAddrs().first, addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  auto send = [&](int fd, const Msg& m) {
    return sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
  };
  int slowFd = socket(AF_INET, SOCK_DGRAM, 0);
  // MX is not taken by the fake-IP step, so this query has to wait for the slow upstream.
  Msg mx = Query("slow.test", TypeMX);
  // Sent ahead of the burst, so that it is already pending when the other queries arrive.
  ASSERT_TRUE(send(slowFd, mx));

  constexpr int kClients = 16, kEach = 20;
  std::vector<int> fds;
  std::map<uint16_t, std::string> names;  // query id -> name
  for (int c = 0; c < kClients; ++c) {
    fds.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    for (int i = 0; i < kEach; ++i) {
      // The 320 queries share 50 names, so each name is asked 6 or 7 times and by different
      // clients: client 2's query 15 is number 55 and asks n5.test.
      std::string name = "n" + std::to_string((c * kEach + i) % 50) + ".test";
      Msg q = Query(name.c_str(), TypeA);
      // Ids run from 1 to 320 over all clients, so an id alone finds the name it was sent with. Id
      // 320 is written as bytes 1 and 64.
      uint16_t id = static_cast<uint16_t>(c * kEach + i + 1);
      q[0] = static_cast<uint8_t>(id >> 8);
      q[1] = static_cast<uint8_t>(id);
      names[id] = name;
      ASSERT_TRUE(send(fds.back(), q));
    }
  }
  std::map<std::string, std::string> addrOf;
  int answered = 0, wrong = 0;
  bool slowFirst = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answered < kClients * kEach && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    // Goes in last: p.back() below is this socket, and the loop over the clients stops one short
    // of it.
    p.push_back({slowFd, POLLIN, 0});
    if (poll(p.data(), p.size(), 200) <= 0) continue;
    // The reply is only noticed, not read, so the poll at the end of the test still finds it.
    if (p.back().revents & POLLIN) slowFirst = true;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      uint8_t buf[1500];
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      Msg r(buf, buf + n);
      auto it = names.find(get16(r, 0));
      auto ips = msgToIP(r);
      // An id that is unknown or already answered counts as wrong, as does a reply without exactly
      // one address.
      if (it == names.end() || ips.size() != 1) {
        ++wrong;
        continue;
      }
      ++answered;
      // emplace stores the address only for a name's first answer; for later ones it returns the
      // stored entry, which must be equal.
      auto [known, fresh] = addrOf.emplace(it->second, ips.front().String());
      if (!fresh && known->second != ips.front().String()) ++wrong;
      // Removing the id makes a second reply to the same query count as wrong.
      names.erase(it);
    }
  }
  EXPECT_EQ(answered, kClients * kEach);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(addrOf.size(), 50u);
  EXPECT_FALSE(slowFirst) << "the answers waited for the slow upstream";
  // The slow query is still answered, on its own.
  pollfd sp{slowFd, POLLIN, 0};
  ASSERT_EQ(poll(&sp, 1, 10000), 1);
  uint8_t buf[1500];
  ssize_t n = recv(slowFd, buf, sizeof buf, 0);
  ASSERT_GE(n, 12);
  // The late reply must still carry its own id, although 320 other queries were handled in the
  // meantime.
  EXPECT_EQ(get16(Msg(buf, buf + n), 0), get16(mx, 0));
  for (int fd : fds) close(fd);
  close(slowFd);
}

TEST_F(serverTest, ShutdownFromATaskDoesNotWaitForTheLoops) {
  // The upstream is never asked; the test needs only a listening server to stop.
  ReCreateServer(addr, NewService(upstream("127.0.0.1:9"), enhancer(constant::DNSMode::Normal)));
  ASSERT_EQ(ServerAddrs(), std::pair(addr, addr));
  auto stopped = boost::asio::co_spawn(
      runtime::Strand(),
      []() -> runtime::Task<bool> {
        auto start = std::chrono::steady_clock::now();
        // Runs on the runtime's own strand. If the call waited for work that needs this strand,
        // neither could go on.
        ReCreateServer("", nullptr);
        // Taken before the co_await, so that only the call itself is timed and not the rest of the
        // shutdown.
        auto took = std::chrono::steady_clock::now() - start;
        co_await ServerStopped();
        co_return took < std::chrono::milliseconds(500);
      }(),
      boost::asio::use_future);
  // The wait is bounded, so a shutdown that hangs fails the assertion and does not block in get().
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(ServerAddrs(), (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace korvel::dns::test
