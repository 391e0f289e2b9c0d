// The "mieru" outbound and listener own to own in a running kernel, over TCP and UDP underlays, in each
// multiplexing level and handshake mode: curl through the mixed port, dig through a UDP tunnel; a wrong password
// relays nothing; a datagram that is no SOCKS5 UDP ends its association; the option checks of both ends; low-entropy
// segments both ways, as a relay with the user's keys sees them; and the Python client fetches through the listener.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <set>
#include <thread>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/adapter/outbound/mieru.h"
#include "korvel/common/net/socket.h"
#include "korvel/listener/entries/mieru.h"
#include "korvel/listener/patch/parse.h"
#include "korvel/transport/mieru/engine.h"
#include "tests/korvel/transport/mieru/wire_log.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"
#include "tests/support/relay.h"
#include "tests/support/script_node.h"

namespace korvel::mieru {
namespace {

using namespace shadowsocks::sstest_kernel;

// Builds the outbound's config entry as one flow mapping. The text in more is spliced in just
// before the closing brace, so it must be empty or begin with a comma, as in ", multiplexing:
// MULTIPLEXING_LOW". The user is alice with the password that mieruListener also lists, so the two
// entries fit together when port and transport agree.
std::string mieruProxy(uint16_t port, const std::string& transport, const std::string& more = "") {
  return "{name: s, type: mieru, server: 127.0.0.1, port: " + std::to_string(port) + ", transport: " + transport +
         ", udp: true, username: alice, password: 'alice secret'" + more + "}";
}
// The listening end for mieruProxy, with more spliced in by the same rule. It lists a second user,
// bob, which lets a test log in with a client of its own while the kernel's outbound stays alice.
std::string mieruListener(uint16_t port, const std::string& transport, const std::string& more = "") {
  return "{name: ssin, type: mieru, listen: 127.0.0.1, port: " + std::to_string(port) + ", transport: " + transport +
         ", users: {alice: 'alice secret', bob: 'bob secret'}" + more + "}";
}

// Asks for the A record of h.test through the tunnel on this port. The grep drops dig's own ";;"
// lines, such as notes of a timed-out try, so a late success still compares equal to the bare
// address and its newline.
std::string dig(uint16_t port) {
  return sh("dig +short +time=3 +tries=3 @127.0.0.1 -p " + std::to_string(port) + " h.test A | grep -v '^;;'").out;
}

// What one fetch gave. The field local is the text of the connection's local address, by which the
// caller tells connections on a shared underlay from those on separate ones. An end of stream is
// not kept in err, so a set err means that the dial, the write or a read failed.
struct fetched {
  std::string reply, local;
  Error err;
};
// Sends one request straight through the outbound, without the kernel, and reads until the stream
// ends. HTTP/1.0 without keep-alive makes the server's close mark the end of the reply, so no
// length has to be parsed. The reply holds the response headers as well as the body. After a
// failed dial, reply and local stay empty.
fetched fetch(const constant::ProxyPtr& p, uint16_t port) {
  fetched out;
  auto c = await(p->DialContext(Context::Background(), testsupport::LoopbackMetadata(constant::NetWork::TCP, port)));
  if (!c) {
    out.err = c.error();
    return out;
  }
  const std::string req = "GET /small.txt HTTP/1.0\r\nHost: web\r\n\r\n";
  if (auto w = await((*c)->Write(std::as_bytes(std::span(req)))); !w) out.err = w.error();
  (*c)->SetReadDeadline(net::Clock::now() + 20s);
  std::vector<std::byte> buf(65536);
  // A failed write has already set err, so the loop is then skipped and the write's error is the
  // one reported.
  while (!out.err) {
    auto n = await((*c)->Read(buf));
    if (!n) {
      if (!n.error().Is(ErrEOF())) out.err = n.error();
      break;
    }
    out.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  out.local = (*c)->LocalAddr().String();
  (*c)->Close();
  return out;
}

TEST_F(SSServer, MieruOwnToOwnInEachTransportLevelAndMode) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  struct tc {
    std::string level, mode;
  };
  // An empty string leaves the option out of the entry, so the first case runs on the defaults.
  // The next six set one option alone, and the last sets both together.
  const tc cases[] = {{"", ""},
                      {"MULTIPLEXING_OFF", ""},
                      {"MULTIPLEXING_LOW", ""},
                      {"MULTIPLEXING_MIDDLE", ""},
                      {"MULTIPLEXING_HIGH", ""},
                      {"", "HANDSHAKE_STANDARD"},
                      {"", "HANDSHAKE_NO_WAIT"},
                      {"MULTIPLEXING_OFF", "HANDSHAKE_NO_WAIT"}};
  for (const std::string transport : {"TCP", "UDP"}) {
    // Makes the large download run once per transport, with the first case, while the small fetch
    // and the lookup run in each case.
    bool big = false;
    for (const auto& c : cases) {
      SCOPED_TRACE(transport + " level=" + c.level + " mode=" + c.mode);
      const uint16_t port = lowFreePort();
      std::string more;
      if (!c.level.empty()) more += ", multiplexing: " + c.level;
      if (!c.mode.empty()) more += ", handshake-mode: " + c.mode;
      const std::string proxy = mieruProxy(port, transport, more);
      // With the hint mandatory, the listener serves the outbound here only if it sends its user
      // hint. The Python test below shows the refusal of a client that sends none.
      apply(proxy, mixed, udpTunnel, tcpTunnel, mieruListener(port, transport, ", user-hint-is-mandatory: true"));
      auto curl = sh("curl -sS --max-time 30 --socks5 127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                     std::to_string(web_) + "/small.txt");
      EXPECT_EQ(curl.out, kSmall);
      EXPECT_EQ(dig(udpTunnel), "10.1.2.4\n");
      if (!big) {
        download(mixed);
        big = true;
      }

      // The outbound by itself: sequential fetches, which share an underlay unless multiplexing is off.
      auto p = adapter::ParseProxy(entry(proxy));
      ASSERT_TRUE(p) << p.error().Text();
      // A set, so fetches that report the same local address count once and its size is the number
      // of different underlay addresses seen.
      std::set<std::string> locals;
      const int n = 6;
      for (int i = 0; i < n; ++i) {
        auto f = fetch(*p, web_);
        EXPECT_FALSE(f.err) << f.err.Text();
        // Must stay an ASSERT: with a reply shorter than kSmall, the unsigned subtraction on the
        // next line would wrap and substr would throw. The tail is compared because the reply
        // begins with the HTTP headers.
        ASSERT_GE(f.reply.size(), std::string(kSmall).size());
        EXPECT_EQ(f.reply.substr(f.reply.size() - std::string(kSmall).size()), kSmall);
        locals.insert(f.local);
      }
      // With multiplexing off, six fetches must show six local addresses. At the high level at
      // least two of the six must share one, so five or fewer pass. The other levels are not held
      // to a number.
      if (c.level == "MULTIPLEXING_OFF") EXPECT_EQ(locals.size(), size_t(n));
      if (c.level == "MULTIPLEXING_HIGH") EXPECT_LT(locals.size(), size_t(n));
      auto lookup = testsupport::LookupHTest(*p, dns_);
      ASSERT_TRUE(lookup) << lookup.error().Text();
      EXPECT_EQ(*lookup, "10.1.2.4");
      (*p)->Close();
    }
  }
}

// A target that counts the connections it accepts.
struct countingTarget {
  int fd = -1;
  uint16_t port = 0;
  countingTarget() {
    // Non-blocking, so that accepted() returns once the queue is empty instead of waiting for the
    // next connection.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // The bind left the port at 0, so the system picked one; getsockname reads it back for the
    // dials.
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~countingTarget() { ::close(fd); }
  // Takes and closes the connections now waiting and returns how many there were. Each connection
  // is counted in one call, so a caller that polls must add up the results.
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }
};

TEST_F(SSServer, MieruWrongPasswordRelaysNothing) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  for (const std::string transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    const uint16_t port = lowFreePort();
    apply(mieruProxy(port, transport), mixed, udpTunnel, tcpTunnel, mieruListener(port, transport));
    countingTarget target;
    // Two ways to fail: a listed user with a wrong password, and a user the listener does not
    // have.
    for (const std::string who : {"alice", "mallory"}) {
      auto p = adapter::ParseProxy(entry("{name: w, type: mieru, server: 127.0.0.1, port: " + std::to_string(port) +
                                         ", transport: " + transport + ", username: " + who +
                                         ", password: 'wrong secret'}"));
      ASSERT_TRUE(p);
      auto c = await((*p)->DialContext(Context::Background(),
                                       testsupport::LoopbackMetadata(constant::NetWork::TCP, target.port)));
      // The dial itself must report the failure, rather than hand out a connection that breaks on
      // first use. The error has to name the target, not the mieru server; the cause after
      // "failed: " is not compared.
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().Text().find("dial to 127.0.0.1:" + std::to_string(target.port) + " failed: "),
                std::string::npos)
          << c.error().Text();
      (*p)->Close();
    }
    EXPECT_EQ(target.accepted(), 0);
    // The right password reaches the same target.
    auto p = adapter::ParseProxy(entry(mieruProxy(port, transport)));
    ASSERT_TRUE(p);
    auto c = await((*p)->DialContext(Context::Background(),
                                     testsupport::LoopbackMetadata(constant::NetWork::TCP, target.port)));
    ASSERT_TRUE(c) << c.error().Text();
    const std::string hi = "hi";
    (void)await((*c)->Write(std::as_bytes(std::span(hi))));
    int got = 0;
    // The target's connection may still be on its way when the dial and the write have returned,
    // so this polls for up to 200 x 100 ms = 20 s. It stops at the first connection seen.
    for (int i = 0; i < 200 && got == 0; ++i) {
      got += target.accepted();
      if (!got) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(got, 1);
    (*c)->Close();
    (*p)->Close();
  }
}

TEST_F(SSServer, MieruDatagramThatIsNoSocks5EndsTheAssociation) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  for (const auto transport : {TransportProtocol::TCP, TransportProtocol::UDP}) {
    const std::string name = transport == TransportProtocol::TCP ? "TCP" : "UDP";
    SCOPED_TRACE(name);
    const uint16_t port = lowFreePort();
    apply(mieruProxy(port, name), mixed, udpTunnel, tcpTunnel, mieruListener(port, name));
    // Uses the engine's client directly, as the test needs the raw stream under the packet
    // connection to write a malformed frame. It logs in as bob, apart from the kernel's own
    // outbound.
    Client client;
    ClientConfig cfg;
    cfg.User = "bob";
    cfg.Password = "bob secret";
    cfg.ServerIP = "127.0.0.1";
    cfg.Ports = {PortBinding{port, "", transport}};
    // Opens the underlay when the transport is TCP. The host is parsed as an IP address and not
    // resolved, so ServerIP must be a literal address.
    cfg.Dialer = [](ContextPtr, std::string, std::string addr) -> net::Task<Result<net::ConnPtr>> {
      auto hp = SplitHostPort(addr);
      co_return co_await net::DialTCP(HostPort(*IP::Parse(hp->first), static_cast<uint16_t>(std::stoi(hp->second))));
    };
    // Opens the underlay socket when the transport is UDP: a loopback socket on a port the system
    // picks. The arguments are ignored, since the socket is not bound to one peer.
    cfg.PacketDial = [](ContextPtr, std::string, std::string, std::string) -> net::Task<Result<net::PacketConnPtr>> {
      auto pc = inbound::ListenPacket("udp", "127.0.0.1:0");
      if (!pc) co_return Fail(pc.error());
      co_return net::PacketConnPtr(*pc);
    };
    ASSERT_FALSE(client.Store(cfg));
    ASSERT_FALSE(client.Start());
    // A SOCKS5 address: the type, four address bytes, then the port with its high byte first. Port
    // 5353 (0x14e9) would give 0x14, 0xe9.
    const socks5::Addr dns = {socks5::AtypIPv4, 127, 0, 0, 1, uint8_t(dns_ >> 8), uint8_t(dns_)};
    auto s = await(client.DialContext(Context::Background(), "udp", dns));
    ASSERT_TRUE(s) << s.error().Text();
    auto pc = NewPacketOverStream(*s);
    const std::string q = testsupport::DnsQueryHTest(0x4242);
    ASSERT_TRUE(await(pc->WriteTo(std::as_bytes(std::span(q)), HostPort(IP::V4(127, 0, 0, 1), dns_))));
    pc->SetReadDeadline(net::Clock::now() + 20s);
    std::vector<std::byte> buf(1500);
    // A good exchange comes first, to show that the association works; the end of the stream
    // further down can then be put down to the bad frame.
    auto r = await(pc->ReadFrom(buf));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->second.String(), "127.0.0.1:" + std::to_string(dns_));
    EXPECT_GT(r->first, 16u);
    // A frame whose content is no SOCKS5 UDP datagram (a fragment number of 1): the server ends the stream.
    const uint8_t bad[] = {0, 0, 4, 0, 0, 1, 1, 0xff};
    // Written to the stream itself, because pc->WriteTo takes just the content and the address and
    // would build a well-formed datagram around them.
    ASSERT_TRUE(await((*s)->Write(std::as_bytes(std::span(bad)))));
    (*s)->SetReadDeadline(net::Clock::now() + 20s);
    auto end = await((*s)->Read(buf));
    ASSERT_FALSE(end);
    // It has to be an end of stream and not just any error: a server that merely dropped the frame
    // would leave the read to run into its deadline, which must not pass.
    EXPECT_TRUE(end.error().Is(ErrEOF())) << end.error().Text();
    client.Stop();
  }
}

