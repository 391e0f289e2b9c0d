// The TLS 1.2 client against OpenSSL's server in memory: the master secret against the server's key log, with and
// without the extended master secret, every suite it completes over each group, data and close_notify both ways,
// the exporter; the refusals it must name (a shape-only suite, a forged signature, a TLS 1.1 answer, a
// renegotiation); and the hello without a server name.
#include <gtest/gtest.h>

#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/tls12.h"
#include "openssl_peer.h"

namespace korvel::tls {
namespace {

using testing::Hex;
using testing::OpenSSLServer;
using testing::Pump;
using testing::SelfSigned;

ClientHello hello12(const std::string& fp = "chrome") {
  auto h = BuildHello(GetFingerprint(fp).first, {"localhost", {}, {}});
  EXPECT_TRUE(h);
  return std::move(*h);
}

// Held through a unique_ptr because the session's callback writes to secrets by raw pointer: the
// object must stay at one address while the session can run.
struct Client12 {
  std::unique_ptr<ClientSession> session;
  std::vector<SecretEvent> secrets;
};

// Without a config, one is made that trusts only the given certificate and expects localhost. With
// a config, trust is ignored, so the caller has to set the roots and the name itself.
std::unique_ptr<Client12> client12(const testing::Cert& trust, ClientHello h, ca::TLSConfigPtr cfg = nullptr,
                                   bool disableSNI = false) {
  auto c = std::make_unique<Client12>();
  if (!cfg) {
    cfg = std::make_shared<ca::TLSConfig>();
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    EXPECT_FALSE(cfg->RootCAs->AddDER(trust.DER()));
    cfg->ServerName = "localhost";
  }
  ClientSession::Options o;
  o.config = cfg;
  o.disableSNI = disableSNI;
  o.onSecret = [p = c.get()](const SecretEvent& e) { p->secrets.push_back(e); };
  c->session = std::make_unique<ClientSession>(o, std::move(h));
  return c;
}

// The server's first flight, as separate handshake messages (type, whole message), and the rest after them.
std::vector<std::pair<uint8_t, std::string>> messagesOf(const std::string& flight) {
  // Messages and records need not share boundaries, so the payloads are joined first and split
  // afterwards. The record type is not looked at: the flight must hold nothing but unencrypted
  // handshake records.
  std::string all;
  for (size_t at = 0; at + 5 <= flight.size();) {
    size_t len = static_cast<uint8_t>(flight[at + 3]) << 8 | static_cast<uint8_t>(flight[at + 4]);
    all += flight.substr(at + 5, len);
    at += 5 + len;
  }
  std::vector<std::pair<uint8_t, std::string>> out;
  for (size_t at = 0; at + 4 <= all.size();) {
    // The three-byte length does not count the four-byte header, so length 00 00 46 means 4 + 70
    // bytes. The header stays in the stored message, and offsets into it count from the type byte.
    size_t len = static_cast<uint8_t>(all[at + 1]) << 16 | static_cast<uint8_t>(all[at + 2]) << 8 |
                 static_cast<uint8_t>(all[at + 3]);
    out.emplace_back(static_cast<uint8_t>(all[at]), all.substr(at, 4 + len));
    at += 4 + len;
  }
  return out;
}

// Each message gets its own handshake record (type 0x16), however the server had packed them. The
// length has two bytes, 300 being 0x01 0x2C, and nothing here splits a message too long for one
// record.
std::string asRecords(const std::vector<std::pair<uint8_t, std::string>>& msgs) {
  std::string out;
  for (const auto& [t, m] : msgs) {
    out += std::string("\x16\x03\x03", 3);
    out.push_back(static_cast<char>(m.size() >> 8));
    out.push_back(static_cast<char>(m.size()));
    out += m;
  }
  return out;
}

// Each row pins the server to one suite and checks the connection from both ends. The certificates
// are made once per key type, since ECDSA suites need an EC key and the RSA ones an RSA key.
TEST(TLS12, MasterSecretSuitesGroupsAndData) {
  std::map<std::string, std::unique_ptr<testing::Cert>> certs;
  certs["EC"] = SelfSigned("EC");
  certs["RSA"] = SelfSigned("RSA");
  struct Case {
    const char* key;
    const char* ciphers;
    std::string groups;
    // The extension counts only when both sides have it. Three rows do, two switch it off at the
    // server and one removes it from the hello, so both ways of losing it are run.
    bool serverEMS, helloEMS;
    const char* sigalgs;  // the server's ServerKeyExchange signature; empty: its choice
    uint16_t wantSuite, wantGroup;
  };
  for (const Case& k : {
           Case{"EC", "ECDHE-ECDSA-AES128-GCM-SHA256", "", true, true, "", 0xc02b, kX25519},
           Case{"EC", "ECDHE-ECDSA-AES256-GCM-SHA384", "P-384", false, true, "ECDSA+SHA384", 0xc02c, kSecp384r1},
           Case{"EC", "ECDHE-ECDSA-CHACHA20-POLY1305", "P-256", true, true, "", 0xcca9, kSecp256r1},
           Case{"RSA", "ECDHE-RSA-AES128-GCM-SHA256", "X25519", true, false, "RSA+SHA256", 0xc02f, kX25519},
           Case{"RSA", "ECDHE-RSA-AES256-GCM-SHA384", "", true, true, "RSA+SHA512", 0xc030, kX25519},
           Case{"RSA", "ECDHE-RSA-CHACHA20-POLY1305", "P-384", false, true, "", 0xcca8, kSecp384r1},
       }) {
    SCOPED_TRACE(std::string(k.key) + " " + k.ciphers + " " + k.groups + " " + k.sigalgs +
                 (k.serverEMS && k.helloEMS ? " EMS" : ""));
    const auto& cert = certs[k.key];
    OpenSSLServer s({cert.get(), k.groups, "", TLS1_2_VERSION, "http/1.1"});
    ASSERT_EQ(SSL_set_cipher_list(s.ssl(), k.ciphers), 1);
    if (!k.serverEMS) SSL_set_options(s.ssl(), SSL_OP_NO_EXTENDED_MASTER_SECRET);
    if (*k.sigalgs) {
      ASSERT_EQ(SSL_set1_sigalgs_list(s.ssl(), k.sigalgs), 1);
    }
    ClientHello h = hello12();
    if (!k.helloEMS) std::erase_if(h.extensions, [](const Extension& e) { return e.type == ext::kEMS; });
    // Copied before the hello is moved into the session, because the expected key log line is made
    // from the client random.
    std::string random = h.random;
    auto c = client12(*cert, std::move(h));
    auto& cs = *c->session;
    // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(cs.Start());
    Error e = Pump(cs, s);
    ASSERT_FALSE(e) << e.Text();
    ASSERT_TRUE(cs.HandshakeDone());
    EXPECT_EQ(SSL_version(s.ssl()), TLS1_2_VERSION);
    EXPECT_EQ(cs.State().version, 0x0303);
    EXPECT_EQ(cs.State().suite, k.wantSuite);
    EXPECT_EQ(cs.State().group, k.wantGroup);
    EXPECT_EQ(cs.State().alpn, "http/1.1");
    bool ems = k.serverEMS && k.helloEMS;
    EXPECT_EQ(SSL_get_extms_support(s.ssl()), ems ? 1 : 0);

    // The one secret is the master secret, and its line is the server's.
    ASSERT_EQ(c->secrets.size(), 1u);
    EXPECT_EQ(c->secrets[0].suite, k.wantSuite);
    ASSERT_EQ(s.keylogLines.size(), 1u);
    EXPECT_EQ(KeyLogLine12(random, c->secrets[0].secret), s.keylogLines[0]);

    // In the OpenSSL call, 13 and 3 are the lengths of the label and the context, and the final 1
    // says that a context is given. In TLS 1.2 an absent context gives other bytes than an empty
    // one.
    auto mine = cs.ExportKeyingMaterial("EXPORTER-test", "ctx", 40);
    if (ems) {
      unsigned char theirs[40];
      ASSERT_EQ(SSL_export_keying_material(s.ssl(), theirs, sizeof theirs, "EXPORTER-test", 13,
                                           reinterpret_cast<const unsigned char*>("ctx"), 3, 1), 1);
      ASSERT_TRUE(mine) << mine.error().Text();
      EXPECT_EQ(*mine, std::string(reinterpret_cast<char*>(theirs), sizeof theirs));
    } else {
      // Without the extended master secret the secret is not bound to the whole handshake, so the
      // client must refuse to export and not return a value.
      ASSERT_FALSE(mine);
      EXPECT_EQ(mine.error().Text(),
                "tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master Secret are negotiated");
    }
    EXPECT_TRUE(cs.KeyUpdate(false));

    // A record carries at most 16384 bytes of plaintext, so these 40000 bytes need at least three
    // records and the 20000 sent back at least two.
    std::string big(40000, 'x');
    ASSERT_FALSE(cs.Write(big));
    std::string got;
    Pump(cs, s, &got);
    EXPECT_EQ(got, big);
    std::string back(20000, 'y');
    ASSERT_EQ(SSL_write(s.ssl(), back.data(), static_cast<int>(back.size())), static_cast<int>(back.size()));
    ASSERT_FALSE(cs.Feed(s.Take()));
    EXPECT_EQ(cs.TakeAppData(), back);
    // OpenSSL notes the client's close_notify only while reading, hence the SSL_read that must
    // return no data. SSL_shutdown then produces the server's own alert for the client.
    cs.CloseNotify();
    s.Put(cs.TakeOutput());
    char b;
    EXPECT_LE(SSL_read(s.ssl(), &b, 1), 0);
    EXPECT_EQ(SSL_get_shutdown(s.ssl()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
    SSL_shutdown(s.ssl());
    ASSERT_FALSE(cs.Feed(s.Take()));
    EXPECT_TRUE(cs.PeerClosed());
  }
}

// In each row the root pool holds the server's own certificate, so the failure comes from the one
// thing the row gets wrong. Whole error texts are compared, which makes their wording part of the
// test.
TEST(TLS12, RefusalsAreNamed) {
  auto rsa = SelfSigned("RSA");
  auto ec = SelfSigned("EC");
  auto expired = SelfSigned("EC", -30, -1);
  struct Case {
    const char* what;
    const testing::Cert* cert;
    const char* ciphers;
    std::string name, pin;
    std::string error;
  };
  for (const Case& k : {
           Case{"CBC suite", rsa.get(), "ECDHE-RSA-AES128-SHA", "localhost", "",
                "tls: server chose TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA (0xc013), a cipher suite this client offers "
                "only for its shape"},
           Case{"RSA key exchange", rsa.get(), "AES256-GCM-SHA384", "localhost", "",
                "tls: server chose TLS_RSA_WITH_AES_256_GCM_SHA384 (0x009d), a cipher suite this client offers "
                "only for its shape"},
           Case{"wrong name", ec.get(), "", "example.org", "",
                "tls: failed to verify certificate: x509: hostname mismatch"},
           Case{"expired", expired.get(), "", "localhost", "",
                "tls: failed to verify certificate: x509: certificate has expired"},
           Case{"pin mismatch", ec.get(), "", "localhost", std::string(64, '0'), "certificate fingerprints do not match"},
           Case{"SHA-1 signature", ec.get(), "", "localhost", "",
                "tls: server signed with SHA-1, which this client offers only for its shape"},
       }) {
    SCOPED_TRACE(k.what);
    OpenSSLServer s({k.cert, "", "", TLS1_2_VERSION, ""});
    if (*k.ciphers) {
      ASSERT_EQ(SSL_set_cipher_list(s.ssl(), k.ciphers), 1);
    }
    if (std::string(k.what) == "SHA-1 signature") {
      // OpenSSL rules out SHA-1 signatures at its higher security levels. Level 0 lets the server
      // produce one, so that the refusal is the client's.
      SSL_set_security_level(s.ssl(), 0);
      ASSERT_EQ(SSL_set1_sigalgs_list(s.ssl(), "ECDSA+SHA1"), 1);
    }
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    ASSERT_FALSE(cfg->RootCAs->AddDER(k.cert->DER()));
    cfg->ServerName = k.name;
    if (!k.pin.empty()) {
      // The result of GetTLSConfig is only tested for success. The pin takes effect through the
      // shared cfg, which is what the session is given below.
      ca::Option pin;
      pin.TLSConfig = cfg;
      pin.Fingerprint = k.pin;
      ASSERT_TRUE(ca::GetTLSConfig(pin));
    }
    auto c = client12(*k.cert, hello12("firefox"), cfg);
    ASSERT_FALSE(c->session->Start());
    Error e = Pump(*c->session, s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), k.error);
    EXPECT_FALSE(c->session->HandshakeDone());
  }
  {
    // The right pin stands in for the chain and the name.
    OpenSSLServer s({ec.get(), "", "", TLS1_2_VERSION, ""});
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = "example.org";
    ca::Option pin;
    pin.TLSConfig = cfg;
    pin.Fingerprint = ca::CalculateFingerprint(ec->DER());
    ASSERT_TRUE(ca::GetTLSConfig(pin));
    auto c = client12(*ec, hello12(), cfg);
    ASSERT_FALSE(c->session->Start());
    EXPECT_FALSE(Pump(*c->session, s));
    EXPECT_TRUE(c->session->HandshakeDone());
  }
  // A ServerKeyExchange whose signature was changed fails, also under skip-verify; so does a version below 1.2.
  for (const char* what : {"forged signature", "forged signature under skip-verify", "TLS 1.1"}) {
    SCOPED_TRACE(what);
    OpenSSLServer s({ec.get(), "", "", TLS1_2_VERSION, ""});
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    ASSERT_FALSE(cfg->RootCAs->AddDER(ec->DER()));
    cfg->ServerName = "localhost";
    cfg->InsecureSkipVerify = std::string(what).find("skip") != std::string::npos;
    auto c = client12(*ec, hello12(), cfg);
    ASSERT_FALSE(c->session->Start());
    // Driven by hand and not by Pump, so the flight can be changed before the client reads it.
    // This works because a TLS 1.2 server's first flight is unencrypted.
    s.Put(c->session->TakeOutput());
    s.Step();
    auto msgs = messagesOf(s.Take());
    bool changed = false;
    for (auto& [t, m] : msgs) {
      // After one type byte and three length bytes, the ServerHello's version is m[4] and m[5]: 03
      // 03 becomes 03 02, which the error prints as 302.
      if (std::string(what) == "TLS 1.1" && t == kServerHello) m[5] = 0x02, changed = true;
      // Type 12 is ServerKeyExchange, whose signature comes last. Flipping a bit of the final byte
      // keeps the lengths valid, so the message still parses and the signature check has to catch
      // it.
      if (std::string(what) != "TLS 1.1" && t == 12) m.back() ^= 1, changed = true;
    }
    ASSERT_TRUE(changed);
    Error e = c->session->Feed(asRecords(msgs));
    EXPECT_EQ(e.Text(), std::string(what) == "TLS 1.1" ? "tls: server selected unsupported protocol version 302"
                                                       : "tls: invalid signature by the server certificate");
    EXPECT_FALSE(c->session->TakeOutput().empty());  // the alert
  }
}

// A server that asks for a client certificate gets the configured one, signed for, or none.
TEST(TLS12, ClientCertificateOnRequest) {
  auto server = SelfSigned("EC");
  for (const char* kind : {"EC", "RSA", ""}) {
    SCOPED_TRACE(*kind ? kind : "no certificate");
    auto mine = *kind ? SelfSigned(kind) : nullptr;
    OpenSSLServer s({server.get(), "", "", TLS1_2_VERSION, ""});
    // SSL_VERIFY_PEER makes the server ask for a certificate, and the callback accepts whatever
    // comes. As SSL_VERIFY_FAIL_IF_NO_PEER_CERT is not set, the case without a certificate can
    // still finish.
    SSL_set_verify(s.ssl(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    ASSERT_FALSE(cfg->RootCAs->AddDER(server->DER()));
    cfg->ServerName = "localhost";
    if (mine) {
      auto kp = ca::X509KeyPair(mine->CertPEM(), mine->KeyPEM());
      ASSERT_TRUE(kp);
      cfg->GetClientCertificate = [kp = *kp]() -> Result<ca::KeyPairPtr> { return kp; };
    }
    auto c = client12(*server, hello12(), cfg);
    ASSERT_FALSE(c->session->Start());
    Error e = Pump(*c->session, s);
    ASSERT_FALSE(e) << e.Text();
    ASSERT_TRUE(c->session->HandshakeDone());
    // A get0 call only lends the pointer; the SSL object owns the certificate, so it must not be
    // freed here.
    X509* peer = SSL_get0_peer_certificate(s.ssl());
    if (mine) {
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(X509_cmp(peer, mine->cert), 0);
    } else {
      EXPECT_EQ(peer, nullptr);
    }
  }
}

// A hello that offers no TLS 1.3 takes a TLS 1.3 server's TLS 1.2 answer, whose random carries the sentinel.
TEST(TLS12, SentinelOnlyRefusedAfterATLS13Offer) {
  auto ec = SelfSigned("EC");
  OpenSSLServer s({ec.get(), "", "", TLS1_3_VERSION, ""});
  ClientHello h = hello12();
  // The list is cut to TLS 1.2 alone behind a one-byte length: 02 03 03. The server's maximum
  // stays at TLS 1.3, which is why it marks its random.
  h.Find(ext::kSupportedVersions)->data = U16List({0x0303}, 1);
  auto c = client12(*ec, std::move(h));
  ASSERT_FALSE(c->session->Start());
  Error e = Pump(*c->session, s);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(c->session->HandshakeDone());
  EXPECT_EQ(SSL_version(s.ssl()), TLS1_2_VERSION);
}

// A HelloRequest after the handshake is declined with a no_renegotiation warning, which OpenSSL's server takes
// as the end; the session ends too.
TEST(TLS12, RenegotiationIsDeclined) {
  auto ec = SelfSigned("EC");
  OpenSSLServer s({ec.get(), "", "", TLS1_2_VERSION, ""});
  auto c = client12(*ec, hello12());
  auto& cs = *c->session;
  ASSERT_FALSE(cs.Start());
  ASSERT_FALSE(Pump(cs, s));
  ASSERT_TRUE(cs.HandshakeDone());
  // SSL_renegotiate only schedules the renegotiation; SSL_do_handshake writes the HelloRequest.
  // Its result is ignored, since the server cannot finish before the client answers.
  ASSERT_EQ(SSL_renegotiate(s.ssl()), 1);
  SSL_do_handshake(s.ssl());
  Error e = cs.Feed(s.Take());
  EXPECT_EQ(e.Text(), "tls: local error: tls: no renegotiation");
  EXPECT_TRUE(cs.Write("late"));
  std::string alert = cs.TakeOutput();
  // Exactly one encrypted alert: 5 bytes of record header, 8 of explicit GCM nonce, 2 of alert and
  // 16 of tag, 31 in all. Nothing of the late write may be in it.
  EXPECT_EQ(alert.size(), 5u + 8 + 2 + 16);
  s.Put(alert);
  // ERR_peek_error returns the oldest entry in the queue, so the queue is emptied first to make
  // sure the reason comes from this SSL_read.
  ERR_clear_error();
  char b;
  EXPECT_LE(SSL_read(s.ssl(), &b, 1), 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_NO_RENEGOTIATION);
  ERR_clear_error();
}

// With SNI off the hello has no server_name (the server sees none) and the certificate is still checked for the
// name, over TLS 1.3 and TLS 1.2.
TEST(TLS12, NoServerNameWhenDisabled) {
  auto ec = SelfSigned("EC");
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (const char* fp : {"chrome", "firefox", "safari"}) {
      SCOPED_TRACE(std::string(fp) + (version == TLS1_3_VERSION ? " TLS 1.3" : " TLS 1.2"));
      OpenSSLServer s({ec.get(), "", "", version, ""});
      ClientHello h = hello12(fp);
      ASSERT_EQ(h.ServerName(), "localhost");
      auto c = client12(*ec, std::move(h), nullptr, true);
      ASSERT_FALSE(c->session->Start());
      std::string out = c->session->TakeOutput();
      auto sent = ParseClientHello(out.substr(kRecordHeader));
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->Find(ext::kServerName), nullptr);
      EXPECT_TRUE(sent->Find(ext::kALPN));
      // The output was taken for inspection, so the same bytes must be handed to the server here;
      // Pump would no longer find them.
      s.Put(out);
      s.Step();
      ASSERT_FALSE(c->session->Feed(s.Take()));
      ASSERT_FALSE(Pump(*c->session, s));
      EXPECT_TRUE(c->session->HandshakeDone());
      EXPECT_EQ(SSL_get_servername(s.ssl(), TLSEXT_NAMETYPE_host_name), nullptr);
    }
    // The name to verify comes from the config, not the hello: example.org does not fit the
    // localhost certificate, and the handshake must fail although no name was sent.
    OpenSSLServer s({ec.get(), "", "", version, ""});
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    ASSERT_FALSE(cfg->RootCAs->AddDER(ec->DER()));
    cfg->ServerName = "example.org";
    auto c = client12(*ec, hello12(), cfg, true);
    ASSERT_FALSE(c->session->Start());
    EXPECT_EQ(Pump(*c->session, s).Text(), "tls: failed to verify certificate: x509: hostname mismatch");
  }
}

}  // namespace
}  // namespace korvel::tls
