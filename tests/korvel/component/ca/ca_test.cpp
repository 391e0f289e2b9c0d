#include "korvel/component/ca/ca.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/secure_layer.h"

#include "korvel/component/dialer/entry.h"
#include "tests/korvel/component/ca/tls_peer.h"

namespace korvel::ca {
namespace {

using testing::Chains;
using testing::Handshake;
using testing::SServer;

Option pinned(std::string fp) {
  Option o;
  o.Fingerprint = std::move(fp);
  return o;
}
Option zeroTrust() {
  Option o;
  o.ZeroTrust = true;
  return o;
}
Option completing(TLSConfigPtr cfg) {
  Option o;
  o.TLSConfig = std::move(cfg);
  return o;
}

class CATest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("ca-test-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    chains_ = new Chains();
    valid_ = new SServer(*dir_, "valid", chains_->leaf, &chains_->inter);
    expired_ = new SServer(*dir_, "expired", chains_->expired, &chains_->inter);
    other_ = new SServer(*dir_, "other", chains_->leafB, nullptr);
  }
  static void TearDownTestSuite() {
    delete valid_;
    delete expired_;
    delete other_;
    delete chains_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(valid_->Ready() && expired_->Ready() && other_->Ready()) << "openssl s_server did not start";
  }
  void TearDown() override {
    LoadFlags([](const char*) { return std::nullopt; });
    ResetCertificate();
  }

  static TLSConfigPtr config(Option opt = {}) {
    auto cfg = GetTLSConfig(std::move(opt));
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Text());
    return cfg ? *cfg : nullptr;
  }

  static std::string upperColons(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
      if (i) out += ':';
      out += static_cast<char>(std::toupper(hex[i]));
      out += static_cast<char>(std::toupper(hex[i + 1]));
    }
    return out;
  }

  static inline std::string* dir_;
  static inline Chains* chains_;
  static inline SServer* valid_;
  static inline SServer* expired_;
  static inline SServer* other_;
};

TEST_F(CATest, PinTextForms) {
  std::string fp = CalculateFingerprint(chains_->leaf.DER());
  ASSERT_EQ(fp.size(), 64u);
  struct form {
    std::string text;
    std::string error;  // prefix; empty: pins the leaf
  } forms[] = {
      {upperColons(fp), ""},
      {fp, ""},
      {"  " + fp + " \t", ""},
      {fp.substr(0, 30) + " " + fp.substr(30), "fingerprint string decode error: encoding/hex: invalid byte"},
      {fp.substr(0, 40), "fingerprint string length error,need sha256 fingerprint"},
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"randomized", "`fingerprint` is used for TLS certificate pinning."},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.text);
    auto cfg = GetTLSConfig(pinned(f.text));
    if (!f.error.empty()) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().Text().rfind(f.error, 0), 0u) << cfg.error().Text();
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_TRUE((*cfg)->InsecureSkipVerify);
    EXPECT_FALSE(Handshake(valid_->Port(), *cfg, "localhost"));
  }
  // A pin of another certificate rejects the server even though its chain would not matter.
  auto cfg = config(pinned(CalculateFingerprint(chains_->leafB.DER())));
  EXPECT_EQ(Handshake(valid_->Port(), cfg, "localhost").Text(), "certificate fingerprints do not match");
}

TEST_F(CATest, PinnedLeafSkipsEveryOtherCheck) {
  // Expired, issued for another name and under an untrusted root: the pin alone decides.
  auto cfg = config(pinned(CalculateFingerprint(chains_->expired.DER())));
  EXPECT_FALSE(Handshake(expired_->Port(), cfg, "localhost"));
  // Without the pin the same server fails the ordinary check.
  EXPECT_TRUE(Handshake(expired_->Port(), config(), "localhost"));
}

TEST_F(CATest, PinnedIntermediateNeedsAValidChainBelowIt) {
  std::string pin = CalculateFingerprint(chains_->inter.DER());
  EXPECT_FALSE(Handshake(valid_->Port(), config(pinned(pin)), "localhost"));
  EXPECT_FALSE(Handshake(valid_->Port(), config(pinned(pin)), "127.0.0.1"));
  Error wrongName = Handshake(valid_->Port(), config(pinned(pin)), "other.example");
  EXPECT_NE(wrongName.Text().find("x509: "), std::string::npos) << wrongName.Text();
  Error expired = Handshake(expired_->Port(), config(pinned(pin)), "other.example");
  EXPECT_NE(expired.Text().find("expired"), std::string::npos) << expired.Text();
  // The root is not in the received chain, so pinning it matches nothing.
  EXPECT_EQ(Handshake(valid_->Port(), config(pinned(CalculateFingerprint(chains_->root.DER()))),
                      "localhost")
                .Text(),
            "certificate fingerprints do not match");
}

