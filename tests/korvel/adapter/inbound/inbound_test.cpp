/*
 * Checks the inbound side from address admission and metadata building to opening listeners and
 * the shared TLS set-up. The address lists and the Fast Open and MPTCP switches are process-wide:
 * a listener takes the switches as they stand when it is opened, so the tests turn them on just
 * before and off just after. The handshake tests start a server coroutine on the listener first,
 * then run a client against its actual port, and compare what the two ends saw.
 */
#include "korvel/adapter/inbound/inbound.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/ech/key.h"
#include "korvel/component/tls/uconn.h"
#include "korvel/listener/config/config.h"
#include "platform/listen/listen.h"
#include "platform/netif/netif.h"
#include "tests/korvel/transport/peer.h"
#include "tests/korvel/component/ech/ech_keys.h"
#include "tests/support/test_certs.h"

namespace korvel::inbound {
namespace {

// OpenSSL's per-thread state would show as a leak unless it starts here.
[[maybe_unused]] const bool kSSL = (OPENSSL_init_ssl(0, nullptr), true);

std::vector<Prefix> prefixes(std::initializer_list<const char*> l) {
  std::vector<Prefix> out;
  for (auto* s : l) out.push_back(*Prefix::Parse(s));
  return out;
}
// Dereferences the parse result, so the text must be valid and carry a port; a name is accepted as
// well as an address.
HostPort hp(const char* s) { return *HostPort::Parse(s); }

// IsRemoteAddrDisAllowed returns true for an address that is admitted, despite its name, so the
// table's admitted column is compared with it directly.
TEST(InboundLan, AdmissionAndSkipAuth) {
  SetAllowedIPs({});
  SetDisAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(hp("192.168.1.7:1"))) << "an empty allowed list refuses everyone";
  SetAllowedIPs(prefixes({"0.0.0.0/0", "::/0"}));
  SetDisAllowedIPs(prefixes({"192.168.1.0/24"}));
  struct c {
    const char* addr;
    bool admitted;
  };
  for (auto t : std::vector<c>{{"192.168.1.7:1", false},
                               {"192.168.2.7:1", true},
                               {"[::ffff:192.168.1.2]:1", false},
                               {"[::1]:1", true},
                               {"name.test:1", false}}) {
    EXPECT_EQ(IsRemoteAddrDisAllowed(hp(t.addr)), t.admitted) << t.addr;
  }
  SetSkipAuthPrefixes(prefixes({"192.168.0.0/16"}));
  EXPECT_TRUE(SkipAuthRemoteAddr(hp("[::ffff:192.168.1.2]:1")));
  EXPECT_FALSE(SkipAuthRemoteAddr(hp("10.0.0.1:1")));
  // Emptied so that later tests do not inherit them; the allowed list is left admitting every
  // address.
  SetSkipAuthPrefixes({});
  SetDisAllowedIPs({});
}

TEST(InboundMetadata, BuildersAndAdditions) {
  auto [a, b] = socktest::pair();
  // A SOCKS address: type 3, length 9, the name, and the port with its high byte first, 1 * 256 +
  // 0xbb = 443. The trailing dots count in the length but are stripped from the host.
  std::vector<uint8_t> name = {3, 9, 'a', '.', 't', 'e', 's', 't', '.', '.', '.', 1, 0xbb};
  // Additions run in order, so the second name overwrites the first. The source comes from the far
  // end of b, which is a's local address, and the inbound port from b itself.
  auto m = NewSocket(name, *b, constant::Type::SOCKS5, {WithInName("one"), WithInName("two"), WithInUser("u")});
  EXPECT_EQ(m->Host, "a.test");
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->InName, "two");
  EXPECT_EQ(m->InUser, "u");
  EXPECT_EQ(m->SrcIP, a->LocalAddr().Addr());
  EXPECT_EQ(m->SrcPort, a->LocalAddr().Port());
  EXPECT_EQ(m->InPort, b->LocalAddr().Port());
  // Left empty here, whereas NewHTTPS below sets it.
  EXPECT_FALSE(m->RawSrcAddr);

