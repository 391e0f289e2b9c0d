// Own client and own server through their cores: QUIC mode fed per level (secrets per level, transport
// parameters both ways, no change_cipher_spec or EndOfEarlyData), tickets with PSK resumption and 0-RTT in record
// mode (a retry, a replay, a foreign ticket), the four client-authentication modes and the per-handshake
// certificate.
#include <gtest/gtest.h>

#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/server.h"
#include "openssl_peer.h"

namespace korvel::tls {
namespace {

using testing::SelfSigned;
using LevelSecrets = std::map<std::pair<Level, Direction>, std::string>;

// Runs client and server handshakes against each other in memory, without sockets. A test sets
// options for both sides, calls Start on the client to queue its hello and hands the pair to a
// pump: QuicPump carries handshake messages with their levels, pumpRecords carries record bytes. A
// pump returns the first error from either side, and the refusal tests compare its text. The
// onSecret callbacks fill one map per side, in which what the client writes with must equal what
// the server reads with. A ticket caught by onTicket in one connection is the session of a later
// one.
ca::KeyPairPtr pairOf(const testing::Cert& c) {
  auto kp = ca::X509KeyPair(c.CertPEM(), c.KeyPEM());
  EXPECT_TRUE(kp);
  return *kp;
}

// The certificate is self-signed and so its own root: a pool holding it alone verifies this server
// and no other. ServerName has to agree with the name in the hello, which is why helloOf uses
// localhost too.
ca::TLSConfigPtr trusting(const testing::Cert& c) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  EXPECT_FALSE(cfg->RootCAs->AddDER(c.DER()));
  cfg->ServerName = "localhost";
  return cfg;
}

ClientHello helloOf(const char* fp, std::vector<std::string> alpn = {}) {
  auto h = BuildHello(GetFingerprint(fp).first, {"localhost", alpn, {}});
  EXPECT_TRUE(h);
  return *h;
}

// Moves handshake bytes between the cores at their levels until both are quiet; counts what record mode alone
// would have sent.
struct QuicPump {
  // Both counts cover the two sides together.
  int ccs = 0, alerts = 0;
  std::vector<uint8_t> messageTypes;  // of the client's flights
  Error Run(ClientCore& c, ServerCore& s) {
    // A settled handshake needs few rounds; the limit turns an endless exchange into an error
    // instead of a hanging test.
    for (int i = 0; i < 10; ++i) {
      bool moved = false;
      for (auto& o : c.TakeOutputs()) {
        if (o.kind == CoreOutput::Kind::ChangeCipherSpec) ++ccs;
        if (o.kind == CoreOutput::Kind::Alert) ++alerts;
        // Alerts and change_cipher_spec are counted but not delivered, and they do not count as
        // movement.
        if (o.kind != CoreOutput::Kind::Handshake) continue;
        moved = true;
        // The first byte of a handshake message is its type.
        messageTypes.push_back(static_cast<uint8_t>(o.data[0]));
        if (auto e = s.Provide(o.level, o.data)) return e;
      }
      // Taken after the client's flight was fed in, so the server's answer to it travels in the
      // same round.
      for (auto& o : s.TakeOutputs()) {
        if (o.kind == CoreOutput::Kind::ChangeCipherSpec) ++ccs;
        if (o.kind == CoreOutput::Kind::Alert) ++alerts;
        if (o.kind != CoreOutput::Kind::Handshake) continue;
        moved = true;
        if (auto e = c.Provide(o.level, o.data)) return e;
      }
      // Quiet means that neither side produced handshake data in a whole round, so a ticket the
      // server issues after the handshake is still delivered.
      if (!moved) return {};
    }
    return Error("no end");
  }
};

TEST(QuicMode, SecretsPerLevelAndTransportParameters) {
  auto cert = SelfSigned("EC");
  // Shared by both passes, so that the second server can open the ticket the first one issued.
  auto keys = std::make_shared<TicketKeys>();
  SessionTicketPtr ticket;
  // The first pass has no ticket and does a full handshake, which fills ticket; the second offers
  // it. The order cannot be changed.
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumption with 0-RTT" : "full handshake");
    LevelSecrets cs, ss;
    ServerCore::Options so;
    so.certificate = pairOf(*cert);
    so.alpn = {"h3"};
    so.tickets = keys;
    // This number is not what the ticket carries in QUIC mode; the check of maxEarlyData at the
    // end shows the value that is.
    so.maxEarlyData = 1000;
    so.quic = true;
    // The length is given explicitly: two raw bytes and six letters make 8. TLS treats the
    // parameters as opaque, and they have to arrive byte for byte.
    so.quicTransportParameters = std::string("\x01\x02server", 8);
    so.onSecret = [&ss](const SecretEvent& e) { ss[std::make_pair(e.level, e.direction)] = e.secret; };
    ServerCore s(so);
    ClientCore::Options co;
    co.config = trusting(*cert);
    co.quic = true;
    co.quicTransportParameters = std::string("\x03\x04\x00client", 9);
    co.session = ticket;
    co.earlyData = true;
    co.onSecret = [&cs](const SecretEvent& e) { cs[std::make_pair(e.level, e.direction)] = e.secret; };
    co.onTicket = [&ticket](SessionTicketPtr t) { ticket = std::move(t); };
    ClientCore c(co, helloOf("chrome", {"h3"}));
    ASSERT_FALSE(c.Start());
    // QUIC does not allow TLS 1.3's middlebox compatibility mode, so the hello carries no legacy
    // session id.
    EXPECT_TRUE(c.Hello().sessionId.empty());
    QuicPump p;
    Error e = p.Run(c, s);
    ASSERT_FALSE(e) << e.Text();
    ASSERT_TRUE(c.Done() && s.Done());
    EXPECT_EQ(p.ccs, 0);
    EXPECT_EQ(p.alerts, 0);
    // No EndOfEarlyData: the client's flights are its hello and then Finished alone.
    EXPECT_EQ(p.messageTypes, (std::vector<uint8_t>{kClientHello, kFinished}));
    EXPECT_EQ(c.PeerTransportParameters(), so.quicTransportParameters);
    EXPECT_EQ(s.PeerTransportParameters(), co.quicTransportParameters);
    EXPECT_EQ(c.State().resumed, resume);
    EXPECT_EQ(s.State().earlyData, resume);
    EXPECT_EQ(c.State().earlyData, resume);
    std::vector<Level> levels = {Level::Handshake, Level::Application};
    if (resume) levels.push_back(Level::Early);
    // Handshake and Application have a read and a write secret each, which makes four. 0-RTT data
    // flows only from the client, so Early adds one write secret, five in all.
    EXPECT_EQ(cs.size(), resume ? 5u : 4u);
    for (Level l : levels) {
      // The client has no Early read secret to compare.
      if (l != Level::Early) {
        EXPECT_EQ(cs[std::make_pair(l, Direction::Read)], ss[std::make_pair(l, Direction::Write)]);
      }
      EXPECT_EQ(cs[std::make_pair(l, Direction::Write)], ss[std::make_pair(l, Direction::Read)]);
      EXPECT_FALSE(cs[std::make_pair(l, Direction::Write)].empty());
    }
    // The ticket comes after the handshake at the Application level; QUIC's early data limit is all ones.
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->maxEarlyData, 0xffffffffu);
    // QUIC changes keys in its own packet layer, so the TLS KeyUpdate message must be refused with
    // an error.
    EXPECT_FALSE(c.KeyUpdate(false).Text().empty());
  }
}

