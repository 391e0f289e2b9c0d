/*
 * Seals and opens the datagrams of a kcptun link with a cipher chosen by name. DeriveKey stretches
 * the passphrase to 32 bytes, and NewBlockCrypt hands the cipher as much of them as it needs. Most
 * ciphers derive from headerCrypt, which builds and checks a nonce and CRC header and leaves them
 * only an in-place transform of the whole datagram; gcmCrypt has its own layout and relies on its
 * tag. Ciphers with a reusable library context lock it for each datagram, since every datagram
 * starts from the same IV. CRC32C stands apart from the ciphers and can be computed in pieces.
 */
#include "korvel/transport/kcptun/crypt.h"

#include "korvel/transport/kcptun/le.h"

#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <mutex>

namespace korvel::kcptun {
namespace {

// Every datagram restarts the feedback from this IV; the random nonce in front makes each one unique.
constexpr uint8_t kIV[16] = {0xa7, 0x73, 0x4f, 0x9c, 0x12, 0xac, 0x1b, 0x01,
                             0xa4, 0x15, 0xf2, 0xc1, 0xfc, 0x78, 0xe6, 0x6b};
constexpr char kSalt[] = "kcp-go";
constexpr char kXorSalt[] = "sH3CIVoF#rWLtJo6";
constexpr size_t kPadLen = 1500;


// Nonce and CRC in front of the payload, then the cipher over the whole.
class headerCrypt : public BlockCrypt {
 public:
  // The layout is 16 random bytes, the little-endian CRC at offset 16, then the payload from
  // kCryptHeader. The random bytes must come first: in CFB each block feeds the next, so they make
  // everything behind them differ from one datagram to the next in spite of the fixed IV.
  std::vector<uint8_t> Seal(std::span<const uint8_t> payload) override {
    std::vector<uint8_t> out(kCryptHeader + payload.size());
    RAND_bytes(out.data(), 16);
    if (!payload.empty()) std::memcpy(out.data() + kCryptHeader, payload.data(), payload.size());
    // Taken over the plain payload, so it must be written before encrypt runs; the nonce is not
    // covered.
    le::Put32(out.data() + 16, CRC32(payload));
    encrypt(out);
    return out;
  }
  // Works in place: payload becomes a view into d and lives no longer than d's buffer. On a CRC
  // mismatch payload is left unset, but d has already been overwritten by decrypt.
  bool Open(std::span<uint8_t> d, std::span<uint8_t>* payload) override {
    // A datagram of exactly kCryptHeader bytes passes this test and yields an empty payload.
    if (d.size() < kCryptHeader) return false;
    decrypt(d);
    auto p = d.subspan(kCryptHeader);
    if (CRC32(p) != le::U32(d.data() + 16)) return false;
    *payload = p;
    return true;
  }

 protected:
  // Both transform the datagram in place without changing its length, and may count on at least
  // kCryptHeader bytes.
  virtual void encrypt(std::span<uint8_t> b) = 0;
  virtual void decrypt(std::span<uint8_t> b) = 0;
};

// Leaves the bytes as they are but still carries the nonce and CRC header, unlike "null", which
// gives no BlockCrypt at all.
class noneCrypt final : public headerCrypt {
  void encrypt(std::span<uint8_t>) override {}
  void decrypt(std::span<uint8_t>) override {}
};

// Full-block CFB through OpenSSL (AES, 3DES, SM4).
class evpCrypt final : public headerCrypt {
 public:
  // The key is set up once for each direction; later calls pass a null cipher and key to keep it
  // and reset only the IV. Ciphers with 8-byte blocks, such as 3DES, take just the first 8 bytes
  // of kIV.
  evpCrypt(const EVP_CIPHER* c, std::span<const uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(enc_, c, nullptr, key.data(), kIV);
    EVP_DecryptInit_ex(dec_, c, nullptr, key.data(), kIV);
  }
  ~evpCrypt() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }

 private:
  void encrypt(std::span<uint8_t> b) override {
    // The context changes during a call, so two threads must not use it together.
    std::lock_guard lk(mu_);
    int n = 0;
    // Without this reset the feedback would run on from the previous datagram, and a lost or
    // reordered one would make the next unreadable. No final call follows, because CFB puts out
    // every byte at once.
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, kIV);
    EVP_EncryptUpdate(enc_, b.data(), &n, b.data(), static_cast<int>(b.size()));
  }
  void decrypt(std::span<uint8_t> b) override {
    std::lock_guard lk(mu_);
    int n = 0;
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, kIV);
    EVP_DecryptUpdate(dec_, b.data(), &n, b.data(), static_cast<int>(b.size()));
  }
  std::mutex mu_;
  EVP_CIPHER_CTX *enc_, *dec_;
};