// The value for the traffic-pattern option, with the low-entropy part set and the other parts left
// absent.
std::string lowEntropyPattern(int mode, int rotation) {
  TrafficPattern p;
  p.LowEntropy = TrafficPattern::LowEntropyPattern{mode, rotation};
  return EncodeTrafficPattern(p);
}

// A client in low-entropy mode sends its data as type 10 in its mode; the server answers as type 11 in its own
// mode, else in the client's; a server in low-entropy mode answers a plain client plainly.
TEST_F(SSServer, MieruLowEntropyBothWays) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  const std::string d = dir_.string(), out = d + "/le-got.bin";
  testsupport::WriteRandomFile(d + "/www/mid.bin", 1u << 20, 11);
  struct tc {
    std::string transport;
    int client, clientRotation, server, serverRotation;
  };
  // Mode 0 on a side means that its traffic-pattern option is left out. The rows cover a client
  // pattern alone, a server pattern alone and both with different modes, over each transport.
  const tc cases[] = {{"TCP", 1, 0, 0, 0},  {"TCP", 3, 5, 0, 0},   {"TCP", 2, 0, 4, 48}, {"TCP", 0, 0, 4, 0},
                      {"UDP", 2, 32, 0, 0}, {"UDP", 4, 15, 1, 7}, {"UDP", 0, 0, 3, 0}};
  const auto keys = wirelog::keysOf("alice", "alice secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport + " client mode " + std::to_string(c.client) + " server mode " +
                 std::to_string(c.server));
    const uint16_t port = lowFreePort();
    std::mutex mu;
    // Raw bytes per relay connection and direction, guarded by mu while the relay runs. They are
    // joined before parsing, since a TCP read can end in the middle of a segment. Declared ahead
    // of the relay, they outlive the callback that refers to them.
    std::map<int, std::vector<uint8_t>> up, down;
    std::unique_ptr<testsupport::TCPRelay> tcp;
    std::unique_ptr<wirelog::lossyRelay> udp;
    uint16_t via = 0;
    if (c.transport == "TCP") {
      tcp = std::make_unique<testsupport::TCPRelay>(
          [port] { return wirelog::tcpTo(port); },
          [&](int conn, bool toServer, const uint8_t* b, size_t n) {
            std::lock_guard lk(mu);
            auto& v = toServer ? up[conn] : down[conn];
            v.insert(v.end(), b, b + n);
          });
      via = tcp->Port();
    } else {
      udp = std::make_unique<wirelog::lossyRelay>(port);
      // The outbound dials this port instead of the listener's, so its traffic passes through the
      // relay, which forwards it to the listener.
      via = udp->Port();
    }
    std::string more, lmore;
    if (c.client) more = ", traffic-pattern: '" + lowEntropyPattern(c.client, c.clientRotation) + "'";
    if (c.server) lmore = ", traffic-pattern: '" + lowEntropyPattern(c.server, c.serverRotation) + "'";
    apply(mieruProxy(via, c.transport, more), mixed, udpTunnel, tcpTunnel, mieruListener(port, c.transport, lmore));
    auto curl = sh("curl -sS --max-time 60 -o " + out + " -w '%{http_code}' --socks5 127.0.0.1:" +
                   std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/mid.bin");
    EXPECT_EQ(curl.out, "200");
    EXPECT_EQ(sh("cmp " + out + " " + d + "/www/mid.bin && echo same").out, "same\n");
    EXPECT_EQ(dig(udpTunnel), "10.1.2.4\n");

    std::vector<Metadata> ups, downs;
    if (tcp) {
      // Destroys the relay before the maps are read, as the loop below reads them without taking
      // mu.
      tcp.reset();
      for (auto& [conn, bytes] : up) {
        // Opening the client's direction also yields the key that fitted. The server's direction
        // is then opened with that key alone, given three times to fill the array of candidates.
        // If no key was found, the answers on that connection cannot be opened and are skipped.
        std::optional<Key> k;
        auto u = wirelog::openStream(keys, bytes, k);
        ups.insert(ups.end(), u.begin(), u.end());
        if (!k) continue;
        auto dn = wirelog::openStream({*k, *k, *k}, down[conn], k);
        downs.insert(downs.end(), dn.begin(), dn.end());
      }
    } else {
      // Each datagram is opened on its own, without state from earlier ones. Those that do not
      // open with alice's keys are left out.
      for (const auto& p : udp->Log())
        if (auto md = wirelog::openDatagram(keys, p.packet)) (p.toServer ? ups : downs).push_back(*md);
    }
    // The server's own pattern wins over the client's, but only for a client that uses low
    // entropy. Client 2/0 with server 4/48 gives up 2/0 and down 4/48; client 3/5 with server 0
    // gives 3/5 both ways; client 0 with server 4 gives plain both ways.
    const int wantUp = c.client, wantDown = c.client ? (c.server ? c.server : c.client) : 0;
    const int wantUpRotation = c.clientRotation, wantDownRotation = c.server ? c.serverRotation : c.clientRotation;
    struct side {
      const char* name;
      const std::vector<Metadata>& segs;
      int mode, rotation;
      Proto plain, low;
    };
    for (const side& s : {side{"up", ups, wantUp, wantUpRotation, Proto::DataClientToServer,
                               Proto::DataClientToServerLowEntropy},
                          side{"down", downs, wantDown, wantDownRotation, Proto::DataServerToClient,
                               Proto::DataServerToClientLowEntropy}}) {
      SCOPED_TRACE(s.name);
      int plain = 0, low = 0, other = 0;
      // A low-entropy segment counts as low only with the expected mode and rotation; with others
      // it lands in other, as does data of the wrong direction. Segments that carry no data are
      // not counted.
      for (const auto& m : s.segs) {
        if (m.Type == s.plain) ++plain;
        else if (m.Type == s.low && m.LowEntropyMode == s.mode && m.MaskRotation == s.rotation) ++low;
        else if (IsDataProto(m.Type)) ++other;
      }
      EXPECT_EQ(other, 0);
      // Without this check, a capture from which nothing could be opened would pass, since the
      // counts around it would all be zero.
      EXPECT_GT(s.mode ? low : plain, 0);
      EXPECT_EQ(s.mode ? plain : low, 0);
    }
  }
}

