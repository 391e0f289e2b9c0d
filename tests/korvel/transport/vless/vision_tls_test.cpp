/*
 * Sends a 16 MiB file from openssl s_server to openssl s_client through an in-process VLESS client
 * and server, and checks that Vision carries it intact. The request goes from s_client to
 * clientOne, over an outer TLS connection to serveOne, and on to s_server; the file comes back the
 * same way. Log lines then tell whether the pair switched to direct copying or only ended its
 * framing, which depends on the inner TLS version and cipher. A last test expects an outer TLS 1.2
 * connection to be refused. The certificate, file and hash are made once per suite, and an inner
 * server must be listening before fetch runs.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <fstream>
#include <sstream>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/server_conn.h"
#include "korvel/component/tls/uconn.h"
#include "korvel/listener/config/tls_server.h"
#include "korvel/log/log.h"
#include "korvel/transport/vless/vision/vision.h"
#include "korvel/transport/vless/vless.h"
#include "tests/korvel/transport/peer.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace korvel::vision {
namespace {

// The comma expression runs both calls during static initialization, before main, so the library
// and its random generator are set up ahead of the first test; the last operand makes the value
// true.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using socktest::await;

// Both ends use this one id: clientOne gives it to the VLESS client, serveOne to NewConn.
const vless::UserID kTlsID = utils::UUIDMap("vision over tls").bytes;
// Port 0 makes the system pick a free port, which fetch reads back through Addr().
const HostPort kLoopback(IP::V4(127, 0, 0, 1), 0);

std::string sha256(std::string_view s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
HostPort at(uint16_t port) { return HostPort(IP::V4(127, 0, 0, 1), port); }

// The outer TLS: OpenSSL's client or the own "chrome" client against OpenSSL's server, or "chrome" against the
// own TLS server.
enum class Outer { OpenSSL, Chrome, Engine };

// Accepted connections with the own TLS server's handshake done.
class engineListener final : public net::Listener {
 public:
  engineListener(net::ListenerPtr inner, ca::KeyPairPtr kp) : inner_(std::move(inner)), kp_(std::move(kp)) {}
  // The handshake runs inside Accept, so its failure comes out as a failed Accept. serveOne then
  // returns without writing to err.
  net::Task<Result<net::ConnPtr>> Accept() override {
    auto c = co_await inner_->Accept();
    if (!c) co_return Fail(c.error());
    tls::ServerOptions o;
    o.certificate = kp_;
    auto sc = tls::Server(*c, std::move(o));
    if (auto e = co_await sc->Handshake()) co_return Fail(e);
    co_return net::ConnPtr(sc);
  }
  Error Close() override { return inner_->Close(); }
  HostPort Addr() const override { return inner_->Addr(); }

 private:
  net::ListenerPtr inner_;
  ca::KeyPairPtr kp_;
};

// The VLESS server's part the test plays: the request is read exactly, the response sent, then Vision.
net::Task<void> serveOne(net::ListenerPtr l, uint16_t innerPort, std::shared_ptr<std::string> err) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  net::ConnPtr conn = *c;
  // Version (1 byte), user id (16) and the length of the addons (1), which is h[17].
  uint8_t h[18];
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(h))) {
    *err = e.Text();
    co_return;
  }
  // After the addons come command (1), port (2), address type (1) and an IPv4 address (4): 18
  // bytes of addons make 18 + 8 = 26. The sum holds for IPv4 targets only, which is what clientOne
  // asks for through at(). Reading a byte too many would take it away from Vision.
  std::vector<uint8_t> rest(h[17] + 1 + 2 + 1 + 4);
  if (auto e = co_await net::ReadFull(*conn, std::span<uint8_t>(rest))) {
    *err = e.Text();
    co_return;
  }
  // Version 0 and no addons. This goes out on the bare outer connection, before NewConn wraps it,
  // because the response header is not part of the Vision stream.
  const std::byte ok[2] = {};
  if (auto w = co_await conn->Write(ok); !w) co_return;
  auto v = NewConn(conn, conn, kTlsID);
  if (!v) {
    *err = v.error().Text();
    conn->Close();
    co_return;
  }
  // The target is the port passed in, not the address read from the request.
  auto up = co_await net::DialTCP(at(innerPort));
  if (!up) {
    conn->Close();
    co_return;
  }
  co_await net::Relay(*v, *up);
}

// Takes one local connection, builds the outer TLS and VLESS on top of a new TCP connection, and
// relays. Each failure after the accept closes the local side, so s_client ends at once instead of
// running into its timeout.
net::Task<void> clientOne(net::ListenerPtr l, uint16_t outerPort, uint16_t innerPort, Outer kind,
                          std::shared_ptr<std::string> err) {
  auto local = co_await l->Accept();
  if (!local) co_return;
  auto raw = co_await net::DialTCP(at(outerPort));
  if (!raw) {
    (*local)->Close();
    co_return;
  }
  auto cfg = std::make_shared<ca::TLSConfig>();
  // The server shows the certificate made by the suite, so the chain is not verified.
  cfg->InsecureSkipVerify = true;
  cfg->ServerName = "vision.test";
  net::ConnPtr outer;
  if (kind == Outer::OpenSSL) {
    auto t = co_await ca::Client(*raw, cfg);
    if (t) outer = *t;
    else *err = t.error().Text();
  } else {
    // Chrome and Engine share this branch; they differ only in the listener that fetch puts at the
    // other end. Building the client does not shake hands, so outer is set only once Handshake has
    // succeeded.
    auto u = tls::UClient(*raw, cfg, tls::GetFingerprint("chrome").first);
    if (u) {
      auto hs = (*u)->Handshake();
      if (auto e = co_await std::move(hs)) *err = e.Text();
      else outer = *u;
    }
  }
  // A null outer is the common sign of failure for both kinds of client.
  if (!outer) {
    (*local)->Close();
    co_return;
  }
  auto v = vless::NewClient(kTlsID, vless::XRV).StreamConn(outer, vless::NewDstAddr(at(innerPort), false));
  if (!v) {
    *err = v.error().Text();
    (*local)->Close();
    outer->Close();
    co_return;
  }
  co_await net::Relay(*local, *v);
}

class VisionTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = new std::string(::testing::TempDir() + "vision_tls_" + std::to_string(::getpid()));
    ::mkdir(dir_->c_str(), 0700);
    auto cert = testsupport::MakeCert("vision.test", nullptr, false, -1, 30, "DNS:vision.test");
    testsupport::WriteFile(*dir_ + "/cert.pem", cert.CertPEM());
    testsupport::WriteFile(*dir_ + "/key.pem", cert.KeyPEM());
    std::string big(16 << 20, 0);
    // 16 MiB is 4096 blocks of 4096 bytes, so the last call ends exactly at the end of the string.
    // Random content makes lost, repeated or reordered pieces change the hash.
    for (size_t i = 0; i < big.size(); i += 4096) RAND_bytes(reinterpret_cast<unsigned char*>(big.data() + i), 4096);
    testsupport::WriteFile(*dir_ + "/big", big);
    bigHash_ = new std::string(sha256(big));
    kp_ = new ca::KeyPairPtr(*ca::X509KeyPair(cert.CertPEM(), cert.KeyPEM()));
  }

  // The inner TLS server on a free port: s_server serving the directory.
  uint16_t startInner(const std::string& extra) {
    uint16_t port = static_cast<uint16_t>(testsupport::lowFreePort());
    // With -WWW the server looks up files relative to its working directory, hence the cd. The
    // exec replaces the shell, so the process that inner_ holds is openssl itself.
    std::string cmd = "cd " + *dir_ + " && exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
                      " -cert cert.pem -key key.pem -WWW " + extra;
    EXPECT_TRUE(inner_.Start({"sh", "-c", cmd}));
    // serveOne dials the inner server once without retrying, so the port has to be open before
    // this returns.
    EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    return port;
  }

  // s_client fetches the file through the Vision pair; its body.
  std::string fetch(const std::string& clientExtra, uint16_t innerPort, Outer kind, std::string* serverErr = nullptr,
                    std::string* clientErr = nullptr) {
    auto outerL = net::ListenTCP(kLoopback);
    listener::TLSServerConfig tc;
    tc.Certificate = [] { return Result<ca::KeyPairPtr>(*kp_); };
    auto tlsL = kind == Outer::Engine ? Result<net::ListenerPtr>(std::make_shared<engineListener>(*outerL, *kp_))
                                      : listener::NewTLSListener(*outerL, tc);
    auto entry = net::ListenTCP(kLoopback);
    // Shared with the spawned tasks, which may still hold the strings after fetch has returned.
    auto sErr = std::make_shared<std::string>(), cErr = std::make_shared<std::string>();
    runtime::Spawn(serveOne(*tlsL, innerPort, sErr));
    // Each task accepts a single connection, so one fetch serves one s_client run.
    runtime::Spawn(clientOne(*entry, (*outerL)->Addr().Port(), innerPort, kind, cErr));
    std::string out = *dir_ + "/out";
    // The doubled backslashes leave the escapes for the shell's printf, which turns them into CR
    // LF.
    std::string cmd = "printf 'GET /big HTTP/1.0\\r\\n\\r\\n' | timeout 60 openssl s_client -quiet -connect 127.0.0.1:" +
                      std::to_string((*entry)->Addr().Port()) + " " + clientExtra + " > " + out + " 2>/dev/null";
    // The exit status says how the inner server closed, which is not under test.
    (void)std::system(cmd.c_str());
    (*tlsL)->Close();
    (*entry)->Close();
    if (serverErr) *serverErr = *sErr;
    if (clientErr) *clientErr = *cErr;
    std::string got = readFile(out);
    auto body = got.find("\r\n\r\n");
    // Without a complete response header the body is empty, which fails the callers' hash check.
    return body == std::string::npos ? std::string() : got.substr(body + 4);
  }

  static std::string* dir_;
  static std::string* bigHash_;
  static ca::KeyPairPtr* kp_;
  testsupport::PeerProcess inner_;
};
std::string* VisionTLS::dir_;
std::string* VisionTLS::bigHash_;
ca::KeyPairPtr* VisionTLS::kp_;

TEST_F(VisionTLS, InnerTLS13GoesDirect) {
  struct tc {
    std::string name;
    Outer outer;
  };
  for (const auto& c : std::vector<tc>{{"OpenSSL outer client", Outer::OpenSSL},
                                                {"chrome outer client", Outer::Chrome},
                                                {"chrome to the own TLS server", Outer::Engine}}) {
    SCOPED_TRACE(c.name);
    tarvolen::test::logLines logs;
    uint16_t port = startInner("-tls1_3");
    std::string body = fetch("-tls1_3", port, c.outer);
    EXPECT_EQ(body.size(), 16u << 20);
    // Compared inside EXPECT_TRUE so that a mismatch does not print raw digest bytes.
    EXPECT_TRUE(sha256(body) == *bigHash_);
    EXPECT_TRUE(logs.WaitFor(tarvolen::test::startsWith("XTLS Vision direct write start")));
    EXPECT_TRUE(logs.WaitFor(tarvolen::test::startsWith("XTLS Vision direct read start")));
    // The next round starts its server through the same inner_, so this one has to be gone first.
    inner_.Stop();
  }
}

TEST_F(VisionTLS, OtherInnerConnectionsEndFraming) {
  struct tc {
    std::string name, server, client;
  };
  // Version and cipher are fixed on both sides, so the inner handshake cannot settle on anything
  // else.
  std::vector<tc> cases = {
      {"CCM_8", "-tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256", "-tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256"},
      {"TLS 1.2", "-tls1_2", "-tls1_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvolen::test::logLines logs;
    uint16_t port = startInner(c.server);
    std::string body = fetch(c.client, port, Outer::OpenSSL);
    EXPECT_TRUE(sha256(body) == *bigHash_) << body.size();
    // The file must still arrive whole, but with the padding ended by command 1 and no switch to
    // direct writes.
    EXPECT_FALSE(logs.Has("XTLS Vision direct write start"));
    EXPECT_TRUE(logs.Has("XTLS Vision write padding: command=1"));
    inner_.Stop();
  }
}

TEST_F(VisionTLS, OuterTLS12Refused) {
  uint16_t port = static_cast<uint16_t>(testsupport::lowFreePort());
  testsupport::PeerProcess outer({"openssl", "s_server", "-quiet", "-tls1_2", "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-cert", *dir_ + "/cert.pem", "-key", *dir_ + "/key.pem"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  auto raw = await(net::DialTCP(at(port)));
  ASSERT_TRUE(raw);
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->InsecureSkipVerify = true;
  auto t = await(ca::Client(*raw, cfg, "vision.test"));
  // The TLS 1.2 handshake itself has to succeed, so that the refusal below comes from StreamConn
  // and not from the TLS client.
  ASSERT_TRUE(t) << t.error().Text();
  // Port 1 is only a target for the request; nothing here connects to it.
  auto v = vless::NewClient(kTlsID, vless::XRV).StreamConn(*t, vless::NewDstAddr(at(1), false));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "XTLS Vision based on TLS 1.3 outer connection");
  (*t)->Close();
}

}  // namespace
}  // namespace korvel::vision