// The hello goes straight to the server without a pump, so that the test can choose its level. The
// first case has the right level but a client without QUIC parameters, the second a proper QUIC
// client at the wrong level.
TEST(QuicMode, Refusals) {
  auto cert = SelfSigned("EC");
  struct Case {
    bool clientQuic;
    Level level;  // the client's hello is handed over at
    const char* err;
    uint8_t alert;
  };
  for (const Case& k : {Case{false, Level::Initial, "tls: client did not send QUIC transport parameters", kMissingExtension},
                        Case{true, Level::Handshake, "tls: handshake data at the wrong encryption level",
                             kUnexpectedMessage}}) {
    SCOPED_TRACE(k.err);
    ServerCore::Options so;
    so.certificate = pairOf(*cert);
    so.quic = true;
    ServerCore s(so);
    ClientCore::Options co;
    co.config = trusting(*cert);
    co.quic = k.clientQuic;
    ClientCore c(co, helloOf("firefox"));
    ASSERT_FALSE(c.Start());
    auto hello = c.TakeOutputs();
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(s.Provide(k.level, hello[0].data).Text(), k.err);
    auto out = s.TakeOutputs();
    // The alert is the only output: a refused hello leaves no part of a server flight behind.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, CoreOutput::Kind::Alert);
    EXPECT_EQ(out[0].alert, k.alert);
  }
}

