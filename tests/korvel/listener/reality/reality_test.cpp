// REALITY both ways: the option checks of the server; the own client through the server's listener (accepted,
// or forwarded to a real `openssl s_server` for a wrong short id or name, which `openssl s_client` sees too);
// the hello the client seals (its groups, the clock window); the fallback visit to `nghttpd` when a real site
// answers; and a raw connection that never finishes its hello.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/native.h"
#include "korvel/component/ech/hpke/hpke.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/hello.h"
#include "korvel/component/tls/reality.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/constant/metadata.h"
#include "korvel/constant/type.h"
#include "korvel/listener/reality/hello_check.h"
#include "korvel/listener/reality/reality.h"
#include "korvel/ntp/time.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace korvel::listener::reality {
namespace {

namespace fs = std::filesystem;
using korvel::testing::Bytes;
using korvel::testing::Sync;

// Keys are written in URL-safe base64 without padding, so 32 bytes become 43 characters.
std::string encodeKey(std::string_view k) { return EncodeBase64(k, Base64::RawURL); }

TEST(RealityBuild, OptionChecks) {
  std::string good = encodeKey(std::string(32, 'k'));
  // One set of options and the exact error text it must give. Build returns at the first problem,
  // so each case holds a single mistake.
  struct Case {
    std::string key;
    std::vector<std::string> ids;
    std::string err;  // empty: builds; a trailing '*' matches a prefix
  };
  // Lengths 31 and 33 sit on both sides of the required 32. "a+b/" uses the standard alphabet, so
  // decoding stops at '+', index 1. A short id may have up to 16 hex digits, which is 8 bytes, and
  // may be empty; 18 digits are refused. The number in brackets is the id's place in the list, so
  // 'abc' after 'ab' is reported as short_id[1].
  for (const Case& c : {Case{encodeKey(std::string(31, 'k')), {}, "invalid private key"},
                        Case{encodeKey(std::string(33, 'k')), {}, "invalid private key"},
                        Case{"a+b/" + good.substr(4), {}, "decode private key: illegal base64 data at input byte 1"},
                        Case{good, {"0123456789abcdef", "ab", ""}, ""},
                        Case{good, {"0123456789abcdef01", "ab"}, "invalid short_id[0]: 0123456789abcdef01"},
                        Case{good, {"ab", "abc"}, "decode short_id[1] 'abc': encoding/hex: odd length hex string"},
                        Case{good, {"zz"}, "decode short_id[0] 'zz': encoding/hex: invalid byte: U+007A 'z'"}}) {
    SCOPED_TRACE(c.key + " " + (c.ids.empty() ? "" : c.ids.back()));
    Config cfg;
    cfg.PrivateKey = c.key;
    cfg.ShortID = c.ids;
    // The checks need no tunnel, since no connection is taken or forwarded here.
    auto b = cfg.Build(nullptr);
    if (c.err.empty()) {
      EXPECT_TRUE(b) << b.error().Text();
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Text(), c.err);
    }
  }
}

// Forwards every flow straight to its destination and notes what it was asked for.
class directTunnel final : public constant::Tunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu);
      // The metadata is noted before dialling, so a visit counts even if the site cannot be
      // reached. It is stored as a copy, which later changes to the original do not touch.
      seen.push_back(*m);
    }
    auto d = co_await net::DialTCP(*HostPort::Parse(m->RemoteAddress()));
    // Without this close the client would be left waiting on a connection that nobody serves.
    if (!d) {
      conn->Close();
      co_return;
    }
    co_await net::Relay(conn, *d);
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }
  // Takes the mutex itself, so it must not be called while the caller holds mu. Code that reads
  // `seen` directly has to lock first.
  size_t Seen() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  std::mutex mu;
  std::vector<constant::Metadata> seen;
};

// A REALITY listener whose accepted connections echo what they read.
struct Server {
  // Each server makes a new key pair. Its private half goes into the listener's options and its
  // public half into what Client returns, so a client config fits just the server it came from.
  hpke::KeyPair key = hpke::GenerateX25519();
  std::shared_ptr<directTunnel> tunnel = std::make_shared<directTunnel>();
  net::ListenerPtr l;
  // Becomes ready when the accept loop has ended, which the destructor waits for.
  std::future<void> served;
  int port = 0;

