// ML-KEM-768: sizes, agreement through encapsulation, implicit rejection of a changed ciphertext (the secret
// FIPS 203 names, and a handshake whose ServerHello ciphertext was changed on the way), refusal of a key with an
// unreduced coefficient, and the hybrid key share's two halves.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "korvel/component/ca/ca.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/mlkem.h"
#include "korvel/component/tls/server.h"
#include "openssl_peer.h"

namespace korvel::tls {
namespace {

TEST(MLKEM768, AgreesAndRejectsImplicitly) {
  auto kp = mlkem768::KeyGen();
  ASSERT_EQ(kp.ek.size(), mlkem768::kEncapsulationKeySize);
  ASSERT_EQ(kp.dk.size(), mlkem768::kDecapsulationKeySize);
  for (int i = 0; i < 5; ++i) {
    std::string ct, ss, back;
    ASSERT_TRUE(mlkem768::Encapsulate(kp.ek, ct, ss));
    ASSERT_EQ(ct.size(), mlkem768::kCiphertextSize);
    ASSERT_TRUE(mlkem768::Decapsulate(kp.dk, ct, back));
    EXPECT_EQ(back, ss);
    // A flipped bit gives a different secret, the same one each time (J(z || c)), never an error.
    std::string bad = ct;
    bad[static_cast<size_t>(i) * 200] ^= 1;
    std::string r1, r2;
    ASSERT_TRUE(mlkem768::Decapsulate(kp.dk, bad, r1));
    ASSERT_TRUE(mlkem768::Decapsulate(kp.dk, bad, r2));
    EXPECT_NE(r1, ss);
    EXPECT_EQ(r1, r2);
  }
  // Deterministic from the seed; another seed another key.
  std::string d(32, 'd'), z(32, 'z');
  EXPECT_EQ(mlkem768::KeyGenFromSeed(d, z).ek, mlkem768::KeyGenFromSeed(d, z).ek);
  EXPECT_NE(mlkem768::KeyGenFromSeed(d, z).ek, mlkem768::KeyGenFromSeed(std::string(32, 'e'), z).ek);
  // 0xfff in the first coefficient is not below q.
  std::string unreduced = kp.ek, ct, ss;
  unreduced[0] = '\xff';
  unreduced[1] = static_cast<char>(unreduced[1] | 0x0f);
  EXPECT_FALSE(mlkem768::Encapsulate(unreduced, ct, ss));
  EXPECT_FALSE(mlkem768::Encapsulate(kp.ek.substr(1), ct, ss));
  std::string good;
  ASSERT_TRUE(mlkem768::Encapsulate(kp.ek, good, ss));
  EXPECT_FALSE(mlkem768::Decapsulate(kp.dk, good.substr(1), ss));
}

// The rejection secret is J(z || c) = SHAKE256(z || c) over 32 bytes, z being the last 32 bytes of the
// decapsulation key: a secret drawn at random or derived otherwise would make both sides disagree silently.
TEST(MLKEM768, RejectionSecretIsJOfZAndCiphertext) {
  auto kp = mlkem768::KeyGen();
  std::string ct, ss;
  ASSERT_TRUE(mlkem768::Encapsulate(kp.ek, ct, ss));
  for (size_t at : {size_t{0}, size_t{541}, mlkem768::kCiphertextSize - 1}) {
    SCOPED_TRACE(at);
    std::string bad = ct;
    bad[at] ^= 0x80;
    std::string input = kp.dk.substr(kp.dk.size() - 32) + bad, want(32, '\0'), got;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(md, EVP_shake256(), nullptr), 1);
    EVP_DigestUpdate(md, input.data(), input.size());
    EVP_DigestFinalXOF(md, reinterpret_cast<unsigned char*>(want.data()), want.size());
    EVP_MD_CTX_free(md);
    ASSERT_TRUE(mlkem768::Decapsulate(kp.dk, bad, got));
    EXPECT_EQ(testing::Hex(got), testing::Hex(want));
  }
}

// A ServerHello whose ML-KEM ciphertext was changed on the way: the client takes the rejection secret, so its
// handshake keys differ from the server's and the first encrypted record fails to open, with bad_record_mac.
TEST(MLKEM768, TamperedServerCiphertextFailsTheHandshake) {
  auto cert = testing::SelfSigned("EC");
  auto kp = ca::X509KeyPair(cert->CertPEM(), cert->KeyPEM());
  ASSERT_TRUE(kp);
  ServerSession::Options so;
  so.certificate = *kp;
  so.groups = {kX25519MLKEM768};
  ServerSession s(so);
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  ASSERT_FALSE(cfg->RootCAs->AddDER(cert->DER()));
  cfg->ServerName = "localhost";
  auto h = BuildHello(GetFingerprint("chrome").first, {"localhost", {}, {}});
  ASSERT_TRUE(h);
  ClientSession c({cfg, "localhost"}, std::move(*h));
  ASSERT_FALSE(c.Start());
  ASSERT_FALSE(s.Feed(c.TakeOutput()));
  std::string flight = s.TakeOutput();
  // The server's share: group 0x11ec, 1120 bytes (the 1088-byte ciphertext, then X25519's 32).
  size_t share = flight.find(std::string("\x11\xec\x04\x60", 4));
  ASSERT_NE(share, std::string::npos);
  flight[share + 4 + 100] ^= 1;
  Error e = c.Feed(flight);
  EXPECT_EQ(e.Text(), "tls: bad record MAC");
  EXPECT_FALSE(c.HandshakeDone());
  // The client's alert goes under its own handshake keys (one record: alert, type, tag), which the server's
  // keys do not open either.
  std::string out = c.TakeOutput();
  EXPECT_EQ(testing::Hex(out.substr(0, 5)), "1703030013");
  EXPECT_EQ(s.Feed(out).Text(), "tls: bad record MAC");
}

TEST(MLKEM768, HybridShareJoinsBothSecrets) {
  auto client = KeyShare::Generate(kX25519MLKEM768);
  ASSERT_TRUE(client);
  const std::string& pub = (*client)->Public();
  ASSERT_EQ(pub.size(), 1216u);
  // The server's side: encapsulate to the ML-KEM key, X25519 with the last 32 bytes.
  std::string ct, kem;
  ASSERT_TRUE(mlkem768::Encapsulate(pub.substr(0, 1184), ct, kem));
  auto server = KeyShare::Generate(kX25519);
  ASSERT_TRUE(server);
  auto ecdh = (*server)->Shared(pub.substr(1184));
  ASSERT_TRUE(ecdh);
  auto joined = (*client)->Shared(ct + (*server)->Public());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, kem + *ecdh);
  EXPECT_EQ((*client)->Private().size(), 32u);
  EXPECT_FALSE((*client)->Shared(ct));
}

}  // namespace
}  // namespace korvel::tls