// Running out of rounds is no error here, unlike in QuicPump, so callers ask HandshakeDone as
// well. When a side fails, the function returns before that side's pending output is taken, so its
// alert can still be fetched by the caller.
Error pumpRecords(ClientSession& c, ServerSession& s) {
  for (int i = 0; i < 10; ++i) {
    std::string a = c.TakeOutput();
    if (!a.empty())
      if (auto e = s.Feed(a)) return e;
    std::string b = s.TakeOutput();
    if (a.empty() && b.empty()) return {};
    if (!b.empty())
      if (auto e = c.Feed(b)) return e;
  }
  return {};
}

struct Resumption : ::testing::Test {
  std::unique_ptr<testing::Cert> cert = SelfSigned("ED25519");
  // Each connection builds a new ServerSession, and a later one can open an earlier one's ticket
  // because both use these keys. Passing other keys to connect plays a different server.
  TicketKeysPtr keys = std::make_shared<TicketKeys>();
  std::vector<uint16_t> serverGroups = {kX25519};
  LevelSecrets cs, ss;

  ServerSession::Options serverOptions() {
    ServerSession::Options so;
    so.certificate = pairOf(*cert);
    so.tickets = keys;
    so.maxEarlyData = 4096;
    so.groups = serverGroups;
    so.onSecret = [this](const SecretEvent& e) { ss[std::make_pair(e.level, e.direction)] = e.secret; };
    return so;
  }
  // The server's certificate is Ed25519, so its signature scheme is added to the template's list;
  // a server may only sign with a scheme the client offers. The extension's data is rebuilt whole
  // because the list stands behind a two-byte length.
  ClientHello hello() {
    ClientHello h = helloOf("chrome");
    auto algs = h.SignatureAlgorithms();
    algs.push_back(0x0807);
    h.Find(ext::kSignatureAlgorithms)->data = U16List(algs, 2);
    return h;
  }
  // One connection: early is sent as 0-RTT data when the ticket allows it, then "late" after the handshake.
  Error connect(SessionTicketPtr in, SessionTicketPtr* out, std::string* serverGot, Negotiated* got,
                TicketKeysPtr serverKeys = nullptr) {
    // The maps outlive a connection. An Early secret left from the one before would spoil the
    // checks, above all the one that expects none.
    cs.clear(), ss.clear();
    auto so = serverOptions();
    if (serverKeys) so.tickets = serverKeys;
    ServerSession s(so);
    ClientSession::Options co;
    co.config = trusting(*cert);
    co.session = in;
    co.earlyData = true;
    co.onSecret = [this](const SecretEvent& e) { cs[std::make_pair(e.level, e.direction)] = e.secret; };
    co.onTicket = [out](SessionTicketPtr t) { *out = std::move(t); };
    ClientSession c(co, hello());
    if (auto e = c.Start()) return e;
    // Has to come before the pump: 0-RTT data travels right behind the hello, before the server
    // has answered. Without a usable ticket the step is skipped and the server gets "late" alone.
    if (c.Core().CanWriteEarly())
      if (auto e = c.Write("early")) return e;
    if (auto e = pumpRecords(c, s)) return e;
    if (!c.HandshakeDone() || !s.HandshakeDone()) return Error("not done");
    if (auto e = c.Write("late")) return e;
    if (auto e = s.Feed(c.TakeOutput())) return e;
    *serverGot = s.TakeAppData();
    *got = c.State();
    EXPECT_EQ(s.State().resumed, got->resumed);
    // Equal exporter output shows that both sides derived the same secrets from the same
    // transcript.
    EXPECT_EQ(*c.ExportKeyingMaterial("EXPORTER-t", "", 16), *s.ExportKeyingMaterial("EXPORTER-t", "", 16));
    // A refused 0-RTT secret has no server side.
    for (Level l : {Level::Early, Level::Handshake, Level::Application})
      if (l != Level::Early || s.State().earlyData) {
        EXPECT_EQ(cs[std::make_pair(l, Direction::Write)], ss[std::make_pair(l, Direction::Read)]);
      }
    return {};
  }
};