  std::vector<uint8_t> mapped = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 53};
  EXPECT_EQ(NewSocket(mapped, *b, constant::Type::SOCKS5, {})->DstIP, IP::V4(10, 0, 0, 1));
  // An unknown address type gives no error but metadata with no host, no address and port 0, which
  // a caller has to check for.
  auto none = NewSocket(std::vector<uint8_t>{9, 1, 2}, *b, constant::Type::SOCKS5, {});
  EXPECT_TRUE(none->Host.empty());
  EXPECT_FALSE(none->DstIP.IsValid());
  EXPECT_EQ(none->DstPort, 0);

  // Without a port the target gets 80, even in this builder; an explicit port wins, and an IPv6
  // literal loses its brackets and becomes an address.
  auto https = NewHTTPS("example.test", *b, {});
  EXPECT_EQ(https->Host, "example.test");
  EXPECT_EQ(https->DstPort, 80);
  auto v6 = NewHTTPS("[2001:db8::1]:443", *b, {});
  EXPECT_EQ(v6->DstIP, *IP::Parse("2001:db8::1"));
  EXPECT_EQ(v6->DstPort, 443);
  EXPECT_EQ(v6->Type, constant::Type::HTTPS);
  EXPECT_TRUE(v6->RawSrcAddr);
}

// A socket whose Fast Open queue the test reads back.
bool fastOpenOn(const net::ListenerPtr& l) {
  bool on = false;
  // A listener that gives no access to its descriptor also reports false, so false does not by
  // itself prove that the option is off.
  auto* rc = dynamic_cast<net::RawConn*>(l.get());
  if (rc) (void)rc->Control([&](int fd) { on = platform::listen::FastOpenEnabled(fd); });
  return on;
}

TEST(InboundListen, Addresses) {
  auto l = Listen("tcp", "localhost:0");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Addr().Addr(), IP::V4(127, 0, 0, 1));
  auto l6 = Listen("tcp6", "localhost:0");
  // The host may have no IPv6 loopback, so a failure to open is tolerated here.
  if (l6) {
    EXPECT_EQ((*l6)->Addr().Addr(), *IP::Parse("::1"));
  }
  auto bad = Listen("tcp", "proxy.example:1080");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid network address: proxy.example:1080");
  EXPECT_EQ(ListenPacket("udp", "name.test:53").error().Text(), "invalid network address: name.test:53");
  // Only localhost is rewritten, to the loopback address of the network's family. An empty host
  // and an address literal pass through as they are, and so does everything on a unix network.
  EXPECT_EQ(*preResolve("tcp", ":80"), ":80");
  EXPECT_EQ(*preResolve("tcp", "0.0.0.0:80"), "0.0.0.0:80");
  EXPECT_EQ(*preResolve("udp6", "localhost:53"), "[::1]:53");
  EXPECT_EQ(*preResolve("unix", "name.test:1"), "name.test:1");
  EXPECT_FALSE(Listen("tcp", "127.0.0.1"));  // no port: fails in the listen itself

  auto u = ListenPacket("udp", "localhost:0");
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->LocalAddr().Addr(), IP::V4(127, 0, 0, 1));
  auto any = Listen("tcp", ":0");
  ASSERT_TRUE(any) << any.error().Text();
}

TEST(InboundListen, FastOpenOnlyAfterSetTfo) {
  auto before = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(before);
  EXPECT_FALSE(fastOpenOn(*before));
  SetTfo(true);
  auto after = Listen("tcp", "127.0.0.1:0");
  // Put back before the assertion below, because a failed ASSERT leaves the test at once and would
  // keep the switch on for later ones.
  SetTfo(false);
  ASSERT_TRUE(after);
  EXPECT_TRUE(Tfo() == false);
  EXPECT_TRUE(fastOpenOn(*after));
  EXPECT_FALSE(fastOpenOn(*before)) << "a socket opened earlier keeps its settings";
}

TEST(InboundListen, MultipathWhenAsked) {
  if (!platform::netif::MultipathAvailable()) GTEST_SKIP() << "no MPTCP here";
  SetMPTCP(true);
  auto l = Listen("tcp", "127.0.0.1:0");
  SetMPTCP(false);
  ASSERT_TRUE(l);
  // Asks the socket itself, since by now the global switch is off again and says nothing about
  // this listener.
  bool mp = false;
  (void)dynamic_cast<net::RawConn*>(l->get())->Control([&](int fd) { mp = platform::listen::IsMPTCP(fd); });
  EXPECT_TRUE(mp);
}

