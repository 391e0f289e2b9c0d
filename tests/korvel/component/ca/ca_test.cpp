#include "korvel/component/ca/ca.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace korvel::ca
