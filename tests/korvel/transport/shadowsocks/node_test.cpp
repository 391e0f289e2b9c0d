// The "ss" outbound in a running kernel (mixed port, tunnels) against Debian's ss-server in each method both
// know: a 10 MiB download through curl, DNS over UDP through a udp tunnel with dig, and a client that half-closes;
// then the entry's own checks and the refusals that send nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/net/listener.h"
#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/http/server.h"
#include "korvel/transport/vmess/websocket.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/script_node.h"
#include "tests/support/shell.h"
#include "tests/support/test_certs.h"

#include "korvel/transport/gost/gost.h"
#include "korvel/transport/mux/session.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"

namespace korvel::shadowsocks {
namespace {

using namespace sstest_kernel;
namespace web = ::korvel::http;
TEST_F(SSServer, EachSharedMethodCarriesTCPAndUDP) {
  const char* methods[] = {"aes-128-gcm",   "aes-192-gcm",   "aes-256-gcm", "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                           "aes-128-ctr",   "aes-192-ctr",   "aes-256-ctr", "chacha20-ietf",
                           "chacha20",      "rc4-md5"};
  // The local ports are chosen once, and every round applies a new configuration on the same
  // three; only the ss-server port changes with the method.
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  for (const char* m : methods) {
    SCOPED_TRACE(m);
    const uint16_t port = lowFreePort();
    // -u makes ss-server relay UDP besides TCP, which the dig query needs. The wait below sees
    // only the TCP side.
    testsupport::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                     "secret pass", "-m", m, "-u", "-t", "30"});
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    apply("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) + ", cipher: " + m +
              ", password: 'secret pass', udp: true}",
          mixed, udpTunnel, tcpTunnel);

    download(mixed);

    // With +short dig prints just the address and a newline, so the whole output can be compared.
    auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
    EXPECT_EQ(dig.out, "10.1.2.4\n");

