#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <thread>

#include "korvel/component/ca/ca.h"
#include "korvel/constant/path/path.h"
#include "tests/korvel/component/ca/tls_peer.h"

namespace korvel::ca {
namespace {

using testsupport::MakeCert;
using testsupport::WriteFile;

class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("ca-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(home_);
  }
  void TearDown() override {
    constant::SetHomeDir(oldHome_);
    std::filesystem::remove_all(home_);
  }

  static std::string leafOf(const KeyPairLoader& l) {
    auto kp = l();
    EXPECT_TRUE(kp.has_value());
    return kp ? (*kp)->ChainDER().at(0) : std::string();
  }

  std::string home_, oldHome_;
};

TEST_F(KeyPairTest, RandomPairs) {
  struct kind {
    const char* name;
    int type;
    int bits;
  } kinds[] = {{"rsa", EVP_PKEY_RSA, 2048}, {"ed25519", EVP_PKEY_ED25519, 256}, {"p256", EVP_PKEY_EC, 256},
               {"p384", EVP_PKEY_EC, 384},  {"other", EVP_PKEY_RSA, 2048}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto p = NewRandomTLSKeyPair(k.name);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->PrivateKey.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    BIO* b = BIO_new_mem_buf(p->Certificate.data(), static_cast<int>(p->Certificate.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 730);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
    EXPECT_EQ(X509_get_ext_count(x), 0);
    EVP_PKEY* pub = X509_get0_pubkey(x);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), k.type);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), k.bits);
    EXPECT_EQ(X509_verify(x, pub), 1);
    int n = i2d_X509(x, nullptr);
    std::string der(static_cast<size_t>(n), '\0');
    auto* q = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(x, &q);
    EXPECT_EQ(p->Fingerprint, CalculateFingerprint(der));
    X509_free(x);
  }
  // Empty texts give a fresh self-signed pair.
  auto l = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(leafOf(*l).empty());
}

TEST_F(KeyPairTest, InlineAndPathErrors) {
  auto a = MakeCert("a", nullptr, false, -1, 10);
  auto inl = NewTLSKeyPairLoader(a.CertPEM(), a.KeyPEM());
  ASSERT_TRUE(inl.has_value()) << inl.error().Text();
  EXPECT_EQ(leafOf(*inl), a.DER());

  WriteFile(home_ + "/a.pem", a.CertPEM());
  WriteFile(home_ + "/a.key", a.KeyPEM());
  // Relative paths resolve against the home directory.
  auto files = NewTLSKeyPairLoader("a.pem", "a.key");
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  EXPECT_EQ(leafOf(*files), a.DER());

  const std::string prefix = "parse certificate failed, maybe format error:";
  auto unsafe = NewTLSKeyPairLoader("a.pem", "/etc/ssl/private/none.key");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error().Text().rfind(prefix, 0), 0u);
  EXPECT_NE(unsafe.error().Text().find(", or path error: path is not subpath of home directory"), std::string::npos)
      << unsafe.error().Text();
  auto missing = NewTLSKeyPairLoader("a.pem", "b.key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("b.key"), std::string::npos) << missing.error().Text();

  auto b = MakeCert("b", nullptr, false, -1, 10);
  auto mismatch = X509KeyPair(a.CertPEM(), b.KeyPEM());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "tls: private key does not match public key");
}

