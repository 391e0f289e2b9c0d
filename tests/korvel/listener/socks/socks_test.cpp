// The SOCKS port end to end: curl through the port to a loopback nginx, scripted clients for what curl cannot
// do, and SOCKS5 UDP to a loopback dnsmasq through the tunnel's NAT table.
#include "korvel/listener/socks/socks.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/component/nat/nat.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/transport/peer.h"
#include "tests/korvel/tunnel/fakes.h"
#include "korvel/transport/socks5/socks5.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"

using testsupport::lowFreePort;

namespace korvel::listener::socks {
namespace {

// OpenSSL's state is made on the main thread: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using net::Task;
using namespace std::chrono_literals;
using socktest::bytes;
using socktest::readAll;
using socktest::readN;
using socktest::send;

struct run {
  int code;
  std::string out;
};
// The child is reaped only after its output has been read to the end, so a long body cannot block
// it. The redirect lands at the end of cmd, which means that in a pipeline it would silence the
// last command alone.
run sh(const std::string& cmd) {
  run r{-1, {}};
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // A child ended by a signal has no exit status and reports -1, the same value as a popen that
  // failed.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Collects the metadata of every connection that joins the statistics.
struct joins {
  // Guards both vectors: the hook may run on another thread while the test reads.
  std::mutex mu;
  std::vector<constant::MetadataPtr> seen;
  // Filled under the same lock as seen, so the same index in both describes one connection.
  std::vector<std::string> rules;
  joins() {
    statistic::SetConnectionJoinHook([this](const statistic::TrackerPtr& t) {
      std::lock_guard lk(mu);
      seen.push_back(t->Info()->Metadata);
      rules.push_back(t->Info()->Rule);
    });
  }
  // The hook holds a raw this, so it has to be gone before the vectors are.
  ~joins() { statistic::SetConnectionJoinHook(nullptr); }
  // Null when nothing has joined yet, so callers assert on the result before they use it.
  constant::MetadataPtr last() {
    std::lock_guard lk(mu);
    return seen.empty() ? nullptr : seen.back();
  }
};

// One nginx serves the whole suite, while the process-wide settings (LAN policy, users, hosts,
// proxies, rules) are put back around each test. A test may therefore change them freely.
class SocksPort : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps parallel runs of this binary out of each other's files.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("socks-" + std::to_string(::getpid())));
    const std::string& d = *dir_;
    std::filesystem::create_directories(d + "/www");
    std::ofstream(d + "/www/file.txt") << kBody;
    web_ = lowFreePort();
    // With daemon and master process off, nginx stays one foreground process, the very one that
    // PeerProcess started. Pid, log and temp paths all lie under the test directory, so no system
    // directory has to be writable.
    std::ofstream(d + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
                                     << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                     << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
                                     << "/proxy;\n  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d
                                     << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n  server {\n    listen 127.0.0.1:"
                                     << web_ << ";\n    root " << d << "/www;\n  }\n}\n";
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    // Only stored here; SetUp asserts it, so each test reports the missing server instead of a
    // puzzling curl error.
    ready_ = testsupport::WaitListening("127.0.0.1", web_);
  }
  static void TearDownTestSuite() {
    // nginx goes first, since its log and temp files live in the directory removed next.
    delete nginx_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "nginx did not start";
    // Starts each test from an open policy for IPv4 and IPv6; a test that wants a refusal adds its
    // own disallowed prefix.
    inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
    inbound::SetDisAllowedIPs({});
    inbound::SetSkipAuthPrefixes({});
    DefaultAuthStore()->SetAuthenticator(nullptr);
    // Lets web.test resolve to loopback from the hosts table, so the tests that send a name
    // through the proxy need no DNS server.
    trie::DomainTrie<resolver::HostValue> t;
    ASSERT_FALSE(t.Insert("web.test", *resolver::NewHostValue({"127.0.0.1"})));
    resolver::SetHostsTable(std::make_shared<const resolver::Hosts>(std::move(t)));
    ::korvel::tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    ::korvel::tunnel::UpdateRules({}, {}, {});
    ::korvel::tunnel::OnRunning();
  }
  void TearDown() override {
    // Ends the UDP flows the test opened: a closed tracker ends its reply task, which removes the entry.
    statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
      // Returning true keeps Range going to the next tracker.
      t->Close();
      return true;
    });
    auto nat = std::dynamic_pointer_cast<nat::Table>(::korvel::tunnel::Tunnel()->NatTable());
    // Waits at most 400 x 5 ms = 2 s for the entries to go, then carries on. The wait comes before
    // OnSuspend and is skipped if the table is of another type.
    for (int i = 0; i < 400 && nat && nat->Size() > 0; ++i) std::this_thread::sleep_for(5ms);
    DefaultAuthStore()->SetAuthenticator(nullptr);
    inbound::SetDisAllowedIPs({});
    resolver::SetHostsTable(nullptr);
    ::korvel::tunnel::UpdateRules({}, {}, {});
    ::korvel::tunnel::OnSuspend();
  }