    // The client's half-close reaches ss-server, which ends the pair on it (what ss-local's own clients get):
    // the stream ends at once, not when the keep-alive origin gives up.
    const auto start = std::chrono::steady_clock::now();
    halfClose(tcpTunnel, "GET /small.txt HTTP/1.1\r\nHost: web\r\n\r\n");
    // Five seconds is well below ss-server's idle timeout of 30 (-t), so a stream that ended
    // merely by running idle would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// The Python node of tests/support on a free port.
class Node : public testsupport::ScriptNode {
 public:
  Node(std::vector<std::string> args, const std::string& log)
      : ScriptNode(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/ss_node.py", std::move(args), log) {}
};

// The bytes count up from the seed, so key(16, 1) encodes 01 to 10 in hex. The 2022 methods take
// the key itself in base64 rather than a passphrase, and n must equal the cipher's key length.
// Different seeds give different keys of equal length.
std::string key(size_t n, uint8_t seed) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed + i);
  return EncodeBase64(k, Base64::Std);
}

// Each method is tried on two paths: the kernel's ports with curl and dig, and a lookup straight
// on the parsed outbound. The node is the same for both, so if only one path fails the fault lies
// on the client's side.
TEST_F(SSServer, EachEditionOf2022FetchesAndAnswersDNS) {
  const std::string log = dir_.string() + "/node.log";
  struct row {
    const char* method;
    size_t keyLen;
    bool identity;
  };
  // The key length follows the cipher: 16 bytes for the aes-128 methods, 32 for aes-256 and for
  // both ChaCha variants. The last two rows repeat the AES-GCM methods with an identity key in
  // front of the user key.
  const row rows[] = {
      {"2022-blake3-aes-128-gcm", 16, false}, {"2022-blake3-aes-256-gcm", 32, false},
      {"2022-blake3-aes-128-ccm", 16, false}, {"2022-blake3-aes-256-ccm", 32, false},
      {"2022-blake3-chacha20-poly1305", 32, false}, {"2022-blake3-chacha8-poly1305", 32, false},
      {"2022-blake3-aes-128-gcm", 16, true},
      {"2022-blake3-aes-256-gcm", 32, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + (r.identity ? " with an identity key" : ""));
    const std::string user = key(r.keyLen, 1), ident = key(r.keyLen, 100);
    std::vector<std::string> args = {"--method", r.method, "--password", user};
    if (r.identity) args.insert(args.end(), {"--identity", ident});
    Node node(args, log);
    ASSERT_NE(node.Port, 0);
    // The identity key comes first, then a colon, then the user key. Base64 has no colon in its
    // alphabet, so the split is unambiguous.
    const std::string password = r.identity ? ident + ":" + user : user;
    auto p = adapter::ParseProxy(entry("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(node.Port) +
                                       ", cipher: " + r.method + ", password: '" + password + "', udp: true}"));
    ASSERT_TRUE(p) << p.error().Text();
    auto [page, dns] = throughKernel("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(node.Port) +
                                     ", cipher: " + std::string(r.method) + ", password: '" + password + "', udp: true}");
    EXPECT_EQ(page, kSmall) << testsupport::readFile(log);
    EXPECT_EQ(dns, "10.1.2.4\n");
    auto ip = lookup(*p);
    ASSERT_TRUE(ip) << ip.error().Text() << testsupport::readFile(log);
    EXPECT_EQ(*ip, "10.1.2.4");

    // A user key the node does not know fails both ways.
    const std::string other = key(r.keyLen, 7);
    auto [none, noDNS] = throughKernel("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(node.Port) +
                                       ", cipher: " + std::string(r.method) + ", password: '" +
                                       (r.identity ? ident + ":" + other : other) + "', udp: true}");
    EXPECT_EQ(none, "");
    // The page must be empty, but dig may print a message of its own when it gets no answer, so
    // only the absence of the address is checked.
    EXPECT_EQ(noDNS.find("10.1.2.4"), std::string::npos) << noDNS;
  }
}

// The classic ChaCha8 method, which ss-server lacks, against the node's own 8-round ChaCha.
TEST_F(SSServer, ChaCha8ReachesTheNode) {
  const std::string log = dir_.string() + "/chacha8.log";
  Node node({"--method", "chacha8-ietf-poly1305", "--password", "secret pass"}, log);
  ASSERT_NE(node.Port, 0);
  // The entry stops inside the open quote of the password; each use adds the password, the closing
  // quote and the rest, so the two runs differ in the password alone.
  const std::string proxy = "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(node.Port) +
                            ", cipher: chacha8-ietf-poly1305, password: '";
  auto [page, dns] = throughKernel(proxy + "secret pass', udp: true}");
  EXPECT_EQ(page, kSmall) << testsupport::readFile(log);
  EXPECT_EQ(dns, "10.1.2.4\n");
  auto [none, noDNS] = throughKernel(proxy + "other pass', udp: true}");
  EXPECT_EQ(none, "");
  EXPECT_EQ(noDNS.find("10.1.2.4"), std::string::npos) << noDNS;
}

// The node answers with one deliberate fault at a time, and the client has to drop what it
// receives. "old-time" and "bad-tag" spoil both the page and the DNS answer; each of the other two
// spoils only one of them.
TEST_F(SSServer, NodeFaultsFail) {
  const std::string log = dir_.string() + "/faults.log";
  const std::string user = key(16, 1);
  for (const char* fault : {"wrong-salt", "old-time", "bad-tag", "wrong-session"}) {
    SCOPED_TRACE(fault);
    Node node({"--method", "2022-blake3-aes-128-gcm", "--password", user, "--fault", fault}, log);
    ASSERT_NE(node.Port, 0);
    auto [page, dns] = throughKernel("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(node.Port) +
                                     ", cipher: 2022-blake3-aes-128-gcm, password: '" + user + "', udp: true}");
    // The echoed salt is in the stream only, the session in the packets only.
    const std::string f = fault;
    // wrong-salt gives no page but a good DNS answer, and wrong-session gives the page but no DNS
    // answer. The half that still works shows that the node was reachable and that the fault
    // itself caused the failure.
    EXPECT_EQ(page, f == "wrong-session" ? kSmall : "");
    EXPECT_EQ(dns.find("10.1.2.4") != std::string::npos, f == "wrong-salt") << dns;
  }
}

TEST_F(SSServer, UDPOverTCPReachesDNS) {
  const std::string log = dir_.string() + "/uot.log";
  Node node({"--method", "aes-128-gcm", "--password", "pw"}, log);
  ASSERT_NE(node.Port, 0);
  // Version 0 stands for a version left unset and behaves as 1: the node is expected to log "uot
  // 1" for both.
  for (int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    // One node serves all three rounds and the checks search for a substring. Without this the
    // line written for version 0 would satisfy the check for version 1.
    std::filesystem::remove(log);
    auto p = adapter::ParseProxy(entry("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(node.Port) +
                                       ", cipher: aes-128-gcm, password: pw, udp: true, udp-over-tcp: true, "
                                       "udp-over-tcp-version: " + std::to_string(version) + "}"));
    ASSERT_TRUE(p);
    EXPECT_TRUE((*p)->SupportUOT());
    auto ip = lookup(*p);
    ASSERT_TRUE(ip) << ip.error().Text() << testsupport::readFile(log);
    EXPECT_EQ(*ip, "10.1.2.4");
    const auto text = testsupport::readFile(log);
    // A version 2 request names a destination up front, which the node logs; version 1 has no such
    // request, hence the dash.
    const std::string want = version == 2 ? "uot 2 connect=0 127.0.0.1:" + std::to_string(dns_) : "uot 1 connect=0 -";
    EXPECT_NE(text.find(want), std::string::npos) << text;
    // The number is the packet's size: a plain A query for h.test has a 12-byte header, 8 bytes of
    // name and 4 of type and class, 24 together. So the datagram arrived with its own length and
    // destination, whatever the version.
    EXPECT_NE(text.find("uot-packet 127.0.0.1:" + std::to_string(dns_) + " 24"), std::string::npos) << text;
  }
}

// The reply read straight off the outbound's connection, as delay tests do, with and without a read deadline,
// from ss-server and from the Python node in both its framings: each read hands over what has arrived, and the
// origin's close reaches the reader as the end of the stream.
TEST_F(SSServer, DirectReadsOfTheOutboundConnGetTheReply) {
  const uint16_t port = lowFreePort();
  testsupport::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "secret pass",
                                   "-m", "aes-128-gcm", "-t", "30"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  const std::string user = key(16, 1);
  Node node({"--method", "2022-blake3-aes-128-gcm", "--password", user}, dir_.string() + "/direct.log");
  ASSERT_NE(node.Port, 0);
  Node classic({"--method", "aes-128-gcm", "--password", "pw"}, dir_.string() + "/direct.log");
  ASSERT_NE(classic.Port, 0);
  const std::string nodes[] = {
      "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
          ", cipher: aes-128-gcm, password: 'secret pass'}",
      "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(node.Port) +
          ", cipher: 2022-blake3-aes-128-gcm, password: '" + user + "'}",
      "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(classic.Port) +
          ", cipher: aes-128-gcm, password: pw}",
  };
  // The blank line belongs to the expected ending, so a reply counts as complete only when the
  // header has ended and the page follows it whole.
  const std::string body = std::string("\r\n\r\n") + kSmall;
  for (const auto& n : nodes) {
    for (bool deadline : {false, true}) {
      for (bool close : {false, true}) {
        SCOPED_TRACE(n + (deadline ? ", a read deadline" : "") + (close ? ", read to the end" : ", keep-alive"));
        auto p = adapter::ParseProxy(entry(n));
        ASSERT_TRUE(p) << p.error().Text();
        auto c = await((*p)->DialContext(Context::Background(), to(constant::NetWork::TCP, web_)));
        ASSERT_TRUE(c) << c.error().Text();
        // HTTP/1.0 with "Connection: close" makes the origin hang up after the page; HTTP/1.1
        // leaves the connection open. The reader below must know which one was sent, or it would
        // wait for an end that does not come.
        const std::string get = std::string(close ? "GET /small.txt HTTP/1.0\r\nConnection: close\r\n"
                                                  : "GET /small.txt HTTP/1.1\r\n") + "Host: web\r\n\r\n";
        ASSERT_TRUE(await((*c)->Write(sstest::bytesOf(get))));
        if (deadline) (*c)->SetReadDeadline(net::Clock::now() + 20s);
        // Keep-alive leaves the stream open, so there the bytes themselves end the wait; else the node's end.
        auto reading = socktest::start([](net::ConnPtr c, std::string body, bool close) -> net::Task<std::string> {
          // The coroutine gets its connection, body and flag as parameters, which are copied into
          // its frame. Captures would live in the temporary lambda, which is gone by the time the
          // coroutine resumes.
          std::string got;
          std::vector<std::byte> buf(16384);
          while (close || !got.ends_with(body)) {
            auto r = co_await c->Read(buf);
            // The end of the stream is the normal finish. Any other error is added to the text in
            // brackets, so the ends_with check fails and the message shows the reason.
            if (!r) co_return r.error().Is(ErrEOF()) ? got : got + " [" + r.error().Text() + "]";
            got.append(reinterpret_cast<const char*>(buf.data()), *r);
          }
          co_return got;
        }(*c, body, close));
        // The limit is shorter than the 20 s read deadline on purpose: data handed over only when
        // the deadline strikes counts as a stall. The Close that follows releases a read still
        // pending, so that get() can return.
        const bool done = reading.wait_for(5s) == std::future_status::ready;
        (*c)->Close();
        const auto got = reading.get();
        EXPECT_TRUE(done) << "stalled after: " << got;
        EXPECT_TRUE(got.starts_with("HTTP/1.")) << got;
        EXPECT_TRUE(got.ends_with(body)) << got;
      }
    }
  }
}

// The delay test of each node against the loopback origin: a passed test, so a positive delay.
TEST_F(SSServer, URLTestOfEachNodeGivesADelay) {
  const uint16_t port = lowFreePort();
  testsupport::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "secret pass",
                                   "-m", "aes-128-gcm", "-t", "30"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  const std::string user = key(16, 1);
  Node node({"--method", "2022-blake3-aes-128-gcm", "--password", user}, dir_.string() + "/urltest.log");
  ASSERT_NE(node.Port, 0);
  const std::string nodes[] = {
      "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
          ", cipher: aes-128-gcm, password: 'secret pass'}",
      "{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(node.Port) +
          ", cipher: 2022-blake3-aes-128-gcm, password: '" + user + "'}",
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(web_) + "/small.txt";
  for (const auto& n : nodes) {
    SCOPED_TRACE(n);
    auto p = adapter::ParseProxy(entry(n));
    ASSERT_TRUE(p) << p.error().Text();
    // The range 200 to 200 accepts that one status, so an error page served by the origin would
    // not count as a passed test.
    auto testing = socktest::start((*p)->URLTest(Context::Background(), url, {utils::Range<uint16_t>(200, 200)}));
    if (testing.wait_for(10s) != std::future_status::ready) {
      // FAIL leaves the test at once, while the unfinished coroutine goes on using the proxy. This
      // extra reference is never released, so the object outlives the test.
      new constant::ProxyPtr(*p);  // the stalled test still runs on it
      FAIL() << "the delay test stalled";
    }
    auto d = testing.get();
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_GE(*d, 1);
    EXPECT_TRUE((*p)->AliveForTestUrl(url));
    // The result is also kept in the proxy under the tested URL, and it must be the same number
    // that the call returned.
    EXPECT_EQ((*p)->LastDelayForTestUrl(url), *d);
  }
}

// With "none" the stream is in the clear: the version 2 request and the first packet header, byte for byte; a
// packet to a name too long for its length byte is refused and the association goes on.
TEST(SSOption, UDPOverTCPv2Bytes) {
  // Port 0 lets the system choose a free port; the entry below is built from the one it picked.
  auto ln = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln);
  const auto port = (*ln)->Addr().Port();
  auto p = adapter::ParseProxy(entry("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                                     ", cipher: none, password: x, udp: true, udp-over-tcp: true, "
                                     "udp-over-tcp-version: 2}"));
  ASSERT_TRUE(p);
  // Accepting starts before the association is opened, because the next await does not return
  // until the outbound has connected.
  auto accepted = socktest::start((*ln)->Accept());
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = 53;
  auto pc = await((*p)->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc) << pc.error().Text();
  auto peer = accepted.get();
  ASSERT_TRUE(peer);
  // Sent ahead of the valid packet, so that any byte of the refused one would show up in the
  // comparison below.
  auto tooLong = await((*pc)->WriteTo(sstest::bytesOf("x"), HostPort(std::string(256, 'a'), 53)));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "address type not supported");
  ASSERT_TRUE(await((*pc)->WriteTo(sstest::bytesOf("ping"), HostPort(IP::V4(127, 0, 0, 1), 53))));
  const std::string host = "sp.v2.udp-over-tcp.arpa";
  const std::string want = socktest::bytes({3, static_cast<int>(host.size())}) + host + socktest::bytes({0, 0}) +
                           socktest::bytes({0, 1, 127, 0, 0, 1, 0, 53}) + socktest::bytes({0, 127, 0, 0, 1, 0, 53, 0, 4}) +
                           "ping";
  EXPECT_EQ(socktest::readN(*peer, want.size()), want);
  (*pc)->Close();
  (*ln)->Close();
}