  Server(int dest, int64_t maxTimeDifference = 0) {
    Config cfg;
    cfg.Dest = "127.0.0.1:" + std::to_string(dest);
    cfg.PrivateKey = encodeKey(key.privateKey);
    cfg.ShortID = {"0123abcd"};
    cfg.ServerNames = {"reality.test"};
    cfg.MaxTimeDifference = maxTimeDifference;
    // Comes back as SpecialProxy in the metadata of forwarded connections, where the test looks
    // for it.
    cfg.Proxy = "DIRECT";
    auto b = cfg.Build(tunnel);
    EXPECT_TRUE(b);
    auto raw = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    EXPECT_TRUE(raw);
    // The listener was bound to port 0, so the port the system chose is read here for the clients
    // to dial.
    port = (*raw)->Addr().Port();
    l = (*b)->NewListener(*raw);
    served = boost::asio::co_spawn(runtime::Executor(), serve(l), boost::asio::use_future);
  }
  // The accept loop holds the listener: a test that ends before it does leaves both to the leak check at exit.
  ~Server() {
    // Closing makes the pending Accept fail, which is how serve ends. The wait has a limit so that
    // a stuck loop cannot hang the test run.
    l->Close();
    served.wait_for(std::chrono::seconds(5));
  }

  // The connection is passed by value, so the coroutine keeps it alive by itself after serve has
  // gone on to the next one. A failed read or write ends the loop, and the connection is closed
  // either way.
  static net::Task<void> echo(net::ConnPtr c) {
    std::byte buf[4096];
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      if (auto e = co_await net::WriteFull(*c, std::span(buf, *r))) break;
    }
    c->Close();
  }
  static net::Task<void> serve(net::ListenerPtr l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Each connection gets its own detached task, so a client that stays idle does not hold up
      // Accept.
      boost::asio::co_spawn(runtime::Executor(), echo(*c), boost::asio::detached);
    }
  }
  // The config of a client that this server accepts, unless another short id is given to make it
  // refuse.
  tls::RealityConfig Client(std::string shortId = "0123abcd") const {
    tls::RealityConfig r;
    std::copy(key.publicKey.begin(), key.publicKey.end(), r.PublicKey.begin());
    // Two hex digits make one byte: "0123abcd" fills the first four bytes with 01 23 ab cd and
    // leaves the others alone. An odd last digit is ignored, and more than 16 digits would run
    // past the 8-byte id.
    for (size_t i = 0; i + 1 < shortId.size(); i += 2)
      r.ShortID[i / 2] = static_cast<uint8_t>(std::stoi(shortId.substr(i, 2), nullptr, 16));
    return r;
  }
};

// `openssl s_server -www` on a loopback port with a self-signed EC certificate for "dest.example".
struct Dest {
  // The process id in the name keeps test programs that run at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("reality-dest-" + std::to_string(getpid()));
  // Members are initialised before the constructor's body runs, so dir and port are set by the
  // time the peer is started with them.
  testsupport::PeerProcess proc;
  int port = testsupport::lowFreePort();
  bool ready = false;
  Dest() {
    fs::create_directories(dir);
    // There is no issuer, so the certificate is self-signed and a client that verifies it must
    // refuse it. The forwarding test recognises the real site by that refusal.
    auto c = testsupport::MakeCert("dest.example", nullptr, false, -1, 30, "DNS:dest.example");
    testsupport::WriteFile((dir / "c.pem").string(), c.CertPEM());
    testsupport::WriteFile((dir / "k.pem").string(), c.KeyPEM());
    proc.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", (dir / "c.pem").string(),
                "-key", (dir / "k.pem").string(), "-www", "-quiet"});
    // A constructor cannot use ASSERT, so the outcome is kept for the test to check.
    ready = testsupport::WaitListening("127.0.0.1", port);
  }
  ~Dest() { fs::remove_all(dir); }
};