  // An empty Listen gets a free loopback port. A failure is recorded with its error text and
  // returned as null, so callers still assert on the pointer before using it.
  std::shared_ptr<Listener> listen(AuthServer cfg = {}, inbound::Additions adds = {}) {
    if (cfg.Listen.empty()) cfg.Listen = "127.0.0.1:" + std::to_string(lowFreePort());
    auto l = NewWithConfig(cfg, ::korvel::tunnel::Tunnel(), std::move(adds));
    EXPECT_TRUE(l) << (l ? "" : l.error().Text());
    return l ? *l : nullptr;
  }

  static std::string curl(const std::string& how, const std::shared_ptr<Listener>& l, const std::string& host = "127.0.0.1",
                          const std::string& extra = "") {
    return "curl -s --max-time 10 " + extra + " " + how + " " + l->Address() + " http://" + host + ":" +
           std::to_string(web_) + "/file.txt";
  }

  static constexpr const char* kBody = "through the socks port\n";
  // A plain pointer, like nginx_, so that TearDownTestSuite decides when it is destroyed and not
  // the order of static destructors.
  static inline std::string* dir_;
  static inline uint16_t web_;
  static inline testsupport::PeerProcess* nginx_;
  static inline bool ready_;
};

// With --socks4 and --socks5 curl sends an address; with --socks4a and --socks5-hostname it passes
// the name on. The version 4a row still expects the type SOCKS4.
TEST_F(SocksPort, CurlFetchesThroughEveryVersion) {
  auto l = listen();
  ASSERT_TRUE(l);
  struct c {
    std::string flag, host;
    constant::Type type;
  };
  for (const auto& t : std::vector<c>{{"--socks4", "127.0.0.1", constant::Type::SOCKS4},
                                      {"--socks4a", "web.test", constant::Type::SOCKS4},
                                      {"--socks5", "127.0.0.1", constant::Type::SOCKS5},
                                      {"--socks5-hostname", "web.test", constant::Type::SOCKS5}}) {
    SCOPED_TRACE(t.flag);
    // Made anew for each row, so last() cannot return a connection of the row before.
    joins j;
    auto r = sh(curl(t.flag, l, t.host));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kBody);
    auto m = j.last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, t.type);
    EXPECT_EQ(m->InName, "DEFAULT-SOCKS");
    EXPECT_EQ(m->DstPort, web_);
    // Only the rows that send a name can show that it reaches the metadata unresolved.
    if (t.host == "web.test") {
      EXPECT_EQ(m->Host, "web.test");
    }
  }
}