TEST(InboundListen, NamedPipeOwnerOnly) {
  // The process id keeps concurrent runs out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("pipe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv(kNamedPipeSDDLEnv, "D:(bogus)", 1);
  // A descriptor that cannot be converted makes the listen fail; it does not fall back to a
  // default.
  auto bad = ListenNamedPipe("\\\\.\\pipe\\korvel-test");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("convert security descriptor"), std::string::npos) << bad.error().Text();
  ::setenv(kNamedPipeSDDLEnv, "", 1);
  auto l = ListenNamedPipe("\\\\.\\pipe\\korvel-test");
  ASSERT_TRUE(l) << l.error().Text();
  // The pipe name maps to the path of a Unix socket. Both the socket and the directory holding it
  // must be open to the owner alone, 0600 and 0700.
  auto path = NamedPipeSocketPath("\\\\.\\pipe\\korvel-test");
  struct stat st {}, dst{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &dst), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);

  // A client connects and the bytes arrive.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies one byte less than the field holds; the structure was zeroed, so the path stays
  // terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // Succeeds before Accept is called, because the kernel queues the connection, and the four bytes
  // wait in the socket.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::write(fd, "ping", 4), 4);
  auto c = socktest::await((*l)->Accept());
  ASSERT_TRUE(c);
  EXPECT_EQ(socktest::readN(*c, 4), "ping");
  ::close(fd);
  (*l)->Close();
  ::unsetenv(kNamedPipeSDDLEnv);
  ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(dir);
}

// The parser returns an error object, so false means accepted. The refused texts break different
// parts of the syntax, among them a missing field, an unknown entry type, right or account, and an
// unclosed bracket.
TEST(InboundListen, SecurityDescriptors) {
  for (auto ok : {kDefaultNamedPipeSDDL, "O:SYG:SYD:(A;;GA;;;SY)", "D:P(A;OICI;0x1f01ff;;;S-1-5-18)",
                  "D:(A;;GRGW;;;S-1-5-21-1-2-3-500)"})
    EXPECT_FALSE(platform::listen::ParseSecurityDescriptor(ok)) << ok;
  for (auto bad : {"", "D:(A;;GA;;)", "D:(Q;;GA;;;SY)", "D:(A;;ZZ;;;SY)", "D:(A;;GA;;;XX)", "X:", "D:(A;;GA;;;SY"})
    EXPECT_TRUE(platform::listen::ParseSecurityDescriptor(bad)) << bad;
}

// The shared listener set-up: plain, TLS with a client-certificate policy, and the REALITY conflicts.
TEST(ListenerSetup, TlsAndConflicts) {
  auto root = testsupport::MakeCert("Test Root", nullptr, true, -1, 30);
  auto leaf = testsupport::MakeCert("server", &root, false, -1, 30, "IP:127.0.0.1");
  listener::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Certificate = leaf.CertPEM();
  cfg.PrivateKey = leaf.KeyPEM();
  // A private key here is what selects REALITY, and the certificate set above then conflicts with
  // it.
  cfg.RealityConfig.PrivateKey = "k";
  EXPECT_EQ(listener::ListenAuthServer(cfg).error().Text(), "certificate is unavailable in reality");
  // The conflicts are checked one after the other, so each has to be removed before the next one
  // shows.
  auto noCert = cfg;
  noCert.Certificate.clear();
  noCert.ClientAuthType = "request";
  EXPECT_EQ(listener::ListenAuthServer(noCert).error().Text(), "client-auth is unavailable in reality");
  noCert.ClientAuthType.clear();
  // Past the two conflicts the REALITY options are checked.
  EXPECT_TRUE(listener::ListenAuthServer(noCert).error().Text().starts_with("decode private key: "));
  // From here on the base configuration is plain TLS, and each case breaks a copy of it in one
  // place.
  cfg.RealityConfig.PrivateKey.clear();
  auto ech = cfg;
  ech.EchKey = "x";
  // The value is tried as PEM text and as a path, and the message reports both failures.
  EXPECT_TRUE(listener::ListenAuthServer(ech).error().Text().starts_with(
      "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: "));
  auto badCA = cfg;
  badCA.ClientAuthCert = "not a certificate";
  EXPECT_FALSE(listener::ListenAuthServer(badCA));
  EXPECT_FALSE(listener::ListenAuthServer([&] {
    auto c = cfg;
    c.Listen = "host.test:1";
    return c;
  }()));
}

// Serves a single connection with one read of up to four bytes. Errors from the accept or the read
// are returned, which is how a test sees that the server turned a client away. The listener is
// taken by value so that it lives as long as the coroutine.
net::Task<Result<std::string>> tlsEcho(net::ListenerPtr l) {
  auto c = co_await l->Accept();
  if (!c) co_return Fail(c.error());
  std::vector<std::byte> b(4);
  auto n = co_await (*c)->Read(b);
  if (!n) co_return Fail(n.error());
  (void)co_await (*c)->Write(std::span(b).first(*n));
  co_return std::string(reinterpret_cast<const char*>(b.data()), *n);
}