// Result of one dial. The coroutine hands it back instead of asserting, because gtest's ASSERT
// macros use a plain return, which a coroutine does not allow. certKeyType stays 0 if no
// certificate was seen.
struct Dialed {
  Error err;
  std::string echoed;
  int certKeyType = 0;
};

// Name and config are taken by value, so the coroutine owns them across its suspensions and
// callers may pass temporaries.
net::Task<Dialed> dialTask(int port, std::string name, tls::RealityConfig rc) {
  Dialed d;
  auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(port)));
  if (!raw) {
    d.err = raw.error();
    co_return d;
  }
  (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
  // A connection comes back only if the server proved itself; any other outcome is an error, and
  // then the raw connection is closed here.
  auto u = co_await tls::GetRealityConn(Context::Background(), *raw, tls::GetFingerprint("chrome").first, name, rc);
  if (!u) {
    d.err = u.error();
    (*raw)->Close();
    co_return d;
  }
  auto st = (*u)->State();
  if (!st.PeerCertificates.empty()) {
    auto x = ca::ParseDER(st.PeerCertificates[0]);
    // The kind of key in the certificate tells who answered: Ed25519 from the REALITY listener, an
    // EC key from the real site.
    if (x) d.certKeyType = EVP_PKEY_id(X509_get0_pubkey(x.get()));
  }
  std::string ping = "ping over reality";
  if (auto w = co_await (*u)->Write(Bytes(ping)); !w) {
    d.err = w.error();
    co_return d;
  }
  // The echo may arrive in pieces, so exactly as many bytes as were sent are collected.
  auto [got, e] = co_await korvel::testing::ReadN(*u, ping.size());
  d.echoed = got;
  d.err = e;
  (*u)->Close();
  co_return d;
}

TEST(Reality, AuthenticatedOrForwarded) {
  Dest dest;
  ASSERT_TRUE(dest.ready);
  Server s(dest.port);
  Dialed ok = Sync(dialTask(s.port, "reality.test", s.Client()));
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.echoed, "ping over reality");
  EXPECT_EQ(ok.certKeyType, EVP_PKEY_ED25519);
  // An accepted client is served by the listener itself, so nothing has gone through the tunnel.
  EXPECT_EQ(s.tunnel->Seen(), 0u);

  // Anything else meets the real site: its ordinary certificate, which the client verifies and refuses.
  struct Case {
    const char* what;
    std::string name, shortId;
  };
  // Each case is wrong in one point: the first id differs from the accepted one in its last digit,
  // and the second has the right id with a name that is not in ServerNames.
  for (const Case& c : {Case{"unknown short id", "reality.test", "0123abce"}, Case{"unknown name", "other.test", "0123abcd"}}) {
    SCOPED_TRACE(c.what);
    size_t before = s.tunnel->Seen();
    Dialed d = Sync(dialTask(s.port, c.name, s.Client(c.shortId)));
    ASSERT_TRUE(d.err);
    // The message speaks of a certificate because the handshake went through to the real site,
    // whose self-signed one does not verify.
    EXPECT_NE(d.err.Text().find("certificate"), std::string::npos) << d.err.Text();
    // No waiting is needed: the tunnel notes the flow before it dials the site, so the count has
    // gone up before the client can see the site's certificate.
    ASSERT_EQ(s.tunnel->Seen(), before + 1);
    // The lock is held until the end of the round because m refers into the vector, which another
    // thread may extend.
    std::lock_guard lk(s.tunnel->mu);
    const auto& m = s.tunnel->seen.back();
    EXPECT_EQ(m.Type, constant::Type::INNER);
    EXPECT_EQ(m.SpecialProxy, "DIRECT");
    EXPECT_EQ(m.DstPort, dest.port);
  }

  // A plain TLS client is the real site's visitor.
  std::string out = (fs::temp_directory_path() / ("reality-sclient-" + std::to_string(getpid()))).string();
  // The name is one the listener accepts, so it is the missing authentication alone that sends
  // this client on. printf closes the pipe at once, and -ign_eof keeps s_client running past that
  // until the site has answered. The timeout bounds the command if it does not.
  std::string cmd = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                    std::to_string(s.port) + " -servername reality.test -ign_eof >" + out + " 2>&1";
  std::system(cmd.c_str());
  std::ifstream f(out);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove(out);
  EXPECT_NE(got.find("CN = dest.example"), std::string::npos) << got.substr(0, 600);
  EXPECT_NE(got.find("HTTP/1.0 200 ok"), std::string::npos) << got.substr(got.size() > 1500 ? got.size() - 1500 : 0);
}

