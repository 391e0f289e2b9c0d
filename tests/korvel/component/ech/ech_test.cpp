// Encrypted Client Hello: HPKE both ways, the own client and server together and against NSS (selfserv -X takes
// the own client's hello, tstclnt -N the own server's keys), rejection with retry configs, what the wire shows,
// the client configuration hook, and the "ECH KEYS" PEM inline and as a watched file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>


#include "ech_keys.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ech/config.h"
#include "korvel/component/ech/key.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/component/tls/uconn.h"
#include "korvel/constant/path/path.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/korvel/component/tls/openssl_peer.h"
#include "tests/support/peer_process.h"

namespace korvel::ech {
namespace {

using testing::MakeKey;
using testing::TestKey;
namespace fs = std::filesystem;

// The name in the clear: MakeKey puts it in every ECHConfig of this file as the public name, so it
// is what an observer reads in the outer hello and what the client authenticates when ECH is
// refused.
constexpr const char* kPublic = "public.example";
// The name the client really asks for. It travels only inside the encrypted hello, so finding it
// in captured bytes means a leak.
constexpr const char* kSecret = "secret.example";

// One self-signed certificate for both names, because an accepted handshake is verified for
// secret.example and a refused one for public.example. With either name missing, one of the two
// outcomes would end in a certificate error instead of the ECH result under test.
std::unique_ptr<tls::testing::Cert> bothNames() {
  return tls::testing::SelfSigned("EC", -1, 30, "DNS:secret.example,DNS:public.example");
}

// Trusts nothing but the given certificate, which works as its own root because it is self-signed.
// ServerName is the inner name; the public one reaches the client only through the config list.
ca::TLSConfigPtr clientConfig(const tls::testing::Cert& trust, const std::string& list) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on one means success, here
  // and in the tests below.
  EXPECT_FALSE(cfg->RootCAs->AddDER(trust.DER()));
  cfg->ServerName = kSecret;
  cfg->EncryptedClientHelloConfigList.assign(list.begin(), list.end());
  return cfg;
}

// Both contexts count messages, and the count goes into each nonce, so ciphertexts have to be
// opened in the order they were sealed. The checks then change one input at a time: additional
// data, private key, info.
TEST(HPKE, SealOpenEachAEAD) {
  for (uint16_t aead : {hpke::kAES128GCM, hpke::kAES256GCM, hpke::kChaCha20Poly1305}) {
    SCOPED_TRACE(aead);
    auto r = hpke::GenerateX25519();
    auto s = hpke::SetupBaseS(hpke::kDHKEMX25519, hpke::kHKDFSHA256, aead, r.publicKey, "info");
    ASSERT_TRUE(s);
    auto c1 = s->ctx->Seal("aad1", "first");
    auto c2 = s->ctx->Seal("aad2", "second");
    ASSERT_TRUE(c1 && c2);
    // "first" is five bytes long, so this compares the whole plaintext with the start of the
    // ciphertext, leaving the tag aside.
    EXPECT_NE(c1->substr(0, 5), std::string("first"));
    auto o = hpke::SetupBaseR(hpke::kDHKEMX25519, hpke::kHKDFSHA256, aead, s->enc, r.privateKey, "info");
    ASSERT_TRUE(o);
    EXPECT_EQ((*o)->Open("aad1", *c1).value_or(""), "first");
    // Opening c1 has moved the receiver to sequence 1, the one c2 was sealed at, so only the
    // additional data is wrong here. If the failure advanced the count, the next line could not
    // open c2.
    EXPECT_FALSE((*o)->Open("aad1", *c2));  // wrong additional data; the sequence does not advance
    EXPECT_EQ((*o)->Open("aad2", *c2).value_or(""), "second");
    // Setup with an unrelated private key still succeeds, since base mode has nothing to compare
    // the shared secret with. The mismatch shows only when Open checks the tag.
    auto other = hpke::SetupBaseR(hpke::kDHKEMX25519, hpke::kHKDFSHA256, aead, s->enc, hpke::GenerateX25519().privateKey,
                                  "info");
    ASSERT_TRUE(other);
    EXPECT_FALSE((*other)->Open("aad1", *c1));
    // The info string is mixed into the key schedule, so a different one gives a different key
    // even though the key pair is right.
    auto wrongInfo = hpke::SetupBaseR(hpke::kDHKEMX25519, hpke::kHKDFSHA256, aead, s->enc, r.privateKey, "other");
    EXPECT_FALSE((*wrongInfo)->Open("aad1", *c1));
  }
}

// Outcome of pump. Each error is the first one that side's Feed returned, and unset means it took
// everything it was given.
struct Pumped {
  Error clientErr, serverErr;
  std::string wire;  // what the client sent
};

// Runs a handshake in memory: each round hands the client's output to the server and then the
// server's to the client. A side that has failed is fed no more, but its output is still taken, so
// an alert can reach the other side. Ten rounds bound the loop should the two never fall silent.
Pumped pump(tls::ClientSession& c, tls::ServerSession& s) {
  Pumped p;
  for (int i = 0; i < 10; ++i) {
    std::string a = c.TakeOutput();
    // Recorded before the server sees it, so wire is complete even when the server refuses the
    // bytes.
    p.wire += a;
    if (!a.empty() && !p.serverErr) p.serverErr = s.Feed(a);
    std::string b = s.TakeOutput();
    if (a.empty() && b.empty()) break;
    if (!b.empty() && !p.clientErr) p.clientErr = c.Feed(b);
  }
  return p;
}

// The first two cases share the key and differ in AEAD; the third gives the server a different
// key, to reach the refusal. Both sides live in this process, so their states can be compared
// directly.
TEST(ECH, OwnClientToOwnServer) {
  auto cert = bothNames();
  auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
  ASSERT_TRUE(kp);
  struct Case {
    const char* what;
    uint16_t aead;
    bool serverHasKey;
  };
  for (const Case& k : {Case{"AES-128-GCM", hpke::kAES128GCM, true}, Case{"ChaCha20-Poly1305", hpke::kChaCha20Poly1305, true},
                        Case{"other key", hpke::kAES128GCM, false}}) {
    SCOPED_TRACE(k.what);
    // A single suite in the configuration leaves the client no choice, which pins the AEAD named
    // by the case.
    TestKey key = MakeKey(7, kPublic, {{hpke::kHKDFSHA256, k.aead}});
    // The other key keeps config_id 7 and also offers AES-128-GCM, so neither the id nor the suite
    // gives the mismatch away; the hello simply does not decrypt.
    TestKey served = k.serverHasKey ? key : MakeKey(7, kPublic);
    tls::ServerSession::Options so;
    so.certificate = *kp;
    // The callback refers to served, which is declared before the session and so outlives it.
    // Key(true) marks the configuration for sending on refusal; the last branch compares what the
    // client received with it.
    so.echKeys = [&served] { return std::vector<tls::ECHKey>{served.Key(true)}; };
    tls::ServerSession s(so);
    auto hello = tls::BuildHello(tls::GetFingerprint("chrome").first, {kSecret, {}, {}});
    ASSERT_TRUE(hello);
    tls::ClientSession::Options co;
    co.config = clientConfig(*cert, key.list);
    co.serverName = kSecret;
    tls::ClientSession c(co, *hello);
    // Start comes before pump, which stops as soon as neither side has output, and a server has
    // nothing to say before a hello.
    ASSERT_FALSE(c.Start());
    Pumped p = pump(c, s);
    // The real name never crosses the wire; the public one does.
    EXPECT_EQ(p.wire.find(kSecret), std::string::npos);
    EXPECT_NE(p.wire.find(kPublic), std::string::npos);
    if (k.serverHasKey) {
      ASSERT_FALSE(p.clientErr) << p.clientErr.Text();
      ASSERT_FALSE(p.serverErr) << p.serverErr.Text();
      EXPECT_TRUE(c.HandshakeDone());
      EXPECT_TRUE(c.State().echAccepted);
      EXPECT_TRUE(s.State().echAccepted);
      EXPECT_EQ(s.ConnState().ServerName, kSecret);
      EXPECT_EQ(c.ConnState().ServerName, kSecret);
      // After the handshake one hop is enough: Write leaves the encrypted record in the client's
      // output, and Feed makes its plaintext available on the server.
      ASSERT_FALSE(c.Write("ping"));
      ASSERT_FALSE(s.Feed(c.TakeOutput()));
      EXPECT_EQ(s.TakeAppData(), "ping");
    } else {
      // Authenticated for the public name, then refused with the server's configurations to retry with.
      EXPECT_EQ(p.clientErr.Text(), "tls: server rejected ECH");
      // The server holds one key marked for retry, so the list it sends is that configuration
      // alone, byte for byte the list MakeKey built.
      EXPECT_EQ(c.Core().ECHRetryConfigs(), served.list);
      EXPECT_FALSE(s.State().echAccepted);
      EXPECT_EQ(s.ConnState().ServerName, kPublic);
    }
  }
}

// An NSS database in a temporary directory holding cert under the nickname "server".
class NSSDir {
 public:
  // Creates the database, packs the PEM pair as PKCS#12 and imports that, because pk12util takes
  // no PEM. The name given to openssl becomes the nickname that selfserv is started with. The &&
  // chain stops at the first tool that fails and leaves ok_ false.
  explicit NSSDir(const tls::testing::Cert& cert) {
    // The process id separates test processes running at once, and the counter separates the
    // databases made by one process.
    dir_ = fs::temp_directory_path() / ("ech-nss-" + std::to_string(getpid()) + "-" + std::to_string(++n_));
    fs::create_directories(dir_);
    testsupport::WriteFile(dir_ / "c.pem", cert.CertPEM());
    testsupport::WriteFile(dir_ / "k.pem", cert.KeyPEM());
    std::string d = dir_.string();
    ok_ = run("certutil -N -d sql:" + d + " --empty-password") &&
          run("openssl pkcs12 -export -in " + d + "/c.pem -inkey " + d + "/k.pem -name server -passout pass: -out " + d +
              "/s.p12") &&
          run("pk12util -i " + d + "/s.p12 -d sql:" + d + " -W ''");
  }
  ~NSSDir() { fs::remove_all(dir_); }
  bool Ok() const { return ok_; }
  std::string Path() const { return dir_.string(); }

