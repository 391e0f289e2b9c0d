// ECH key pairs made by a test: an ECHConfig for a fresh X25519 key, its list, the "ECH KEYS" entry, and the
// server parameter NSS's selfserv takes (the key as PKCS#8 on NSS's X25519 curve OID, then the list).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "korvel/common/base/base64.h"
#include "korvel/component/ech/hpke/hpke.h"
#include "korvel/component/tls/ech.h"
#include "korvel/component/tls/wire.h"

namespace korvel::ech::testing {

struct TestKey {
  hpke::KeyPair pair;
  std::string config;  // one ECHConfig
  std::string list;    // an ECHConfigList of it alone

  tls::ECHKey Key(bool retry = false) const { return {config, pair.privateKey, retry}; }

  std::string NSSParam() const {
    // PKCS#8 { 0, { id-ecPublicKey, 1.3.6.1.4.1.11591.15.1 }, ECPrivateKey { 1, key, [1] public } }
    std::string ec = std::string("\x30\x4a\x02\x01\x01\x04\x20", 7) + pair.privateKey +
                     std::string("\xa1\x23\x03\x21\x00", 5) + pair.publicKey;
    std::string p8 = std::string("\x30\x67\x02\x01\x00\x30\x14\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x09\x2b\x06"
                                 "\x01\x04\x01\xda\x47\x0f\x01\x04\x4c",
                                 29) +
                     ec;
    std::string out;
    tls::PutVec(out, 2, p8);
    return EncodeBase64(out + list, Base64::Std);
  }
};

inline TestKey MakeKey(uint8_t id, const std::string& publicName,
                       std::vector<std::pair<uint16_t, uint16_t>> suites = {{hpke::kHKDFSHA256, hpke::kAES128GCM},
                                                                            {hpke::kHKDFSHA256,
                                                                             hpke::kChaCha20Poly1305}},
                       uint8_t maxNameLength = 32) {
  TestKey k;
  k.pair = hpke::GenerateX25519();
  std::string c;
  tls::PutU8(c, id);
  tls::PutU16(c, hpke::kDHKEMX25519);
  tls::PutVec(c, 2, k.pair.publicKey);
  std::string s;
  for (auto [kdf, aead] : suites) {
    tls::PutU16(s, kdf);
    tls::PutU16(s, aead);
  }
  tls::PutVec(c, 2, s);
  tls::PutU8(c, maxNameLength);
  tls::PutVec(c, 1, publicName);
  tls::PutU16(c, 0);
  tls::PutU16(k.config, 0xfe0d);
  tls::PutVec(k.config, 2, c);
  tls::PutVec(k.list, 2, k.config);
  return k;
}

}  // namespace korvel::ech::testing