// The hello a client sends, read off a connection that then closes.
std::string capturedHello(const tls::RealityConfig& rc, const char* fp = "chrome") {
  auto [a, b] = korvel::testing::ConnectedPair();
  // The client runs on the runtime while this thread plays the silent server at the other end of
  // the pair.
  auto dial = boost::asio::co_spawn(
      runtime::Executor(), tls::GetRealityConn(Context::Background(), a, tls::GetFingerprint(fp).first, "reality.test", rc),
      boost::asio::use_future);
  std::string sent, msg;
  std::byte buf[4096];
  // A hello can be spread over several reads, so the bytes pile up in `sent` until ReadClientHello
  // stops asking for more and leaves the message in msg. A read error also ends the loop, and the
  // caller's parse then fails.
  while (ReadClientHello(sent, msg) == HelloStatus::More) {
    auto r = Sync(b->Read(buf));
    if (!r) break;
    sent.append(reinterpret_cast<const char*>(buf), *r);
  }
  // Closing this end first makes the client's handshake fail, which lets the wait below finish.
  // Waiting first would leave the client expecting an answer that does not come.
  b->Close();
  dial.wait();
  a->Close();
  return msg;
}

TEST(Reality, SealedHello) {
  auto key = hpke::GenerateX25519();
  tls::RealityConfig rc;
  std::copy(key.publicKey.begin(), key.publicKey.end(), rc.PublicKey.begin());
  rc.ShortID = {1, 2, 3, 4, 0, 0, 0, 0};
  // The server's side of the check, used without any connection: it holds the private key, the ids
  // and names it accepts, and the clock window.
  RealityCheck check;
  check.privateKey = key.privateKey;
  check.shortIds = {rc.ShortID};
  check.serverNames = {"reality.test"};
  // 60,000,000 microseconds are 60 seconds, so 59 must pass and 61 must fail in both directions.
  check.maxTimeDifference = std::chrono::microseconds(60000000);
  for (bool mlkem : {false, true}) {
    SCOPED_TRACE(mlkem);
    rc.SupportX25519MLKEM768 = mlkem;
    std::string msg = capturedHello(rc);
    auto ch = tls::ParseClientHello(msg);
    ASSERT_TRUE(ch);
    auto groups = ch->SupportedGroups();
    auto shares = ch->KeyShareGroups();
    // The hybrid group has to appear once in the list of groups and once among the key shares when
    // switched on, and in neither when off.
    EXPECT_EQ(std::count(groups.begin(), groups.end(), tls::kX25519MLKEM768), mlkem ? 1 : 0);
    EXPECT_EQ(std::count(shares.begin(), shares.end(), tls::kX25519MLKEM768), mlkem ? 1 : 0);
    // The clock is read after the hello was sealed. The margin of one second on each side of the
    // limit leaves room for that delay.
    auto now = ntp::Now();
    EXPECT_TRUE(check.Open(msg, now));
    EXPECT_TRUE(check.Open(msg, now + std::chrono::seconds(59)));
    EXPECT_FALSE(check.Open(msg, now + std::chrono::seconds(61)));
    EXPECT_FALSE(check.Open(msg, now - std::chrono::seconds(61)));
    RealityCheck anyClock = check;
    // A window of zero turns the clock check off, so even five hours are accepted.
    anyClock.maxTimeDifference = {};
    EXPECT_TRUE(anyClock.Open(msg, now + std::chrono::hours(5)));
    RealityCheck otherId = check;
    // Differs from the sealed id in the fourth byte alone, 5 instead of 4, so the whole id must
    // match.
    otherId.shortIds = {{1, 2, 3, 5, 0, 0, 0, 0}};
    EXPECT_FALSE(otherId.Open(msg, now));
    RealityCheck otherKey = check;
    // Another private key gives another shared secret, so the sealed session id cannot be opened.
    otherKey.privateKey = hpke::GenerateX25519().privateKey;
    EXPECT_FALSE(otherKey.Open(msg, now));
  }
  // Two hellos of the same second carry different session ids.
  auto h1 = tls::ParseClientHello(capturedHello(rc)), h2 = tls::ParseClientHello(capturedHello(rc));
  ASSERT_TRUE(h1 && h2);
  EXPECT_NE(h1->sessionId, h2->sessionId);
}