// Parsing alone is tested: nothing listens on port 1 and no row dials. An unknown plugin name
// builds without error, whereas a known plugin with bad options is refused.
TEST(SSOption, ConstructionChecks) {
  struct row {
    std::string more;
    std::string error;  // empty: built
  };
  // Method names are matched by case, so the upper-case spelling is unknown. Version 0 passes as
  // the default and 3 is refused. A method may also be recognised and still be turned down, with
  // "not supported yet" in place of "unknown method".
  const std::vector<row> rows = {
      {"cipher: aes-128-gcm", ""},
      {"cipher: AES-128-GCM", "ss 127.0.0.1:1 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"cipher: aes-128-gcm, udp-over-tcp: true, udp-over-tcp-version: 3",
       "ss 127.0.0.1:1 unknown udp over tcp protocol version: 3"},
      {"cipher: aes-128-gcm, udp-over-tcp: true, udp-over-tcp-version: 0", ""},
      {"cipher: aes-128-gcm, plugin: obfs", "ss 127.0.0.1:1 obfs mode error: "},
      {"cipher: aes-128-gcm, plugin: kcptun", ""},
      {"cipher: aes-128-gcm, plugin: kcptun, plugin-opts: {conn: 65536}",
       "ss 127.0.0.1:1 initialize kcptun-plugin error: kcptun: conn 65536 out of range 1-65535"},
      {"cipher: aes-128-gcm, plugin: something-else", ""},
      {"cipher: aegis-256", ""},
      {"cipher: deoxys-ii-256-128", ""},
      {"cipher: aez-384", "ss 127.0.0.1:1 cipher: aez-384 initialize error: not supported yet"},
      {"cipher: rabbit128-poly1305", "ss 127.0.0.1:1 cipher: rabbit128-poly1305 initialize error: not supported yet"},
  };
  for (const auto& r : rows) {
    auto p = adapter::ParseProxy(entry("{name: s, type: ss, server: 127.0.0.1, port: 1, password: pw, " + r.more + "}"));
    // A built proxy is mapped to the empty string, so one comparison covers both outcomes and an
    // unexpected error is printed in full.
    EXPECT_EQ(p ? std::string() : p.error().Text(), r.error) << r.more;
    if (p) {
      EXPECT_EQ((*p)->Type(), constant::AdapterType::Shadowsocks);
      // The tunnel carries streams only, so UDP goes over TCP whatever the entry says.
      if (r.more.find("kcptun") != std::string::npos) {
        EXPECT_TRUE((*p)->SupportUOT());
      }
    }
  }
}

