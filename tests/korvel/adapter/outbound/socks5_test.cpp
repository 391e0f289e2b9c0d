// The "socks5" node against microsocks (users), dante-server (TCP and UDP to a loopback dnsmasq) and a scripted
// server for the association's edge cases: the relay address, the control connection's life, the datagrams
// that do not decode.
#include "korvel/adapter/outbound/socks5.h"

#include <gmock/gmock.h>
#include <cstring>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/socks5/socks5.h"
#include "korvel/component/ca/ca.h"
#include "korvel/listener/config/tls_server.h"
#include "tests/korvel/adapter/outbound/openssl_init.h"
#include "tests/korvel/adapter/outbound/peers.h"
#include "tests/support/test_certs.h"

namespace korvel::outboundtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Tests compare this whole text with what fetch returns, so a failed dial ("dial: ...") or a reply
// without a header end ("no head: ...") shows up in the mismatch itself.
constexpr const char* kSocks5Body = "through the socks5 node\n";

// Takes ints so that values over 127, characters and zeros can be mixed; each is pushed singly, so
// a zero byte does not end the string as it would in a literal.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Whatever is in extra lands inside the braces of the YAML mapping, so it must begin with a comma,
// as in ", udp: true".
std::string socks5Node(uint16_t port, const std::string& extra = "") {
  return "{name: s5, type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + extra + "}";
}

// The address is sorted into DstIP or Host by tcpTo; only the network kind changes here.
constant::MetadataPtr udpTo(const std::string& ip, uint16_t port) {
  auto m = tcpTo(ip, port);
  m->NetWork = constant::NetWork::UDP;
  return m;
}

