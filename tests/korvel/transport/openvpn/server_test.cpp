// Against Debian's openvpn server in a namespace of its own: reset, TLS, key method 2 and the push reply, over
// UDP and TCP, with and without tls-crypt.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/transport/openvpn/channel.h"
#include "korvel/transport/openvpn/config.h"
#include "korvel/transport/openvpn/key_method.h"
#include "korvel/transport/openvpn/tls_crypt.h"
#include "tests/support/await.h"
#include "tests/support/openvpn_env.h"

namespace korvel::openvpn {
namespace {

using namespace std::chrono_literals;

// What dial hands back: the mux that moves packets over the connection and the control channel
// built on it. The receiver has to close the mux when done, as handshake and the wrong-key test
// do.
struct Session {
  std::shared_ptr<PacketMux> mux;
  std::shared_ptr<ControlChannel> channel;
};

net::Task<Result<Session>> dial(const testsupport::OpenVPNEnv& env, bool tcp, const TLSCrypt* crypt) {
  auto ctx = Context::Background();
  HostPort addr = *HostPort::Parse("127.0.0.1:" + std::to_string(env.kPort));
  int fd = env.Socket(tcp ? SOCK_STREAM : SOCK_DGRAM);
  if (fd < 0) co_return Fail("no socket in the namespace");
  // Not one conditional expression: g++ 12 destroys the value of a ?: holding a co_await twice.
  Result<net::ConnPtr> conn = Fail("no connection");
  if (tcp) {
    conn = co_await net::ConnectTCP(ctx, fd, addr);
  } else {
    conn = net::ConnectUDP(fd, addr);
  }
  if (!conn) co_return Fail(conn.error());
  Session s;
  s.mux = std::make_shared<PacketMux>(tcp ? NewStreamPacketIO(*conn) : NewDatagramPacketIO(*conn));
  // The mux runs beside the caller and its result is dropped. This context has no deadline and
  // nobody cancels it, so the callers end the run by closing the mux.
  boost::asio::co_spawn(runtime::Strand(), s.mux->Run(ctx), boost::asio::detached);
  SessionID id;
  RAND_bytes(id.data(), int(id.size()));
  s.channel = std::make_shared<ControlChannel>(s.mux, crypt, id);
  co_return s;
}

// Sends the reset and waits for the server's, re-sending while it stays silent.
net::Task<Result<ControlPacket>> reset(ControlChannel& ch, int tries) {
  auto ctx = Context::Background();
  if (auto r = co_await ch.SendReset(ctx); !r) co_return Fail(r.error());
  Error last;
  // With tries = 2 the reset is sent, waited for 2 s, re-sent, waited for another 2 s and re-sent
  // once more; then the last timeout is returned, about 4 s after the start.
  for (int i = 0; i < tries; ++i) {
    ch.SetReadDeadline(net::Clock::now() + 2s);
    auto m = co_await ch.Read(ctx);
    if (m) co_return m;
    last = m.error();
    // Silence is the one reason to try again; another error ends the loop and goes to the caller.
    if (!last.Timeout()) break;
    if (auto e = co_await ch.RetransmitPending(ctx)) co_return Fail(e);
  }
  co_return Fail(last);
}

struct Outcome {
  std::string tlsVersion;
  KeyMethod2Record server;
  PushReply push;
};

net::Task<Result<Outcome>> handshake(const testsupport::OpenVPNEnv& env, bool tcp, const TLSCrypt* crypt) {
  auto s = co_await dial(env, tcp, crypt);
  if (!s) co_return Fail(s.error());
  // Each co_return below passes through this destructor, so the mux is closed on failure as well
  // as on success.
  struct Closer {
    std::shared_ptr<PacketMux> mux;
    ~Closer() { mux->Close(); }
  } closer{s->mux};
  auto first = co_await reset(*s->channel, 10);
  if (!first) co_return Fail(Errorf("reset: %w", first.error()));
  if (first->Opcode != Opcode::P_CONTROL_HARD_RESET_SERVER_V2)
    co_return Fail("unexpected " + std::string(String(first->Opcode)));
  // Replaces the 2 s read deadline that reset left on the channel, which would otherwise cut the
  // TLS handshake short. The 60 s cover the steps from here to the push reply together.
  s->channel->SetDeadline(net::Clock::now() + 60s);

  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  cfg->RootCAs->AppendCertsFromPEM(env.File("ca.crt"));
  cfg->ServerName = "openvpn-test-server";
  std::string cert = env.File("client.crt"), key = env.File("client.key");
  cfg->GetClientCertificate = [cert, key] { return ca::X509KeyPair(cert, key); };
  auto tls = co_await ca::Client(std::make_shared<ControlConn>(s->channel), cfg);
  if (!tls) co_return Fail(Errorf("tls: %w", tls.error()));

  std::string proto = tcp ? "tcp" : "udp";
  // AES-128-GCM is the one cipher offered: the 16-byte key length below and the cipher line the
  // test looks for in the server's log depend on it.
  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(proto, "AES-128-GCM", "SHA256", ""),
                                       "IV_VER=korvel-openvpn\nIV_PROTO=6\nIV_CIPHERS=AES-128-GCM\n", "", "");
  if (!rec) co_return Fail(rec.error());
  auto wire = rec->MarshalClient();
  if (auto w = co_await (*tls)->Write(std::as_bytes(std::span(wire))); !w) co_return Fail(w.error());