TEST_F(CATest, CustomCertificatesAndReset) {
  EXPECT_EQ(AddCertificate("").Text(), "certificate is empty");
  EXPECT_EQ(AddCertificate("not a certificate").Text(), "add certificate failed");
  EXPECT_TRUE(Handshake(valid_->Port(), config(), "localhost"));
  EXPECT_TRUE(Handshake(other_->Port(), config(), "localhost"));

  auto before = GetCertPool();
  // Two PEM certificates in one text: both become trusted, in the pool handed out earlier as well.
  ASSERT_FALSE(AddCertificate(chains_->root.CertPEM() + "\n" + chains_->rootB.CertPEM()));
  EXPECT_EQ(GetCertPool(), before);
  EXPECT_FALSE(Handshake(valid_->Port(), config(), "localhost"));
  EXPECT_FALSE(Handshake(other_->Port(), config(), "localhost"));
  // The pool still checks names and validity.
  EXPECT_TRUE(Handshake(valid_->Port(), config(), "other.example"));
  EXPECT_TRUE(Handshake(expired_->Port(), config(), "other.example"));

  ResetCertificate();
  EXPECT_NE(GetCertPool(), before);
  EXPECT_TRUE(Handshake(valid_->Port(), config(), "localhost"));
  EXPECT_TRUE(Handshake(other_->Port(), config(), "localhost"));
  // A handed-out pool keeps what it had.
  auto kept = std::make_shared<TLSConfig>();
  kept->RootCAs = before;
  EXPECT_FALSE(Handshake(valid_->Port(), kept, "localhost"));

  // The DER bytes of one certificate, passed as text.
  ASSERT_FALSE(AddCertificate(chains_->rootB.DER()));
  EXPECT_FALSE(Handshake(other_->Port(), config(), "localhost"));
  EXPECT_TRUE(Handshake(valid_->Port(), config(), "localhost"));
}

TEST_F(CATest, DisableSystemCA) {
  auto env = [](std::string v) {
    return [v](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "DISABLE_SYSTEM_CA") return v;
      return std::nullopt;
    };
  };
  LoadFlags(env("0"));
  ResetCertificate();
  size_t system = GetCertPool()->Len();
  EXPECT_GT(system, 0u) << "the system store (ca-certificates) was not read";
  for (auto spelling : {"true", "TRUE", "True", "t", "1"}) {
    SCOPED_TRACE(spelling);
    LoadFlags(env(spelling));
    ResetCertificate();
    EXPECT_EQ(GetCertPool()->Len(), 0u);
  }
  for (auto spelling : {"yes", "false", ""}) {
    SCOPED_TRACE(spelling);
    LoadFlags(env(spelling));
    ResetCertificate();
    EXPECT_EQ(GetCertPool()->Len(), system);
  }
  // Empty pool: only custom certificates verify.
  LoadFlags(env("true"));
  ResetCertificate();
  EXPECT_TRUE(Handshake(valid_->Port(), config(), "localhost"));
  ASSERT_FALSE(AddCertificate(chains_->root.CertPEM()));
  EXPECT_EQ(GetCertPool()->Len(), 1u);
  EXPECT_FALSE(Handshake(valid_->Port(), config(), "localhost"));
}

// The system roots are read when a pool is first used, not when it is built: by the first handshake, by the
// read-ahead of GetCertPool, or by any other look at the store; the pool then holds what an eager read gives.
TEST_F(CATest, SystemRootsAreReadOnFirstUse) {
  CertPool eager;
  ASSERT_FALSE(eager.AddSystemRoots());
  ASSERT_TRUE(eager.AppendCertsFromPEM(chains_->root.CertPEM()));

  auto lazy = std::make_shared<CertPool>();
  lazy->DeferSystemRoots();
  ASSERT_TRUE(lazy->AppendCertsFromPEM(chains_->root.CertPEM()));
  EXPECT_FALSE(lazy->Loaded());
  auto cfg = std::make_shared<TLSConfig>();
  cfg->RootCAs = lazy;
  EXPECT_FALSE(Handshake(valid_->Port(), cfg, "localhost"));
  EXPECT_TRUE(lazy->Loaded());
  EXPECT_EQ(lazy->Len(), eager.Len());
  EXPECT_TRUE(Handshake(other_->Port(), cfg, "localhost"));

  // Len reads them as well.
  CertPool counted;
  counted.DeferSystemRoots();
  EXPECT_EQ(counted.Len(), eager.Len() - 1);

  ResetCertificate();
  auto pool = GetCertPool();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pool->Loaded() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(pool->Loaded()) << "the roots were not read ahead";
  EXPECT_EQ(pool->Len(), eager.Len() - 1);
}

