/*
 * Builds and reads the small pieces from which the authenticating protocols assemble their frames.
 * User data is worked out from the protocol parameter, while a locked counter hands each new
 * connection its identity. That identity goes into an authentication block together with the
 * current time, either plain or encrypted. The block writers and the padding writer append to the
 * caller's buffer, so the order of calls sets the layout of the frame.
 */
#include "korvel/transport/ssr/protocol/auth.h"

#include <openssl/evp.h>

#include <charconv>

#include "korvel/common/base/base64.h"
#include "korvel/log/log.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/shadowsocks/core/cipher.h"

namespace korvel::ssr::protocol {

authData authCounter::next() {
  std::lock_guard lk(mu_);
  // Zero means that no identity was drawn yet. Past 0xFF000000 a new client id and a start below
  // 0x1000000 are drawn, long before the 32-bit counter could wrap and repeat a number under the
  // same client id.
  if (d_.connectionID == 0 || d_.connectionID > 0xFF000000u) {
    tools::RandBytes(d_.clientID);
    d_.connectionID = static_cast<uint32_t>(tools::Rand().Intn(0x1000000));
  }
  ++d_.connectionID;
  return d_;
}

userData initUserData(const Base& b, std::string_view salt, Bytes (*digest)(std::string_view)) {
  userData u;
  std::string_view param = b.Param;
  // "1001:secret:x" gives id 1001 and key text "secret"; anything after a second colon is ignored.
  if (auto colon = param.find(':'); colon != std::string_view::npos) {
    auto first = param.substr(0, colon);
    auto rest = param.substr(colon + 1);
    auto second = rest.substr(0, rest.find(':'));
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), id);
    // The whole first part has to be a number: "12a" parses up to the letter and is refused.
    if (!first.empty() && ec == std::errc() && end == first.data() + first.size()) {
      tools::PutLE32(u.userID.data(), id);
      u.userKey = digest ? digest(second) : Bytes(second.begin(), second.end());
    } else {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", salt);
    }
  }
  // Without a usable parameter, or with an empty key text and no digest, the node key serves as
  // user key under a random id.
  if (u.userKey.empty()) {
    u.userKey = b.Key;
    tools::RandBytes(u.userID);
  }
  return u;
}

uint32_t unixTime() {
  return static_cast<uint32_t>(ntp::Now().time_since_epoch() / std::chrono::seconds(1));
}

void putAuthData(Bytes& out, const authData& a) {
  uint8_t b[12];
  tools::PutLE32(b, unixTime());
  std::memcpy(b + 4, a.clientID.data(), 4);
  tools::PutLE32(b + 8, a.connectionID);
  out.insert(out.end(), b, b + 12);
}

void putEncryptedData(Bytes& out, std::span<const uint8_t> userKey, std::string_view salt, const authData& a,
                      uint16_t v1, uint16_t v2) {
  uint8_t plain[16];
  tools::PutLE32(plain, unixTime());
  std::memcpy(plain + 4, a.clientID.data(), 4);
  tools::PutLE32(plain + 8, a.connectionID);
  tools::PutLE16(plain + 12, v1);
  tools::PutLE16(plain + 14, v2);
  const std::string text = EncodeBase64(userKey, Base64::Std) + std::string(salt);
  const auto key = shadowsocks::core::Kdf(text, 16);
  const uint8_t iv[16] = {};
  uint8_t enc[32];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
  // The input is exactly one block. Without padding the output is 16 bytes too, and no final call
  // is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, enc, &n, plain, 16);
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), enc, enc + 16);
}

size_t getDataLength(std::span<const uint8_t> b, tools::Rand& rnd) {
  size_t base = 30;
  if (b.size() > 1) {
    // The low three bits give the address type. IPv4 takes 1 + 4 + 2 = 7 bytes, IPv6 1 + 16 + 2 =
    // 19, and a name its length plus 4, so an 11-byte name gives 15. Up to 31 bytes are added,
    // capped at the data there is.
    switch (b[0] & 7) {
      case 1: base = 7; break;
      case 3: base = size_t(b[1]) + 4; break;
      case 4: base = 19; break;
      default: base = 30;
    }
  }
  return std::min(b.size(), base + rnd.Intn(32));
}

// The prefix counts itself: 5 random bytes are led by 6, and 200 by 0xFF and the 16-bit value 203.
// The short form ends at 128, so it cannot be mistaken for the 0xFF marker.
void packRandData(Bytes& out, size_t r, bool bigEndian) {
  const size_t at = out.size();
  if (r < 128) {
    out.resize(at + 1 + r);
    out[at] = static_cast<uint8_t>(r + 1);
    tools::RandBytes(std::span(out).subspan(at + 1, r));
    return;
  }
  out.resize(at + 3 + r);
  out[at] = 0xFF;
  if (bigEndian) {
    tools::PutBE16(&out[at + 1], static_cast<uint32_t>(r + 3));
  } else {
    tools::PutLE16(&out[at + 1], static_cast<uint32_t>(r + 3));
  }
  tools::RandBytes(std::span(out).subspan(at + 3, r));
}

// The caller has to make sure that three bytes are readable when the first is 0xFF.
size_t skipRandData(const uint8_t* p, bool bigEndian) {
  if (p[0] == 0xFF) return bigEndian ? tools::BE16(p + 1) : tools::LE16(p + 1);
  return p[0];
}

}  // namespace korvel::ssr::protocol