  Outcome out;
  std::vector<uint8_t> got;
  std::array<std::byte, 4096> buf;
  // TLS delivers a byte stream, so the record may come in pieces: the bytes so far are kept in got
  // and parsed again from the start after each read.
  while (true) {
    auto n = co_await (*tls)->Read(buf);
    if (!n) co_return Fail(Errorf("read key method 2: %w", n.error()));
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    got.insert(got.end(), p, p + *n);
    auto parsed = ParseServerKeyMethod2Record(got);
    if (parsed) {
      out.server = std::move(*parsed);
      break;
    }
    // A "truncated" error, or another one while fewer than 69 bytes are in, means read on; from 69
    // bytes on, an error of another kind is final.
    if (parsed.error().Text().find("truncated") == std::string::npos && got.size() >= 69)
      co_return Fail(parsed.error());
  }
  // Needs the random sources and session ids of both sides, so it has to wait for the server's
  // record. The result is checked for success and not used further, as no data packet is sent
  // here.
  auto keys = DeriveClientKeyMaterial(16, rec->Sources.Client, out.server.Sources.Server,
                                      s->channel->LocalSessionID(), s->channel->RemoteSessionID());
  if (!keys) co_return Fail(keys.error());

  static constexpr char kPushRequest[] = "PUSH_REQUEST";  // with its terminating zero
  // The span covers the whole array, 13 bytes for the 12 letters and the zero.
  if (auto w = co_await (*tls)->Write(std::as_bytes(std::span(kPushRequest))); !w) co_return Fail(w.error());
  while (true) {
    auto n = co_await (*tls)->Read(buf);
    if (!n) co_return Fail(Errorf("read push reply: %w", n.error()));
    std::string text(reinterpret_cast<const char*>(buf.data()), *n);
    if (!text.starts_with("PUSH_REPLY")) continue;  // other control messages come first sometimes
    auto r = ParsePushReply(text);
    if (!r) co_return Fail(r.error());
    out.push = std::move(*r);
    break;
  }
  co_return out;
}

class OpenVPNServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new testsupport::OpenVPNEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static testsupport::OpenVPNEnv* env_;
};
testsupport::OpenVPNEnv* OpenVPNServer::env_ = nullptr;

TEST_F(OpenVPNServer, HandshakeReachesThePushReply) {
  ASSERT_TRUE(env_->Ready()) << "keys or namespace could not be made";
  auto key = DecodeStaticKey(std::span(reinterpret_cast<const uint8_t*>(env_->File("tc.key").data()),
                                       env_->File("tc.key").size()));
  ASSERT_TRUE(key) << key.error().Text();
  auto crypt = NewTLSCrypt(*key, true);
  ASSERT_TRUE(crypt);
  for (bool tcp : {false, true}) {
    for (bool tc : {false, true}) {
      SCOPED_TRACE(std::string(tcp ? "tcp" : "udp") + (tc ? " with tls-crypt" : ""));
      ASSERT_TRUE(env_->Start({.tcp = tcp, .tlsCrypt = tc})) << env_->Log();
      auto r = testsupport::await(handshake(*env_, tcp, tc ? &*crypt : nullptr));
      ASSERT_TRUE(r) << r.error().Text() << "\n" << env_->Log();
      EXPECT_NE(r->server.Options.find("V4,"), std::string::npos) << r->server.Options;
      ASSERT_FALSE(r->push.Prefixes.empty());
      EXPECT_TRUE(Prefix(*IP::Parse("10.8.0.0"), 24).Contains(r->push.Prefixes[0].Addr())) << r->push.Raw;
      EXPECT_EQ(r->push.Prefixes[0].Bits(), 24);
      ASSERT_EQ(r->push.DNS.size(), 1u);
      EXPECT_EQ(r->push.DNS[0].String(), "10.8.0.1");
      EXPECT_NE(env_->Log().find("Peer Connection Initiated"), std::string::npos);
      EXPECT_NE(env_->Log().find("Incoming Data Channel: Cipher 'AES-128-GCM'"), std::string::npos);
    }
  }
}

// The server drops what it cannot unwrap without answering, so both waits of reset run out and the
// error is a timeout. The line in the server's log tells this apart from a server that was not
// reached.
TEST_F(OpenVPNServer, WrongTLSCryptKeyGetsNoAnswer) {
  ASSERT_TRUE(env_->Ready());
  ASSERT_TRUE(env_->Start({.tlsCrypt = true})) << env_->Log();
  std::string other = env_->File("other.key");
  auto key = DecodeStaticKey(std::span(reinterpret_cast<const uint8_t*>(other.data()), other.size()));
  ASSERT_TRUE(key);
  auto crypt = NewTLSCrypt(*key, true);
  ASSERT_TRUE(crypt);
  // The lambda is a temporary that dies at the end of this statement, and its coroutine uses the
  // captures after each suspension, so it has to be awaited right here and not kept for later.
  auto r = testsupport::await([&]() -> net::Task<Result<ControlPacket>> {
    auto s = co_await dial(*env_, false, &*crypt);
    if (!s) co_return Fail(s.error());
    auto r = co_await reset(*s->channel, 2);
    s->mux->Close();
    co_return r;
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
  EXPECT_NE(env_->Log().find("tls-crypt unwrapping failed"), std::string::npos) << env_->Log();
}

}  // namespace
}  // namespace korvel::openvpn