TEST_F(KeyPairTest, WatchedPairReloadsAndKeepsTheOldOnABrokenRewrite) {
  auto a = MakeCert("a", nullptr, false, -1, 10), b = MakeCert("b", nullptr, false, -1, 10);
  WriteFile(home_ + "/s.pem", a.CertPEM());
  WriteFile(home_ + "/s.key", a.KeyPEM());
  auto l = NewTLSKeyPairLoader(home_ + "/s.pem", home_ + "/s.key");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  ASSERT_EQ(leafOf(*l), a.DER());

  auto waitFor = [&](const std::string& der) {
    for (int i = 0; i < 500 && leafOf(*l) != der; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return leafOf(*l) == der;
  };
  // The pair is only taken once both files match again.
  WriteFile(home_ + "/s.key", b.KeyPEM());
  WriteFile(home_ + "/s.pem", b.CertPEM());
  EXPECT_TRUE(waitFor(b.DER()));

  WriteFile(home_ + "/s.pem", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(leafOf(*l), b.DER());

  // Replacement by rename is seen too.
  WriteFile(home_ + "/s.key", a.KeyPEM());
  WriteFile(home_ + "/next.pem", a.CertPEM());
  std::filesystem::rename(home_ + "/next.pem", home_ + "/s.pem");
  EXPECT_TRUE(waitFor(a.DER()));
}

TEST_F(KeyPairTest, LoadCertificates) {
  auto a = MakeCert("a", nullptr, true, -1, 10), b = MakeCert("b", nullptr, true, -1, 10);
  auto two = LoadCertificates(a.CertPEM() + b.CertPEM());
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)->Len(), 2u);

  WriteFile(home_ + "/ca.pem", a.CertPEM());
  auto file = LoadCertificates("ca.pem");
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ((*file)->Len(), 1u);

  WriteFile(home_ + "/empty.pem", "no certificates here\n");
  auto empty = LoadCertificates(home_ + "/empty.pem");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->Len(), 0u);

  auto unreadable = LoadCertificates("absent.pem");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Text().rfind(
                "parse certificate failed, maybe format error:invalid certificate: absent.pem, or path error: ", 0),
            0u)
      << unreadable.error().Text();
  auto unsafe = LoadCertificates("/etc/hostname");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_NE(unsafe.error().Text().find("path is not subpath of home directory"), std::string::npos);
}

TEST_F(KeyPairTest, ClientCertificateIsPresented) {
  testing::Chains ch;
  auto client = MakeCert("client", &ch.root, false, -1, 10);
  WriteFile(home_ + "/root.pem", ch.root.CertPEM());
  WriteFile(home_ + "/leaf.pem", ch.leafB.CertPEM());
  WriteFile(home_ + "/leaf.key", ch.leafB.KeyPEM());
  int port = testsupport::lowFreePort();
  // -Verify makes a client certificate mandatory and checks it against the given CA.
  testsupport::PeerProcess srv({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                home_ + "/leaf.pem", "-key", home_ + "/leaf.key", "-Verify", "1", "-CAfile",
                                home_ + "/root.pem", "-verify_return_error", "-www", "-quiet"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));

  auto fetch = [&](const Option& opt) -> Result<std::string> {
    auto cfg = GetTLSConfig(opt);
    if (!cfg) return Fail(cfg.error());
    return korvel::testing::Sync([&]() -> net::Task<Result<std::string>> {
      auto raw = co_await net::DialTCP(*HostPort::Parse("127.0.0.1:" + std::to_string(port)));
      if (!raw) co_return Fail(raw.error());
      auto c = co_await Client(*raw, *cfg, "localhost");
      if (!c) co_return Fail(c.error());
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      if (auto w = co_await (*c)->Write(korvel::testing::Bytes(req)); !w) co_return Fail(w.error());
      auto [body, err] = co_await korvel::testing::ReadN(*c, 1 << 20);
      (*c)->Close();
      if (body.empty()) co_return Fail(err);
      co_return body;
    }());
  };
  Option with;
  with.Fingerprint = CalculateFingerprint(ch.leafB.DER());
  with.Certificate = client.CertPEM();
  with.PrivateKey = client.KeyPEM();
  auto ok = fetch(with);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_NE(ok->find("200 ok"), std::string::npos);

  Option without;
  without.Fingerprint = with.Fingerprint;
  // TLS 1.3 reports the refusal after the handshake, on the first read.
  EXPECT_FALSE(fetch(without).has_value());
}

}  // namespace
}  // namespace korvel::ca