// libgcrypt wants its version check before any other use and then the mark that initialization is
// finished. call_once keeps this to a single run however many ciphers are made.
void gcryptInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Full-block CFB through libgcrypt (Blowfish, Twofish, CAST5).
class gcryCrypt final : public headerCrypt {
 public:
  gcryCrypt(int algo, std::span<const uint8_t> key) {
    gcryptInit();
    gcry_cipher_open(&h_, algo, GCRY_CIPHER_MODE_CFB, 0);
    gcry_cipher_setkey(h_, key.data(), key.size());
    // 8 for Blowfish and CAST5, 16 for Twofish; this is also how much of kIV is used.
    bs_ = gcry_cipher_get_algo_blklen(algo);
  }
  ~gcryCrypt() override { gcry_cipher_close(h_); }

 private:
  void encrypt(std::span<uint8_t> b) override {
    std::lock_guard lk(mu_);
    // Restarts the feedback for this datagram, so it can be opened whatever happened to the ones
    // before it.
    gcry_cipher_setiv(h_, kIV, bs_);
    gcry_cipher_encrypt(h_, b.data(), b.size(), nullptr, 0);
  }
  void decrypt(std::span<uint8_t> b) override {
    std::lock_guard lk(mu_);
    gcry_cipher_setiv(h_, kIV, bs_);
    gcry_cipher_decrypt(h_, b.data(), b.size(), nullptr, 0);
  }
  std::mutex mu_;
  gcry_cipher_hd_t h_ = nullptr;
  size_t bs_ = 8;
};

// CFB-64 over an own 64-bit block function (TEA, XTEA).
class cfb64Crypt final : public headerCrypt {
 public:
  using Block = std::function<void(uint8_t*)>;
  // One block function is enough: CFB runs the cipher forwards for decryption too.
  explicit cfb64Crypt(Block enc) : enc_(std::move(enc)) {}

 private:
  void encrypt(std::span<uint8_t> b) override { run(b, true); }
  void decrypt(std::span<uint8_t> b) override { run(b, false); }
  // Each round encrypts the feedback block into a keystream, XORs up to 8 bytes with it and keeps
  // the ciphertext as the next feedback. A 29-byte datagram takes rounds at 0, 8, 16 and 24, the
  // last with n = 5.
  void run(std::span<uint8_t> b, bool encrypting) {
    uint8_t fb[8];
    std::memcpy(fb, kIV, 8);
    for (size_t off = 0; off < b.size(); off += 8) {
      uint8_t ks[8];
      std::memcpy(ks, fb, 8);
      enc_(ks);
      const size_t n = std::min<size_t>(8, b.size() - off);
      for (size_t i = 0; i < n; i++) {
        // Saved before the byte is overwritten: when decrypting, this is the ciphertext that has
        // to be fed back.
        const uint8_t in = b[off + i];
        b[off + i] = in ^ ks[i];
        fb[i] = encrypting ? b[off + i] : in;
      }
    }
  }
  Block enc_;
};

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void putBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

constexpr uint32_t kDelta = 0x9e3779b9;

// TEA as the tools key it: 16 rounds (8 cycles), big-endian words.
cfb64Crypt::Block teaBlock(std::span<const uint8_t> key) {
  std::array<uint32_t, 4> k{be32(&key[0]), be32(&key[4]), be32(&key[8]), be32(&key[12])};
  // The key words are copied into the closure, so the key span need not outlive this call.
  return [k](uint8_t* b) {
    uint32_t v0 = be32(b), v1 = be32(b + 4), sum = 0;
    for (int i = 0; i < 8; i++) {
      sum += kDelta;
      // The order matters: v1 is mixed with the v0 just updated.
      v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
      v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    putBE32(b, v0);
    putBE32(b + 4, v1);
  };
}

cfb64Crypt::Block xteaBlock(std::span<const uint8_t> key) {
  std::array<uint32_t, 4> k{be32(&key[0]), be32(&key[4]), be32(&key[8]), be32(&key[12])};
  // The sum plus key word of each of the 64 rounds, worked out once per key. Even entries use the
  // sum before kDelta is added, odd ones the sum after. The first three are k[0], 0x9e3779b9 +
  // k[3] and 0x9e3779b9 + k[1].
  std::array<uint32_t, 64> table{};
  uint32_t sum = 0;
  for (int i = 0; i < 64;) {
    table[i++] = sum + k[sum & 3];
    sum += kDelta;
    table[i++] = sum + k[(sum >> 11) & 3];
  }
  return [table](uint8_t* b) {
    uint32_t v0 = be32(b), v1 = be32(b + 4);
    for (int i = 0; i < 64;) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ table[i++];
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ table[i++];
    }
    putBE32(b, v0);
    putBE32(b + 4, v1);
  };
}