  // True only for exit status 0. A tool that is not installed makes the shell return non-zero, so
  // that also ends in Ok() being false; the output is thrown away.
  static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

 private:
  static inline int n_ = 0;
  fs::path dir_;
  bool ok_ = false;
};

// Result of one client connection. With err set, accepted stays false, but retry may be filled,
// since a refusal is what brings retry configurations.
struct Fetched {
  Error err;
  bool accepted = false;
  std::string retry, page;
};

// Connects, shakes hands, sends one request and reads the start of the answer. Failures come back
// in err, so the test can compare the text. The config is taken by value, which keeps it alive in
// the coroutine frame across suspensions.
net::Task<Fetched> fetchTask(int port, ca::TLSConfigPtr cfg) {
  Fetched f;
  auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(port)));
  if (!raw) {
    f.err = raw.error();
    co_return f;
  }
  (*raw)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
  auto u = tls::UClient(*raw, cfg, tls::GetFingerprint("chrome").first, kSecret);
  if (!u) {
    f.err = u.error();
    co_return f;
  }
  f.err = co_await (*u)->Handshake();
  // Read before the error check: a refused handshake is an error, and it is the case in which
  // these bytes matter.
  f.retry = (*u)->ECHRetryConfigs();
  if (f.err) co_return f;
  f.accepted = (*u)->Negotiation().echAccepted;
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (auto w = co_await (*u)->Write(korvel::testing::Bytes(req)); !w) {
    f.err = w.error();
    co_return f;
  }
  std::vector<std::byte> buf(4096);
  // Sixteen bytes are enough to show that application data came back. A failed read ends the loop
  // and keeps what has arrived, without setting err.
  while (f.page.size() < 16) {
    auto r = co_await (*u)->Read(buf);
    if (!r) break;
    f.page.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (*u)->Close();
  co_return f;
}