TEST_F(Resumption, TicketsPSKAndEarlyData) {
  SessionTicketPtr first, second, third, fourth;
  std::string got;
  Negotiated n;
  // With no ticket there is nothing to write early under, hence "late" alone.
  ASSERT_FALSE(connect(nullptr, &first, &got, &n));
  EXPECT_FALSE(n.resumed);
  EXPECT_EQ(got, "late");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->maxEarlyData, 4096u);
  // A resumed handshake sends no certificate, so the ticket has to keep the peer's chain from the
  // full one.
  EXPECT_EQ(first->peerCertificates.size(), 1u);

  // Resumed with 0-RTT: the early bytes arrive first, read under the early secret.
  ASSERT_FALSE(connect(first, &second, &got, &n));
  EXPECT_TRUE(n.resumed);
  EXPECT_TRUE(n.earlyData);
  // The server hands over both writes in the order sent, with nothing between them.
  EXPECT_EQ(got, "earlylate");
  EXPECT_FALSE(cs[std::make_pair(Level::Early, Direction::Write)].empty());

  // The same ticket again: resumed, but its early data is a replay and skipped.
  ASSERT_FALSE(connect(first, &third, &got, &n));
  EXPECT_TRUE(n.resumed);
  // The client did write "early" here as well; the server drops those bytes and still finishes the
  // handshake with the PSK.
  EXPECT_FALSE(n.earlyData);
  EXPECT_EQ(got, "late");

  // Another server's ticket: a full handshake, the early data skipped.
  ASSERT_FALSE(connect(second, &fourth, &got, &n, std::make_shared<TicketKeys>()));
  // The new keys cannot open the ticket. That is no error: the server goes on as if none had been
  // offered.
  EXPECT_FALSE(n.resumed);
  EXPECT_EQ(got, "late");

  // A ticket of another name is not offered at all.
  auto other = std::make_shared<SessionTicket>(*second);
  other->serverName = "other.test";
  ASSERT_FALSE(connect(other, &fourth, &got, &n));
  EXPECT_FALSE(n.resumed);
  // The missing secret shows that the client itself held the ticket back, where a refusal by the
  // server would have left one.
  EXPECT_FALSE(cs.count(std::make_pair(Level::Early, Direction::Write)));
}

TEST_F(Resumption, RetryDropsEarlyDataButResumes) {
  SessionTicketPtr first, second;
  std::string got;
  Negotiated n;
  // The ticket comes from a connection over X25519; only the second one is made to retry.
  ASSERT_FALSE(connect(nullptr, &first, &got, &n));
  serverGroups = {kSecp256r1};  // the chrome hello has no P-256 share: a retry
  ASSERT_FALSE(connect(first, &second, &got, &n));
  EXPECT_TRUE(n.helloRetry);
  // TLS 1.3 bars early data from the hello that follows a retry, but the PSK is offered again
  // there, with a binder computed anew.
  EXPECT_TRUE(n.resumed);
  EXPECT_FALSE(n.earlyData);
  EXPECT_EQ(got, "late");
}

TEST_F(Resumption, TamperedBinderRefused) {
  SessionTicketPtr first, ignored;
  std::string got;
  Negotiated n;
  ASSERT_FALSE(connect(nullptr, &first, &got, &n));
  // Only the secret changes. The ticket itself still opens at the server, which finds the true
  // secret and a binder that does not fit it. That ends the handshake, whereas a ticket the server
  // cannot open merely leads to a full one.
  auto bad = std::make_shared<SessionTicket>(*first);
  bad->psk[0] ^= 1;  // the binder no longer matches the ticket's secret
  EXPECT_EQ(connect(bad, &ignored, &got, &n).Text(), "tls: invalid PSK binder");
}

