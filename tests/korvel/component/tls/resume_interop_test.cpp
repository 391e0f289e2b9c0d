// Resumption with 0-RTT against OpenSSL in memory, both ways: the engine's secrets per level equal OpenSSL's key
// log for the full handshake, the resumed one (with its early traffic secret) and a resumption after a retry;
// the early bytes arrive as early data; exporters equal.
#include <gtest/gtest.h>

#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/server.h"
#include "openssl_peer.h"

namespace korvel::tls {
namespace {

using testing::Hex;
using testing::SelfSigned;
using KeyLog = std::map<std::string, std::string>;

// The key log line names of a side's secret events (the first application secret only).
std::function<void(const SecretEvent&)> keyLogger(KeyLog& log, bool client) {
  return [&log, client](const SecretEvent& e) {
    bool clientSecret = client == (e.direction == Direction::Write);
    std::string who = clientSecret ? "CLIENT_" : "SERVER_";
    std::string name = e.level == Level::Early       ? "CLIENT_EARLY_TRAFFIC_SECRET"
                       : e.level == Level::Handshake ? who + "HANDSHAKE_TRAFFIC_SECRET"
                                                     : who + "TRAFFIC_SECRET_0";
    log.emplace(name, Hex(e.secret));
  };
}

void expectSameLog(const KeyLog& ours, const KeyLog& theirs, bool early) {
  for (const char* n : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0",
                        "SERVER_TRAFFIC_SECRET_0"}) {
    ASSERT_TRUE(theirs.count(n)) << n;
    EXPECT_EQ(ours.at(n), theirs.at(n)) << n;
  }
  EXPECT_EQ(ours.count("CLIENT_EARLY_TRAFFIC_SECRET"), early ? 1u : 0u);
  if (early) {
    EXPECT_EQ(ours.at("CLIENT_EARLY_TRAFFIC_SECRET"), theirs.at("CLIENT_EARLY_TRAFFIC_SECRET"));
  }
}

TEST(ResumeInterop, OwnClientToOpenSSLServer) {
  auto cert = SelfSigned("EC");
  // With 0-RTT on, OpenSSL's tickets are single-use entries of its cache, taken by the first hello already, so
  // the retry runs with stateless tickets and without early data.
  struct Case {
    const char* groups;
    bool retry;
    uint32_t maxEarly;
  };
  for (const Case& k : {Case{"X25519", false, 16384}, Case{"P-384", true, 0}}) {
    SCOPED_TRACE(k.groups);
    testing::OpenSSLServer s({cert.get(), k.groups, {}, TLS1_3_VERSION, {}, k.maxEarly});
    SessionTicketPtr ticket;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      if (round) s.NewConnection();
      KeyLog ours;
      auto cfg = std::make_shared<ca::TLSConfig>();
      cfg->RootCAs = std::make_shared<ca::CertPool>();
      ASSERT_FALSE(cfg->RootCAs->AddDER(cert->DER()));
      cfg->ServerName = "localhost";
      ClientSession::Options co;
      co.config = cfg;
      co.onSecret = keyLogger(ours, true);
      co.session = ticket;
      co.earlyData = true;
      co.onTicket = [&ticket](SessionTicketPtr t) { ticket = std::move(t); };
      ClientSession c(co, *BuildHello(GetFingerprint("chrome").first, {"localhost", {}, {}}));
      ASSERT_FALSE(c.Start());
      bool early = round == 1 && !k.retry;
      if (c.Core().CanWriteEarly()) {
        ASSERT_FALSE(c.Write("early"));
      }
      Error e = testing::Pump(c, s);
      ASSERT_FALSE(e) << e.Text();
      ASSERT_TRUE(c.HandshakeDone());
      EXPECT_EQ(c.State().resumed, round == 1);
      EXPECT_EQ(c.State().helloRetry, k.retry);
      EXPECT_EQ(c.State().earlyData, early);
      EXPECT_EQ(SSL_session_reused(s.ssl()), round == 1 ? 1 : 0);
      EXPECT_EQ(s.earlyData, early ? "early" : "");
      expectSameLog(ours, s.keylog, early);
      unsigned char theirs[24];
      ASSERT_EQ(SSL_export_keying_material(s.ssl(), theirs, sizeof theirs, "EXPORTER-r", 10,
                                           reinterpret_cast<const unsigned char*>("ctx"), 3, 1),
                1);
      EXPECT_EQ(*c.ExportKeyingMaterial("EXPORTER-r", "ctx", 24), std::string(reinterpret_cast<char*>(theirs), 24));
      ASSERT_TRUE(ticket);  // OpenSSL's tickets came with the handshake's end
      EXPECT_EQ(ticket->maxEarlyData, k.maxEarly);
    }
  }
}