TEST_F(SocksPort, OtherFirstBytesAndAddresses) {
  auto l = listen();
  ASSERT_TRUE(l);
  auto c = socktest::await(net::DialTCP(*HostPort::Parse(l->Address())));
  ASSERT_TRUE(c);
  // 0x16 opens a TLS handshake record, whereas a SOCKS client starts with its version, 4 or 5. The
  // listener has to decide on that first byte.
  send(*c, bytes({0x16, 3, 1, 0, 5}));
  EXPECT_EQ(readAll(*c), "") << "a TLS hello to a plain port is closed unanswered";

  AuthServer local;
  local.Listen = "localhost:" + std::to_string(lowFreePort());
  auto lh = listen(local);
  ASSERT_TRUE(lh);
  // Address() gives the bound address, with localhost turned into an IP; RawAddress() keeps the
  // configured text.
  EXPECT_TRUE(lh->Address().starts_with("127.0.0.1:"));
  EXPECT_EQ(lh->RawAddress(), local.Listen);
  AuthServer named;
  named.Listen = "proxy.test:1080";
  // Calls NewWithConfig directly, since the listen helper would record the expected error as a
  // test failure.
  auto bad = NewWithConfig(named, ::korvel::tunnel::Tunnel());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid network address: proxy.test:1080");
}

TEST_F(SocksPort, UsersOnTheDefaultStore) {
  DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"alice", "pw"}}));
  // This rule matches only if the user name is already in the metadata when rules are evaluated,
  // so the "InUser" check below covers the path from login to routing.
  auto inUser = std::make_shared<korvel::testing::fixedRule>(
      constant::RuleType::InUser, "alice", "DIRECT",
      [](const constant::MetadataPtr& m, const constant::RuleMatchHelper&) { return m->InUser == "alice"; });
  ::korvel::tunnel::UpdateRules({inUser}, {}, {});
  auto l = listen();
  ASSERT_TRUE(l);
  // Compares the body and not curl's exit code: what matters is that the file did not come
  // through.
  EXPECT_NE(sh(curl("--socks5", l)).out, kBody) << "no credentials, no fetch";
  {
    joins j;
    auto r = sh(curl("--socks5", l, "127.0.0.1", "--proxy-user alice:pw"));
    EXPECT_EQ(r.out, kBody);
    ASSERT_TRUE(j.last());
    EXPECT_EQ(j.last()->InUser, "alice");
    // Taken only after the calls to last(), which locks the same non-recursive mutex; the other
    // order would deadlock.
    std::lock_guard lk(j.mu);
    EXPECT_EQ(j.rules.back(), "InUser");
  }
  // A SOCKS4 client naming a user with a password is refused with 93.
  auto c = socktest::await(net::DialTCP(*HostPort::Parse(l->Address())));
  send(*c, bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "alice" + bytes({0}));
  EXPECT_EQ(readAll(*c).substr(0, 2), bytes({0, 93}));

  // A new list applies from the next connection, without a new listener.
  DefaultAuthStore()->SetAuthenticator(auth::NewAuthenticator({{"bob", "pw2"}}));
  // Both halves matter: alice is gone from the list and bob is let in, through the listener made
  // before the change.
  EXPECT_NE(sh(curl("--socks5", l, "127.0.0.1", "--proxy-user alice:pw")).out, kBody);
  EXPECT_EQ(sh(curl("--socks5", l, "127.0.0.1", "--proxy-user bob:pw2")).out, kBody);
}

TEST_F(SocksPort, LanDisallowedClientIsClosedAfterAccept) {
  inbound::SetDisAllowedIPs({*Prefix::Parse("127.0.0.2/32")});
  auto l = listen();
  ASSERT_TRUE(l);
  EXPECT_NE(sh(curl("--socks5", l, "127.0.0.1", "--interface 127.0.0.2")).out, kBody);
  EXPECT_EQ(sh(curl("--socks5", l, "127.0.0.1", "--interface 127.0.0.3")).out, kBody);
  // A listener entry with additions of its own and its own store applies no LAN policy.
  AuthServer own;
  // The same source address that was refused above must now get the file.
  own.AuthStore = NilAuthStore();
  auto entry = listen(own, {inbound::WithInName("entry")});
  ASSERT_TRUE(entry);
  EXPECT_EQ(sh(curl("--socks5", entry, "127.0.0.1", "--interface 127.0.0.2")).out, kBody);
}

