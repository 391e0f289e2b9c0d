// The client session against Debian's openvpn server in a namespace of its own (data both ways for each cipher
// kind, comp-lzo, passwords, lost packets on the way, renegotiations, servers that drop the handshake) and
// against scripted peers (silence, key method 1).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/openvpn/client.h"
#include "tests/support/await.h"
#include "tests/support/openvpn_env.h"
#include "tests/support/relay.h"

namespace korvel::openvpn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One set-up drives both ends: configFor turns it into the client's configuration and serverFor
// into the server's, so that cipher, digest, compression and password agree. A default-made one is
// plain UDP with AES-128-GCM.
struct SessionSetup {
  std::string name;
  bool tcp = false;
  bool tlsCrypt = false;
  std::string cipher = "AES-128-GCM";
  std::string auth = "SHA256";
  bool lzo = false;
  bool password = false;
};

std::shared_ptr<ClientConfig> configFor(const testsupport::OpenVPNEnv& env, const SessionSetup& s) {
  auto c = std::make_shared<ClientConfig>();
  c->RemoteHost = "127.0.0.1";
  c->RemotePort = env.kPort;
  c->Proto = s.tcp ? "tcp" : "udp";
  c->Cipher = s.cipher;
  c->Auth = s.auth;
  c->CompLZO = s.lzo ? "yes" : "";
  c->CA = env.File("ca.crt");
  c->Cert = env.File("client.crt");
  c->Key = env.File("client.key");
  if (s.tlsCrypt) c->TLSCrypt = env.File("tc.key");
  // The spaces around the name are deliberate: the server's script accepts exactly tv-user, so the
  // login succeeds only if the client trims them. The space inside the password has to arrive
  // unchanged.
  if (s.password) c->Username = "  tv-user ", c->Password = "tv pass";
  // Prepare yields an error, so false means success. It runs after the fields are filled in; a
  // test that sets the tls-crypt key afterwards has to call it again.
  EXPECT_FALSE(c->Prepare());
  return c;
}

testsupport::OpenVPNEnv::Options serverFor(const testsupport::OpenVPNEnv& env, const SessionSetup& s) {
  testsupport::OpenVPNEnv::Options o{.tcp = s.tcp, .tlsCrypt = s.tlsCrypt, .ciphers = s.cipher};
  // The auth digest protects data packets with the CBC ciphers; GCM and ChaCha20-Poly1305
  // authenticate their packets themselves, so they need no such line.
  if (s.cipher.find("CBC") != std::string::npos) o.extra += "auth " + s.auth + "\n";
  if (s.lzo) o.extra += "comp-lzo yes\nallow-compression yes\n";
  if (s.password) {
    const std::string script = env.Dir() + "/check.sh";
    std::ofstream(script) << "#!/bin/sh\n[ \"$(sed -n 1p \"$1\")\" = tv-user ] && [ \"$(sed -n 2p \"$1\")\" = 'tv pass' ]\n";
    // A newly written file is not executable, and the server has to be able to execute it.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    o.extra += "script-security 2\nauth-user-pass-verify " + script + " via-file\n";
  }
  return o;
}

// A packet I/O to the server in the namespace, or to a relay on the host.
Result<PacketIOPtr> connect(const testsupport::OpenVPNEnv& env, bool tcp, uint16_t relayPort = 0) {
  // Port 0 means straight to the server, through a socket of the namespace. With a relay port the
  // socket is an ordinary one of the host and a datagram one, so a relay goes with tcp = false.
  int fd = relayPort ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : env.Socket(tcp ? SOCK_STREAM : SOCK_DGRAM);
  if (fd < 0) return Fail("no socket");
  HostPort addr = *HostPort::Parse("127.0.0.1:" + std::to_string(relayPort ? relayPort : env.kPort));
  if (tcp) {
    auto c = testsupport::await(net::ConnectTCP(Context::Background(), fd, addr));
    if (!c) return Fail(c.error());
    return NewStreamPacketIO(*c);
  }
  auto c = net::ConnectUDP(fd, addr);
  if (!c) return Fail(c.error());
  return NewDatagramPacketIO(*c);
}

