/*
 * Reads the text form of a static key and applies tls-crypt to control packets. The 256 key bytes
 * are split into a cipher key and an HMAC key for each direction, with the two roles mirrored.
 * Wrapping authenticates the readable prefix and the plaintext, then encrypts the body with the
 * start of the tag as IV; unwrapping therefore has to decrypt before it can check the tag, and
 * returns nothing when the check fails. The keys are fixed after creation, and each call makes its
 * own OpenSSL contexts.
 */
#include "korvel/transport/openvpn/tls_crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <string>
#include <string_view>

#include "korvel/common/utils/hex.h"

namespace korvel::openvpn {

namespace {

// On the wire: 9 header bytes, packet ID and time of 4 bytes each (17 together), a 32-byte tag,
// and ciphertext from offset 49.
constexpr size_t kPrefix = 17, kTag = 32, kHead = kPrefix + kTag;

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// HMAC over a followed by b, fed in two updates so that prefix and body need not be copied
// together. It succeeds only with a full 32-byte result.
bool hmacSHA256(const std::array<uint8_t, 32>& key, std::span<const uint8_t> a, std::span<const uint8_t> b,
                uint8_t out[32]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, a.data(), a.size()) == 1 && EVP_MAC_update(ctx, b.data(), b.size()) == 1 &&
            EVP_MAC_final(ctx, out, &len, 32) == 1 && len == 32;
  // Both frees accept null, so this path also serves a context that could not be created.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

// CTR mode is its own inverse, so the encrypt calls serve both directions, and output is as long
// as input. An empty input skips the update.
bool aesCTR(const std::array<uint8_t, 32>& key, const uint8_t iv[16], std::span<const uint8_t> in, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv) == 1 &&
            (in.empty() || EVP_EncryptUpdate(ctx, out, &n, in.data(), int(in.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, out + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void storeU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint32_t loadU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

Result<std::vector<uint8_t>> DecodeStaticKey(std::span<const uint8_t> text) {
  std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  std::string digits;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    // Trimming each line makes CRLF endings and indentation harmless; without a newline, substr
    // takes the rest as the last line.
    std::string_view line = trimLine(all.substr(0, nl));
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (line.empty() || line.starts_with("#") || line.starts_with("-----BEGIN OpenVPN Static key") ||
        line.starts_with("-----END OpenVPN Static key"))
      continue;
    // Hex is joined across lines before it is decoded, so a byte may be split over a line break.
    digits += line;
  }
  if (digits.size() % 2 != 0) return Fail("odd length hex string");
  std::vector<uint8_t> key(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); ++i) {
    int v = utils::HexValue(digits[i]);
    if (v < 0) {
      static constexpr char kHexDigits[] = "0123456789abcdef";
      auto c = uint8_t(digits[i]);
      // Names the first character that is no hex digit by its byte value: 'g' is reported as
      // U+0067.
      return Fail(std::string("invalid hex byte: U+00") + kHexDigits[c >> 4] + kHexDigits[c & 15]);
    }
    // The first digit of a pair is shifted up when the second arrives: "a5" goes from 0x0a to
    // 0xa5.
    key[i / 2] = uint8_t(key[i / 2] << 4 | v);
  }
  if (key.size() != 256)
    return Fail("invalid static key length " + std::to_string(key.size()) + ", expected 256 bytes");
  return key;
}

Result<TLSCrypt> TLSCrypt::New(std::span<const uint8_t> k, bool client) {
  if (k.size() != 256)
    return Fail("invalid tls-crypt static key length " + std::to_string(k.size()) + ", expected 256");
  TLSCrypt t;
  // Each 128-byte half starts with a cipher key and has an HMAC key at offset 64. A client sends
  // with bytes 128-159 and 192-223 and receives with 0-31 and 64-95; a server does the opposite.
  size_t sendCipher = client ? 128 : 0, recvCipher = client ? 0 : 128;
  std::copy_n(k.data() + sendCipher, 32, t.encryptCipherKey.begin());
  std::copy_n(k.data() + sendCipher + 64, 32, t.encryptHMACKey.begin());
  std::copy_n(k.data() + recvCipher, 32, t.decryptCipherKey.begin());
  std::copy_n(k.data() + recvCipher + 64, 32, t.decryptHMACKey.begin());
  return t;
}

Result<std::vector<uint8_t>> TLSCrypt::Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                            std::span<const uint8_t> body) const {
  if (header.size() != 9)
    return Fail("invalid tls-crypt header length " + std::to_string(header.size()) + ", expected 9");
  std::vector<uint8_t> out(kHead + body.size());
  std::copy(header.begin(), header.end(), out.begin());
  storeU32(out.data() + 9, packetID);
  storeU32(out.data() + 13, time);
  // The tag must be written before encryption, which reads its first 16 bytes as the IV. It covers
  // header, packet ID, time and plaintext.
  if (!hmacSHA256(encryptHMACKey, std::span(out.data(), kPrefix), body, out.data() + kPrefix))
    return Fail("tls-crypt hmac failed");
  if (!aesCTR(encryptCipherKey, out.data() + kPrefix, body, out.data() + kHead))
    return Fail("tls-crypt encryption failed");
  return out;
}

Result<Unwrapped> TLSCrypt::Unwrap(std::span<const uint8_t> packet) const {
  // Anything shorter than the 49 bytes of prefix and tag is refused, which also keeps the
  // subtraction below from wrapping. Exactly 49 bytes is a packet with an empty body.
  if (packet.size() <= 48) return Fail("tls-crypt packet too short");
  Unwrapped u;
  u.Body.resize(packet.size() - kHead);
  if (!aesCTR(decryptCipherKey, packet.data() + kPrefix, packet.subspan(kHead), u.Body.data()))
    return Fail("tls-crypt decryption failed");
  uint8_t tag[32];
  if (!hmacSHA256(decryptHMACKey, packet.first(kPrefix), u.Body, tag)) return Fail("tls-crypt hmac failed");
  // A constant-time comparison. Header, packet ID and time are filled in only after it succeeds,
  // and the decrypted body is dropped on a mismatch.
  if (CRYPTO_memcmp(tag, packet.data() + kPrefix, kTag) != 0) return Fail("tls-crypt authentication failed");
  u.Header.assign(packet.begin(), packet.begin() + 9);
  u.PacketID = loadU32(packet.data() + 9);
  u.Time = loadU32(packet.data() + 13);
  return u;
}

}  // namespace korvel::openvpn