// A node that notes what the client sent: a name too long for its length byte is refused before any byte.
TEST(SSOption, ALongNameSendsNothing) {
  auto ln = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln) << ln.error().Text();
  const auto port = (*ln)->Addr().Port();
  auto p = adapter::ParseProxy(entry("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                                     ", password: pw, cipher: aes-128-gcm}"));
  ASSERT_TRUE(p);
  auto m = std::make_shared<constant::Metadata>();
  // 256 is the first length that one byte cannot hold. It is a host name, not an address, so it
  // has to be written into the request as it is.
  m->Host = std::string(256, 'a');
  m->DstPort = 80;
  // The outbound connects before it finds the name unusable, so the listener does get a
  // connection, and accepting has to run beside the dial.
  auto accepted = socktest::start((*ln)->Accept());
  auto c = await((*p)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("address type not supported"), std::string::npos) << c.error().Text();
  auto peer = accepted.get();
  ASSERT_TRUE(peer);
  // Reading to the end proves two things: no byte was sent, and the failed dial closed its
  // connection, without which this read would have no end.
  EXPECT_EQ(socktest::readAll(*peer), "");
  (*ln)->Close();
}

namespace {

// Gives the pin in the form the "fingerprint" option takes here: the SHA-256 of the certificate's
// DER bytes as 64 lower-case digits. The high half of each byte comes first, so 0xa3 becomes "a3".
std::string sha256Hex(const std::string& der) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// The kernel's own WebSocket server handler in front of a TCP target: every upgraded stream (WebSocket or the
// HTTP-upgrade variant) is relayed to it; with smux, every stream of an smux session inside it.
class wsFront {
 public:
  // A constructor cannot return an error, so a failed listen leaves Port at 0, and the tests
  // assert that it is not 0 before they use the front.
  explicit wsFront(uint16_t target, bool smux = false) {
    auto l = inbound::Listen("tcp", "127.0.0.1:0");
    if (!l) return;
    l_ = *l;
    Port = l_->Addr().Port();
    // Target and flag are captured by value, since the handler runs long after the constructor has
    // returned.
    web::Handler h = [target, smux](web::ResponseWriter& w, web::ServerRequest& r) -> net::Task<void> {
      auto ws = co_await vmess::StreamUpgradedWebsocketConn(w, r);
      if (!ws) {
        w.WriteHeader(500);
        co_return;
      }
      if (smux) {
        // With smux the WebSocket is only the carrier: the stream accepted from the session takes
        // its place in ws, so the relay below is the same code for both cases.
        auto session = mux::NewSmuxSession(*ws, false, gost::SmuxSettings());
        auto st = co_await session->AcceptStream();
        if (!st) co_return;
        ws = std::move(*st);
      }
      auto up = co_await net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), target));
      // When the target cannot be reached the upgraded stream is closed, so the client sees an end
      // instead of waiting.
      if (!up) {
        (*ws)->Close();
        co_return;
      }
      // The handler stays suspended here for as long as the two sides exchange data; the request
      // is finished only when the relay is.
      co_await net::Relay(*ws, *up);
    };
    // The accept loop gets the listener and the handler as arguments, so it does not depend on the
    // wsFront object. It ends when Accept fails, which the Close in the destructor brings about.
    runtime::Spawn([](net::ListenerPtr l, web::Handler h) -> net::Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        // Each connection runs in a coroutine of its own; awaiting it here would block further
        // clients for the length of a download.
        runtime::Spawn(web::ServeConn(std::move(*c), h));
      }
    }(l_, std::move(h)));
  }
  ~wsFront() {
    // The pointer is empty if listening failed. Closing stops new connections, but relays already
    // running are not waited for.
    if (l_) l_->Close();
  }
  uint16_t Port = 0;

 private:
  net::ListenerPtr l_;
};

}  // namespace