net::Task<Result<std::string>> tlsClient(HostPort to, ca::TLSConfigPtr cfg) {
  auto raw = co_await net::DialTCP(to);
  if (!raw) co_return Fail(raw.error());
  auto t = co_await ca::Client(*raw, cfg);
  if (!t) co_return Fail(t.error());
  std::string ping = "ping";
  (void)co_await (*t)->Write(std::as_bytes(std::span(ping)));
  std::vector<std::byte> b(4);
  auto n = co_await (*t)->Read(b);
  if (!n) co_return Fail(n.error());
  co_return std::string(reinterpret_cast<const char*>(b.data()), *n);
}

// Reads the ECH result only after a full exchange, so true also means that the connection carries
// data in both directions. An error at any earlier step is returned in its place.
net::Task<Result<bool>> echClient(HostPort to, ca::TLSConfigPtr cfg) {
  auto raw = co_await net::DialTCP(to);
  if (!raw) co_return Fail(raw.error());
  auto u = tls::UClient(*raw, cfg, tls::GetFingerprint("chrome").first, "secret.example");
  if (!u) co_return Fail(u.error());
  if (auto e = co_await (*u)->Handshake()) co_return Fail(e);
  std::string ping = "ping";
  (void)co_await (*u)->Write(std::as_bytes(std::span(ping)));
  std::vector<std::byte> b(4);
  auto n = co_await (*u)->Read(b);
  if (!n) co_return Fail(n.error());
  co_return (*u)->Negotiation().echAccepted;
}

// A port with ECH keys: the own engine serves it and opens the client's inner hello.
TEST(ListenerSetup, ECHKeys) {
  auto root = testsupport::MakeCert("Test Root", nullptr, true, -1, 30);
  auto leaf = testsupport::MakeCert("secret.example", &root, false, -1, 30, "DNS:secret.example,DNS:public.example");
  auto key = ech::testing::MakeKey(4, "public.example");
  listener::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Certificate = leaf.CertPEM();
  cfg.PrivateKey = leaf.KeyPEM();
  // The server's private keys and the client's configuration list below come from the same
  // generated key; otherwise the inner hello could not be opened.
  cfg.EchKey = ech::MarshalECHKeysPEM({key.Key()});
  auto l = listener::ListenAuthServer(cfg);
  ASSERT_TRUE(l) << l.error().Text();
  auto server = socktest::start(tlsEcho(*l));
  auto tc = std::make_shared<ca::TLSConfig>();
  tc->RootCAs = *ca::LoadCertificates(root.CertPEM());
  tc->ServerName = "secret.example";
  tc->EncryptedClientHelloConfigList.assign(key.list.begin(), key.list.end());
  auto got = socktest::start(echClient((*l)->Addr(), tc)).get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got);
  EXPECT_EQ(*server.get(), "ping");
  (*l)->Close();
}

TEST(ListenerSetup, ClientCertificates) {
  auto root = testsupport::MakeCert("Test Root", nullptr, true, -1, 30);
  auto leaf = testsupport::MakeCert("server", &root, false, -1, 30, "IP:127.0.0.1");
  auto client = testsupport::MakeCert("client", &root, false, -1, 30);
  listener::AuthServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Certificate = leaf.CertPEM();
  cfg.PrivateKey = leaf.KeyPEM();
  cfg.ClientAuthCert = root.CertPEM();  // no policy given: require and verify
  auto pool = *ca::LoadCertificates(root.CertPEM());
  for (bool withCert : {true, false}) {
    SCOPED_TRACE(withCert);
    // A fresh listener for each round, as the echo coroutine serves just one connection.
    auto l = listener::ListenAuthServer(cfg);
    ASSERT_TRUE(l) << l.error().Text();
    auto server = socktest::start(tlsEcho(*l));
    auto tc = std::make_shared<ca::TLSConfig>();
    tc->RootCAs = pool;
    tc->ServerName = "127.0.0.1";
    if (withCert) {
      auto kp = *ca::X509KeyPair(client.CertPEM(), client.KeyPEM());
      // Installed only in the first round; without it the client has no certificate to offer.
      tc->GetClientCertificate = [kp]() -> Result<ca::KeyPairPtr> { return kp; };
    }
    auto got = socktest::start(tlsClient((*l)->Addr(), tc)).get();
    auto served = server.get();
    if (withCert) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "ping");
      EXPECT_EQ(*served, "ping");
    } else {
      // The server's result decides here. In TLS 1.3 a client can finish its handshake before the
      // server has refused the missing certificate, so its own view proves little.
      EXPECT_FALSE(served) << "a client without a certificate must not get through";
    }
    (*l)->Close();
  }
}

}  // namespace
}  // namespace korvel::inbound