TEST_F(CATest, ZeroTrustWithoutBundleUsesSystemRoots) {
  ASSERT_FALSE(AddCertificate(chains_->root.CertPEM()));
  auto cfg = config(zeroTrust());
  EXPECT_EQ(cfg->RootCAs, nullptr);
  EXPECT_TRUE(Handshake(valid_->Port(), cfg, "localhost"));
  EXPECT_FALSE(Handshake(valid_->Port(), config(), "localhost"));
}

TEST_F(CATest, CompletesTheGivenConfiguration) {
  auto given = std::make_shared<TLSConfig>();
  given->NextProtos = {"h2"};
  auto cfg = config(completing(given));
  EXPECT_EQ(cfg, given);
  EXPECT_EQ(cfg->NextProtos, std::vector<std::string>{"h2"});
  ASSERT_TRUE(cfg->Time);
  EXPECT_LT(std::chrono::abs(cfg->Time() - std::chrono::system_clock::now()), std::chrono::minutes(1));
  EXPECT_EQ(cfg->RootCAs, GetCertPool());
}


}  // namespace
}  // namespace korvel::ca

namespace korvel::ca {
namespace {

// Verification failures keep their texts and come back of their class, so that entry recovery stops at them.
TEST_F(CATest, VerificationFailuresAreCertificateErrors) {
  ASSERT_FALSE(AddCertificate(chains_->root.CertPEM()));
  struct tc {
    const char* name;
    int port;
    TLSConfigPtr cfg;
    std::string serverName;
    const Error& kind;
    std::string text;  // a part of the text
  } cases[] = {
      {"untrusted root", other_->Port(), config(), "localhost", dialer::ErrCertUnknownAuthority(),
       "tls: failed to verify certificate: x509: "},
      {"wrong name", valid_->Port(), config(), "other.example", dialer::ErrCertHostnameMismatch(),
       "tls: failed to verify certificate: x509: "},
      {"expired", expired_->Port(), config(), "other.example", dialer::ErrCertInvalid(), "expired"},
      {"pinned intermediate, wrong name", valid_->Port(),
       config(pinned(CalculateFingerprint(chains_->inter.DER()))), "other.example",
       dialer::ErrCertHostnameMismatch(), "x509: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = Handshake(c.port, c.cfg, c.serverName);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(c.text), std::string::npos) << e.Text();
    EXPECT_TRUE(e.Is(c.kind)) << e.Text();
    EXPECT_TRUE(dialer::permanentEntryError(e)) << e.Text();
    EXPECT_FALSE(dialer::transientEntryIO(e)) << e.Text();
  }
  // A pin that matches nothing is no verification result.
  Error pin = Handshake(valid_->Port(), config(pinned(CalculateFingerprint(chains_->leafB.DER()))), "localhost");
  EXPECT_EQ(pin.Text(), "certificate fingerprints do not match");
  EXPECT_FALSE(dialer::permanentEntryError(pin));
}


// A TLS 1.3 server on 127.0.0.1 that, once its handshake is done, sends a burst in one segment: `records`
// records of `size` bytes each (byte i of the stream is i % 251), then close_notify or, with `rawTail`, those
// bytes beneath the session as a flow that leaves it would. It stays until the client closes.
class RecordBurstServer {
 public:
  RecordBurstServer(const testsupport::TestCert& cert, int records, size_t size, std::string rawTail = {})
      : records_(records), size_(size), tail_(std::move(rawTail)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx_, cert.cert);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordBurstServer() {
    thread_.join();
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // The record's wire size: header, payload, inner type and tag.
  size_t WireSize() const { return 5 + size_ + 1 + 16; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    SSL_set_num_tickets(ssl, 0);
    if (SSL_accept(ssl) == 1) {
      BIO* out = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, out);
      std::string rec(size_, '\0');
      for (int r = 0, at = 0; r < records_; ++r) {
        for (auto& ch : rec) ch = static_cast<char>(at++ % 251);
        SSL_write(ssl, rec.data(), static_cast<int>(rec.size()));
      }
      if (tail_.empty()) SSL_shutdown(ssl);
      char* p = nullptr;
      long n = BIO_get_mem_data(out, &p);
      std::string burst = std::string(p, static_cast<size_t>(n)) + tail_;
      ::send(c, burst.data(), burst.size(), 0);
      char sink[256];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  int records_;
  size_t size_;
  std::string tail_;
  int fd_ = -1, port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

TEST(CASession, ReadHandsOutEveryArrivedRecordThatFitsAndKeepsTheEndForTheNextCall) {
  testsupport::TestCert cert = testsupport::MakeCert("localhost", nullptr, false, -1, 30, "DNS:localhost");
  auto cfg = std::make_shared<TLSConfig>();
  cfg->InsecureSkipVerify = true;
  struct row {
    const char* name;
    size_t buf;  // the caller's buffer
    int records;
    size_t size;
    std::vector<size_t> reads;  // what each read brings once the burst is in, in order; EOF follows
  } rows[] = {
      // Small records: one read takes the lot, then the peer's close_notify is told on its own.
      {"burst of small records", 65536, 40, 100, {4000}},
      // A full buffer stops the read in the middle of a record; the rest follows.
      {"buffer smaller than the burst", 1000, 6, 300, {1000, 800}},
      // Records of the largest size, several to a socket read.
      {"full-size records", 65536, 3, 16384, {49152}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    RecordBurstServer srv(cert, r.records, r.size);
    korvel::testing::Sync([&]() -> net::Task<void> {
      auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(srv.Port())));
      EXPECT_TRUE(raw.has_value());
      if (!raw) co_return;
      auto c = co_await Client(*raw, cfg, "localhost");
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
      if (!c) co_return;
      co_await Sleep(std::chrono::milliseconds(100));  // the burst arrives meanwhile
      std::vector<std::byte> buf(r.buf);
      size_t at = 0;
      for (size_t want : r.reads) {
        auto n = co_await (*c)->Read(buf);
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
        if (!n) co_return;
        EXPECT_EQ(*n, want);
        for (size_t i = 0; i < *n; ++i) EXPECT_EQ(buf[i], std::byte(at++ % 251)) << at;
      }
      auto end = co_await (*c)->Read(buf);
      EXPECT_FALSE(end.has_value());
      if (!end) EXPECT_TRUE(end.error().Is(ErrEOF())) << end.error().Text();
      (*c)->Close();
    }());
  }
}

TEST(CASession, ReadOpensNoRecordBeyondTheCallersBuffer) {
  // A flow that takes the connection over reads exactly to its switch: what the peer sent beneath the session
  // after it must stay unopened, whole, for TakeRawInput.
  testsupport::TestCert cert = testsupport::MakeCert("localhost", nullptr, false, -1, 30, "DNS:localhost");
  auto cfg = std::make_shared<TLSConfig>();
  cfg->InsecureSkipVerify = true;
  const std::string tail = "beneath the session";
  RecordBurstServer srv(cert, 5, 100, tail);
  korvel::testing::Sync([&]() -> net::Task<void> {
    auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(srv.Port())));
    EXPECT_TRUE(raw.has_value());
    if (!raw) co_return;
    auto c = co_await Client(*raw, cfg, "localhost");
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    co_await Sleep(std::chrono::milliseconds(100));  // the burst arrives meanwhile
    std::vector<std::byte> buf(250);
    auto n = co_await (*c)->Read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n) co_return;
    EXPECT_EQ(*n, buf.size());
    auto* layer = dynamic_cast<net::SecureLayer*>(c->get());
    EXPECT_NE(layer, nullptr);
    if (!layer) co_return;
    EXPECT_EQ(layer->TakeInput().size(), 50u);
    auto rest = layer->TakeRawInput();
    // Opened or read into the session, the last two records would be lost to this and the tail with them.
    EXPECT_EQ(rest.size(), 2 * srv.WireSize() + tail.size());
    std::string end(reinterpret_cast<const char*>(rest.data()) + rest.size() - std::min(rest.size(), tail.size()),
                    std::min(rest.size(), tail.size()));
    EXPECT_EQ(end, tail);
    (*c)->Close();
  }());
}

}  // namespace
}  // namespace korvel::ca
