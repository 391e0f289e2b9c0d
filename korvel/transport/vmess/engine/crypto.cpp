/*
 * Supplies the hashes, key derivation, header sealing and stream ciphers that the VMess engine
 * builds on, mostly over OpenSSL. An AEAD request header starts with an encrypted authentication
 * id; that id and a random nonce then feed the KDF that keys the sealed length and the sealed
 * header. A receiver opens them in the same order: id, length, payload. Response headers follow
 * the same two-part form, but derive everything from the response key and IV. The AEAD, CFB and
 * SHAKE objects hold cipher state between calls, and for the latter two the order of calls decides
 * the output.
 */
#include "korvel/transport/vmess/engine/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>

namespace korvel::vmess::engine {

namespace {

// These strings are hashed byte for byte, so both peers must have the same ones; a changed
// character gives other keys and ids.
constexpr std::string_view kKDFSalt = "VMess AEAD KDF";
constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterRetrySalt = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Level 0 is SHA-256; level i is HMAC keyed with keys[i-1] over level i-1 as its hash (block 64, output 32).
std::array<uint8_t, 32> nestedHash(std::span<const std::string_view> keys, size_t level, std::span<const uint8_t> msg) {
  // Each level calls the one below at least twice, so the work doubles per level: the salt and a
  // path of three short entries make 4 levels and 16 SHA-256 runs.
  if (level == 0) return SHA256(msg);
  std::string_view k = keys[level - 1];
  std::array<uint8_t, 64> block{};
  // As in HMAC, a key longer than the block is first hashed, here with the level below; the 32
  // bytes it gives, or a shorter key, are filled up with zeros to 64.
  if (k.size() > 64) {
    auto h = nestedHash(keys, level - 1, bytesOf(k));
    std::memcpy(block.data(), h.data(), h.size());
  } else {
    std::memcpy(block.data(), k.data(), k.size());
  }
  Bytes in(64 + msg.size());
  for (size_t i = 0; i < 64; ++i) in[i] = block[i] ^ 0x36;
  if (!msg.empty()) std::memcpy(in.data() + 64, msg.data(), msg.size());
  auto inner = nestedHash(keys, level - 1, in);
  Bytes out(64 + 32);
  for (size_t i = 0; i < 64; ++i) out[i] = block[i] ^ 0x5c;
  std::memcpy(out.data() + 64, inner.data(), 32);
  return nestedHash(keys, level - 1, out);
}

// Fetched once: a digest named by EVP_sha256() and the like is looked up again on every use.
const EVP_MD* sha256MD() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* md5MD() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_CIPHER* cipherNamed(int which) {
  // Filled once, on first use. The order must match the enum below, whose values index this table.
  static EVP_CIPHER* c[] = {EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr),
                            EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
                            EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
                            EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr)};
  return c[which];
}
enum { kECB, kGCM, kChaCha, kCFB };

// Big-endian, highest byte first: 258 ends in the bytes 1, 2.
void put64(uint8_t* p, int64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v & 0xFF);
    v >>= 8;
  }
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v & 0xFF);
}

template <size_t N>
std::span<const uint8_t, 12> nonce12(const std::array<uint8_t, N>& a) {
  // A KDF result has 32 bytes and a nonce takes the first 12; a shorter array does not compile.
  static_assert(N >= 12);
  return std::span<const uint8_t, 12>(a.data(), 12);
}

// Copies the bytes with their count, so zero bytes inside an id or nonce survive as a KDF path
// entry.
std::string asText(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void aesBlock(const Key16& key, const uint8_t* in, uint8_t* out, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, cipherNamed(kECB), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // Without this, decryption would hold back the block as possible padding and encryption would
  // add a second one on finishing. With it, one update turns 16 bytes into 16.
  EVP_CIPHER_CTX_set_padding(c, 0);
  int n = 0;
  EVP_CipherUpdate(c, out, &n, in, 16);
  EVP_CIPHER_CTX_free(c);
}

}  // namespace

