// Pieces the authenticating protocols share: the connection identity, the user key and id, the two
// authentication blocks, the first-frame length and the random padding prefix.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "korvel/transport/ssr/protocol/protocol.h"
#include "korvel/transport/ssr/tools/tools.h"

namespace korvel::ssr::protocol {

// The identity a connection presents; the template's copy counts the connections up.
struct authData {
  std::array<uint8_t, 4> clientID{};
  uint32_t connectionID = 0;
};

class authCounter {
 public:
  // The identity of the next connection.
  authData next();

 private:
  std::mutex mu_;
  authData d_;
};

struct userData {
  Bytes userKey;
  std::array<uint8_t, 4> userID{};
};

// From "id:key"; digest turns the key text into the user key (none: the text's bytes as they are).
userData initUserData(const Base& b, std::string_view salt, Bytes (*digest)(std::string_view));

// Unix time, clientID, connectionID: 12 bytes.
void putAuthData(Bytes& out, const authData& a);
// The 16-byte block under AES-128-CBC with the user key and salt.
void putEncryptedData(Bytes& out, std::span<const uint8_t> userKey, std::string_view salt, const authData& a,
                      uint16_t v1, uint16_t v2);
// The first frame's share of data (the SOCKS address it starts with and r more bytes).
size_t getDataLength(std::span<const uint8_t> b, tools::Rand& rnd);
// R random bytes behind their length prefix, big- or little-endian.
void packRandData(Bytes& out, size_t r, bool bigEndian);
// The payload offset a padding prefix at p gives.
size_t skipRandData(const uint8_t* p, bool bigEndian);

uint32_t unixTime();

// The per-connection Decode framing common to the protocols: consumed bytes dropped from src at once.
inline void dropFront(Bytes& src, size_t n) {
  if (n >= src.size()) {
    src.clear();
  } else if (n) {
    src.erase(src.begin(), src.begin() + static_cast<ptrdiff_t>(n));
  }
}

ProtocolPtr newOrigin(const Base& b);
ProtocolPtr newAuthSHA1V4(const Base& b);
ProtocolPtr newAuthAES128MD5(const Base& b);
ProtocolPtr newAuthAES128SHA1(const Base& b);
ProtocolPtr newAuthChainA(const Base& b);
ProtocolPtr newAuthChainB(const Base& b);

}  // namespace korvel::ssr::protocol