TEST(MieruOptions, OutboundAndListenerChecksInOrder) {
  struct tc {
    std::string entry, err;
  };
  const std::string head = "{name: m, type: mieru, server: 127.0.0.1, transport: TCP, username: u, password: p";
  const tc cases[] = {
      {head + ", port: 443, port-range: 2000-2100}",
       "failed to build mieru client config: failed to validate mieru option: port and port-range cannot be set at "
       "the same time"},
      {head + ", port-range: 2100-2000}", "begin port must be less than or equal to end port"},
      {head + ", port-range: x}", "invalid port-range format"},
      {head + ", port-range: 0-10}", "begin port must be between 1 and 65535"},
      {head + ", port-range: 10-70000}", "end port must be between 1 and 65535"},
      {head + "}", "either port or port-range must be set"},
      {head + ", port: 70000}", "port must be between 1 and 65535"},
      {"{name: m, type: mieru, server: 127.0.0.1, port: 1, transport: tcp, username: u, password: p}",
       "transport must be TCP or UDP"},
      {head + ", port: 1, multiplexing: MULTIPLEXING_SOME}", "invalid multiplexing level: MULTIPLEXING_SOME"},
      {head + ", port: 1, handshake-mode: HANDSHAKE_FAST}", "invalid handshake mode: HANDSHAKE_FAST"},
      {head + ", port: 1, traffic-pattern: '!!'}", "failed to decode traffic pattern \"!!\": "},
      {head + ", port: 1, traffic-pattern: 'GgQIARBl'}", "invalid traffic pattern \"GgQIARBl\": "},
      {"{name: m, type: mieru, server: 127.0.0.1, port: 1, transport: TCP, username: '', password: p}",
       "username is empty"},
  };
  // The expected text is looked for anywhere in the error, so most rows give just the telling part
  // and the first shows the full chain of prefixes. The two traffic-pattern rows differ in stage:
  // '!!' fails to decode, while the other decodes and is then refused by the checks.
  for (const auto& c : cases) {
    auto p = adapter::ParseProxy(entry(c.entry));
    ASSERT_FALSE(p) << c.entry;
    EXPECT_NE(p.error().Text().find(c.err), std::string::npos) << p.error().Text();
  }

  outbound::MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.PortRange = "2000-2100";
  o.Transport = "TCP";
  o.UserName = "u";
  o.Password = "p";
  auto m = outbound::NewMieru(o);
  ASSERT_TRUE(m) << m.error().Text();
  // With a range, the outbound gives its first port as its address; the engine still receives the
  // whole range as text.
  EXPECT_EQ((*m)->Addr(), "127.0.0.1:2000");
  EXPECT_FALSE((*m)->Client().Load()->Multiplexing) << "the engine's own default";
  EXPECT_EQ((*m)->Client().Load()->Ports.front().PortRange, "2000-2100");
  o.Multiplexing = "MULTIPLEXING_LOW";
  // The option struct is reused, so the second outbound keeps the range and differs in
  // multiplexing and server. An IPv6 server must come out in brackets, or its port could not be
  // told from the address.
  o.Server = "::1";
  m = outbound::NewMieru(o);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Client().Load()->Multiplexing, 2);
  EXPECT_EQ((*m)->Addr(), "[::1]:2000");

  const tc listeners[] = {
      {"{name: l, type: mieru, port: 8000, transport: udp, users: {a: b}}", "transport must be TCP or UDP"},
      {"{name: l, type: mieru, port: 8000, transport: TCP}",
       "failed to build mieru server config: failed to validate mieru option: users is empty"},
      {"{name: l, type: mieru, port: 8000, transport: TCP, users: {a: ''}}", "password is empty"},
      {"{name: l, type: mieru, transport: TCP, users: {a: b}}", "port is not set"},
  };
  for (const auto& c : listeners) {
    auto l = listener::ParseListener(entry(c.entry));
    ASSERT_FALSE(l) << c.entry;
    EXPECT_NE(l.error().Text().find(c.err), std::string::npos) << l.error().Text();
  }
  auto l = listener::ParseListener(entry("{name: l, type: mieru, port: '8000,9000-9010', transport: UDP, users: {a: b}}"));
  ASSERT_TRUE(l) << l.error().Text();
  auto* e = dynamic_cast<listener::entries::Mieru*>(l->get());
  ASSERT_TRUE(e);
  // Each item of the port list becomes its own binding with one of its two fields filled: 8000
  // gives a number and an empty range, 9000-9010 gives 0 and the range text. The transport is
  // repeated in both.
  EXPECT_EQ(e->Server().Ports, (std::vector<PortBinding>{{8000, "", TransportProtocol::UDP},
                                                          {0, "9000-9010", TransportProtocol::UDP}}));
  EXPECT_EQ(e->Server().Users.size(), 1u);
  EXPECT_FALSE(e->Server().UserHintIsMandatory);
}