// A hello whose only share is the hybrid one: the server takes the share's X25519 half (its last 32 bytes), as
// the client takes that half's private key.
TEST(Reality, HybridOnlyHelloOpens) {
  auto server = hpke::GenerateX25519();
  auto share = tls::KeyShare::Generate(tls::kX25519MLKEM768);
  ASSERT_TRUE(share);
  tls::ClientHello h;
  h.random = tls::RandomBytes(32);
  // Zeros hold the place of the session id while the additional data is made. The sealed value
  // replaces them later, so the receiver must put the same zeros back before it can open it.
  h.sessionId.assign(32, '\0');
  h.cipherSuites = {tls::kAES128GCM};
  h.extensions.push_back({tls::ext::kServerName, tls::ServerNameData("reality.test")});
  // The hybrid group is the only one offered and the only share sent, so the server has no plain
  // X25519 share to fall back on.
  h.extensions.push_back({tls::ext::kSupportedGroups, tls::U16List({tls::kX25519MLKEM768}, 2)});
  h.extensions.push_back({tls::ext::kKeyShare, tls::KeyShareData({{tls::kX25519MLKEM768, (*share)->Public()}})});
  // X25519 gives both sides the same secret: here from the client's private half and the server's
  // public key, in Open from the server's private key and the client's public half.
  auto shared = hpke::X25519((*share)->Private(), server.publicKey);
  ASSERT_TRUE(shared);
  std::string_view random = h.random;
  // The 32 random bytes are used in two parts: the first 20 are the salt for the key, the last 12
  // the nonce for sealing. As both come from the random, two hellos with different randoms seal
  // differently.
  std::string authKey =
      tls::HKDFExpand(tls::Hash::SHA256, tls::HKDFExtract(tls::Hash::SHA256, random.substr(0, 20), *shared), "REALITY", 32);
  // Must be marshalled while the session id is still zero; after the next assignment to it the
  // additional data would no longer be what the server rebuilds.
  std::string aad = h.Marshal();
  std::array<uint8_t, 8> id{7, 7, 0, 0, 0, 0, 0, 0};
  auto now = ntp::Now();
  h.sessionId = (*tls::AEAD::New(tls::kAES256GCM, authKey))->Seal(random.substr(20, 12), aad, tls::RealitySessionPlain(now, id));
  RealityCheck check;
  check.privateKey = server.privateKey;
  check.shortIds = {id};
  check.serverNames = {"reality.test"};
  // Marshalled a second time, now with the sealed session id in place. This is the message the
  // server would receive.
  std::string msg = h.Marshal();
  auto parsed = tls::ParseClientHello(msg);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->ServerName(), "reality.test");
  EXPECT_EQ(parsed->sessionId, h.sessionId);
  auto key = check.Open(msg, now);
  ASSERT_TRUE(key);
  // Open returns the key it derived, and equality shows that both sides arrived at the same one.
  EXPECT_EQ(*key, authKey);
}

// Counts Close calls on a connection.
class watchedConn final : public net::ForwardConn {
 public:
  using ForwardConn::ForwardConn;
  Error Close() override {
    // The flag goes up before the real close, so once the other end sees the connection end, it is
    // already set. It is atomic because the close may come from a runtime thread while the test
    // polls.
    closed.store(true);
    return ForwardConn::Close();
  }
  std::atomic<bool> closed{false};
};

