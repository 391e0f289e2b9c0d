// The TLS 1.3 client core against OpenSSL's server in memory: the key schedule (RFC 8448's values and the
// server's key log), every suite and group, a retry, the three certificate kinds, data both ways with key
// updates, and the failures a client must name.
#include <gtest/gtest.h>

#include "korvel/component/ca/ca.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/record.h"
#include "openssl_peer.h"

namespace korvel::tls {
namespace {

using testing::Hex;
using testing::OpenSSLServer;
using testing::Pump;
using testing::SelfSigned;

TEST(KeySchedule, RFC8448EarlyAndDerivedSecrets) {
  // RFC 8448 3 (simple 1-RTT handshake): early secret without a PSK and the "derived" secret from it.
  std::string zeros(32, '\0');
  std::string early = HKDFExtract(Hash::SHA256, "", zeros);
  EXPECT_EQ(Hex(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  // The context argument is a transcript hash, not the transcript itself, so the caller digests
  // first.
  EXPECT_EQ(Hex(HKDFExpandLabel(Hash::SHA256, early, "derived", Digest(Hash::SHA256, ""), 32)),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

TEST(RecordCipher, SealOpenAndTampering) {
  for (uint16_t suite : {kAES128GCM, kAES256GCM, kChaCha20Poly1305}) {
    std::string secret = RandomBytes(TLS13Suite(suite)->hash == Hash::SHA256 ? 32 : 48);
    auto a = RecordCipher::New(suite, secret), b = RecordCipher::New(suite, secret);
    ASSERT_TRUE(a && b);
    // r2 is the second record a seals, so its nonce comes from sequence number 1, and a cipher
    // that has opened nothing yet cannot read it.
    std::string r1 = (*a)->Seal(kApplicationData, "hello"), r2 = (*a)->Seal(kHandshake, "");
    // A 5-byte header, 5 bytes of text, the inner content type and a 16-byte tag: 27 in all.
    EXPECT_EQ(r1.size(), 5u + 5 + 1 + 16);
    EXPECT_NE(r1.substr(5, 5), "hello");
    auto o1 = (*b)->Open(r1);
    ASSERT_TRUE(o1);
    EXPECT_EQ(o1->type, kApplicationData);
    EXPECT_EQ(o1->plain, "hello");
    // Out of order, the nonce differs and the tag fails.
    auto c = RecordCipher::New(suite, secret);
    EXPECT_FALSE((*c)->Open(r2));
    std::string bad = r1;
    // Byte 7 lies past the 5-byte header, in the ciphertext, so only the tag can refuse the
    // record. d is fresh, which keeps the sequence number right and leaves the flipped bit as the
    // cause.
    bad[7] ^= 1;
    auto d = RecordCipher::New(suite, secret);
    auto o = (*d)->Open(bad);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), "tls: bad record MAC");
  }
}

// The given certificate is the sole root, so serving another one fails verification. The session's
// callback writes into secrets by reference, so that map must outlive the session.
std::unique_ptr<ClientSession> newClient(const testing::Cert& trust, std::map<std::string, std::string>& secrets,
                                         ClientHello hello, bool skip = false, std::string name = "localhost",
                                         std::string pin = "") {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  EXPECT_FALSE(cfg->RootCAs->AddDER(trust.DER()));
  cfg->ServerName = std::move(name);
  cfg->InsecureSkipVerify = skip;
  // The returned config is checked only for success. The session goes on using cfg, so the pin
  // takes effect because GetTLSConfig applies it to the object it was handed.
  if (!pin.empty()) {
    ca::Option o;
    o.TLSConfig = cfg;
    o.Fingerprint = pin;
    EXPECT_TRUE(ca::GetTLSConfig(o));
  }
  ClientSession::Options o;
  o.config = cfg;
  // Directions are the client's: what it reads is protected by a server secret. The labels are the
  // key log's, so a test can look up both maps by one name.
  o.onSecret = [&secrets](const SecretEvent& e) {
    static const std::map<std::pair<Level, Direction>, std::string> kNames = {
        {{Level::Handshake, Direction::Read}, "SERVER_HANDSHAKE_TRAFFIC_SECRET"},
        {{Level::Handshake, Direction::Write}, "CLIENT_HANDSHAKE_TRAFFIC_SECRET"},
        {{Level::Application, Direction::Read}, "SERVER_TRAFFIC_SECRET_0"},
        {{Level::Application, Direction::Write}, "CLIENT_TRAFFIC_SECRET_0"}};
    secrets[kNames.at({e.level, e.direction})] = Hex(e.secret);
  };
  return std::make_unique<ClientSession>(o, std::move(hello));
}

ClientHello hello(const std::string& fp = "chrome") {
  auto [id, found] = GetFingerprint(fp);
  EXPECT_TRUE(found);
  auto h = BuildHello(id, {"localhost", {}, {}});
  EXPECT_TRUE(h) << (h ? "" : h.error().Text());
  return std::move(*h);
}

// Each secret equals the server's key log line; data flows both ways, also after key updates; exporters agree.
TEST(ClientCore, SecretsEqualOpenSSLKeyLog) {
  struct Case {
    const char* key;
    std::string suites, groups;
    uint16_t wantSuite, wantGroup;
    bool retry;
  };
  // The chrome hello sends key shares for X25519MLKEM768 and X25519, and lists P-256 and P-384
  // without shares. A server held to X25519 can answer at once; one held to P-256 or P-384 must
  // first ask for a new share, so those rows expect a retry.
  for (const Case& k : {Case{"EC", "TLS_AES_128_GCM_SHA256", "", kAES128GCM, kX25519, false},
                        Case{"RSA", "TLS_AES_256_GCM_SHA384", "X25519", kAES256GCM, kX25519, false},
                        Case{"ED25519", "TLS_CHACHA20_POLY1305_SHA256", "P-256", kChaCha20Poly1305, kSecp256r1, true},
                        Case{"EC", "TLS_AES_256_GCM_SHA384", "P-384", kAES256GCM, kSecp384r1, true}}) {
    SCOPED_TRACE(std::string(k.key) + " " + k.suites + " " + k.groups);
    auto cert = SelfSigned(k.key);
    OpenSSLServer s({cert.get(), k.groups, k.suites, TLS1_3_VERSION, "http/1.1"});
    std::map<std::string, std::string> secrets;
    ClientHello h = hello();
    // No browser template offers Ed25519 signatures; the hello is edited for it.
    if (std::string(k.key) == "ED25519") {
      auto algs = h.SignatureAlgorithms();
      algs.push_back(0x0807);
      // The extension body is a length followed by the codes. Appending two raw bytes would leave
      // that length stale, so the whole list is encoded again.
      h.Find(ext::kSignatureAlgorithms)->data = U16List(algs, 2);
    }
    auto c = newClient(*cert, secrets, std::move(h));
    ASSERT_FALSE(c->Start());
    Error e = Pump(*c, s);
    ASSERT_FALSE(e) << e.Text();
    ASSERT_TRUE(c->HandshakeDone());
    EXPECT_EQ(c->State().suite, k.wantSuite);
    EXPECT_EQ(c->State().group, k.wantGroup);
    EXPECT_EQ(c->State().helloRetry, k.retry);
    EXPECT_EQ(c->State().alpn, "http/1.1");
    EXPECT_EQ(SSL_version(s.ssl()), TLS1_3_VERSION);
    for (const char* n : {"SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET",
                          "SERVER_TRAFFIC_SECRET_0", "CLIENT_TRAFFIC_SECRET_0"})
      EXPECT_EQ(secrets[n], s.keylog[n]) << n;

    // 40 bytes is more than one SHA-256 output, so with the SHA-256 suites the last expansion
    // needs a second block. In the call, 13 and 3 are the lengths of label and context, and the
    // final 1 says a context is used.
    unsigned char theirs[40];
    ASSERT_EQ(SSL_export_keying_material(s.ssl(), theirs, sizeof theirs, "EXPORTER-test", 13,
                                         reinterpret_cast<const unsigned char*>("ctx"), 3, 1), 1);
    auto mine = c->ExportKeyingMaterial("EXPORTER-test", "ctx", 40);
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, std::string(reinterpret_cast<char*>(theirs), sizeof theirs));

    // A TLS record holds at most 16384 bytes of plaintext, so this needs at least three, such as
    // 16384, 16384 and 7232, each under the next sequence number.
    std::string big(40000, 'x');
    ASSERT_FALSE(c->Write(big));
    std::string got;
    Pump(*c, s, &got);
    EXPECT_EQ(got, big);
    ASSERT_EQ(SSL_write(s.ssl(), "pong", 4), 4);
    ASSERT_FALSE(c->Feed(s.Take()));
    EXPECT_EQ(c->TakeAppData(), "pong");
    // Our update with a request for the server's; then the server's own.
    ASSERT_FALSE(c->KeyUpdate(true));
    // Written after the KeyUpdate, so it is sealed under the next client secret; the server can
    // read it only if both sides derived the same one.
    ASSERT_FALSE(c->Write("after"));
    got.clear();
    Pump(*c, s, &got);
    EXPECT_EQ(got, "after");
    // SSL_key_update only schedules the message. It leaves with the next write, ahead of the data,
    // which is then sealed under the new server secret.
    ASSERT_EQ(SSL_key_update(s.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    ASSERT_EQ(SSL_write(s.ssl(), "back", 4), 4);
    ASSERT_FALSE(c->Feed(s.Take()));
    EXPECT_EQ(c->TakeAppData(), "back");
    // Zero is the normal result of a first call: close_notify is sent, but the client's has not
    // been seen.
    ASSERT_EQ(SSL_shutdown(s.ssl()), 0);
    ASSERT_FALSE(c->Feed(s.Take()));
    EXPECT_TRUE(c->PeerClosed());
  }
}

TEST(ClientCore, FailuresAreNamed) {
  auto good = SelfSigned("EC");
  auto expired = SelfSigned("EC", -30, -1);
  auto other = SelfSigned("EC");
  struct Case {
    const char* what;
    const testing::Cert* served;
    const testing::Cert* trusted;
    std::string name;
    int maxVersion;
    std::string suites;
    bool skip;
    std::string error;
    int alert;  // what the server read from the client; -1: the server itself gave up
    std::string pin = "";
  };
  // 42 is bad_certificate and 45 certificate_expired. In the pin row the chain and the name are
  // fine, so only the pin can refuse. In the last row the server has just a suite the hello does
  // not list, so it sends the alert itself and reads none.
  for (const Case& k : {
           Case{"wrong name", good.get(), good.get(), "example.org", TLS1_3_VERSION, "", false,
                "tls: failed to verify certificate: x509: hostname mismatch", 42},
           Case{"expired", expired.get(), expired.get(), "localhost", TLS1_3_VERSION, "", false,
                "tls: failed to verify certificate: x509: certificate has expired", 45},
           Case{"untrusted", good.get(), other.get(), "localhost", TLS1_3_VERSION, "", false,
                "tls: failed to verify certificate: x509: self-signed certificate", 42},
           Case{"pin mismatch", good.get(), good.get(), "localhost", TLS1_3_VERSION, "", false,
                "certificate fingerprints do not match", 42, std::string(64, '0')},
           Case{"suite never offered", good.get(), good.get(), "localhost", TLS1_3_VERSION, "TLS_AES_128_CCM_SHA256",
                false, "tls: remote error: tls: handshake failure", -1},
       }) {
    SCOPED_TRACE(k.what);
    OpenSSLServer s({k.served, "", k.suites, k.maxVersion, ""});
    std::map<std::string, std::string> secrets;
    auto c = newClient(*k.trusted, secrets, hello(), k.skip, k.name, k.pin);
    ASSERT_FALSE(c->Start());
    // Pump hands back the client's error, and must also have carried the alert to the server,
    // since alertRead is checked with no further step.
    Error e = Pump(*c, s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), k.error);
    EXPECT_FALSE(c->HandshakeDone());
    EXPECT_EQ(s.alertRead, k.alert);
  }
  // A ServerHello naming a suite or a group the hello never offered: refused with illegal_parameter, in the
  // clear as no keys are set yet.
  struct Forged {
    const char* what;
    std::string from, to;  // bytes of the ServerHello replaced
    std::string error;
  };
  // Both replacements keep the length, so the record and message lengths stay right. Suite 0x1301
  // and the zero compression byte become 0x1304. In the other, extension 0x0033 (key_share) has
  // length 0x24, which is 36: group 2, key length 2, key 32. Its group changes from 0x001d
  // (X25519) to 0x0019 (P-521), absent from the chrome hello.
  for (const Forged& k : {
           Forged{"suite never offered", std::string("\x13\x01\x00", 3), std::string("\x13\x04\x00", 3),
                  "tls: server chose an unconfigured cipher suite"},
           Forged{"group never offered", std::string("\x00\x33\x00\x24\x00\x1d", 6),
                  std::string("\x00\x33\x00\x24\x00\x19", 6), "tls: server selected unsupported group"},
       }) {
    SCOPED_TRACE(k.what);
    OpenSSLServer s({good.get(), "X25519", "TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, ""});
    std::map<std::string, std::string> secrets;
    auto c = newClient(*good, secrets, hello());
    ASSERT_FALSE(c->Start());
    s.Put(c->TakeOutput());
    s.Step();
    std::string back = s.Take();
    size_t at = back.find(k.from);
    ASSERT_NE(at, std::string::npos);
    // The same bytes could occur by chance in the encrypted records that follow, where a change
    // would only break a tag. The bound is the 5-byte header plus the first record's length.
    ASSERT_LT(at, 5u + (static_cast<uint8_t>(back[3]) << 8 | static_cast<uint8_t>(back[4])));  // in the ServerHello
    back.replace(at, k.to.size(), k.to);
    Error e = c->Feed(back);
    EXPECT_EQ(e.Text(), k.error);
    // An alert record: type 0x15, version 0x0303, length 2, then level 2 (fatal) and 0x2f, which
    // is 47, illegal_parameter.
    EXPECT_EQ(Hex(c->TakeOutput()), "1503030002022f");
  }
  {
    // A TLS 1.2 answer whose random carries the sentinel of a TLS 1.3 server pushed down.
    OpenSSLServer s({good.get(), "", "", TLS1_2_VERSION, ""});
    std::map<std::string, std::string> secrets;
    auto c = newClient(*good, secrets, hello());
    ASSERT_FALSE(c->Start());
    s.Put(c->TakeOutput());
    s.Step();
    std::string back = s.Take();
    ASSERT_GT(back.size(), 43u);
    // Offset 35 skips the record header (5), the handshake header (4), the version (2) and the
    // first 24 bytes of the random, leaving its last 8, which end at 43.
    back.replace(35, 8, std::string("DOWNGRD\x01", 8));
    Error e = c->Feed(back);
    EXPECT_EQ(e.Text(), "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
    s.Put(c->TakeOutput());
    s.Step();
    EXPECT_EQ(s.alertRead, 47);  // illegal_parameter
  }
  // A changed CertificateVerify signature fails, with and without skip-verify: the server's encrypted flight is
  // opened with its logged handshake secret, one signature byte flipped, and sealed again.
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "bad CertificateVerify under skip-verify" : "bad CertificateVerify");
    OpenSSLServer s({good.get(), "", "TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, ""});
    std::map<std::string, std::string> secrets;
    auto c = newClient(*good, secrets, hello(), skip);
    ASSERT_FALSE(c->Start());
    s.Put(c->TakeOutput());
    s.Step();
    std::string flight = s.Take(), plainPart, messages;
    std::string secret;
    for (size_t i = 0; i < s.keylog["SERVER_HANDSHAKE_TRAFFIC_SECRET"].size(); i += 2)
      secret.push_back(static_cast<char>(std::stoi(s.keylog["SERVER_HANDSHAKE_TRAFFIC_SECRET"].substr(i, 2), nullptr, 16)));
    // Its count starts at zero, so it must be given the server's encrypted records from the first
    // one on, in order.
    auto opener = RecordCipher::New(kAES128GCM, secret);
    ASSERT_TRUE(opener);
    for (size_t at = 0; at + 5 <= flight.size();) {
      size_t len = static_cast<uint8_t>(flight[at + 3]) << 8 | static_cast<uint8_t>(flight[at + 4]);
      std::string rec = flight.substr(at, 5 + len);
      at += 5 + len;
      if (rec[0] != kApplicationData) {
        plainPart += rec;
        continue;
      }
      auto o = (*opener)->Open(rec);
      ASSERT_TRUE(o);
      messages += o->plain;
    }
    // Walk to the CertificateVerify (type 15) and flip the last byte of its signature.
    size_t at = 0;
    bool flipped = false;
    while (at + 4 <= messages.size()) {
      size_t len = static_cast<uint8_t>(messages[at + 1]) << 16 | static_cast<uint8_t>(messages[at + 2]) << 8 |
                   static_cast<uint8_t>(messages[at + 3]);
      if (messages[at] == 15) {
        // The signature is the message's last field. In an ECDSA signature the last byte is the
        // low byte of s, so the DER still parses and the check itself has to fail.
        messages[at + 4 + len - 1] ^= 1;
        flipped = true;
      }
      at += 4 + len;
    }
    ASSERT_TRUE(flipped);
    // The client has opened nothing yet, so the changed flight must be sealed from sequence number
    // zero again, which takes a fresh cipher.
    auto sealer = RecordCipher::New(kAES128GCM, secret);
    // The clear part goes first because the client needs the ServerHello to derive the handshake
    // keys. The changed transcript would fail Finished too, but CertificateVerify comes before it,
    // so its error is the one reported.
    Error e = c->Feed(plainPart + (*sealer)->Seal(kHandshake, messages));
    EXPECT_EQ(e.Text(), "tls: invalid signature by the server certificate");
    s.Put(c->TakeOutput());
    s.Step();
    EXPECT_EQ(s.alertRead, 51);  // decrypt_error
  }
  // Skip-verify accepts the wrong name and the untrusted chain, but still checks the signature and Finished.
  OpenSSLServer s({good.get(), "", "", TLS1_3_VERSION, ""});
  std::map<std::string, std::string> secrets;
  auto c = newClient(*other, secrets, hello(), true, "example.org");
  ASSERT_FALSE(c->Start());
  EXPECT_FALSE(Pump(*c, s));
  EXPECT_TRUE(c->HandshakeDone());
}

}  // namespace
}  // namespace korvel::tls