TEST_F(SocksPort, SilentClientIsClosedAtTheHandshakeDeadline) {
  // Set before the listener exists and short enough that the deadline falls well within the 4 s
  // bound checked at the end.
  setHandshakeTimeout(300ms);
  struct restore {
    // Runs on an early return from a failed ASSERT too, so later tests get the normal timeout
    // back.
    ~restore() { setHandshakeTimeout(kHandshakeTimeout); }
  } r;
  auto l = listen();
  ASSERT_TRUE(l);
  auto c = socktest::await(net::DialTCP(*HostPort::Parse(l->Address())));
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  // Version 5 and a count of one method, but the method byte never comes, so the server is left
  // waiting in mid-greeting.
  send(*c, bytes({5, 1}));  // a greeting cut short, then silence
  EXPECT_EQ(readAll(*c), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A SOCKS5 UDP client: an ASSOCIATE over TCP (optional) and datagrams from one UDP socket.
struct udpClient {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  udpClient() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 is left for the kernel to fill in. The loopback source matters: associations are
    // looked up by client address, here 127.0.0.1.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // 400 ms per receive. This bounds each try in ask and is also how long a test waits before it
    // concludes that no answer came.
    timeval tv{0, 400000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~udpClient() { ::close(fd); }
  void sendTo(uint16_t port, const std::string& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // None means a timeout or an error; an empty datagram is an empty string instead.
  std::optional<std::string> recv() {
    char b[2048];
    auto n = ::recv(fd, b, sizeof b, 0);
    if (n < 0) return std::nullopt;
    return std::string(b, size_t(n));
  }
};

// A query for h.test A, wrapped for the SOCKS5 UDP port, to 127.0.0.1:dns.
std::string wrappedQuery(uint16_t dns, uint16_t id) {
  // A DNS header with recursion desired and one question, then the name as length-prefixed labels,
  // type A and class IN. The id goes high byte first: 0x1203 becomes 0x12, 0x03.
  std::string q = bytes({id >> 8, id & 0xff, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
  // The SOCKS5 UDP header: two reserved bytes, the fragment number at index 2, address type 1
  // (IPv4), the address and the port in network order. Port 5353 becomes 0x14, 0xe9.
  return bytes({0, 0, 0, 1, 127, 0, 0, 1, dns >> 8, dns & 0xff}) + q;
}

// dnsmasq with one record on a port of its own.
struct dnsmasq {
  // Declared ahead of p, whose arguments use it; members are initialised in this order.
  uint16_t port = lowFreePort();
  // It stays in the foreground so that PeerProcess holds the real server, and without resolv and
  // hosts files its one record is the only source of answers. The last slot needs some string: as
  // root it keeps that user, otherwise it sets a short TTL.
  testsupport::PeerProcess p{{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                              "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                              "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                              "--host-record=h.test,10.1.2.4", ::geteuid() == 0 ? "--user=root" : "--local-ttl=1"}};
  dnsmasq() { testsupport::WaitListening("127.0.0.1", port); }
};

// Sends the query until an answer comes (dnsmasq may still be starting); the answer or none.
std::optional<std::string> ask(udpClient& u, uint16_t socksPort, uint16_t dns, int tries = 10) {
  // Each try has its own id (the fourth sends 0x1203), but ids are not compared, so a late answer
  // to an earlier try counts too. Ten tries take at most about 4 s.
  for (int i = 0; i < tries; ++i) {
    u.sendTo(socksPort, wrappedQuery(dns, uint16_t(0x1200 + i)));
    if (auto r = u.recv()) return r;
  }
  return std::nullopt;
}

TEST_F(SocksPort, UDPQueryReachesDnsmasq) {
  dnsmasq d;
  auto port = lowFreePort();
  AuthServer cfg;
  // TCP and UDP listeners share one port number, as their port spaces are separate.
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  auto l = listen(cfg);
  auto u = NewUDP(cfg.Listen, ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l && u) << (u ? "" : u.error().Text());
  udpClient c;
  // Must exist before the first datagram, or the join of the flow would be missed.
  joins j;
  auto r = ask(c, port, d.port);
  ASSERT_TRUE(r) << "no answer through the UDP port";
  // The reply carries the same kind of header as the query, so it is unwrapped before the DNS
  // answer is searched for the record's four address bytes.
  auto dec = socks5::DecodeUDPPacket(std::span(reinterpret_cast<const uint8_t*>(r->data()), r->size()));
  ASSERT_TRUE(dec);
  EXPECT_EQ(socks5::String(dec->Target), "127.0.0.1:" + std::to_string(d.port)) << "the reply names the server";
  std::string answer(dec->Payload.begin(), dec->Payload.end());
  EXPECT_NE(answer.find(bytes({10, 1, 2, 4})), std::string::npos);
  auto m = j.last();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m->InName, "DEFAULT-SOCKS");

  // A fragmented datagram is dropped: no answer comes.
  auto frag = wrappedQuery(d.port, 0x3333);
  frag[2] = 1;
  c.sendTo(port, frag);
  EXPECT_FALSE(c.recv());
}

// A datagram carries no credentials, so with users set the listener relays only for a client
// address that holds a logged-in ASSOCIATE. The TCP and UDP sides get the same store and the same
// additions.
TEST_F(SocksPort, UDPWithUsersNeedsAnAssociation) {
  dnsmasq d;
  auto port = lowFreePort();
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.AuthStore = NewAuthStore(auth::NewAuthenticator({{"alice", "pw"}}));
  auto adds = inbound::Additions{inbound::WithInName("users")};
  auto l = listen(cfg, adds);
  auto u = NewUDP(cfg.Listen, ::korvel::tunnel::Tunnel(), adds, cfg.AuthStore);
  ASSERT_TRUE(l && u);
  udpClient c;
  EXPECT_FALSE(ask(c, port, d.port, 3)) << "no ASSOCIATE, no relay";

  auto tcp = socktest::await(net::DialTCP(*HostPort::Parse(l->Address())));
  ASSERT_TRUE(tcp);
  send(*tcp, bytes({5, 1, 2, 1, 5}) + "alice" + bytes({2}) + "pw" + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  // Two bytes choose the method, two accept the login, and the ASSOCIATE reply takes ten with an
  // IPv4 address.
  EXPECT_EQ(readN(*tcp, 4 + 10).substr(0, 5), bytes({5, 2, 1, 0, 5}));
  EXPECT_TRUE(ask(c, port, d.port)) << "relayed while the association lives";
  (*tcp)->Close();
  // The server notices the close on its own time, so the entry is polled for up to 1 s.
  for (int i = 0; i < 100 && HasUDPAssociation(*HostPort::Parse(l->Address()), IP::V4(127, 0, 0, 1)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(HasUDPAssociation(*HostPort::Parse(l->Address()), IP::V4(127, 0, 0, 1)));
}

// Guards an order: the association has to be registered before its reply is written. Otherwise a
// client that sends at once could lose its first datagram, and the many rounds give that race a
// chance to show.
TEST_F(SocksPort, DatagramRightAfterTheAssociateReplyIsRelayed) {
  dnsmasq d;
  auto port = lowFreePort();
  AuthServer cfg;
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  cfg.AuthStore = NewAuthStore(auth::NewAuthenticator({{"alice", "pw"}}));
  auto adds = inbound::Additions{inbound::WithInName("users")};
  auto l = listen(cfg, adds);
  auto u = NewUDP(cfg.Listen, ::korvel::tunnel::Tunnel(), adds, cfg.AuthStore);
  ASSERT_TRUE(l && u);
  auto local = *HostPort::Parse(l->Address());
  udpClient c;
  const std::string associate =
      bytes({5, 1, 2, 1, 5}) + "alice" + bytes({2}) + "pw" + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  {
    // dnsmasq may still be starting.
    auto tcp = socktest::await(net::DialTCP(local));
    ASSERT_TRUE(tcp);
    send(*tcp, associate);
    ASSERT_EQ(readN(*tcp, 4 + 10).size(), 14u);
    // Retries are allowed here only, to make sure dnsmasq answers before the rounds with a single
    // try begin.
    ASSERT_TRUE(ask(c, port, d.port));
    (*tcp)->Close();
  }
  int answered = 0;
  for (int round = 0; round < 100; ++round) {
    // The last round's association must be gone, since it has the same client address and would
    // let this round's datagram through by itself.
    for (int i = 0; i < 300 && HasUDPAssociation(local, IP::V4(127, 0, 0, 1)); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(HasUDPAssociation(local, IP::V4(127, 0, 0, 1)));
    auto tcp = socktest::await(net::DialTCP(local));
    ASSERT_TRUE(tcp);
    send(*tcp, associate);
    ASSERT_EQ(readN(*tcp, 4 + 10).substr(0, 5), bytes({5, 2, 1, 0, 5}));
    // One try only, because a second would hide a datagram dropped in the race.
    if (ask(c, port, d.port, 1)) ++answered;
    (*tcp)->Close();
  }
  EXPECT_EQ(answered, 100);
}

// A socket that hands out scripted datagrams and counts the buffers given back.
class scriptedSocket final : public net::EnhancePacketConn {
 public:
  std::atomic<int> released{0};
  Chan<std::string> in{16};
  Task<net::PacketRead> WaitReadFrom() override {
    auto ch = in;
    auto d = co_await ch.Recv();
    net::PacketRead r;
    // A closed channel yields nothing, which is how Close ends the listener's read loop.
    if (!d) {
      r.err = ErrNetClosing();
      co_return r;
    }
    auto* store = new std::string(std::move(*d));
    // The bytes stay allocated until the socket is destroyed, and put merely counts. The span
    // therefore stays valid whenever the buffer is given back.
    held_.push_back(store);
    r.data = std::span(reinterpret_cast<std::byte*>(store->data()), store->size());
    // The callback gets a raw this, so the socket has to outlive the packets it handed out.
    r.put = net::PutFunc([](void* p, size_t) { ++static_cast<scriptedSocket*>(p)->released; }, this, 0);
    r.addr = *HostPort::Parse("127.0.0.1:5353");
    co_return r;
  }
  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override { co_return Fail("unused"); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort&) override { co_return b.size(); }
  Error Close() override {
    in.Close();
    return {};
  }
  HostPort LocalAddr() const override { return *HostPort::Parse("127.0.0.1:1080"); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Error SetDeadline(net::Deadline) override { return {}; }
  ~scriptedSocket() override {
    for (auto* s : held_) delete s;
  }

 private:
  std::vector<std::string*> held_;
};

class recordingTunnel final : public constant::Tunnel {
 public:
  std::atomic<int> packets{0};
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    // Counted before Drop: the test waits for the release and then reads this counter, so the
    // count must already be there.
    ++packets;
    p->Drop();
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }
};

TEST(SocksUDP, DroppedDatagramsReleaseTheirBuffers) {
  auto sock = std::make_shared<scriptedSocket>();
  auto tun = std::make_shared<recordingTunnel>();
  auto store = NewAuthStore(auth::NewAuthenticator({{"alice", "pw"}}));
  auto u = ServeUDP(sock, "127.0.0.1:1080", tun, {inbound::WithInName("x")}, store);
  std::string ok = bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "q";
  std::string frag = ok;
  frag[2] = 1;
  ASSERT_TRUE(sock->in.TrySend(frag));
  ASSERT_TRUE(sock->in.TrySend(ok));  // users and no association: dropped too
  for (int i = 0; i < 200 && sock->released.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sock->released.load(), 2);
  EXPECT_EQ(tun->packets.load(), 0);
  // Turns the user check off on the store already in use, so the very datagram dropped before now
  // reaches the tunnel.
  store->SetAuthenticator(nullptr);
  ASSERT_TRUE(sock->in.TrySend(ok));
  for (int i = 0; i < 200 && sock->released.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tun->packets.load(), 1);
  EXPECT_EQ(sock->released.load(), 3) << "the tunnel's Drop gives the buffer back";
  u->Close();
}

}  // namespace
}  // namespace korvel::listener::socks