TEST(Reality, FallbackVisitToTheRealSite) {
  auto root = testsupport::MakeCert("Reality Test Root", nullptr, true, -1, 30);
  auto leaf = testsupport::MakeCert("reality.test", &root, false, -1, 30, "DNS:reality.test");
  // With its root added to the accepted ones, the site's certificate verifies. That is the case
  // under test: a genuine site that does not speak REALITY, which a client should visit like a
  // browser instead of breaking off.
  ASSERT_FALSE(ca::AddCertificate(root.CertPEM()));
  fs::path dir = fs::temp_directory_path() / ("reality-nghttpd-" + std::to_string(getpid()));
  fs::create_directories(dir);
  testsupport::WriteFile((dir / "c.pem").string(), leaf.CertPEM());
  testsupport::WriteFile((dir / "k.pem").string(), leaf.KeyPEM());
  int port = testsupport::lowFreePort();
  std::string log = (dir / "log").string();
  // exec replaces the shell with nghttpd, so stopping the peer process stops the server itself and
  // not just a shell around it. -v writes the frames and headers to the log that is read at the
  // end.
  testsupport::PeerProcess nghttpd({"sh", "-c", "exec nghttpd -v --address=127.0.0.1 " + std::to_string(port) + " " +
                                                    (dir / "k.pem").string() + " " + (dir / "c.pem").string() + " >" +
                                                    log + " 2>&1"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));

  // The pause after the reply is the test's: it notes the length and waits for the test's word.
  Chan<std::chrono::nanoseconds> paused(1);
  Chan<bool> release(1);
  // The hook is global and refers to both channels on this stack, so it has to be taken out again
  // before the test returns.
  tls::SetRealityFallbackWait([&](std::chrono::nanoseconds d) -> net::Task<bool> {
    paused.TrySend(d);
    co_return (co_await release.Recv()).value_or(false);
  });
  auto raw = Sync(net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(port))));
  ASSERT_TRUE(raw);
  auto watched = std::make_shared<watchedConn>(*raw);
  tls::RealityConfig rc;
  // The value does not matter as long as it is set: nghttpd holds no matching private key, so
  // authentication must fail.
  rc.PublicKey[0] = 9;
  auto u = Sync(tls::GetRealityConn(Context::Background(), watched, tls::GetFingerprint("chrome").first, "reality.test", rc));
  ASSERT_FALSE(u);
  // The caller gets its error while the visit is still in its pause; the connection, checked
  // below, stays open behind it.
  EXPECT_EQ(u.error().Text(), "REALITY authentication failed");
  auto d = Sync(paused.Recv());
  ASSERT_TRUE(d);
  // The length of the pause is picked anew within a range, so just its bounds, 5 to 14 seconds,
  // can be checked. The test's hook keeps it from really being waited out.
  EXPECT_GE(*d, std::chrono::seconds(5));
  EXPECT_LE(*d, std::chrono::seconds(14));
  EXPECT_FALSE(watched->closed.load());
  release.TrySend(true);
  // The close happens on another thread after the release, so it is polled for, at most 1000 times
  // 10 ms, or ten seconds.
  for (int i = 0; i < 1000 && !watched->closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watched->closed.load());
  tls::SetRealityFallbackWait({});
  // The server is stopped before its log is read, so the file no longer grows.
  nghttpd.Stop();
  std::ifstream f(log);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t gets = 0;
  // Each search starts one character after the last hit, so every GET is counted once; the visit
  // must make exactly one.
  for (size_t at = got.find(":method: GET"); at != std::string::npos; at = got.find(":method: GET", at + 1)) ++gets;
  EXPECT_EQ(gets, 1u) << got.substr(0, 2000);
  EXPECT_NE(got.find(":authority: reality.test"), std::string::npos);
  // The search matches the start of the cookie's value, so a longer padding passes too.
  EXPECT_NE(got.find("cookie: padding=000000000000000000000000000000"), std::string::npos);
  fs::remove_all(dir);
}

