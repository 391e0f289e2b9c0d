/*
 * Turns a cipher name plus a key or password into an object that wraps stream and packet
 * connections in Shadowsocks encryption. PickCipher normalises the name, looks it up among the
 * AEAD ciphers and then the stream ciphers, and takes the key size and constructor from the entry
 * found. Without an explicit key, Kdf stretches the password to that size. The result keeps both
 * the constructed cipher and the raw key, and hands the cipher to every connection it wraps.
 */
#include "korvel/transport/shadowsocks/core/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/shadowsocks/shadowstream/conn.h"

namespace korvel::shadowsocks::core {
namespace {

// Returns the connection it was given, so traffic passes through unencrypted.
struct dummy final : Cipher {
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
};

using aeadMaker = Result<shadowaead::CipherPtr> (*)(std::vector<uint8_t>);
using streamMaker = Result<shadowstream::CipherPtr> (*)(std::vector<uint8_t>);

// Maps a name to its key size in bytes and its constructor. The three AES-GCM entries share one
// constructor, as do the CCM ones, so only the key length tells the variants apart.
const std::map<std::string, std::pair<size_t, aeadMaker>, std::less<>>& aeadTable() {
  static const std::map<std::string, std::pair<size_t, aeadMaker>, std::less<>> t = {
      {"AEAD_AES_128_GCM", {16, &shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, &shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, &shadowaead::AESGCM}},
      {"AEAD_CHACHA20_POLY1305", {32, &shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, &shadowaead::XChacha20Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, &shadowaead::XChacha8Poly1305}},
      {"AEAD_AES_128_CCM", {16, &shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, &shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, &shadowaead::AESCCM}},
  };
  return t;
}

// Keys must be upper case here, since PickCipher upper-cases the name before the lookup.
const std::map<std::string, std::pair<size_t, streamMaker>, std::less<>>& streamTable() {
  static const std::map<std::string, std::pair<size_t, streamMaker>, std::less<>> t = {
      {"RC4-MD5", {16, &shadowstream::RC4MD5}},       {"AES-128-CTR", {16, &shadowstream::AESCTR}},
      {"AES-192-CTR", {24, &shadowstream::AESCTR}},   {"AES-256-CTR", {32, &shadowstream::AESCTR}},
      {"AES-128-CFB", {16, &shadowstream::AESCFB}},   {"AES-192-CFB", {24, &shadowstream::AESCFB}},
      {"AES-256-CFB", {32, &shadowstream::AESCFB}},   {"CHACHA20", {32, &shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, &shadowstream::Chacha20IETF}}, {"XCHACHA20", {32, &shadowstream::Xchacha20}},
  };
  return t;
}

// Expects an upper-case name. Anything unmatched comes back unchanged, which lets stream names and
// names already in table form through.
std::string aeadName(std::string n) {
  static const std::map<std::string, std::string, std::less<>> renames = {
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  if (auto it = renames.find(n); it != renames.end()) return it->second;
  for (const char* aes : {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "AES-128-CCM", "AES-192-CCM", "AES-256-CCM"}) {
    // "AES-128-GCM" becomes "AES_128_GCM", then "AEAD_AES_128_GCM". Matching whole names leaves
    // "AES-128-CTR" with the dashes streamTable needs.
    if (n == aes) {
      std::replace(n.begin(), n.end(), '-', '_');
      return "AEAD_" + n;
    }
  }
  return n;
}

}  // namespace

const Error& ErrCipherNotSupported() {
  static const Error e("cipher not supported");
  return e;
}

net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowaead::Conn>(std::move(c), Aead);
}
net::PacketConnPtr AeadCipher::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), Aead);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowstream::Conn>(std::move(c), Stream);
}
net::PacketConnPtr StreamCipher::PacketConn(net::PacketConnPtr pc) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), Stream);
}

// Chains MD5 without a salt: the first block hashes the password, each later one the previous
// digest followed by the password. The same password thus gives the same key on both ends.
std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen) {
  std::vector<uint8_t> out;
  uint8_t prev[16];
  bool first = true;
  while (out.size() < keyLen) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    if (!first) EVP_DigestUpdate(md, prev, sizeof prev);
    EVP_DigestUpdate(md, password.data(), password.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, prev, &n);
    EVP_MD_CTX_free(md);
    out.insert(out.end(), prev, prev + 16);
    first = false;
  }
  // Blocks come 16 bytes at a time, so a 24-byte key takes two of them and drops the last 8 bytes.
  out.resize(keyLen);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password) {
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Tested before the tables, so key and password are ignored for this name.
  if (n == "DUMMY") return std::make_shared<dummy>();
  n = aeadName(std::move(n));
  if (auto it = aeadTable().find(n); it != aeadTable().end()) {
    auto [size, make] = it->second;
    std::vector<uint8_t> k = key.empty() ? Kdf(password, size) : std::vector<uint8_t>(key.begin(), key.end());
    // Only an explicit key can fail here, as Kdf returns exactly the requested size.
    if (k.size() != size) return Fail(shadowaead::KeySizeError(size));
    // Passes a copy, because k is still needed for Key below.
    auto c = make(k);
    if (!c) return Fail(c.error());
    auto out = std::make_shared<AeadCipher>();
    out->Aead = std::move(*c);
    out->Key = std::move(k);
    return out;
  }
  if (auto it = streamTable().find(n); it != streamTable().end()) {
    auto [size, make] = it->second;
    std::vector<uint8_t> k = key.empty() ? Kdf(password, size) : std::vector<uint8_t>(key.begin(), key.end());
    if (k.size() != size) return Fail(shadowstream::KeySizeError(size));
    auto c = make(k);
    if (!c) return Fail(c.error());
    auto out = std::make_shared<StreamCipher>();
    out->Stream = std::move(*c);
    out->Key = std::move(k);
    return out;
  }
  // Reached only for a name in neither table; a wrong key size has already returned its own error.
  return Fail(ErrCipherNotSupported());
}

}  // namespace korvel::shadowsocks::core