TEST_F(SSServer, MieruPythonClientFetchesThroughTheListener) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort(), port = lowFreePort();
  apply(mieruProxy(port, "TCP"), mixed, udpTunnel, tcpTunnel, mieruListener(port, "TCP"));
  const std::string d = dir_.string(), log = d + "/mieru-client.log", out = d + "/mieru-got.bin";
  testsupport::ScriptNode client(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/mieru_client.py",
                                 {"--server", std::to_string(port), "--user", "bob", "--password", "bob secret",
                                  "--target", "127.0.0.1:" + std::to_string(web_)},
                                 log);
  ASSERT_NE(client.Port, 0);
  // The second round goes through the same client process, so serving one download must not leave
  // it or the listener unable to serve another.
  for (int i = 0; i < 2; ++i) {
    auto curl = sh("curl -sS --max-time 60 -o " + out + " -w '%{http_code} %{size_download}' http://127.0.0.1:" +
                   std::to_string(client.Port) + "/big.bin");
    EXPECT_EQ(curl.out, "200 " + std::to_string(kBig)) << testsupport::readFile(log);
    EXPECT_EQ(sh("cmp " + out + " " + d + "/www/big.bin && echo same").out, "same\n");
  }
  // A wrong password gets no reply at all.
  testsupport::ScriptNode wrong(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/mieru_client.py",
                                {"--server", std::to_string(port), "--user", "bob", "--password", "guess",
                                 "--target", "127.0.0.1:" + std::to_string(web_)},
                                log + ".wrong");
  ASSERT_NE(wrong.Port, 0);
  auto curl = sh("curl -sS --max-time 5 http://127.0.0.1:" + std::to_string(wrong.Port) + "/small.txt");
  EXPECT_EQ(curl.out, "");
  // An empty curl result alone could also come from a reply the client failed to pass on, so the
  // client's log is searched as well.
  EXPECT_EQ(testsupport::readFile(log + ".wrong").find("reply"), std::string::npos);

  // A client without a user hint: served, unless the listener makes the hint mandatory.
  for (bool mandatory : {false, true}) {
    SCOPED_TRACE(mandatory ? "hint mandatory" : "hint optional");
    const uint16_t hinted = lowFreePort();
    apply(mieruProxy(hinted, "TCP"), mixed, udpTunnel, tcpTunnel,
          mieruListener(hinted, "TCP", mandatory ? ", user-hint-is-mandatory: true" : ""));
    testsupport::ScriptNode bare(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/mieru_client.py",
                                 {"--server", std::to_string(hinted), "--user", "bob", "--password", "bob secret",
                                  "--target", "127.0.0.1:" + std::to_string(web_), "--no-hint"},
                                 log + ".bare");
    ASSERT_NE(bare.Port, 0);
    auto got = sh("curl -sS --max-time 5 http://127.0.0.1:" + std::to_string(bare.Port) + "/small.txt");
    // Both rounds use the right password, so the option is the only thing that decides between the
    // file and an empty result.
    EXPECT_EQ(got.out, mandatory ? "" : kSmall);
  }

  // In low-entropy mode: the listener takes its segments and answers in the same form.
  apply(mieruProxy(port, "TCP"), mixed, udpTunnel, tcpTunnel, mieruListener(port, "TCP"));
  testsupport::WriteRandomFile(d + "/www/py-le.bin", 64u << 10, 13);
  testsupport::ScriptNode low(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/mieru_client.py",
                              {"--server", std::to_string(port), "--user", "bob", "--password", "bob secret",
                               "--target", "127.0.0.1:" + std::to_string(web_), "--low-entropy", "3", "--rotation",
                               "32"},
                              log + ".le");
  ASSERT_NE(low.Port, 0);
  auto le = sh("curl -sS --max-time 60 -o " + out + " -w '%{http_code}' http://127.0.0.1:" +
               std::to_string(low.Port) + "/py-le.bin");
  EXPECT_EQ(le.out, "200") << testsupport::readFile(log + ".le");
  EXPECT_EQ(sh("cmp " + out + " " + d + "/www/py-le.bin && echo same").out, "same\n");
  std::string forms;
  // The client may write its summary after curl has finished, so the log is polled for up to 100 x
  // 100 ms = 10 s. The text is kept from "low-entropy " to the end of that line.
  for (int i = 0; i < 100 && forms.empty(); ++i) {
    const auto text = testsupport::readFile(log + ".le");
    if (auto at = text.find("low-entropy "); at != std::string::npos) forms = text.substr(at, text.find('\n', at) - at);
    else std::this_thread::sleep_for(100ms);
  }
  // No plain segments and a low-entropy count other than zero. If the line never appeared, forms
  // is empty and this first check fails; the second would pass on its own.
  EXPECT_NE(forms.find("plain 0"), std::string::npos) << forms;
  EXPECT_EQ(forms.find("low-entropy 0 "), std::string::npos) << forms;
}

}  // namespace
}  // namespace korvel::mieru
