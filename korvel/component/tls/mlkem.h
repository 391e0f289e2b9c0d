// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with implicit rejection, for the
// X25519MLKEM768 key share.
#pragma once

#include <string>
#include <string_view>

namespace korvel::tls::mlkem768 {

constexpr size_t kEncapsulationKeySize = 1184, kDecapsulationKeySize = 2400, kCiphertextSize = 1088,
                 kSharedSecretSize = 32;

struct KeyPair {
  std::string ek, dk;
};
// From the 64-byte seed d || z; KeyGen() draws it from the system's randomness.
KeyPair KeyGenFromSeed(std::string_view d, std::string_view z);
KeyPair KeyGen();
// False when ek is not a valid encapsulation key (wrong size or a coefficient not reduced).
bool Encapsulate(std::string_view ek, std::string& ciphertext, std::string& sharedSecret);
bool EncapsulateWithRandom(std::string_view ek, std::string_view m, std::string& ciphertext, std::string& sharedSecret);
// A ciphertext of the wrong size fails; a wrong one of the right size yields the implicit-rejection secret.
bool Decapsulate(std::string_view dk, std::string_view ciphertext, std::string& sharedSecret);

}  // namespace korvel::tls::mlkem768