// A site that completes TLS and then says nothing: the visit gives up at its limit and closes.
TEST(Reality, FallbackToASilentSiteEnds) {
  auto root = testsupport::MakeCert("Reality Silent Root", nullptr, true, -1, 30);
  auto leaf = testsupport::MakeCert("silent.test", &root, false, -1, 30, "DNS:silent.test");
  ASSERT_FALSE(ca::AddCertificate(root.CertPEM()));
  tls::ServerOptions so;
  so.certificate = *ca::X509KeyPair(leaf.CertPEM(), leaf.KeyPEM());
  so.alpn = {"h2"};
  auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  Chan<bool> done(1);
  // State is passed as parameters, which are copied into the coroutine's frame; captures would
  // stay in the lambda object and depend on its lifetime. The channel goes in as a pointer and
  // outlives the task because the test waits for its message.
  auto silent = [](net::ListenerPtr l, tls::ServerOptions so, Chan<bool>* done) -> net::Task<void> {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto s = tls::Server(*c, so);
    // Handshake returns an error, so the negation means success. After it the site reads and
    // discards what comes, without answering, until the connection ends.
    if (!co_await s->Handshake()) {
      std::byte b[4096];
      while (co_await s->Read(b)) {
      }
    }
    done->TrySend(true);
  };
  boost::asio::co_spawn(runtime::Executor(), silent(*l, so, &done), boost::asio::detached);
  // A short limit in place of the usual 30 seconds, so the test does not take that long. It is
  // global, as is the wait hook, and both are put back at the end.
  tls::SetRealityFallbackLimit(std::chrono::milliseconds(500));
  bool paused = false;
  tls::SetRealityFallbackWait([&paused](std::chrono::nanoseconds) -> net::Task<bool> {
    // The pause belongs after a reply. This site sends none, so the flag must still be false when
    // the visit is over.
    paused = true;
    co_return true;
  });
  auto raw = Sync(net::DialTCP((*l)->Addr()));
  ASSERT_TRUE(raw);
  auto watched = std::make_shared<watchedConn>(*raw);
  tls::RealityConfig rc;
  rc.PublicKey[0] = 9;
  auto u = Sync(tls::GetRealityConn(Context::Background(), watched, tls::GetFingerprint("chrome").first, "silent.test", rc));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "REALITY authentication failed");
  // The site sees its connection end once the limit has passed.
  EXPECT_TRUE(Sync(done.Recv()));
  // Needs no polling: watchedConn sets its flag before it closes, and the site's message comes
  // after it has seen the end.
  EXPECT_TRUE(watched->closed.load());
  EXPECT_FALSE(paused);
  tls::SetRealityFallbackWait({});
  tls::SetRealityFallbackLimit(std::chrono::seconds(30));
  (*l)->Close();
}

TEST(Reality, SilentConnectionIsClosed) {
  // Set before the server starts, so that its connections get the short limit.
  SetHelloTimeout(std::chrono::milliseconds(300));
  // The port is just a placeholder for a real site; as the last check shows, no connection gets as
  // far as being forwarded.
  Server s(9);
  // One client sends nothing, the other stops inside a TLS record: its header announces 0x0200, or
  // 512 bytes, and a single one follows. The length 6 must be given, since the text holds a zero
  // byte at which a plain C string would end.
  for (std::string first : {std::string(), std::string("\x16\x03\x01\x02\x00\x01", 6)}) {
    SCOPED_TRACE(first.size());
    auto c = Sync(net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(s.port))));
    ASSERT_TRUE(c);
    if (!first.empty()) {
      ASSERT_TRUE(Sync((*c)->Write(Bytes(first))));
    }
    (*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
    std::byte b[16];
    auto r = Sync((*c)->Read(b));
    ASSERT_FALSE(r);
    // The client's own deadline is 20 seconds against the server's 300 ms. An error other than a
    // timeout therefore means that the server ended the connection.
    EXPECT_FALSE(r.error().Timeout()) << "the server kept the connection";
    (*c)->Close();
  }
  EXPECT_EQ(s.tunnel->Seen(), 0u);
  SetHelloTimeout(std::chrono::seconds(30));
}

}  // namespace
}  // namespace korvel::listener::reality