// A query for h.test A.
std::string query(uint16_t id) {
  // DNS wire form: the id with its high byte first (0x4201 gives 0x42, 0x01), the recursion flag,
  // one question, then the labels 1 "h" and 4 "test" closed by a zero, type A, class IN.
  return bytes({id >> 8, id & 0xff, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
}

TEST(Socks5Outbound, MicrosocksUsers) {
  nginx web("file.txt", kSocks5Body);
  microsocks ms("alice", "s3cret");
  ASSERT_TRUE(web.ready && ms.ready);
  auto m = tcpTo("127.0.0.1", web.port);
  auto p = parse(socks5Node(ms.port, ", username: alice, password: s3cret"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Type(), constant::AdapterType::Socks5);
  EXPECT_EQ(fetch(p, m, "/file.txt"), kSocks5Body);
  // Only the end is compared, because fetch puts "dial: " in front of the error's text.
  EXPECT_THAT(fetch(parse(socks5Node(ms.port, ", username: alice, password: wrong")), m, "/file.txt"),
              EndsWith("connect error: rejected username/password"));
  // Without a username the node offers only the no-authentication method, which a microsocks
  // started with a user turns down.
  EXPECT_THAT(fetch(parse(socks5Node(ms.port)), m, "/file.txt"), EndsWith("connect error: SOCKS need auth"));
}

TEST(Socks5Outbound, DanteCarriesTcpAndUdp) {
  nginx web("file.txt", kSocks5Body);
  dante d;
  dnsmasq dns;
  ASSERT_TRUE(web.ready && d.ready && dns.ready);
  auto p = parse(socks5Node(d.port, ", udp: true"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->SupportUDP());
  // dante's children may still be starting when its port first accepts.
  std::string body;
  // The pause sits in the loop's step, so it follows every attempt, and the body is checked after
  // it: at most 20 fetches, 100 ms apart.
  for (int i = 0; i < 20 && body != kSocks5Body; ++i, std::this_thread::sleep_for(100ms))
    body = fetch(p, tcpTo("127.0.0.1", web.port), "/file.txt");
  EXPECT_EQ(body, kSocks5Body);

  auto pc = await(p->ListenPacketContext(Context::Background(), udpTo("127.0.0.1", dns.port)));
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_EQ((*pc)->Chains(), constant::Chain{"s5"});
  HostPort server(IP::V4(127, 0, 0, 1), dns.port);
  std::optional<std::string> answer;
  HostPort from;
  // UDP may lose a query or its answer, so each of up to ten rounds sends a new query (ids 0x4200
  // to 0x4209) and waits half a second for a reply.
  for (uint16_t i = 0; i < 10 && !answer; ++i) {
    auto q = query(0x4200 + i);
    ASSERT_TRUE(await((*pc)->WriteTo(std::as_bytes(std::span(q)), server)));
    (*pc)->SetReadDeadline(net::Clock::now() + 500ms);
    std::vector<std::byte> b(2048);
    if (auto r = await((*pc)->ReadFrom(b))) {
      // ReadFrom gives the payload's length and its source; only that many bytes of the buffer
      // belong to the answer.
      answer.emplace(reinterpret_cast<const char*>(b.data()), r->first);
      from = r->second;
    }
  }
  ASSERT_TRUE(answer) << "no answer through dante";
  EXPECT_EQ(from, server) << "the reply names the DNS server";
  EXPECT_NE(answer->find(bytes({10, 1, 2, 4})), std::string::npos);
  (*pc)->Close();
}

// A SOCKS5 server that accepts one association (or CONNECT) and answers it with a chosen bound address; the
// test holds the control connection.
// The serving task keeps what it writes to alive itself: a test that ends early must not leave it writing to a
// gone stack frame.
struct scriptedSocks {
  // Shared by the test and the serving task. Each promise can be set only once, which fits a
  // server that accepts a single connection.
  struct State {
    net::ListenerPtr l;
    std::promise<net::ConnPtr> control;
    std::promise<std::string> greeting;
    // Already in SOCKS form: type byte, address, then port. It is copied unchanged into the reply,
    // so a test can choose any form, a domain name included.
    socks5::Addr bound;
  };
  // Must be declared before the three references below: members are initialised in this order, and
  // the references bind into the State it points to.
  std::shared_ptr<State> st = std::make_shared<State>();
  net::ListenerPtr& l = st->l;
  std::promise<net::ConnPtr>& control = st->control;
  std::promise<std::string>& greeting = st->greeting;  // the client's method offer and login, as sent

  // A listener passed as over, such as a TLS one, replaces the plain one. Otherwise port 0 lets
  // the system pick a port, which port() reads back. Both bound and l must be set before the task
  // is spawned, since serve uses them.
  explicit scriptedSocks(socks5::Addr b, net::ListenerPtr over = nullptr) {
    st->bound = std::move(b);
    l = over ? std::move(over) : *net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    runtime::Spawn(serve(st));
  }
  // A copy would share the same State, and its destructor would close the listener under the
  // original.
  scriptedSocks(const scriptedSocks&) = delete;
  scriptedSocks& operator=(const scriptedSocks&) = delete;
  ~scriptedSocks() { l->Close(); }
  uint16_t port() const { return l->Addr().Port(); }

  // The pointer is taken by value, so the coroutine's frame owns a share of State until the task
  // ends. It plays the server's side in order: offer, optional login, request, reply.
  static net::Task<void> serve(std::shared_ptr<State> s) {
    auto c = co_await s->l->Accept();
    if (!c) co_return;
    auto conn = *c;
    // Three bytes are enough for version, method count and one method, so this server expects a
    // client that offers exactly one.
    std::array<uint8_t, 3> hello{};
    // ReadFull's result tests true on failure. A client gone before its offer is complete ends the
    // task with neither promise set.
    if (co_await socks5::ReadFull(*conn, hello)) co_return;
    std::string seen;
    auto add = [&seen](std::span<const uint8_t> b) { seen.append(reinterpret_cast<const char*>(b.data()), b.size()); };
    add(hello);
    // The one method offered is the one chosen: 0 for no authentication, 2 for username and
    // password.
    std::array<uint8_t, 2> choice{5, hello[2]};
    (void)co_await conn->Write(std::as_bytes(std::span(choice)));
    if (hello[2] == 2) {
      std::array<uint8_t, 2> head{};
      (void)co_await socks5::ReadFull(*conn, head);
      // The user name and, after it, the password's length byte. For user "u" and password "pw",
      // head is {1, 1}, rest is {'u', 2} and two more bytes follow.
      std::vector<uint8_t> rest(head[1] + 1);
      (void)co_await socks5::ReadFull(*conn, rest);
      std::vector<uint8_t> pw(rest.back());
      (void)co_await socks5::ReadFull(*conn, pw);
      add(head);
      add(rest);
      add(pw);
      // Login version 1 with status 0, success: any user and password are accepted, since the test
      // only looks at what was sent.
      std::array<uint8_t, 2> ok{1, 0};
      (void)co_await conn->Write(std::as_bytes(std::span(ok)));
    }
    s->greeting.set_value(seen);
    // Version, command and reserved byte. The command is not looked at, so CONNECT and UDP
    // ASSOCIATE get the same answer.
    std::array<uint8_t, 3> req{};
    (void)co_await socks5::ReadFull(*conn, req);
    (void)co_await socks5::ReadAddr0(*conn);
    // The bytes left at zero are the success code and the reserved byte. An IPv4 bound address
    // takes 7 bytes, so that reply is 10 long.
    std::vector<uint8_t> reply(3 + s->bound.size());
    reply[0] = 5;
    std::memcpy(reply.data() + 3, s->bound.data(), s->bound.size());
    (void)co_await conn->Write(std::as_bytes(std::span(reply)));
    // Set last, so a test that gets the connection knows the reply was already written. The
    // promise also holds on to the connection once the task has ended, even if the test never asks
    // for it.
    s->control.set_value(conn);
  }
};

// A plain UDP socket of the test on 127.0.0.1.
struct udpSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  explicit udpSocket(uint16_t p = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // With p at 0 the system picks the port during bind, so the address is read back to learn it.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    // Makes recv give up after two seconds and return nullopt, so a missing datagram fails the
    // test instead of hanging it.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~udpSocket() { ::close(fd); }
  // One datagram and its sender's port.
  std::optional<std::pair<std::string, uint16_t>> recv() {
    char b[2048];
    sockaddr_in a{};
    socklen_t n = sizeof a;
    auto got = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&a), &n);
    if (got < 0) return std::nullopt;
    return std::make_pair(std::string(b, size_t(got)), ntohs(a.sin_port));
  }
  void sendTo(uint16_t to, const std::string& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

// An expired deadline and a datagram that does not decode both come back as the error of the
// Result.
Result<std::pair<std::string, HostPort>> readFrom(const constant::PacketConnPtr& pc) {
  pc->SetReadDeadline(net::Clock::now() + 3s);
  std::vector<std::byte> b(2048);
  auto r = await(pc->ReadFrom(b));
  if (!r) return Fail(r.error());
  return std::make_pair(std::string(reinterpret_cast<const char*>(b.data()), r->first), r->second);
}

TEST(Socks5Outbound, AssociationWithAnUnspecifiedRelay) {
  udpSocket relay;
  scriptedSocks s(socks5::AddrFromStdAddrPort(AddrPort(IP::V4(0, 0, 0, 0), relay.port)));
  auto p = parse(socks5Node(s.port(), ", udp: true"));
  auto pc = await(p->ListenPacketContext(Context::Background(), udpTo("10.0.0.1", 53)));
  ASSERT_TRUE(pc) << pc.error().Text();
  auto control = s.control.get_future().get();
  EXPECT_EQ(s.greeting.get_future().get(), bytes({5, 1, 0}));

  // Datagrams go to the server's own address on the bound port, wrapped for the destination.
  std::string payload = "question";
  auto w = await((*pc)->WriteTo(std::as_bytes(std::span(payload)), HostPort(IP::V4(10, 0, 0, 1), 53)));
  ASSERT_TRUE(w);
  auto got = relay.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + payload);
  // The count returned includes the header: 10 bytes plus the 8 of "question" make 18.
  EXPECT_EQ(*w, got->first.size());
  uint16_t local = got->second;

  // A stranger's datagram to the same socket is never read; the relay's next one is.
  udpSocket stranger;
  // The forged datagram is well formed and sent first, so only its sender sets it apart; if it
  // were let through, the read below would return "forged".
  stranger.sendTo(local, bytes({0, 0, 0, 1, 6, 6, 6, 6, 0, 7}) + "forged");
  relay.sendTo(local, bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + "answer");
  auto a = readFrom(*pc);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->first, "answer");
  // The source comes from the datagram's header, not from the relay's own socket address.
  EXPECT_EQ(a->second, HostPort(IP::V4(10, 0, 0, 1), 53));

  // Datagrams that do not decode reach the reader as errors.
  relay.sendTo(local, bytes({0, 0, 1, 1, 10, 0, 0, 1, 0, 53}) + "fragment");
  // The third byte was 1, a fragment number, where a whole datagram carries 0.
  EXPECT_FALSE(readFrom(*pc));
  // Type 3 is a domain name, here the single letter "x"; the reader has to be given an IP source,
  // so it gets an error.
  relay.sendTo(local, bytes({0, 0, 0, 3, 1, 'x', 0, 53}) + "named");
  auto named = readFrom(*pc);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Text(), "parse udp addr error");

  // The server ending the control connection ends the association.
  control->Close();
  relay.sendTo(local, bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + "late");
  bool ended = false;
  // The late datagram may still be delivered before the close is noticed, so a successful read
  // does not settle it and the loop reads on.
  for (int i = 0; i < 50 && !ended; ++i) {
    auto r = readFrom(*pc);
    ended = !r;
  }
  EXPECT_TRUE(ended);
  (*pc)->Close();
}

TEST(Socks5Outbound, AssociationRefusals) {
  // A bound address in domain form.
  socks5::Addr named{socks5::AtypDomainName, 4, 'r', 'e', 'l', 'y', 0x9c, 0x40};
  // The name "rely" with port 0x9c40, 40000. The server answers with success, so it is the client
  // that turns the address down.
  scriptedSocks s(named);
  auto pc = await(parse(socks5Node(s.port(), ", udp: true"))->ListenPacketContext(Context::Background(), udpTo("10.0.0.1", 53)));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Text(), "invalid UDP bind address");
  auto control = s.control.get_future().get();
  std::array<std::byte, 1> b{};
  // The deadline turns a connection left open into a different error from EOF, so the check below
  // fails rather than waits.
  control->SetReadDeadline(net::Clock::now() + 3s);
  auto r = await(control->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF())) << "the client closed its control connection: " << r.error().Text();

  // A server that refuses the login.
  microsocks ms("alice", "s3cret");
  ASSERT_TRUE(ms.ready);
  auto bad = await(parse(socks5Node(ms.port, ", udp: true, username: alice, password: no"))
                       ->ListenPacketContext(Context::Background(), udpTo("10.0.0.1", 53)));
  ASSERT_FALSE(bad);
  // Compared whole: on the UDP path a refused login has its own wording, unlike the "connect
  // error: " of the TCP path in MicrosocksUsers.
  EXPECT_EQ(bad.error().Text(), "client hanshake error: rejected username/password");

  // Nothing listening.
  auto closed = await(parse(socks5Node(lowFreePort(), ", udp: true"))->ListenPacketContext(Context::Background(), udpTo("10.0.0.1", 53)));
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Text(), HasSubstr(" connect error: "));
}