// The gost-plugin client with and without its smux session, against the kernel's own WebSocket handler (with an
// smux server of its own for mux) in front of ss-server.
TEST_F(SSServer, GostPluginThroughOwnFront) {
  const uint16_t node = lowFreePort();
  testsupport::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(node), "-k", "secret pass",
                                   "-m", "aes-128-gcm", "-t", "30"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", node));
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  for (bool mux : {true, false}) {
    SCOPED_TRACE(mux ? "mux" : "no mux");
    // The front is made anew for each value, because its smux layer must match the client's mux
    // option: a session on one side only would leave the other reading frames as data.
    wsFront front(node, mux);
    ASSERT_NE(front.Port, 0);
    apply("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(front.Port) +
              ", cipher: aes-128-gcm, password: 'secret pass', plugin: gost-plugin, plugin-opts: {mode: websocket, "
              "path: /ws, mux: " + (mux ? "true" : "false") + "}}",
          mixed, udpTunnel, tcpTunnel);
    download(mixed);
  }
}

// The v2ray-plugin client without its frame layer, and in the HTTP-upgrade variant, against the kernel's own
// WebSocket server handler in front of ss-server: the 10 MiB download arrives exactly.
TEST_F(SSServer, PluginWithoutMuxAndHTTPUpgradeThroughOwnFront) {
  const uint16_t node = lowFreePort();
  testsupport::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(node), "-k", "secret pass",
                                   "-m", "aes-128-gcm", "-t", "30"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", node));
  // Built without smux, as every option set below turns the client's mux off and the front then
  // sees the bare stream.
  wsFront front(node);
  ASSERT_NE(front.Port, 0);
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  // The third set writes its switches as 0 and 1 instead of false and true, so it also checks that
  // numbers are taken as booleans.
  for (const char* opts : {"{mode: websocket, path: /ws, mux: false}",
                           "{mode: websocket, path: /ws, mux: false, v2ray-http-upgrade: true}",
                           "{mode: websocket, path: /ws, mux: 0, v2ray-http-upgrade: 1, "
                           "v2ray-http-upgrade-fast-open: true}"}) {
    SCOPED_TRACE(opts);
    apply("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(front.Port) +
              ", cipher: aes-128-gcm, password: 'secret pass', plugin: v2ray-plugin, plugin-opts: " + opts + "}",
          mixed, udpTunnel, tcpTunnel);
    download(mixed);
  }
}