// Salsa20: the first 8 nonce bytes stay clear and are the stream's nonce.
class salsaCrypt final : public headerCrypt {
 public:
  explicit salsaCrypt(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }

 private:
  // Only the first 8 of the 16 random bytes serve as nonce; the other 8, the CRC and the payload
  // are encrypted. The subtraction cannot wrap, since the header is longer than 8 bytes.
  void encrypt(std::span<uint8_t> b) override {
    uint8_t nonce[8];
    std::memcpy(nonce, b.data(), 8);
    crypto_stream_salsa20_xor(b.data() + 8, b.data() + 8, b.size() - 8, nonce, key_);
  }
  // XOR with the same keystream undoes itself, and the nonce needed to make it again was left
  // clear.
  void decrypt(std::span<uint8_t> b) override { encrypt(b); }
  uint8_t key_[32];
};

// XORs the datagram with a fixed pad stretched from the key. The pad does not change after
// construction, so no lock is needed.
class xorCrypt final : public headerCrypt {
 public:
  explicit xorCrypt(std::span<const uint8_t> key) : pad_(kPadLen) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                      reinterpret_cast<const uint8_t*>(kXorSalt), sizeof kXorSalt - 1, 32, EVP_sha1(),
                      static_cast<int>(pad_.size()), pad_.data());
  }

 private:
  void encrypt(std::span<uint8_t> b) override {
    // The pad is applied from its start each time: a 1400-byte datagram uses its first 1400 bytes,
    // and bytes beyond the pad's length stay unchanged.
    for (size_t i = 0; i < b.size() && i < pad_.size(); i++) b[i] ^= pad_[i];
  }
  void decrypt(std::span<uint8_t> b) override { encrypt(b); }
  std::vector<uint8_t> pad_;
};

// AES-128-GCM: a 12-byte nonce, the sealed payload and its tag; no CRC.
class gcmCrypt final : public BlockCrypt {
 public:
  explicit gcmCrypt(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 16); }
  size_t Overhead() const override { return kGCMNonce + kGCMTag; }
  // Makes a context per call, so concurrent calls share only the key, which is not modified.
  std::vector<uint8_t> Seal(std::span<const uint8_t> p) override {
    std::vector<uint8_t> out(kGCMNonce + p.size() + kGCMTag);
    RAND_bytes(out.data(), kGCMNonce);
    auto* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key_, out.data());
    EVP_EncryptUpdate(ctx, out.data() + kGCMNonce, &n, p.data(), static_cast<int>(p.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + kGCMNonce + n, &n);
    // The tag exists only after the final call, so it is fetched last and put behind the
    // ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGCMTag, out.data() + kGCMNonce + p.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }
  bool Open(std::span<uint8_t> d, std::span<uint8_t>* payload) override {
    if (d.size() < kGCMNonce + kGCMTag) return false;
    const size_t len = d.size() - kGCMNonce - kGCMTag;
    auto* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key_, d.data());
    EVP_DecryptUpdate(ctx, d.data() + kGCMNonce, &n, d.data() + kGCMNonce, static_cast<int>(len));
    // Has to be set before the final call, which is where the tag is compared.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGCMTag, d.data() + kGCMNonce + len);
    const bool ok = EVP_DecryptFinal_ex(ctx, d.data() + kGCMNonce + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The bytes in d are decrypted before the tag is checked, so payload is handed out only on a
    // match; on failure d is already altered.
    if (ok) *payload = d.subspan(kGCMNonce, len);
    return ok;
  }

 private:
  uint8_t key_[16];
};