// The cases show that the username alone decides the method: a password without one still offers
// 0, and a username without a password sends a zero password length.
TEST(Socks5Outbound, LoginOffers) {
  struct Case {
    const char* extra;
    std::string greeting;
  } cases[] = {
      {"", bytes({5, 1, 0})},
      {", password: only", bytes({5, 1, 0})},
      {", username: u", bytes({5, 1, 2, 1, 1, 'u', 0})},
      {", username: u, password: pw", bytes({5, 1, 2, 1, 1, 'u', 2, 'p', 'w'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // The bound address is only filler here, as a CONNECT carries its data over the same
    // connection.
    scriptedSocks s(socks5::AddrFromStdAddrPort(AddrPort(IP::V4(127, 0, 0, 1), 1)));
    auto conn = await(parse(socks5Node(s.port(), c.extra))->DialContext(Context::Background(), tcpTo("dest.test", 80)));
    ASSERT_TRUE(conn) << conn.error().Text();
    // The dial has succeeded, so the server has read the login and the greeting is already set.
    EXPECT_EQ(s.greeting.get_future().get(), c.greeting);
    (*conn)->Close();
  }
}

TEST(Socks5Outbound, TlsToTheServer) {
  auto cert = testsupport::MakeCert("127.0.0.1", nullptr, false, -1, 30, "IP:127.0.0.1");
  auto pair = ca::X509KeyPair(cert.CertPEM(), cert.KeyPEM());
  ASSERT_TRUE(pair);
  listener::TLSServerConfig cfg;
  cfg.Certificate = [k = *pair]() -> Result<ca::KeyPairPtr> { return k; };
  // Makes a new listener for every call, because each scriptedSocks serves one connection and
  // closes its listener at the end.
  auto tlsListener = [&] { return *listener::NewTLSListener(*net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0)), cfg); };

  // A certificate nobody vouches for fails both paths at the TLS step.
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    scriptedSocks s(socks5::AddrFromStdAddrPort(AddrPort(IP::V4(127, 0, 0, 1), 1)), tlsListener());
    auto p = parse(socks5Node(s.port(), ", tls: true, udp: true"));
    std::string text = udp ? (await(p->ListenPacketContext(Context::Background(), udpTo("10.0.0.1", 53))).error().Text())
                           : (await(p->DialContext(Context::Background(), tcpTo("dest.test", 80))).error().Text());
    EXPECT_THAT(text, ::testing::StartsWith("127.0.0.1:" + std::to_string(s.port()) + " connect error: "));
    EXPECT_THAT(text, HasSubstr("x509"));
  }

  // Pinned, the association runs over TLS and its datagrams reach the relay.
  udpSocket relay;
  scriptedSocks s(socks5::AddrFromStdAddrPort(AddrPort(IP::V4(127, 0, 0, 1), relay.port)), tlsListener());
  // The same certificate that was refused above is accepted here because its fingerprint is given
  // in the node.
  auto p = parse(socks5Node(s.port(), ", tls: true, udp: true, fingerprint: " + ca::CalculateFingerprint(cert.DER())));
  auto pc = await(p->ListenPacketContext(Context::Background(), udpTo("10.0.0.1", 53)));
  ASSERT_TRUE(pc) << pc.error().Text();
  std::string payload = "over tls";
  ASSERT_TRUE(await((*pc)->WriteTo(std::as_bytes(std::span(payload)), HostPort(IP::V4(10, 0, 0, 1), 53))));
  auto got = relay.recv();
  ASSERT_TRUE(got);
  // The relay is a bare UDP socket and still reads header and payload: TLS covers the control
  // connection, not the datagrams.
  EXPECT_EQ(got->first, bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + payload);
  (*pc)->Close();
}

}  // namespace
}  // namespace korvel::outboundtest
