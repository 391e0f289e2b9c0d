// ML-KEM-768: sizes, agreement through encapsulation, implicit rejection of a changed ciphertext, refusal of a
// key with an unreduced coefficient, and the hybrid key share's two halves.
#include <gtest/gtest.h>

#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/mlkem.h"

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