std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys;
  keys.reserve(path.size() + 1);
  // The salt is the innermost HMAC key and the last path entry the outermost: for {a, b} the
  // result is HMAC keyed b, over HMAC keyed a, over HMAC keyed with the salt, over SHA-256. The
  // key argument is the message, not an HMAC key.
  keys.push_back(kKDFSalt);
  keys.insert(keys.end(), path.begin(), path.end());
  return nestedHash(keys, keys.size(), key);
}

Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  auto k = KDF(key, path);
  Key16 out;
  std::memcpy(out.data(), k.data(), 16);
  return out;
}

uint32_t FNV1a32(std::span<const uint8_t> b) {
  // Empty input returns this start value. The product wraps modulo 2^32, as the hash requires.
  uint32_t h = 2166136261u;
  for (uint8_t c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t CRC32(std::span<const uint8_t> b) {
  return uint32_t(::crc32(::crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

Key16 MD5(std::span<const uint8_t> b) {
  Key16 out;
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, md5MD(), nullptr);
  return out;
}

std::array<uint8_t, 32> SHA256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out;
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, sha256MD(), nullptr);
  return out;
}

Key16 CmdKey(const Key16& id) {
  // The 16 id bytes, then the salt as text with its dashes.
  Bytes in(id.begin(), id.end());
  in.insert(in.end(), kCmdKeySalt.begin(), kCmdKeySalt.end());
  return MD5(in);
}

std::vector<Key16> NewAlterIDs(const Key16& primary, uint16_t count) {
  std::vector<Key16> out;
  Key16 prev = primary;
  // Every id derives from the one before it, so a larger count extends the list without changing
  // its beginning.
  for (uint16_t i = 0; i < count; ++i) {
    // MD5 over the previous id and the salt; while that gives the previous id again, the running hash takes
    // one more salt.
    Bytes running(prev.begin(), prev.end());
    running.insert(running.end(), kAlterSalt.begin(), kAlterSalt.end());
    Key16 next = MD5(running);
    while (next == prev) {
      running.insert(running.end(), kAlterRetrySalt.begin(), kAlterRetrySalt.end());
      next = MD5(running);
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

Key16 LegacyAuth(const Key16& id, int64_t unixSeconds) {
  // The time cannot be read back from the result; a receiver has to compare it with the values for
  // candidate seconds.
  uint8_t ts[8];
  put64(ts, unixSeconds);
  Key16 out;
  unsigned int n = 0;
  HMAC(md5MD(), id.data(), int(id.size()), ts, sizeof ts, out.data(), &n);
  return out;
}

Key16 LegacyHeaderIV(int64_t unixSeconds) {
  uint8_t ts[32];
  // The same 8 time bytes four times fill the 32 bytes that are hashed.
  for (int i = 0; i < 4; ++i) put64(ts + 8 * i, unixSeconds);
  return MD5(ts);
}

Key16 CreateAuthID(const Key16& cmdKey, int64_t unixSeconds) {
  Key16 plain;
  // The block before encryption: 8 bytes of time, 4 random bytes, then the CRC-32 of those 12,
  // big-endian. The random bytes make two ids of the same second differ.
  put64(plain.data(), unixSeconds);
  RAND_bytes(plain.data() + 8, 4);
  const uint32_t crc = CRC32(std::span(plain.data(), 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = uint8_t(crc >> (24 - 8 * i));
  Key16 out;
  aesBlock(AuthIDKey(cmdKey), plain.data(), out.data(), true);
  return out;
}

// Derived apart from the ids themselves, so a receiver can compute it once per user and pass it to
// OpenAuthID for each id that arrives.
Key16 AuthIDKey(const Key16& cmdKey) { return KDF16(cmdKey, {"AES Auth ID Encryption"}); }

std::optional<int64_t> OpenAuthID(const Key16& authKey, const Key16& authID) {
  Key16 plain;
  aesBlock(authKey, authID.data(), plain.data(), false);
  const uint32_t crc = CRC32(std::span(plain.data(), 12));
  const uint32_t got = uint32_t(plain[12]) << 24 | uint32_t(plain[13]) << 16 | uint32_t(plain[14]) << 8 | plain[15];
  // The checksum tells whether the key fits: a wrong key decrypts to noise, which matches about
  // once in 2^32 tries. The time is returned as found, without a look at the clock.
  if (crc != got) return std::nullopt;
  int64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
  return t;
}

Bytes SealAEADHeader(const Key16& cmdKey, std::span<const uint8_t> header, int64_t unixSeconds) {
  const Key16 authID = CreateAuthID(cmdKey, unixSeconds);
  std::array<uint8_t, 8> nonce;
  RAND_bytes(nonce.data(), 8);
  // Both values go into each KDF path below, so every header gets keys and nonces of its own.
  const std::string a = asText(authID), n = asText(nonce);
  // Id 16, sealed length 2 + 16, nonce 8, then the header and its tag: a header of 50 bytes gives
  // 108. The header's size must fit 16 bits.
  Bytes out(16 + 18 + 8 + header.size() + 16);
  std::memcpy(out.data(), authID.data(), 16);
  uint8_t len[2];
  put16(len, uint16_t(header.size()));
  {
    AEAD lengthAEAD(AEAD::Kind::AES128GCM, KDF16(cmdKey, {"VMess Header AEAD Key_Length", a, n}));
    auto iv = KDF(cmdKey, {"VMess Header AEAD Nonce_Length", a, n});
    // The authentication id is the additional data of both parts.
    lengthAEAD.Seal(nonce12(iv), len, out.data() + 16, authID);
  }
  // The nonce goes unencrypted, after the 16 + 18 bytes before it, since the receiver needs it to
  // derive the keys of both parts.
  std::memcpy(out.data() + 34, nonce.data(), 8);
  AEAD payloadAEAD(AEAD::Kind::AES128GCM, KDF16(cmdKey, {"VMess Header AEAD Key", a, n}));
  auto iv = KDF(cmdKey, {"VMess Header AEAD Nonce", a, n});
  payloadAEAD.Seal(nonce12(iv), header, out.data() + 42, authID);
  return out;
}

std::optional<uint16_t> OpenAEADHeaderLength(const Key16& cmdKey, const Key16& authID,
                                             std::span<const uint8_t, 18> sealedLength,
                                             std::span<const uint8_t, 8> nonce) {
  const std::string a = asText(authID), n = asText(nonce);
  AEAD lengthAEAD(AEAD::Kind::AES128GCM, KDF16(cmdKey, {"VMess Header AEAD Key_Length", a, n}));
  auto iv = KDF(cmdKey, {"VMess Header AEAD Nonce_Length", a, n});
  uint8_t len[2];
  if (!lengthAEAD.Open(nonce12(iv), sealedLength, len, authID)) return std::nullopt;
  // This is the plain header's length; the sealed payload that follows is 16 bytes longer.
  return uint16_t(len[0] << 8 | len[1]);
}

std::optional<Bytes> OpenAEADHeaderPayload(const Key16& cmdKey, const Key16& authID, std::span<const uint8_t> sealed,
                                           std::span<const uint8_t, 8> nonce) {
  // Keeps the subtraction below from wrapping. Exactly 16 bytes are a tag alone and open to an
  // empty header.
  if (sealed.size() < AEAD::Overhead) return std::nullopt;
  const std::string a = asText(authID), n = asText(nonce);
  AEAD payloadAEAD(AEAD::Kind::AES128GCM, KDF16(cmdKey, {"VMess Header AEAD Key", a, n}));
  auto iv = KDF(cmdKey, {"VMess Header AEAD Nonce", a, n});
  Bytes out(sealed.size() - AEAD::Overhead);
  if (!payloadAEAD.Open(nonce12(iv), sealed, out.data(), authID)) return std::nullopt;
  return out;
}

Bytes SealAEADResponse(const Key16& respKey, const Key16& respIV, std::span<const uint8_t> header) {
  // No id or nonce travels here, as the peer derives both keys and both nonces from the response
  // key and IV. A header of 4 bytes gives 18 + 4 + 16 = 38. The same key and IV would repeat the
  // nonces, so a pair must seal one header only.
  Bytes out(18 + header.size() + 16);
  uint8_t len[2];
  put16(len, uint16_t(header.size()));
  AEAD lengthAEAD(AEAD::Kind::AES128GCM, KDF16(respKey, {"AEAD Resp Header Len Key"}));
  lengthAEAD.Seal(nonce12(KDF(respIV, {"AEAD Resp Header Len IV"})), len, out.data());
  AEAD payloadAEAD(AEAD::Kind::AES128GCM, KDF16(respKey, {"AEAD Resp Header Key"}));
  payloadAEAD.Seal(nonce12(KDF(respIV, {"AEAD Resp Header IV"})), header, out.data() + 18);
  return out;
}

std::optional<uint16_t> OpenAEADResponseLength(const Key16& respKey, const Key16& respIV,
                                               std::span<const uint8_t, 18> sealed) {
  AEAD lengthAEAD(AEAD::Kind::AES128GCM, KDF16(respKey, {"AEAD Resp Header Len Key"}));
  uint8_t len[2];
  if (!lengthAEAD.Open(nonce12(KDF(respIV, {"AEAD Resp Header Len IV"})), sealed, len)) return std::nullopt;
  // Plain length again: the caller has to gather 16 bytes more before opening the payload.
  return uint16_t(len[0] << 8 | len[1]);
}

std::optional<Bytes> OpenAEADResponsePayload(const Key16& respKey, const Key16& respIV,
                                             std::span<const uint8_t> sealed) {
  if (sealed.size() < AEAD::Overhead) return std::nullopt;
  AEAD payloadAEAD(AEAD::Kind::AES128GCM, KDF16(respKey, {"AEAD Resp Header Key"}));
  Bytes out(sealed.size() - AEAD::Overhead);
  if (!payloadAEAD.Open(nonce12(KDF(respIV, {"AEAD Resp Header IV"})), sealed, out.data())) return std::nullopt;
  return out;
}

struct AEAD::ctx {
  EVP_CIPHER_CTX* c = nullptr;
  ~ctx() { EVP_CIPHER_CTX_free(c); }
};

// Sealing and opening have separate contexts, so one does not disturb the other's nonce. The key
// is set once here and the nonce on each call.
AEAD::AEAD(Kind kind, const Key16& key) : enc_(std::make_unique<ctx>()), dec_(std::make_unique<ctx>()) {
  const EVP_CIPHER* cipher = cipherNamed(kind == Kind::AES128GCM ? kGCM : kChaCha);
  // ChaCha20-Poly1305 needs 32 key bytes, made from the 16 given; AES-128 reads only the first 16
  // of this array.
  std::array<uint8_t, 32> k{};
  if (kind == Kind::AES128GCM) {
    std::memcpy(k.data(), key.data(), 16);
  } else {
    // MD5 of the key, then MD5 of that.
    Key16 a = MD5(key);
    Key16 b = MD5(a);
    std::memcpy(k.data(), a.data(), 16);
    std::memcpy(k.data() + 16, b.data(), 16);
  }
  enc_->c = EVP_CIPHER_CTX_new();
  dec_->c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc_->c, cipher, nullptr, k.data(), nullptr);
  EVP_DecryptInit_ex(dec_->c, cipher, nullptr, k.data(), nullptr);
}

AEAD::~AEAD() = default;

void AEAD::Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain, uint8_t* out,
                std::span<const uint8_t> ad) {
  EVP_CIPHER_CTX* c = enc_->c;
  // Null cipher and key keep those of the constructor; only the nonce changes, which also starts a
  // new message.
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
  int n = 0;
  // A null output marks the bytes as additional data: authenticated but not written. They must go
  // in before the plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
  n = 0;
  if (!plain.empty()) EVP_EncryptUpdate(c, out, &n, plain.data(), int(plain.size()));
  int f = 0;
  EVP_EncryptFinal_ex(c, out + n, &f);
  // The tag follows the ciphertext, so out needs plain.size() + 16 bytes of room; an empty
  // plaintext gives the tag alone.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out + plain.size());
}

bool AEAD::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed, uint8_t* out,
                std::span<const uint8_t> ad) {
  if (sealed.size() < Overhead) return false;
  // For a sealed length of 18 bytes, n is 2 and the tag starts at offset 2.
  const size_t n = sealed.size() - Overhead;
  EVP_CIPHER_CTX* c = dec_->c;
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + n, 16);
  int got = 0;
  if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &got, ad.data(), int(ad.size()));
  got = 0;
  if (n > 0 && EVP_DecryptUpdate(c, out, &got, sealed.data(), int(n)) != 1) return false;
  // The final call checks the tag, so it must be set before that. Decrypted bytes are already in
  // out by then; on false the caller must discard them.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  int f = 0;
  return EVP_DecryptFinal_ex(c, out + got, &f) == 1;
}

CFBStream::CFBStream(const Key16& key, const Key16& iv, bool encrypt) {
  auto* c = EVP_CIPHER_CTX_new();
  // The context keeps the position in the stream, so an object serves one direction and its bytes
  // must pass in wire order.
  EVP_CipherInit_ex(c, cipherNamed(kCFB), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  ctx_ = c;
}

CFBStream::~CFBStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void CFBStream::Apply(std::span<uint8_t> b) {
  if (b.empty()) return;
  int n = 0;
  // Works in place and keeps the length. The split does not matter: 5 bytes and then 11 give the
  // same as 16 at once.
  EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), b.data(), &n, b.data(), int(b.size()));
}

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Rotation of lane x + 5y in bits, for the rho step.
constexpr int kRho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// Zero is handled apart because shifting a 64-bit value by 64 is undefined; lane 0 has that
// rotation.
uint64_t rotl(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

}  // namespace

void ShakeStream::permute() {
  auto& a = a_;
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5], d[5], b[25];
    // Theta: the parity of each column of five lanes, from which every lane takes in the parities
    // of two neighbouring columns.
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    // rho and pi: lane (x, y) moves to (y, 2x + 3y).
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRho[x + 5 * y]);
    // Chi reads the copy b and writes a, as each lane needs neighbours that have not been changed
    // yet.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    a[0] ^= rc;
  }
}