// Must name the same ciphers as NewBlockCrypt, except that "aes" has no branch there and takes its
// last line. A name added only here would silently give AES-256.
constexpr std::string_view kCrypts[] = {"null",     "none",     "aes",   "aes-128", "aes-192", "aes-128-gcm",
                                        "salsa20",  "blowfish", "twofish", "cast5", "3des",    "tea",
                                        "xtea",     "sm4",      "xor"};

}  // namespace

// 4096 rounds of PBKDF2 with HMAC-SHA1; sizeof minus 1 leaves out the salt's closing zero byte.
// The 32 bytes cover the longest key in use, and shorter keys are a prefix of them.
std::array<uint8_t, 32> DeriveKey(const std::string& key) {
  std::array<uint8_t, 32> out{};
  PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(kSalt),
                    sizeof kSalt - 1, 4096, EVP_sha1(), 32, out.data());
  return out;
}

bool KnownCrypt(const std::string& crypt) {
  for (auto c : kCrypts)
    if (c == crypt) return true;
  return false;
}

BlockCryptPtr NewBlockCrypt(const std::string& crypt, const std::array<uint8_t, 32>& key) {
  const std::span<const uint8_t> k(key);
  // Callers must be ready for a null pointer, which here means no sealing and no header.
  if (crypt == "null") return nullptr;
  if (crypt == "none") return std::make_shared<noneCrypt>();
  if (crypt == "aes-128") return std::make_shared<evpCrypt>(EVP_aes_128_cfb128(), k.first(16));
  if (crypt == "aes-192") return std::make_shared<evpCrypt>(EVP_aes_192_cfb128(), k.first(24));
  if (crypt == "aes-128-gcm") return std::make_shared<gcmCrypt>(k.first(16));
  if (crypt == "salsa20") return std::make_shared<salsaCrypt>(k);
  if (crypt == "blowfish") return std::make_shared<gcryCrypt>(GCRY_CIPHER_BLOWFISH, k);
  if (crypt == "twofish") return std::make_shared<gcryCrypt>(GCRY_CIPHER_TWOFISH, k);
  if (crypt == "cast5") return std::make_shared<gcryCrypt>(GCRY_CIPHER_CAST5, k.first(16));
  if (crypt == "3des") return std::make_shared<evpCrypt>(EVP_des_ede3_cfb64(), k.first(24));
  if (crypt == "tea") return std::make_shared<cfb64Crypt>(teaBlock(k.first(16)));
  if (crypt == "xtea") return std::make_shared<cfb64Crypt>(xteaBlock(k.first(16)));
  if (crypt == "sm4") return std::make_shared<evpCrypt>(EVP_sm4_cfb128(), k.first(16));
  if (crypt == "xor") return std::make_shared<xorCrypt>(k);
  // Reached by "aes" and by any name not matched above, so an unknown name is not an error here;
  // KnownCrypt tells the two apart.
  return std::make_shared<evpCrypt>(EVP_aes_256_cfb128(), k);
}

uint32_t CRC32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size())));
}

namespace {
// Tables for taking 8 bytes at a time. t[0] is the usual one-byte table of the reflected CRC, and
// t[s][i] is the effect of byte i followed by s zero bytes.
struct crc32cTables {
  uint32_t t[8][256];
  crc32cTables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // Each table is built from the one before it and from t[0], so t[0] must be complete first.
    for (uint32_t i = 0; i < 256; i++)
      for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};
}  // namespace

uint32_t CRC32C(std::span<const uint8_t> b, uint32_t crc) {
  static const crc32cTables tab;
  const auto& t = tab.t;
  // Undoes the inversion at the end of an earlier call, so passing that call's result as crc
  // continues it: the CRC of a followed by b is CRC32C(b, CRC32C(a, 0)).
  crc = ~crc;
  const uint8_t* p = b.data();
  size_t n = b.size();
  while (n >= 8) {
    // The running CRC is folded into the first four bytes only. The first byte has seven more
    // behind it and so uses t[7], and the last uses t[0]. An input of 20 bytes takes two rounds
    // here and leaves 4 for the bytewise loop.
    const uint32_t lo = le::U32(p) ^ crc, hi = le::U32(p + 4);
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][hi & 0xff] ^
          t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

}  // namespace korvel::kcptun