TEST(ResumeInterop, OpenSSLClientToOwnServer) {
  auto cert = SelfSigned("RSA");
  auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
  ASSERT_TRUE(kp);
  struct Case {
    const char* clientGroups;
    std::vector<uint16_t> serverGroups;
    bool retry;
  };
  for (const Case& k : {Case{"X25519", {kX25519}, false}, Case{"P-256:X25519", {kX25519}, true}}) {
    SCOPED_TRACE(k.clientGroups);
    auto keys = std::make_shared<TicketKeys>();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert->cert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set1_groups_list(ctx, k.clientGroups);
    static KeyLog* theirs;
    KeyLog clientLog;
    theirs = &clientLog;
    SSL_CTX_set_keylog_callback(ctx, [](const SSL*, const char* line) {
      std::string l(line);
      auto sp = l.find(' '), sp2 = l.find(' ', sp + 1);
      (*theirs)[l.substr(0, sp)] = l.substr(sp2 + 1);
    });
    SSL_SESSION* sess = nullptr;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      clientLog.clear();
      KeyLog ours;
      ServerSession::Options so;
      so.certificate = *kp;
      so.groups = k.serverGroups;
      so.tickets = keys;
      so.maxEarlyData = 1024;
      so.onSecret = keyLogger(ours, false);
      ServerSession s(so);
      SSL* ssl = SSL_new(ctx);
      BIO *r = BIO_new(BIO_s_mem()), *w = BIO_new(BIO_s_mem());
      SSL_set_bio(ssl, r, w);
      SSL_set_connect_state(ssl);
      SSL_set1_host(ssl, "localhost");
      auto drain = [&] {
        std::string o;
        char buf[4096];
        int n;
        while ((n = BIO_read(w, buf, sizeof buf)) > 0) o.append(buf, static_cast<size_t>(n));
        return o;
      };
      if (sess) {
        ASSERT_EQ(SSL_set_session(ssl, sess), 1);
        size_t written = 0;
        ASSERT_EQ(SSL_write_early_data(ssl, "early", 5, &written), 1);
      }
      for (int i = 0; i < 6 && !SSL_is_init_finished(ssl); ++i) {
        SSL_do_handshake(ssl);
        Error e = s.Feed(drain());
        ASSERT_FALSE(e) << e.Text();
        std::string back = s.TakeOutput();
        BIO_write(r, back.data(), static_cast<int>(back.size()));
      }
      ASSERT_EQ(SSL_do_handshake(ssl), 1);
      ASSERT_FALSE(s.Feed(drain()));
      ASSERT_TRUE(s.HandshakeDone());
      bool early = round == 1 && !k.retry;
      EXPECT_EQ(s.State().resumed, round == 1);
      EXPECT_EQ(s.State().helloRetry, k.retry);
      EXPECT_EQ(s.State().earlyData, early);
      EXPECT_EQ(SSL_session_reused(ssl), round == 1 ? 1 : 0);
      EXPECT_EQ(SSL_get_early_data_status(ssl), early ? SSL_EARLY_DATA_ACCEPTED : round ? SSL_EARLY_DATA_REJECTED
                                                                                       : SSL_EARLY_DATA_NOT_SENT);
      EXPECT_EQ(s.TakeAppData(), early ? "early" : "");
      expectSameLog(ours, clientLog, early);
      unsigned char exported[24];
      ASSERT_EQ(SSL_export_keying_material(ssl, exported, sizeof exported, "EXPORTER-r", 10, nullptr, 0, 0), 1);
      // No context differs from an empty one; OpenSSL's use_context=0 is the empty context of RFC 8446.
      EXPECT_EQ(*s.ExportKeyingMaterial("EXPORTER-r", "", 24), std::string(reinterpret_cast<char*>(exported), 24));
      // The ticket came with the answer to the client's Finished; the next read takes it in.
      char buf[16];
      EXPECT_LE(SSL_read(ssl, buf, sizeof buf), 0);
      SSL_SESSION_free(sess);
      sess = SSL_get1_session(ssl);
      ASSERT_TRUE(sess);
      EXPECT_EQ(SSL_SESSION_get_max_early_data(sess), 1024u);
      // Freed without a shutdown, OpenSSL would drop the session as bad.
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      SSL_free(ssl);
    }
    SSL_SESSION_free(sess);
    SSL_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace korvel::tls