ShakeStream::ShakeStream(std::span<const uint8_t> seed) {
  // Bytes fill a lane from its low end: byte 9 goes into lane 1, shifted by 8 bits.
  auto absorbByte = [this](size_t i, uint8_t v) { a_[i / 8] ^= uint64_t(v) << (8 * (i % 8)); };
  size_t i = 0;
  for (uint8_t v : seed) {
    absorbByte(i++, v);
    // A full block is permuted at once, so i is below kRate when the padding comes; a seed that
    // ends on a block boundary gets its padding in the next block.
    if (i == kRate) {
      permute();
      i = 0;
    }
  }
  // The SHAKE domain bits and the final bit of the padding.
  absorbByte(i, 0x1F);
  // XOR lets both padding bytes share a place: with i at kRate - 1 the last byte takes 0x1F ^ 0x80
  // = 0x9F.
  absorbByte(kRate - 1, 0x80);
  permute();
  at_ = 0;
}

void ShakeStream::Read(std::span<uint8_t> out) {
  for (uint8_t& o : out) {
    // The next block is made only when a byte of it is wanted, so the output does not depend on
    // how reads are split.
    if (at_ == kRate) {
      permute();
      at_ = 0;
    }
    o = uint8_t(a_[at_ / 8] >> (8 * (at_ % 8)));
    ++at_;
  }
}

uint16_t ShakeStream::Next() {
  uint8_t b[2];
  Read(b);
  // High byte first: 0x12, 0x34 give 0x1234. Each call uses up two bytes of the stream, so both
  // peers must draw in the same order to stay in step.
  return uint16_t(b[0] << 8 | b[1]);
}

}  // namespace korvel::vmess::engine