// tshark on the loopback device for one port, a line per packet as it comes (the hello's type and server name):
// the server names of the ClientHellos it saw.
class Capture {
 public:
  // The -l flag flushes after each packet, so the file can be read while tshark runs, and -d makes
  // it decode this arbitrary port as TLS. With exec the started process is tshark itself and not a
  // shell around it, so stopping the process stops the capture.
  explicit Capture(int port) {
    out_ = (fs::temp_directory_path() / ("ech-capture-" + std::to_string(getpid()) + "-" + std::to_string(port))).string();
    std::string p = std::to_string(port);
    proc_.Start({"sh", "-c", "exec tshark -l -i lo -f 'tcp port " + p + "' -d tcp.port==" + p +
                                 ",tls -T fields -e frame.number -e tls.handshake.type -e "
                                 "tls.handshake.extensions_server_name >" + out_ + " 2>/dev/null"});
    // Ready once a probe connection shows in the output.
    for (int i = 0; i < 200 && !ready_; ++i) {
      // tshark needs a moment before it sees packets, and a hello sent earlier would be lost. Each
      // round connects to the port, and any line in the output proves that the capture runs. That
      // is why a server must be listening before a Capture is made.
      testsupport::WaitListening("127.0.0.1", port, std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ready_ = !lines().empty();
    }
  }
  ~Capture() { fs::remove(out_); }
  bool Ready() const { return ready_; }
  // Waits (a while) for a ClientHello, then stops the capture.
  std::string ServerNames() {
    // Polls for up to 500 rounds of 10 ms, about five seconds. After the stop the file is read
    // again instead of returning names, so a further hello written in the meantime is reported
    // too.
    std::string names;
    for (int i = 0; i < 500 && names.empty(); ++i) {
      names = hellos();
      if (names.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    proc_.Stop();
    return hellos();
  }

 private:
  // Reads the file from the start on each call, as tshark keeps appending to it. A file not yet
  // created gives no lines.
  std::vector<std::string> lines() const {
    std::ifstream f(out_);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // The third field of each line whose handshake type is 1.
  std::string hellos() const {
    std::string out;
    for (const auto& l : lines()) {
      // The fields are separated by tabs. In "12\t1\tpublic.example" a is 2 and b is 4, so the
      // type is "1" and the name starts at 5. Without any tab a + 1 wraps to 0, b is npos as well,
      // and the line is skipped.
      size_t a = l.find('\t'), b = l.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string type = l.substr(a + 1, b - a - 1);
      // A frame with several handshake messages lists their types with commas, hence "1,". Testing
      // for a leading 1 alone would also match 11, a Certificate. The probe connections carry no
      // handshake and drop out here.
      if (type == "1" || type.starts_with("1,")) out += l.substr(b + 1) + "\n";
    }
    return out;
  }
  std::string out_;
  testsupport::PeerProcess proc_;
  bool ready_ = false;
};

// An independent server checks what the own client encrypts. Each AEAD gets a fresh key, port and
// selfserv, and the same server then answers a client with an outdated list.
TEST(ECH, OwnClientToNSSSelfserv) {
  auto cert = bothNames();
  NSSDir db(*cert);
  ASSERT_TRUE(db.Ok());
  for (uint16_t aead : {hpke::kAES128GCM, hpke::kChaCha20Poly1305}) {
    SCOPED_TRACE(aead);
    TestKey key = MakeKey(3, kPublic, {{hpke::kHKDFSHA256, aead}});
    int port = testsupport::lowFreePort();
    // Both ends of the version range are TLS 1.3, the only version ECH works with. NSSParam hands
    // over the private key and the config list in one argument.
    testsupport::PeerProcess selfserv({"selfserv", "-d", "sql:" + db.Path(), "-n", "server", "-p", std::to_string(port),
                                       "-V", "tls1.3:tls1.3", "-X", key.NSSParam()});
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    Capture capture(port);
    ASSERT_TRUE(capture.Ready());
    Fetched ok = korvel::testing::Sync(fetchTask(port, clientConfig(*cert, key.list)));
    ASSERT_FALSE(ok.err) << ok.err.Text();
    EXPECT_TRUE(ok.accepted);
    EXPECT_FALSE(ok.page.empty());
    // A dissector of its own sees one hello, for the public name only.
    EXPECT_EQ(capture.ServerNames(), std::string(kPublic) + "\n");

    // A configuration of another key: NSS answers for the public name and sends its own configurations.
    TestKey stale = MakeKey(3, kPublic, {{hpke::kHKDFSHA256, aead}});
    // stale has the same id, name and suite as the served key and differs only in the key pair, so
    // the refusal comes from decryption.
    Fetched rejected = korvel::testing::Sync(fetchTask(port, clientConfig(*cert, stale.list)));
    EXPECT_EQ(rejected.err.Text(), "tls: server rejected ECH");
    EXPECT_EQ(rejected.retry, key.list);
  }
}

// What the server side saw of one connection. If the handshake fails, accepted, serverName and
// data keep their empty defaults.
struct Served {
  Error err;
  bool accepted = false;
  std::string serverName, data;
};

// Serves a single connection and returns, so a second attempt needs a new call. Listener and
// options are parameters by value because the coroutine is spawned and runs on after the calling
// statement.
net::Task<Served> serveOnce(net::ListenerPtr l, tls::ServerOptions opt) {
  Served s;
  auto c = co_await l->Accept();
  if (!c) {
    s.err = c.error();
    co_return s;
  }
  (*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
  auto conn = tls::Server(*c, std::move(opt));
  s.err = co_await conn->Handshake();
  if (s.err) co_return s;
  s.accepted = conn->Negotiation().echAccepted;
  s.serverName = conn->State().ServerName;
  std::vector<std::byte> buf(256);
  // A failed read leaves data empty, and the caller's comparison with the sent text reports it.
  if (auto r = co_await conn->Read(buf)) s.data.assign(reinterpret_cast<const char*>(buf.data()), *r);
  std::string reply = "pong\n";
  co_await conn->Write(korvel::testing::Bytes(reply));
  conn->Close();
  co_return s;
}

// The reverse direction: NSS encrypts and the own server decrypts. The certificate database only
// gives tstclnt something to open.
TEST(ECH, NSSTstclntToOwnServer) {
  auto cert = bothNames();
  auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
  ASSERT_TRUE(kp);
  auto tmp = fs::temp_directory_path() / ("ech-tstclnt-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  NSSDir db(*cert);
  ASSERT_TRUE(db.Ok());
  for (uint16_t aead : {hpke::kAES128GCM, hpke::kChaCha20Poly1305}) {
    SCOPED_TRACE(aead);
    TestKey key = MakeKey(9, kPublic, {{hpke::kHKDFSHA256, aead}});
    // The server holds the pair as "ECH KEYS" PEM.
    tls::ServerOptions so;
    so.certificate = *kp;
    ASSERT_FALSE(LoadECHKey(MarshalECHKeysPEM({key.Key()}), so));
    // Port 0 lets the system choose a free port, which tstclnt is then told. The socket listens
    // from here on, so a client that is quicker than the spawned Accept waits in the backlog.
    auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    ASSERT_TRUE(l);
    auto served = boost::asio::co_spawn(runtime::Executor(), serveOnce(*l, so), boost::asio::use_future);
    std::string in = (tmp / "in").string();
    testsupport::WriteFile(in, "ping\n");
    // tstclnt stays connected after the exchange: it is stopped once the server has served.
    testsupport::PeerProcess tstclnt({"sh", "-c", "exec tstclnt -h 127.0.0.1 -p " + std::to_string((*l)->Addr().Port()) +
                                                      " -d sql:" + db.Path() + " -a " + kSecret +
                                                      " -o -V tls1.3:tls1.3 -N " + EncodeBase64(key.list, Base64::Std) +
                                                      " <" + in});
    // Longer than the 20 seconds serveOnce allows an accepted connection, so a stalled handshake
    // returns as an error with its text. Reaching this limit normally means that nothing
    // connected.
    if (served.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      (*l)->Close();
      FAIL() << "tstclnt never completed a handshake";
    }
    Served s = served.get();
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_TRUE(s.accepted);
    EXPECT_EQ(s.serverName, kSecret);
    EXPECT_EQ(s.data, "ping\n");
    (*l)->Close();
  }
  fs::remove_all(tmp);
}

// After a key rotation: NSS offers a list the server no longer holds, is refused with the first of the server's
// keys as retry_configs, and gets in with them.
TEST(ECH, NSSTstclntWithAStaleListRetriesWithTheServersFirstKey) {
  auto cert = bothNames();
  auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
  ASSERT_TRUE(kp);
  auto tmp = fs::temp_directory_path() / ("ech-stale-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  NSSDir db(*cert);
  ASSERT_TRUE(db.Ok());
  // Three different ids: the server knows 9 and 10, the client starts with 8. The order of current
  // and older matters, since the first key loaded is the one offered for retries.
  TestKey stale = MakeKey(8, kPublic), current = MakeKey(9, kPublic), older = MakeKey(10, kPublic);
  tls::ServerOptions so;
  so.certificate = *kp;
  // Key() leaves the retry flag false and the PEM form does not need it: parsing sets it by
  // position.
  ASSERT_FALSE(LoadECHKey(MarshalECHKeysPEM({current.Key(), older.Key()}), so));
  const std::string in = (tmp / "in").string(), out = (tmp / "out").string();
  testsupport::WriteFile(in, "ping\n");
  // Shared by both attempts. The -o flag lets tstclnt go on although the self-signed certificate
  // is not trusted. The command must contain no single quotes, because the first attempt wraps it
  // in a pair of them.
  auto tstclnt = [&](uint16_t port, const std::string& list) {
    return "exec tstclnt -h 127.0.0.1 -p " + std::to_string(port) + " -d sql:" + db.Path() + " -a " + kSecret +
           " -o -V tls1.3:tls1.3 -N " + EncodeBase64(list, Base64::Std) + " <" + in;
  };

  auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  auto refused = boost::asio::co_spawn(runtime::Executor(), serveOnce(*l, so), boost::asio::use_future);
  // std::system blocks this thread, so serveOnce has to be running on the executor already;
  // timeout bounds the wait. Both output streams go to the file that is searched below.
  const std::string first = "timeout 20 sh -c '" + tstclnt((*l)->Addr().Port(), stale.list) + "' >" + out + " 2>&1";
  // A timeout would be non-zero too; the checks on the printed text below tell a real refusal from
  // it.
  EXPECT_NE(std::system(first.c_str()), 0) << "a refused ECH ends the attempt";
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(refused.get().accepted);
  (*l)->Close();
  std::ifstream f(out);
  std::string said((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string mark = "Received ECH retry_configs: ";
  const size_t at = said.find(mark);
  ASSERT_NE(at, std::string::npos) << said;
  // The list follows on the next line.
  std::string b64 = said.substr(at + mark.size());
  // find_first_not_of gives npos when only blanks follow, and substr would throw for that
  // position. Taking the minimum with the size yields an empty string instead.
  b64 = b64.substr(std::min(b64.size(), b64.find_first_not_of(" \r\n")));
  b64 = b64.substr(0, b64.find_first_of("\r\n"));
  auto retry = DecodeBase64(b64, Base64::Std);
  ASSERT_TRUE(retry.ok) << b64;
  EXPECT_EQ(retry.bytes, current.list) << "the first key alone: " << said;
  EXPECT_NE(said.find("SSL_ERROR_ECH_RETRY_WITH_ECH"), std::string::npos) << said;

  // A new listener, as the first is closed and serveOnce takes one connection only. The list now
  // used is the one decoded from what NSS printed, not current.list, so the whole path of the
  // retry configuration is exercised.
  auto l2 = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l2);
  auto served = boost::asio::co_spawn(runtime::Executor(), serveOnce(*l2, so), boost::asio::use_future);
  testsupport::PeerProcess again({"sh", "-c", tstclnt((*l2)->Addr().Port(), retry.bytes)});
  if (served.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    (*l2)->Close();
    FAIL() << "tstclnt never completed the second handshake";
  }
  Served s = served.get();
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_TRUE(s.accepted);
  EXPECT_EQ(s.serverName, kSecret);
  EXPECT_EQ(s.data, "ping\n");
  (*l2)->Close();
  fs::remove_all(tmp);
}

// ECH requires TLS 1.3, so a version bound below 0x0304 is raised to it, while 0, meaning not set,
// stays 0. For example a minimum of 0x0303 becomes 0x0304 and its unset maximum is left alone.
TEST(ECH, ClientHandle) {
  Config fixed = FixedConfig({1, 2, 3});
  struct Case {
    uint16_t min, max, wantMin, wantMax;
  };
  for (const Case& k : {Case{0x0303, 0, 0x0304, 0}, Case{0, 0x0303, 0, 0x0304}, Case{0, 0, 0, 0},
                        Case{0x0304, 0x0304, 0x0304, 0x0304}}) {
    ca::TLSConfig cfg;
    cfg.ServerName = kSecret;
    cfg.MinVersion = k.min;
    cfg.MaxVersion = k.max;
    Error e = korvel::testing::Sync(fixed.ClientHandle(Context::Background(), cfg));
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(cfg.MinVersion, k.wantMin);
    EXPECT_EQ(cfg.MaxVersion, k.wantMax);
    EXPECT_EQ(cfg.EncryptedClientHelloConfigList, (std::vector<uint8_t>{1, 2, 3}));
  }
  std::string asked;
  // The lambda is a coroutine, and its reference to asked lives in the closure held by failing,
  // which therefore has to outlive the Sync call.
  Config failing{[&asked](ContextPtr, std::string name) -> net::Task<Result<std::vector<uint8_t>>> {
    asked = name;
    co_return Fail(Error("no HTTPS record"));
  }};
  ca::TLSConfig cfg;
  cfg.ServerName = kSecret;
  Error e = korvel::testing::Sync(failing.ClientHandleUTLS(Context::Background(), cfg));
  EXPECT_EQ(e.Text(), "resolve ECH config error: no HTTPS record");
  EXPECT_EQ(asked, kSecret);
  // A failed lookup must leave the list empty as well as return the error, so that no partial
  // result stays in the config.
  EXPECT_TRUE(cfg.EncryptedClientHelloConfigList.empty());
}

TEST(ECHKeys, PEM) {
  TestKey key = MakeKey(1, kPublic);
  // The key goes in with its retry flag false and comes out with it true: the flag follows the
  // position in the file, as the second key below shows.
  std::string pem = MarshalECHKeysPEM({key.Key()});
  auto keys = ParseECHKeysPEM(pem);
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].config, key.config);
  EXPECT_EQ((*keys)[0].privateKey, key.pair.privateKey);
  EXPECT_TRUE((*keys)[0].sendAsRetry) << "the first key is offered for retries";
  auto two = ParseECHKeysPEM(MarshalECHKeysPEM({key.Key(), MakeKey(2, kPublic).Key()}));
  ASSERT_TRUE(two) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE((*two)[0].sendAsRetry);
  EXPECT_FALSE((*two)[1].sendAsRetry);

  auto block = [](std::string type, std::string body) {
    return "-----BEGIN " + type + "-----\n" + EncodeBase64(body, Base64::Std) + "\n-----END " + type + "-----\n";
  };
  // A complete two-byte key (00 02, 01 02), then a config length of 5 with a single byte behind
  // it, so parsing gets past the key and fails on the config. The explicit size is needed because
  // the literal contains zero bytes.
  std::string cut = std::string("\x00\x02\x01\x02\x00\x05\x01", 7);
  struct Case {
    std::string pem, err;
  };
  // The input must be exactly one block of the right type with nothing after it. The remaining
  // cases have valid PEM around a body that is empty or shorter than its length fields say.
  for (const Case& k : {Case{pem + pem, "invalid ECH keys pem"}, Case{block("PRIVATE KEY", "x"), "invalid ECH keys pem"},
                        Case{"no pem here", "invalid ECH keys pem"}, Case{pem + "junk", "invalid ECH keys pem"},
                        Case{block("ECH KEYS", ""), "parse ECH keys: empty ECH keys"},
                        Case{block("ECH KEYS", std::string("\x00\x05\x01", 3)), "parse ECH keys: error parsing private key"},
                        Case{block("ECH KEYS", cut), "parse ECH keys: error parsing config"}}) {
    SCOPED_TRACE(k.pem);
    auto r = ParseECHKeysPEM(k.pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.err);
  }
  tls::ServerOptions so;
  // An empty setting is no error: echKeys stays unset, and ECH with it.
  EXPECT_FALSE(LoadECHKey("", so));
  EXPECT_FALSE(so.echKeys);
}

// Polls up to 1000 times at 10 ms, about ten seconds, because a reload happens some time after the
// write. It calls so.echKeys directly, so LoadECHKey must have set it before.
bool waitKeys(const tls::ServerOptions& so, const std::string& config) {
  for (int i = 0; i < 1000; ++i) {
    auto k = so.echKeys();
    if (k.size() == 1 && k[0].config == config) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ECHKeys, WatchedFile) {
  auto home = fs::temp_directory_path() / ("ech-home-" + std::to_string(getpid()));
  fs::create_directories(home);
  // The home directory is global to the process and is what the relative "ech.pem" is looked up
  // in, so the old value is kept and put back at the end for later tests.
  std::string oldHome = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.string());
  // Writes beside the target and renames over it, so a reader finds either the old content or the
  // new, never half a file. It also replaces the file itself, so a watcher has to follow the name.
  auto write = [&home](const std::string& content) {
    testsupport::WriteFile(home / "ech.tmp", content);
    fs::rename(home / "ech.tmp", home / "ech.pem");
  };
  TestKey first = MakeKey(1, kPublic), second = MakeKey(2, kPublic);
  write(MarshalECHKeysPEM({first.Key()}));
  tls::ServerOptions so;
  ASSERT_FALSE(LoadECHKey("ech.pem", so));
  EXPECT_TRUE(waitKeys(so, first.config));
  write(MarshalECHKeysPEM({second.Key()}));
  EXPECT_TRUE(waitKeys(so, second.config));
  // A rewrite that does not parse leaves the keys in service.
  write("-----BEGIN ECH KEYS-----\n!!\n-----END ECH KEYS-----\n");
  // Gives the watcher time to meet the broken file. Without the pause waitKeys would succeed at
  // once on the old keys and prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(waitKeys(so, second.config));

  // Neither inline PEM nor a readable safe path.
  tls::ServerOptions bad;
  Error e = LoadECHKey("missing.pem", bad);
  // rfind with position 0 is a test for a prefix; the path and the system's message that follow
  // vary between machines.
  EXPECT_EQ(e.Text().rfind("parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: open ", 0), 0u)
      << e.Text();
  e = LoadECHKey("/etc/passwd", bad);
  EXPECT_NE(e.Text().find("or path error: "), std::string::npos);
  constant::Path().SetHomeDir(oldHome);
  fs::remove_all(home);
}

}  // namespace
}  // namespace korvel::ech
