// The own server: with the own client (the hybrid ML-KEM group, X25519, a retry; three key kinds) both sides
// hold the same secrets and exporters and carry data; OpenSSL's client completes against it with the same key
// log; a client without TLS 1.3 or a shared group is refused.
#include <gtest/gtest.h>

#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/server.h"
#include "openssl_peer.h"

namespace korvel::tls {
namespace {

using testing::Hex;
using testing::SelfSigned;

using Secrets = std::map<std::pair<Level, Direction>, std::string>;

ca::KeyPairPtr keyPair(const testing::Cert& c) {
  auto kp = ca::X509KeyPair(c.CertPEM(), c.KeyPEM());
  EXPECT_TRUE(kp);
  return *kp;
}

// Carries bytes between the two sessions in memory until neither has any left, and stops at the
// first error from either side. With a retry, the first pass brings the hello and the retry
// request, the second the new hello and the server's flight, the third the client's Finished.
// Running out of passes also returns no error, so callers must check HandshakeDone themselves.
Error pump(ClientSession& c, ServerSession& s) {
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

TEST(Server, OwnClientToOwnServer) {
  struct Case {
    const char* fp;
    const char* key;
    std::vector<uint16_t> serverGroups;
    uint16_t group;
    bool retry;
  };
  // The server lists the hybrid group first in the second case too, yet is expected to settle on
  // X25519 without a retry. In the last two its only group is one the client supports but sent no
  // key share for, which is what forces the retry.
  for (const Case& k : {Case{"chrome", "EC", {kX25519MLKEM768, kX25519}, kX25519MLKEM768, false},
                        Case{"firefox", "RSA", {kX25519MLKEM768, kX25519}, kX25519, false},
                        Case{"chrome", "ED25519", {kSecp384r1}, kSecp384r1, true},
                        Case{"safari", "EC", {kSecp256r1}, kSecp256r1, true}}) {
    SCOPED_TRACE(std::string(k.fp) + " " + k.key);
    auto cert = SelfSigned(k.key);
    // Declared before the sessions, whose callbacks hold references to these maps, so that the
    // maps outlive them.
    Secrets cs, ss;
    ServerSession::Options so;
    so.certificate = keyPair(*cert);
    so.groups = k.serverGroups;
    so.alpn = {"h2"};
    so.onSecret = [&ss](const SecretEvent& e) { ss[{e.level, e.direction}] = e.secret; };
    ServerSession s(so);
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    ASSERT_FALSE(cfg->RootCAs->AddDER(cert->DER()));
    cfg->ServerName = "localhost";
    auto [id, found] = GetFingerprint(k.fp);
    auto h = BuildHello(id, {"localhost", {}, {}});
    ASSERT_TRUE(h);
    if (std::string(k.key) == "ED25519") {
      // The extension's data is replaced as a whole, so the existing algorithms are read out first
      // and kept, with the one for this key kind added at the end. This has to happen before the
      // hello is moved into the session.
      auto algs = h->SignatureAlgorithms();
      algs.push_back(0x0807);
      h->Find(ext::kSignatureAlgorithms)->data = U16List(algs, 2);
    }
    ClientSession c({cfg, "localhost", [&cs](const SecretEvent& e) { cs[{e.level, e.direction}] = e.secret; }},
                    std::move(*h));
    ASSERT_FALSE(c.Start());
    Error e = pump(c, s);
    ASSERT_FALSE(e) << e.Text();
    // Needed besides the empty error, since pump also returns one when its passes run out.
    ASSERT_TRUE(c.HandshakeDone());
    ASSERT_TRUE(s.HandshakeDone());
    EXPECT_EQ(c.State().group, k.group);
    EXPECT_EQ(s.State().group, k.group);
    EXPECT_EQ(c.State().helloRetry, k.retry);
    EXPECT_EQ(c.State().alpn, "h2");
    for (Level l : {Level::Handshake, Level::Application}) {
      auto key = [l](Direction d) { return std::make_pair(l, d); };
      // Directions are crossed: what one side writes with, the other reads with.
      EXPECT_EQ(cs[key(Direction::Write)], ss[key(Direction::Read)]);
      EXPECT_EQ(cs[key(Direction::Read)], ss[key(Direction::Write)]);
      // Looking up a missing key creates an empty string, so two secrets that were never reported
      // would compare equal above; this rules that out.
      EXPECT_FALSE(cs[key(Direction::Write)].empty());
    }
    EXPECT_EQ(*c.ExportKeyingMaterial("EXPORTER-x", "c", 32), *s.ExportKeyingMaterial("EXPORTER-x", "c", 32));
    ASSERT_FALSE(c.Write("ping"));
    ASSERT_FALSE(s.Feed(c.TakeOutput()));
    EXPECT_EQ(s.TakeAppData(), "ping");
    ASSERT_FALSE(s.Write("pong"));
    ASSERT_FALSE(c.Feed(s.TakeOutput()));
    EXPECT_EQ(c.TakeAppData(), "pong");
  }
}

TEST(Server, OpenSSLClientCompletes) {
  auto cert = SelfSigned("EC");
  std::map<std::string, std::string> log;
  ServerSession::Options so;
  so.certificate = keyPair(*cert);
  // Seen from the server, Write is the server's own secret and Read the client's. The map lives
  // through both rounds, and the second overwrites the first's entries, while clientLog starts
  // empty each time.
  so.onSecret = [&log](const SecretEvent& e) {
    if (e.level == Level::Handshake)
      log[e.direction == Direction::Write ? "SERVER_HANDSHAKE_TRAFFIC_SECRET" : "CLIENT_HANDSHAKE_TRAFFIC_SECRET"] = Hex(e.secret);
    else
      log[e.direction == Direction::Write ? "SERVER_TRAFFIC_SECRET_0" : "CLIENT_TRAFFIC_SECRET_0"] = Hex(e.secret);
  };
  for (const char* groups : {"X25519", "P-256:X25519"}) {
    SCOPED_TRACE(groups);
    ServerSession s(so);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert->cert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set1_groups_list(ctx, groups);
    // OpenSSL takes a plain function pointer here, so the lambda can't capture anything and
    // reaches the log through this static. It must be set anew in each round, as clientLog is a
    // new object.
    static std::map<std::string, std::string>* theirs;
    std::map<std::string, std::string> clientLog;
    theirs = &clientLog;
    SSL_CTX_set_keylog_callback(ctx, [](const SSL*, const char* line) {
      std::string l(line);
      // A key log line has three fields split by spaces: label, client random, secret. The first
      // and the last are kept and the random is dropped.
      auto sp = l.find(' '), sp2 = l.find(' ', sp + 1);
      (*theirs)[l.substr(0, sp)] = l.substr(sp2 + 1);
    });
    SSL* ssl = SSL_new(ctx);
    BIO *r = BIO_new(BIO_s_mem()), *w = BIO_new(BIO_s_mem());
    // The connection takes ownership of both BIOs and SSL_free releases them, so r and w must not
    // be freed separately or used after it.
    SSL_set_bio(ssl, r, w);
    SSL_set_connect_state(ssl);
    SSL_set1_host(ssl, "localhost");
    // Takes all that the client has written so far; an empty memory BIO returns a value below 1,
    // which ends the loop.
    auto drain = [&] {
      std::string o;
      char buf[4096];
      int n;
      while ((n = BIO_read(w, buf, sizeof buf)) > 0) o.append(buf, static_cast<size_t>(n));
      return o;
    };
    // The result of SSL_do_handshake is ignored inside the loop, because it reports failure
    // whenever it waits for more input. Feeding the server after it in the same pass also delivers
    // the client's Finished, even when that call completes the handshake.
    for (int i = 0; i < 6 && !SSL_is_init_finished(ssl); ++i) {
      SSL_do_handshake(ssl);
      ASSERT_FALSE(s.Feed(drain()));
      std::string back = s.TakeOutput();
      BIO_write(r, back.data(), static_cast<int>(back.size()));
    }
    // On a finished handshake this simply returns 1, so it fails if the loop ran out of passes.
    ASSERT_EQ(SSL_do_handshake(ssl), 1);
    ASSERT_EQ(SSL_write(ssl, "hi", 2), 2);
    ASSERT_FALSE(s.Feed(drain()));
    EXPECT_TRUE(s.HandshakeDone());
    EXPECT_EQ(s.TakeAppData(), "hi");
    EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
    for (const char* n : {"SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_TRAFFIC_SECRET_0",
                          "CLIENT_TRAFFIC_SECRET_0"})
      EXPECT_EQ(log[n], clientLog[n]) << n;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
}

TEST(Server, RefusesWithoutTLS13OrSharedGroup) {
  auto cert = SelfSigned("EC");
  ServerSession::Options so;
  so.certificate = keyPair(*cert);
  so.groups = {kSecp521r1};
  ServerSession s(so);
  auto [id, found] = GetFingerprint("chrome");
  auto h = BuildHello(id, {"localhost", {}, {}});
  // No config is needed, since the server refuses the hello before any certificate is sent.
  ClientSession c({nullptr, "localhost", {}}, std::move(*h));
  ASSERT_FALSE(c.Start());
  // Each refusal is checked at both ends: Feed returns the server's own error, and the alert left
  // in its output becomes a remote error at the client.
  Error e = s.Feed(c.TakeOutput());
  EXPECT_EQ(e.Text(), "tls: no ECDHE curve supported by both client and server");
  EXPECT_EQ(c.Feed(s.TakeOutput()).Text(), "tls: remote error: tls: handshake failure");

  // This server does share X25519 with the client, so the version is the only thing left to
  // refuse.
  ServerSession s2({keyPair(*cert), {}, {kX25519}, {kAES128GCM}, {}, {}});
  ClientHello old = *BuildHello(id, {"localhost", {}, {}});
  // The list of versions is replaced by a single entry, so the hello no longer offers TLS 1.3
  // while its other extensions stay as built.
  old.Find(ext::kSupportedVersions)->data = U16List({0x0303}, 1);
  ClientSession c2({nullptr, "localhost", {}}, std::move(old));
  ASSERT_FALSE(c2.Start());
  EXPECT_EQ(s2.Feed(c2.TakeOutput()).Text(), "tls: client offered only unsupported versions");
  EXPECT_EQ(c2.Feed(s2.TakeOutput()).Text(), "tls: remote error: tls: protocol version not supported");
}

}  // namespace
}  // namespace korvel::tls
