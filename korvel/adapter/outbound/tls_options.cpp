/*
 * Turns the text of the ECH and REALITY option blocks into the values the TLS layer takes. Both
 * parsers have three outcomes: an empty optional when the block is off, a filled one, or a failure
 * carrying a message. They share no state, so neither depends on the other having run.
 */
#include "korvel/adapter/outbound/tls_options.h"

#include <openssl/evp.h>

#include <cstring>

#include "korvel/common/base/base64.h"

namespace korvel::outbound {

namespace {

// The decoder's complaint in the usual form: the offset of the first byte it could not take.
std::string corruptAt(std::string_view in) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = 0;
  for (; at < in.size(); at++) {
    if (in[at] == '=' || alphabet.find(in[at]) == std::string_view::npos) break;
  }
  if (at < in.size() && in[at] == '=' && at % 4 >= 2) {
    // Padding is only right at the end of the last group.
    size_t end = at + (at % 4 == 2 ? 2 : 1);
    // Well-formed padding is not the fault, so the length is reported instead: "QQ==" stops at 2
    // and yields 4, while "QQ=" stays at 2. Testing the end first keeps in[at + 1] inside the
    // text.
    if (end == in.size() && (at % 4 == 3 || in[at + 1] == '=')) at = in.size();
  }
  return "illegal base64 data at input byte " + std::to_string(std::min(at, in.size()));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::optional<ech::Config>> ECHOptions::Parse(resolver::ResolverPtr r) const {
  if (!Enable) return std::optional<ech::Config>();
  // A fixed list wins over the lookup; QueryServerName is then not read.
  if (!Config.empty()) {
    auto d = DecodeBase64(Config, Base64::Std, Base64Check::Exact);
    if (!d.ok) return Fail("base64 decode ech config string failed: " + corruptAt(Config));
    return std::optional(ech::FixedConfig(std::vector<uint8_t>(d.bytes.begin(), d.bytes.end())));
  }
  return std::optional(ech::ResolvedConfig(QueryServerName, std::move(r)));
}

Result<std::optional<tls::RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<tls::RealityConfig>();
  tls::RealityConfig c;
  c.SupportX25519MLKEM768 = SupportX25519MLKEM768;
  auto key = DecodeBase64(PublicKey, Base64::RawURL, Base64Check::Exact);
  if (!key.ok || key.bytes.size() != 32) return Fail("invalid REALITY public key");
  // The key object only tests whether OpenSSL takes the bytes. It is freed at once, and the config
  // keeps the raw 32 bytes.
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(key.bytes.data()), 32);
  if (!pk) return Fail("fail to create REALITY public key: invalid public key");
  EVP_PKEY_free(pk);
  std::memcpy(c.PublicKey.data(), key.bytes.data(), 32);
  // The division rounds down, so 17 digits pass here and fail the parity test below. Both tests
  // together keep i / 2 at 7 or less; "1a2b" stores 0x1a and 0x2b at 0 and 1.
  if (ShortID.size() / 2 > 8) return Fail("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return Fail("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    int hi = hexValue(ShortID[i]), lo = hexValue(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid REALITY short ID");
    c.ShortID[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return std::optional(c);
}

}  // namespace korvel::outbound