int upstreamUDP(const testsupport::OpenVPNEnv& env) {
  int fd = env.Socket(SOCK_DGRAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(env.kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The Internet checksum: 16-bit big-endian words are added, an odd last byte counts as the high
// half of a word, carries are folded back in and the sum is inverted. The bytes 45 00 01 give
// 0x4500 + 0x0100 = 0x4600, hence 0xb9ff.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// An ICMP echo request from src to dst with a payload of n bytes.
std::vector<uint8_t> echoRequest(const IP& src, const IP& dst, size_t n, uint16_t seq) {
  // 20 bytes of IPv4 header, 8 of ICMP header, then the payload. The vector starts zeroed, which
  // the fields left unset and both checksums rely on.
  std::vector<uint8_t> p(28 + n);
  p[0] = 0x45;
  // Total length, high byte first: a payload of 1300 makes 1328 = 0x0530, so the bytes are 05 and
  // 30.
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  p[8] = 64, p[9] = 1;
  auto s4 = src.As4(), d4 = dst.As4();
  std::copy(s4.begin(), s4.end(), p.begin() + 12);
  std::copy(d4.begin(), d4.end(), p.begin() + 16);
  // Taken while bytes 10 and 11 are still zero, as the checksum is defined over a header with an
  // empty checksum field.
  uint16_t c = checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  // Type 8 is an echo request; 0x1234 is the identifier, followed by the sequence number that echo
  // looks for in the reply.
  p[20] = 8, p[24] = 0x12, p[25] = 0x34, p[26] = uint8_t(seq >> 8), p[27] = uint8_t(seq);
  for (size_t i = 0; i < n; ++i) p[28 + i] = uint8_t(i);
  // The ICMP checksum covers the payload too, so it comes after the payload is filled in.
  c = checksum(p.data() + 20, p.size() - 20);
  p[22] = uint8_t(c >> 8), p[23] = uint8_t(c);
  return p;
}

// Pings the server's tunnel address through the session and waits for the reply.
net::Task<Error> echo(Client& c, const IP& self, size_t n, uint16_t seq) {
  auto req = echoRequest(self, *IP::Parse("10.8.0.1"), n, seq);
  if (auto e = co_await c.WriteIPPacket(Context::Background(), req)) co_return e;
  // The 10 s bound the whole wait and not each read, so a stream of unrelated packets cannot keep
  // the loop going for good.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  while (true) {
    auto r = co_await c.ReadIPPacket(ctx);
    if (!r) {
      cancel();
      co_return r.error();
    }
    // A reply is type 0 with the same size, sequence number and payload; anything else, such as a
    // late reply or the host's own traffic, is passed over. The size is compared first: a request
    // has at least 28 bytes, so the indexes after it stay in range.
    if (r->size() == req.size() && (*r)[20] == 0 && (*r)[26] == uint8_t(seq >> 8) && (*r)[27] == uint8_t(seq) &&
        std::equal(req.begin() + 28, req.end(), r->begin() + 28)) {
      cancel();
      co_return Error();
    }
  }
}

class OpenVPNSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new testsupport::OpenVPNEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static testsupport::OpenVPNEnv* env_;
};
testsupport::OpenVPNEnv* OpenVPNSession::env_ = nullptr;

TEST_F(OpenVPNSession, CarriesPacketsForEachSetup) {
  ASSERT_TRUE(env_->Ready());
  const SessionSetup setups[] = {
      {.name = "udp aes-128-gcm"},
      {.name = "tcp tls-crypt aes-256-gcm user/password", .tcp = true, .tlsCrypt = true, .cipher = "AES-256-GCM",
       .password = true},
      {.name = "udp tls-crypt chacha20", .tlsCrypt = true, .cipher = "CHACHA20-POLY1305"},
      {.name = "udp aes-256-cbc sha256", .cipher = "AES-256-CBC"},
      {.name = "tcp aes-128-cbc sha1 comp-lzo", .tcp = true, .cipher = "AES-128-CBC", .auth = "SHA1", .lzo = true},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(env_->Start(serverFor(*env_, s))) << env_->Log();
    auto io = connect(*env_, s.tcp);
    ASSERT_TRUE(io) << io.error().Text();
    auto c = NewClient(configFor(*env_, s), *io);
    ASSERT_TRUE(c);
    auto push = testsupport::await((*c)->Handshake(Context::Background()));
    ASSERT_TRUE(push) << push.error().Text() << "\n" << env_->Log();
    ASSERT_FALSE(push->Prefixes.empty());
    // The pings have to come from the address the server pushed: it drops tunnel packets whose
    // source it does not know for this client.
    const IP self = push->Prefixes[0].Addr();
    // Packets of 28, 84 and 1328 bytes. The size serves as the sequence number too, so the three
    // replies cannot be mistaken for one another.
    for (size_t n : {size_t{0}, size_t{56}, size_t{1300}}) {
      auto e = testsupport::await(echo(**c, self, n, uint16_t(n)));
      EXPECT_FALSE(e) << n << ": " << e.Text();
    }
    if (s.lzo) {
      // Compressible data comes back compressed from the server and is unfolded here.
      auto e = testsupport::await(echo(**c, self, 1200, 99));
      EXPECT_FALSE(e) << e.Text();
    }
    EXPECT_NE(env_->Log().find("Data Channel: Cipher '" + s.cipher), std::string::npos) << env_->Log();
    if (s.password) {
      EXPECT_NE(env_->Log().find("tv-user"), std::string::npos);
    }
    (*c)->Close();
  }
}

TEST_F(OpenVPNSession, ResentResetsAndTLSRecords) {
  ASSERT_TRUE(env_->Ready());
  ASSERT_TRUE(env_->Start({})) << env_->Log();
  struct Case {
    std::string name;
    int op;  // client packets of this opcode are dropped
    int drops;
  };
  const Case cases[] = {{"two hard resets lost", int(Opcode::P_CONTROL_HARD_RESET_CLIENT_V2), 2},
                        {"the client hello lost", int(Opcode::P_CONTROL_V1), 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Declared before the relay, whose filter refers to it, so that it outlives the relay.
    int dropped = 0;
    testsupport::UDPRelay relay([] { return upstreamUDP(*env_); }, [&](bool toServer, const std::vector<uint8_t>& p, int) {
      // The filter returns true to drop a packet. The opcode is the upper five bits of the first
      // byte and the key id the lower three: 0x38 >> 3 = 7, the client's hard reset. Once the set
      // number is dropped, the rest pass.
      if (!toServer || (p[0] >> 3) != k.op || dropped >= k.drops) return false;
      ++dropped;
      return true;
    });
    auto io = connect(*env_, false, relay.Port());
    ASSERT_TRUE(io);
    auto c = NewClient(configFor(*env_, {}), *io);
    ASSERT_TRUE(c);
    auto push = testsupport::await((*c)->Handshake(Context::Background()));
    ASSERT_TRUE(push) << push.error().Text();
    std::vector<Clock::time_point> sent;
    for (const auto& s : relay.Log())
      if (s.toServer && (s.packet[0] >> 3) == k.op) sent.push_back(s.at);
    // Sends that were dropped have to be counted as well: two lost resets need at least three
    // sends, and the two gaps between them show the client waiting about a second before each
    // repeat.
    ASSERT_GE(sent.size(), size_t(k.drops + 1));
    for (int i = 1; i <= k.drops; ++i) {
      auto gap = sent[i] - sent[i - 1];
      EXPECT_GE(gap, 900ms) << i;
      EXPECT_LT(gap, 3s) << i;
    }
    EXPECT_FALSE(testsupport::await(echo(**c, push->Prefixes[0].Addr(), 8, 1)));
    (*c)->Close();
  }
}

TEST_F(OpenVPNSession, PingsMoveOnlyTheReceiveClock) {
  ASSERT_TRUE(env_->Ready());
  ASSERT_TRUE(env_->Start({.extra = "keepalive 1 30\n"})) << env_->Log();
  auto io = connect(*env_, false);
  ASSERT_TRUE(io);
  auto c = NewClient(configFor(*env_, {}), *io);
  ASSERT_TRUE(c);
  // Before the handshake there are no data keys, so writing, pinging and reading each have to fail
  // with this error. The lambda turns a read that succeeds into an empty error, whose text then
  // fails the comparison.
  for (auto e : {testsupport::await((*c)->WriteIPPacket(Context::Background(), std::vector<uint8_t>(20))),
                 testsupport::await((*c)->WritePing(Context::Background())),
                 testsupport::await([&]() -> net::Task<Error> {
                   auto r = co_await (*c)->ReadIPPacket(Context::Background());
                   co_return r ? Error() : r.error();
                 }())}) {
    EXPECT_EQ(e.Text(), "openvpn data channel is not ready");
  }
  ASSERT_TRUE(testsupport::await((*c)->Handshake(Context::Background())));
  // The host may send packets of its own into the server's device: those may come through, a ping never.
  std::vector<std::vector<uint8_t>> got;
  auto read = testsupport::await([&]() -> net::Task<Error> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3500ms);
    // The deadline is the expected way out: reading goes on until the context ends, and the error
    // is checked for being a timeout further down.
    for (;;) {
      auto r = co_await (*c)->ReadIPPacket(ctx);
      if (!r) {
        cancel();
        co_return r.error();
      }
      got.emplace_back(r->begin(), r->end());
    }
  }());
  for (const auto& p : got) {
    EXPECT_FALSE(p.size() == kPingPattern.size() && std::equal(p.begin(), p.end(), kPingPattern.begin()))
        << "a ping was handed out as a packet";
    // The server's device sends router solicitations and MLD reports (ICMPv6) of the host's own.
    EXPECT_TRUE(p.size() > 6 && (p[0] >> 4) == 6 && p[6] == 58) << "an unexpected packet of " << p.size() << " bytes";
  }
  EXPECT_TRUE(read.Timeout()) << read.Text();
  // The server pings every second, so after 3.5 s of reading the last receipt is recent. Nothing
  // was sent in that time, so the send clock has run on: an answer to a ping, or a read that
  // touched that clock, would fail the second check.
  EXPECT_LT((*c)->SinceReceive(), 2s);
  EXPECT_GE((*c)->SinceSend(), 3s);
  (*c)->Close();
  (*c)->Close();
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// New keys inside the running session, opened by the server's reneg-sec or by the client's own: pings keep
// coming back across every swap, and the server makes a new TLS session for each key without a new peer.
TEST_F(OpenVPNSession, RenegotiatesInsideTheSession) {
  ASSERT_TRUE(env_->Ready());
  struct Case {
    std::string name;
    bool tcp = false;
    std::string server;
    std::chrono::seconds clientReneg{0};
  };
  // With reneg-sec 0 the server does not start renegotiations itself, so in that case the new keys
  // come from the client's timer alone.
  const Case cases[] = {
      {"server's reneg-sec over udp", false, "reneg-sec 3\n", 0s},
      // Every second: the key ids come round again after seven.
      {"client's reneg-sec over udp", false, "reneg-sec 0\n", 1s},
      {"server's reneg-sec over tcp", true, "reneg-sec 3\n", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(env_->Start({.tcp = c.tcp, .extra = c.server})) << env_->Log();
    auto io = connect(*env_, c.tcp);
    ASSERT_TRUE(io) << io.error().Text();
    auto cfg = configFor(*env_, {.tcp = c.tcp});
    cfg->RenegSec = c.clientReneg;
    auto client = NewClient(cfg, *io);
    ASSERT_TRUE(client);
    auto push = testsupport::await((*client)->Handshake(Context::Background()));
    ASSERT_TRUE(push) << push.error().Text();
    const IP self = push->Prefixes[0].Addr();
    // Ten seconds at least, and then until the server has made the sessions asked for: a loaded machine takes
    // longer over each renegotiation.
    const size_t sessions = c.clientReneg == 1s ? 9u : 3u;
    const auto least = Clock::now() + 10s, most = Clock::now() + 60s;
    const auto going = [&] {
      const auto now = Clock::now();
      // The log is not searched during the first 10 s, since the first comparison already decides.
      // After that the loop runs until the sessions are there or 60 s are over; a shortfall shows
      // up in the check after the loop.
      return now < least || (now < most && occurrences(env_->Log(), "Control Channel: TLS") < sessions);
    };
    int sent = 0, failed = 0;
    for (uint16_t seq = 1; going(); ++seq, ++sent) {
      if (auto e = testsupport::await(echo(**client, self, 1000, seq))) {
        ++failed;
        ADD_FAILURE() << "ping " << seq << ": " << e.Text();
        // A lost ping can take its full 10 s to fail, so a dead session is given up at the fourth
        // failure.
        if (failed > 3) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(failed, 0) << "of " << sent;
    const std::string log = env_->Log();
    EXPECT_GE(occurrences(log, "Control Channel: TLS"), sessions) << log;
    // One peer throughout proves that the keys changed inside the session and that no reconnect
    // hid a failure.
    EXPECT_EQ(occurrences(log, "Peer Connection Initiated"), 1u) << log;
    (*client)->Close();
  }
}

constexpr const char* kSilent = "no handshake answer from 127.0.0.1:1194 within 5 s";

// Servers that drop the client's handshake without a word, for a control channel key it lacks or does not share:
// the client says so after 5 s, not at the end of its 30 s.
TEST_F(OpenVPNSession, UnansweredHandshakesSayWhy) {
  ASSERT_TRUE(env_->Ready());
  struct Case {
    std::string name;
    bool tcp = false;
    std::string server;  // more lines of the server's configuration
    bool serverTLSCrypt = false;
    std::string clientKey;  // the client's tls-crypt key file, if any
    std::string want = kSilent;
  };
  const std::string d = env_->Dir() + "/";
  // Over TCP the server hangs up at once instead.
  const std::string closed =
      "openvpn server 127.0.0.1:1194 closed the connection without a handshake answer: it may require tls-auth, "
      "which is not supported, or another tls-crypt key";
  const Case cases[] = {
      {"tls-auth server over udp", false, "tls-auth " + d + "tc.key 0\n", false, ""},
      {"tls-auth server over tcp", true, "tls-auth " + d + "tc.key 0\n", false, "", closed},
      {"another tls-crypt key over udp", false, "", true, "other.key"},
      {"another tls-crypt key over tcp", true, "", true, "other.key", closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(env_->Start({.tcp = c.tcp, .tlsCrypt = c.serverTLSCrypt, .extra = c.server})) << env_->Log();
    auto io = connect(*env_, c.tcp);
    ASSERT_TRUE(io) << io.error().Text();
    auto cfg = configFor(*env_, {.tcp = c.tcp});
    if (!c.clientKey.empty()) {
      // configFor has already prepared the configuration without this key, so Prepare has to run
      // again for it. In the tls-auth cases the client has no control channel key at all.
      cfg->TLSCrypt = env_->File(c.clientKey);
      ASSERT_FALSE(cfg->Prepare());
    }
    auto client = NewClient(cfg, *io);
    ASSERT_TRUE(client);
    const auto start = Clock::now();
    auto r = testsupport::await((*client)->Handshake(Context::Background()));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want) << env_->Log();
    // The silent cases have to last nearly the whole 5 s, which shows that the client waited; a
    // server that hangs up may end the handshake sooner, so there is no lower limit for it.
    if (c.want == kSilent) {
      EXPECT_GE(took, 4500ms);
    }
    EXPECT_LT(took, 10s);
    (*client)->Close();
  }
}

// A scripted UDP server that answers the first hard reset with a key method 1 reset.
TEST(OpenVPNSessionScripted, KeyMethod1AndSilentServers) {
  int srv = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays zero, so the system picks a free one; getsockname writes it back into a, where
  // the client's address is taken from.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &al);
  // The peer takes one datagram, answers it at most once and ends. It has to be joined before the
  // socket is closed, because it uses that socket by reference.
  std::thread peer([&] {
    std::vector<uint8_t> buf(2048);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(srv, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    auto got = DecodeControlPacket(nullptr, std::span(buf.data(), size_t(n)));
    if (!got) return;
    // The reply acknowledges packet 0, the client's reset, and repeats the client's session id, so
    // that it counts as an answer to this client. The V1 opcode is the one thing wrong with it.
    ControlPacket reply{.Opcode = Opcode::P_CONTROL_HARD_RESET_SERVER_V1, .LocalSession = {9, 9, 9, 9, 9, 9, 9, 9},
                        .AckIDs = {0}, .AckRemoteSession = got->Packet.LocalSession};
    auto wire = reply.Encode(nullptr, 1, 0);
    if (wire) ::sendto(srv, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  auto cfg = std::make_shared<ClientConfig>();
  // The CA text holds no certificate, which is enough here: both handshakes end at the reset,
  // before TLS begins. The port is not dialled either, as the connection is made separately below.
  cfg->RemoteHost = "127.0.0.1", cfg->RemotePort = 1, cfg->CA = "-----BEGIN CERTIFICATE-----\n";
  cfg->Proto = "udp";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto conn = net::ConnectUDP(fd, *HostPort::Parse("127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
  ASSERT_TRUE(conn);
  auto c = NewClient(cfg, NewDatagramPacketIO(*conn));
  ASSERT_TRUE(c);
  auto r = testsupport::await((*c)->Handshake(Context::Background()));
  peer.join();
  ::close(srv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "openvpn server replied with unsupported key method 1 reset");
  (*c)->Close();

  // A TCP server that accepts and says nothing: the caller's deadline ends the wait, with no retransmits.
  auto ln = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln);
  auto accepted = testsupport::start((*ln)->Accept());
  // A copy, so that changing the protocol does not alter the configuration given to the first
  // client.
  auto tcfg = std::make_shared<ClientConfig>(*cfg);
  tcfg->Proto = "tcp";
  auto tc = testsupport::await(net::DialTCP((*ln)->Addr()));
  ASSERT_TRUE(tc);
  auto t = NewClient(tcfg, NewStreamPacketIO(*tc));
  ASSERT_TRUE(t);
  auto start = Clock::now();
  auto tr = testsupport::await([&]() -> net::Task<Result<PushReply>> {
    // 1.5 s is shorter than the client's own 5 s limit for silence, so the error has to name the
    // caller's deadline. It is also long enough for a UDP client to have repeated its reset once,
    // which gives the 0 retransmits in the expected text a meaning.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1500ms);
    auto r = co_await (*t)->Handshake(ctx);
    cancel();
    co_return r;
  }());
  ASSERT_FALSE(tr);
  EXPECT_EQ(tr.error().Text(), "read hard reset response after 0 retransmits: context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 10s);
  (*t)->Close();
  (*ln)->Close();
}

}  // namespace
}  // namespace korvel::openvpn
