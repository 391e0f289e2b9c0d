// ClientHello messages built field by field, so that a test can break exactly one length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::testing {

struct helloShape {
  std::string sni = "x.test";
  bool withSni = true;
  uint16_t cipherLen = 4;
  size_t padTo = 0;  // extension padding so the message reaches this size
};

inline void put16(std::vector<uint8_t>& o, size_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

// One handshake message: type 1, 24-bit length, the body.
inline std::vector<uint8_t> clientHello(const helloShape& s = {}) {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);  // session id
  put16(body, s.cipherLen);
  for (size_t i = 0; i < s.cipherLen; ++i) body.push_back(static_cast<uint8_t>(0x13 + i));
  body.push_back(1);
  body.push_back(0);
  std::vector<uint8_t> ext;
  // supported_versions first, so the server_name walk has to skip one extension.
  put16(ext, 43);
  put16(ext, 3);
  ext.insert(ext.end(), {2, 0x03, 0x04});
  if (s.withSni) {
    put16(ext, 0);
    put16(ext, s.sni.size() + 5);
    put16(ext, s.sni.size() + 3);
    ext.push_back(0);
    put16(ext, s.sni.size());
    ext.insert(ext.end(), s.sni.begin(), s.sni.end());
  }
  size_t now = 4 + body.size() + 2 + ext.size();
  if (s.padTo > now + 4) {
    size_t pad = s.padTo - now - 4;
    put16(ext, 21);
    put16(ext, pad);
    ext.insert(ext.end(), pad, 0);
  }
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> m = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The message in one handshake record.
inline std::vector<uint8_t> tlsRecord(const std::vector<uint8_t>& hello) {
  std::vector<uint8_t> r = {22, 3, 1};
  put16(r, hello.size());
  r.insert(r.end(), hello.begin(), hello.end());
  return r;
}

}  // namespace korvel::testing