TEST(ClientAuth, Modes) {
  auto serverCert = SelfSigned("EC");
  auto clientCert = SelfSigned("RSA"), stranger = SelfSigned("EC");
  auto pool = std::make_shared<ca::CertPool>();
  // Only clientCert goes into the pool; stranger is equally well formed but has no root there.
  ASSERT_FALSE(pool->AddDER(clientCert->DER()));
  enum Sent { None, Trusted, Untrusted };
  struct Case {
    ClientAuthType mode;
    Sent sent;
    // Compared as a prefix, since the verification error goes on with details.
    const char* serverErr;  // empty: the handshake completes
  };
  const Case cases[] = {
      {ClientAuthType::NoClientCert, Trusted, ""},
      {ClientAuthType::RequestClientCert, None, ""},
      {ClientAuthType::RequestClientCert, Untrusted, ""},
      {ClientAuthType::RequireAnyClientCert, None, "tls: client didn't provide a certificate"},
      {ClientAuthType::RequireAnyClientCert, Untrusted, ""},
      {ClientAuthType::VerifyClientCertIfGiven, None, ""},
      {ClientAuthType::VerifyClientCertIfGiven, Trusted, ""},
      {ClientAuthType::VerifyClientCertIfGiven, Untrusted, "tls: failed to verify certificate: x509: "},
      {ClientAuthType::RequireAndVerifyClientCert, None, "tls: client didn't provide a certificate"},
      {ClientAuthType::RequireAndVerifyClientCert, Trusted, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.mode)) + "/" + std::to_string(k.sent));
    ServerSession::Options so;
    so.certificate = pairOf(*serverCert);
    so.clientAuth = k.mode;
    so.clientCAs = pool;
    ServerSession s(so);
    auto cfg = trusting(*serverCert);
    // None leaves the callback unset, so the client has no certificate to give when the server
    // asks for one.
    const testing::Cert* presented = k.sent == Trusted ? clientCert.get() : k.sent == Untrusted ? stranger.get() : nullptr;
    if (presented) cfg->GetClientCertificate = [presented]() -> Result<ca::KeyPairPtr> { return pairOf(*presented); };
    ClientSession::Options co;
    co.config = cfg;
    ClientSession c(co, helloOf("firefox"));
    ASSERT_FALSE(c.Start());
    Error e = pumpRecords(c, s);
    if (!*k.serverErr) {
      ASSERT_FALSE(e) << e.Text();
      ASSERT_TRUE(s.HandshakeDone());
      // Under NoClientCert the server never asks, so even Trusted leaves 0 certificates.
      // RequestClientCert with Untrusted gives 1: the certificate is taken and reported without
      // being verified.
      bool expectCert = presented && k.mode != ClientAuthType::NoClientCert;
      ASSERT_EQ(s.ConnState().PeerCertificates.size(), expectCert ? 1u : 0u);
      if (expectCert) {
        EXPECT_EQ(s.ConnState().PeerCertificates[0], presented->DER());
      }
    } else {
      // A search with rfind from position 0 can match only at the start, so 0 means that the text
      // begins with the expected error.
      EXPECT_EQ(e.Text().rfind(k.serverErr, 0), 0u) << e.Text();
      EXPECT_FALSE(s.HandshakeDone());
    }
  }
}

TEST(ServerCertificate, ChosenPerHandshake) {
  auto a = SelfSigned("EC", -1, 30, "DNS:a.test"), b = SelfSigned("RSA", -1, 30, "DNS:b.test");
  ServerSession::Options so;
  // Runs once the hello is known, so the server name can decide. It refers to a and b, which
  // outlive the sessions made here.
  so.getCertificate = [&](const ClientHello& ch) -> Result<ca::KeyPairPtr> {
    if (ch.ServerName() == "a.test") return pairOf(*a);
    if (ch.ServerName() == "b.test") return pairOf(*b);
    return Fail(Error("no certificate for this name"));
  };
  for (auto [name, cert] : {std::pair{"a.test", a.get()}, std::pair{"b.test", b.get()}}) {
    ServerSession s(so);
    // Trusts only the certificate expected for this name; had the server picked the other one, the
    // client would fail to verify it.
    auto cfg = trusting(*cert);
    cfg->ServerName = name;
    ClientSession::Options co;
    co.config = cfg;
    ClientSession c(co, *BuildHello(GetFingerprint("safari").first, {name, {}, {}}));
    ASSERT_FALSE(c.Start());
    Error e = pumpRecords(c, s);
    ASSERT_FALSE(e) << name << ": " << e.Text();
    EXPECT_EQ(c.ConnState().PeerCertificates[0], cert->DER());
  }
  ServerSession s(so);
  ClientSession::Options co;
  co.config = trusting(*a);
  ClientSession c(co, *BuildHello(GetFingerprint("safari").first, {"c.test", {}, {}}));
  ASSERT_FALSE(c.Start());
  // The callback's own error comes back unchanged from the server's side of the pump.
  EXPECT_EQ(pumpRecords(c, s).Text(), "no certificate for this name");
  // The pump stopped before the server's last output was delivered, so it is fed by hand. Only a
  // general handshake failure alert crosses the wire; the reason stays with the server.
  EXPECT_EQ(c.Feed(s.TakeOutput()).Text(), "tls: remote error: tls: handshake failure");
}

}  // namespace
}  // namespace korvel::tls