// ss-server behind Debian's obfs-server (both modes) and ss-v2ray-plugin (WebSocket, then TLS with the check
// skipped or the certificate pinned): the 10 MiB download through the kernel's mixed port arrives exactly.
TEST_F(SSServer, PluginsCarryTheDownload) {
  const std::string d = dir_.string();
  auto cert = testsupport::MakeCert("plugin.test", nullptr, false, -1, 30, "DNS:plugin.test");
  testsupport::WriteFile(d + "/plugin.crt", cert.CertPEM());
  testsupport::WriteFile(d + "/plugin.key", cert.KeyPEM());
  // Used by both TLS rows, so they differ only in how the client judges the certificate.
  const std::string tlsServer = "server;tls;host=plugin.test;path=/ws;cert=" + d + "/plugin.crt;key=" + d + "/plugin.key";
  struct row {
    const char* name;
    std::string serverPlugin, serverOpts, clientPlugin, clientOpts;
  };
  // Server and client options in a row must describe the same wrapping. The pinned row has no
  // skip-cert-verify, so there the connection depends on the certificate's hash being the expected
  // one. Unlike the test above, no websocket row mentions mux, which leaves the client at its
  // default.
  const row rows[] = {
      {"obfs http", "obfs-server", "obfs=http", "obfs", "{mode: http, host: plugin.test}"},
      {"obfs tls", "obfs-server", "obfs=tls", "obfs", "{mode: tls}"},
      {"websocket", "ss-v2ray-plugin", "server;path=/ws", "v2ray-plugin", "{mode: websocket, path: /ws}"},
      {"websocket over tls, no check", "ss-v2ray-plugin", tlsServer, "v2ray-plugin",
       "{mode: websocket, tls: true, host: plugin.test, path: /ws, skip-cert-verify: true}"},
      {"websocket over tls, pinned", "ss-v2ray-plugin", tlsServer, "v2ray-plugin",
       "{mode: websocket, tls: true, host: plugin.test, path: /ws, fingerprint: " + sha256Hex(cert.DER()) + "}"},
  };
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const uint16_t port = lowFreePort();
    // ss-server starts the plugin itself, and the plugin takes over the public port, so the wait
    // below sees the plugin's listener rather than that of ss-server.
    testsupport::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "secret pass",
                                     "-m", "aes-128-gcm", "-t", "30", "--plugin", r.serverPlugin, "--plugin-opts",
                                     r.serverOpts});
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    apply("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
              ", cipher: aes-128-gcm, password: 'secret pass', plugin: " + r.clientPlugin +
              ", plugin-opts: " + r.clientOpts + "}",
          mixed, udpTunnel, tcpTunnel);
    download(mixed);
  }
}

}  // namespace
}  // namespace korvel::shadowsocks
