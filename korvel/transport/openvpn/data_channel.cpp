/*
 * Seals payloads into OpenVPN data packets and opens them again, using either an AEAD cipher or
 * AES-CBC with HMAC, and strips comp-lzo framing. NewDataChannel checks the key sizes, keys one
 * cipher context per direction and builds the fixed packet header. Encrypt takes a fresh packet id
 * before sealing; Decrypt authenticates first and only then offers the id to the replay window.
 * One mutex guards the id state of both directions, while each cipher context has its own. Callers
 * run lzo1xDecompressSafe separately, as Decrypt does not call it.
 */
#include "korvel/transport/openvpn/data_channel.h"

#include <lzo/lzo1x.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "korvel/common/base/format.h"

namespace korvel::openvpn {

namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kBlock = 16;
constexpr size_t kRandBufSize = 32768;
constexpr size_t kMaxLZOOutput = 65535;

void putID(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint32_t getID(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool isAEADName(std::string_view c) {
  return c == "AES-128-GCM" || c == "AES-192-GCM" || c == "AES-256-GCM" || c == "CHACHA20-POLY1305";
}

// One keyed cipher context of one direction; the key schedule is made once and only the IV changes per packet.
struct cipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  // Held from setting the IV until a packet's last output is read, since the context carries that
  // packet's state between calls.
  std::mutex mu;
  ~cipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The IV stays null here. Later init calls pass a null cipher and key, which makes OpenSSL keep
// the ones set now.
Result<std::unique_ptr<cipherCtx>> newCipher(const EVP_CIPHER* c, std::span<const uint8_t> key, bool enc,
                                             bool pad) {
  auto k = std::make_unique<cipherCtx>();
  k->ctx = EVP_CIPHER_CTX_new();
  if (!k->ctx || EVP_CipherInit_ex(k->ctx, c, nullptr, key.data(), nullptr, enc ? 1 : 0) != 1)
    return Fail("cipher setup failed");
  // Encrypt appends the CBC padding itself and Decrypt checks it. With whole blocks and padding
  // off, the update call yields all the output, so the CBC paths need no final call.
  if (!pad) EVP_CIPHER_CTX_set_padding(k->ctx, 0);
  return k;
}

Result<const EVP_CIPHER*> aeadCipher(std::string_view name, size_t keyLen) {
  if (name == "CHACHA20-POLY1305") {
    if (keyLen != 32) return Fail("chacha20poly1305: bad key length");
    return EVP_chacha20_poly1305();
  }
  // The key length, not the number in the name, selects the AES variant: 24 bytes give AES-192.
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return Fail(Errorf("crypto/aes: invalid key size %d", keyLen));
  }
}

Result<const EVP_CIPHER*> cbcCipher(std::string_view name, size_t keyLen) {
  if (name != "AES-CBC" && name != "AES-128-CBC" && name != "AES-192-CBC" && name != "AES-256-CBC")
    return Fail(Errorf("unsupported openvpn cipher %q", name));
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return Fail(Errorf("crypto/aes: invalid key size %d", keyLen));
  }
}

struct authKind {
  const char* digest;
  size_t size;
};

Result<authKind> newDataChannelAuth(std::string_view auth) {
  if (auth == "MD5") return authKind{"MD5", 16};
  if (auth == "SHA1") return authKind{"SHA1", 20};
  if (auth == "SHA256") return authKind{"SHA256", 32};
  if (auth == "SHA384") return authKind{"SHA384", 48};
  if (auth == "SHA512") return authKind{"SHA512", 64};
  return Fail(Errorf("unsupported openvpn auth %q", auth));
}

// Keyed HMAC states handed out one per caller and reset (not re-keyed) before reuse.
class macPool {
 public:
  ~macPool() {
    for (auto* c : free_) EVP_MAC_CTX_free(c);
    EVP_MAC_CTX_free(proto_);
  }

  // Must succeed before sum is called. It keys proto_, which sum only duplicates and never feeds
  // with data.
  Error init(const char* digest, std::span<const uint8_t> key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return Error("hmac unavailable");
    proto_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char d[16];
    std::snprintf(d, sizeof d, "%s", digest);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", d, 0), OSSL_PARAM_construct_end()};
    if (!proto_ || EVP_MAC_init(proto_, key.data(), key.size(), params) != 1) return Error("hmac setup failed");
    return {};
  }

  // The HMAC of b into out (size bytes).
  bool sum(std::span<const uint8_t> b, uint8_t* out, size_t size) {
    EVP_MAC_CTX* c = nullptr;
    {
      // The lock covers the list, not the hashing, so callers can compute at once on separate
      // contexts. The pool grows to the largest number of simultaneous callers.
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        c = free_.back();
        free_.pop_back();
      }
    }
    if (!c) c = EVP_MAC_CTX_dup(proto_);
    if (!c) return false;
    size_t n = 0;
    // Init with a null key restarts the HMAC under the key already in the context, so a reused
    // context behaves like a new copy.
    bool ok = EVP_MAC_init(c, nullptr, 0, nullptr) == 1 && EVP_MAC_update(c, b.data(), b.size()) == 1 &&
              EVP_MAC_final(c, out, &n, size) == 1 && n == size;
    if (!ok) {
      EVP_MAC_CTX_free(c);
      return false;
    }
    std::lock_guard lk(mu_);
    free_.push_back(c);
    return true;
  }

 private:
  EVP_MAC_CTX* proto_ = nullptr;
  std::mutex mu_;
  std::vector<EVP_MAC_CTX*> free_;
};

}  // namespace

struct DataChannel::Impl {
  bool aead = false;
  std::unique_ptr<cipherCtx> send, recv;
  // AEAD
  std::array<uint8_t, 12> sendImplicitIV{}, recvImplicitIV{};
  // CBC
  size_t authSize = 0;
  macPool sendMAC, recvMAC;
  std::mutex randMu;
  std::vector<uint8_t> randBuf;
  size_t randOffset = 0;

  // Serves IVs from a buffer of random bytes, so one refill of 32768 bytes lasts for 2048 IVs of
  // 16 bytes. No byte is handed out twice.
  Error fillCBCIV(uint8_t* out, size_t n) {
    std::lock_guard lk(randMu);
    while (n > 0) {
      if (randBuf.empty() || randOffset >= randBuf.size()) {
        randBuf.resize(kRandBufSize);
        if (RAND_bytes(randBuf.data(), int(randBuf.size())) != 1) {
          // An empty buffer forces a refill on the next call; otherwise bytes that were never
          // randomised could be served.
          randBuf.clear();
          return Error("crypto/rand: random source failed");
        }
        randOffset = 0;
      }
      size_t step = std::min(n, randBuf.size() - randOffset);
      std::memcpy(out, randBuf.data() + randOffset, step);
      randOffset += step, out += step, n -= step;
    }
    return {};
  }
};

DataChannel::DataChannel(std::unique_ptr<Impl> impl, std::vector<uint8_t> header)
    : impl_(std::move(impl)), header_(std::move(header)) {}
DataChannel::~DataChannel() = default;

bool DataChannel::AEAD() const { return impl_->aead; }

Result<std::unique_ptr<DataChannel>> NewDataChannel(const KeyMaterial* keys, std::string_view cipher,
                                                    std::string_view auth, uint32_t peerID, uint8_t keyID) {
  if (!keys) return Fail("nil openvpn key material");
  auto impl = std::make_unique<DataChannel::Impl>();
  impl->aead = isAEADName(cipher);
  auto pick = [&](std::span<const uint8_t> key) {
    return impl->aead ? aeadCipher(cipher, key.size()) : cbcCipher(cipher, key.size());
  };
  auto sc = pick(keys->SendCipherKey);
  if (!sc) return Fail(Errorf("create send cipher: %w", sc.error()));
  auto rc = pick(keys->RecvCipherKey);
  if (!rc) return Fail(Errorf("create recv cipher: %w", rc.error()));
  auto s = newCipher(*sc, keys->SendCipherKey, true, impl->aead);
  if (!s) return Fail(Errorf("create send cipher: %w", s.error()));
  auto r = newCipher(*rc, keys->RecvCipherKey, false, impl->aead);
  if (!r) return Fail(Errorf("create recv cipher: %w", r.error()));
  impl->send = std::move(*s);
  impl->recv = std::move(*r);
  if (impl->aead) {
    if (keys->SendHMACKey.size() < 8 || keys->RecvHMACKey.size() < 8)
      return Fail("openvpn implicit IV keys are too short");
    // Bytes 4 to 11 of the nonce come from the first 8 bytes of the HMAC key. Bytes 0 to 3 are
    // overwritten with the id of each packet.
    std::memcpy(impl->sendImplicitIV.data() + 4, keys->SendHMACKey.data(), 8);
    std::memcpy(impl->recvImplicitIV.data() + 4, keys->RecvHMACKey.data(), 8);
  } else {
    auto a = newDataChannelAuth(auth);
    if (!a) return Fail(a.error());
    impl->authSize = a->size;
    if (keys->SendHMACKey.size() < a->size || keys->RecvHMACKey.size() < a->size)
      return Fail("openvpn HMAC keys are too short");
    if (auto e = impl->sendMAC.init(a->digest, std::span(keys->SendHMACKey).first(a->size))) return Fail(e);
    if (auto e = impl->recvMAC.init(a->digest, std::span(keys->RecvHMACKey).first(a->size))) return Fail(e);
  }
  std::vector<uint8_t> header;
  // kNoPeerID selects the one-byte header. Otherwise the low 24 bits of the peer id follow the
  // opcode byte, so 258 is sent as 0, 1, 2.
  if (peerID == kNoPeerID) {
    header = {uint8_t(uint8_t(Opcode::P_DATA_V1) << 3 | (keyID & 7))};
  } else {
    header = {uint8_t(uint8_t(Opcode::P_DATA_V2) << 3 | (keyID & 7)), uint8_t(peerID >> 16), uint8_t(peerID >> 8),
              uint8_t(peerID)};
  }
  return std::make_unique<DataChannel>(std::move(impl), std::move(header));
}

Result<size_t> dataPacketHeaderSize(std::span<const uint8_t> packet) {
  if (packet.empty()) return Fail("empty openvpn data packet");
  // The opcode is in the upper five bits; the lower three hold the key id.
  Opcode op = Opcode(packet[0] >> 3);
  if (op == Opcode::P_DATA_V1) return size_t{1};
  if (op == Opcode::P_DATA_V2) {
    if (packet.size() < 4) return Fail("openvpn P_DATA_V2 packet missing peer id");
    return size_t{4};
  }
  return Fail(Errorf("not an openvpn data packet: %s", String(op)));
}

Result<uint32_t> DataChannel::nextPacketID() {
  std::lock_guard lk(mu_);
  // The channel is never re-keyed: rather than let the id wrap (and repeat nonces), the session ends.
  if (sendPacketID_ == UINT32_MAX) return Fail("openvpn data channel packet ids exhausted");
  // Ids start at 1, and UINT32_MAX is the last one issued.
  return ++sendPacketID_;
}

// Bit d of recvWindow_ stands for id recvHighest_ - d. If 100 is the highest, 103 shifts the
// window by 3 and moves 100 to bit 3; 98 is then d = 5 and accepted once, and 39 is d = 64 and
// refused as too old. Call it only for authenticated packets, because a forged high id would push
// genuine ones out of the window.
Error DataChannel::acceptPacketID(uint32_t id) {
  std::lock_guard lk(mu_);
  if (!recvSeen_) {
    recvHighest_ = id, recvWindow_ = 1, recvSeen_ = true;
    return {};
  }
  if (id > recvHighest_) {
    uint32_t d = id - recvHighest_;
    // A jump of 64 or more leaves nothing of the old window, and shifting a 64-bit value that far
    // is undefined.
    recvWindow_ = d < 64 ? (recvWindow_ << d) | 1 : 1;
    recvHighest_ = id;
    return {};
  }
  uint32_t d = recvHighest_ - id;
  if (d >= 64 || (recvWindow_ >> d) & 1) return Error(Errorf("openvpn replayed data packet id %d", id));
  recvWindow_ |= uint64_t(1) << d;
  return {};
}

Result<std::vector<uint8_t>> DataChannel::Encrypt(std::span<const uint8_t> payload) {
  // The id is used up even if a later step fails, which leaves a gap in the numbering instead of
  // repeating a nonce.
  auto id = nextPacketID();
  if (!id) return Fail(id.error());
  const size_t H = header_.size(), n = payload.size();
  Impl& k = *impl_;
  if (k.aead) {
    // The layout is header, id, tag, ciphertext. A 100-byte payload with a 4-byte header takes 4 +
    // 4 + 16 + 100 = 124 bytes.
    std::vector<uint8_t> out(H + 4 + kTagSize + n);
    std::memcpy(out.data(), header_.data(), H);
    putID(out.data() + H, *id);
    std::array<uint8_t, 12> nonce = k.sendImplicitIV;
    putID(nonce.data(), *id);
    std::lock_guard lk(k.send->mu);
    EVP_CIPHER_CTX* c = k.send->ctx;
    int len = 0;
    // The update with a null output feeds header and id as additional data: authenticated, but
    // sent unencrypted. The tag exists only after the final call, so it is fetched last.
    bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_EncryptUpdate(c, nullptr, &len, out.data(), int(H + 4)) == 1 &&
              (n == 0 || EVP_EncryptUpdate(c, out.data() + H + 4 + kTagSize, &len, payload.data(), int(n)) == 1) &&
              EVP_EncryptFinal_ex(c, out.data() + H + 4 + kTagSize, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out.data() + H + 4) == 1;
    if (!ok) return Fail("openvpn data channel seal failed");
    return out;
  }
  const size_t A = k.authSize;
  // Padding is 1 to 16 bytes. n = 100 gives 104 % 16 = 8 and p = 8; n = 12 fills its block exactly
  // and gets a whole extra one, p = 16, so the last byte is always a padding length.
  const size_t p = kBlock - ((4 + n) % kBlock);
  std::vector<uint8_t> out(H + A + kBlock + 4 + n + p);
  std::memcpy(out.data(), header_.data(), H);
  uint8_t* iv = out.data() + H + A;
  if (auto e = k.fillCBCIV(iv, kBlock)) return Fail(e);
  uint8_t* body = iv + kBlock;
  putID(body, *id);
  if (n) std::memcpy(body + 4, payload.data(), n);
  std::memset(body + 4 + n, int(p), p);
  {
    std::lock_guard lk(k.send->mu);
    EVP_CIPHER_CTX* c = k.send->ctx;
    int len = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(c, body, &len, body, int(4 + n + p)) != 1)
      return Fail("openvpn data channel encryption failed");
  }
  // The HMAC covers the IV and the ciphertext, not the header, so it has to run after the in-place
  // encryption.
  if (!k.sendMAC.sum(std::span<const uint8_t>(iv, kBlock + 4 + n + p), out.data() + H, A))
    return Fail("openvpn data channel hmac failed");
  return out;
}

Result<std::span<uint8_t>> DataChannel::Decrypt(std::span<uint8_t> packet) {
  auto hs = dataPacketHeaderSize(packet);
  if (!hs) return Fail(hs.error());
  const size_t H = *hs;
  Impl& k = *impl_;
  if (k.aead) {
    if (packet.size() < H + 4 + kTagSize + 1) return Fail("openvpn data packet too short");
    const uint32_t id = getID(packet.data() + H);
    std::array<uint8_t, 12> nonce = k.recvImplicitIV;
    putID(nonce.data(), id);
    uint8_t* ct = packet.data() + H + 4 + kTagSize;
    const size_t n = packet.size() - (H + 4 + kTagSize);
    {
      std::lock_guard lk(k.recv->mu);
      EVP_CIPHER_CTX* c = k.recv->ctx;
      int len = 0;
      // The plaintext replaces the ciphertext before the tag is checked, so after a failure the
      // buffer holds unverified bytes and must not be used.
      bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                EVP_DecryptUpdate(c, nullptr, &len, packet.data(), int(H + 4)) == 1 &&
                EVP_DecryptUpdate(c, ct, &len, ct, int(n)) == 1 &&
                EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), packet.data() + H + 4) == 1 &&
                EVP_DecryptFinal_ex(c, ct + n, &len) == 1;
      if (!ok) return Fail("cipher: message authentication failed");
    }
    if (auto e = acceptPacketID(id)) return Fail(e);
    return std::span<uint8_t>(ct, n);
  }
  const size_t A = k.authSize;
  if (packet.size() < H + A + 2 * kBlock) return Fail("openvpn CBC data packet too short");
  std::array<uint8_t, 64> mac;
  auto covered = std::span<const uint8_t>(packet).subspan(H + A);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Checking before decryption means
  // that padding errors arise only for packets that passed the HMAC.
  if (!k.recvMAC.sum(covered, mac.data(), A) || CRYPTO_memcmp(mac.data(), packet.data() + H, A) != 0)
    return Fail("openvpn CBC data packet HMAC authentication failed");
  uint8_t* iv = packet.data() + H + A;
  uint8_t* body = iv + kBlock;
  const size_t m = packet.size() - (H + A + kBlock);
  if (m % kBlock != 0) return Fail("invalid openvpn CBC ciphertext length");
  {
    std::lock_guard lk(k.recv->mu);
    EVP_CIPHER_CTX* c = k.recv->ctx;
    int len = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 || EVP_DecryptUpdate(c, body, &len, body, int(m)) != 1)
      return Fail("openvpn data channel decryption failed");
  }
  // pkcs7Unpad
  if (m == 0 || m % kBlock != 0) return Fail("invalid openvpn CBC padding length");
  const size_t p = body[m - 1];
  if (p < 1 || p > kBlock || p > m) return Fail("invalid openvpn CBC padding");
  for (size_t i = m - p; i < m; ++i)
    if (body[i] != p) return Fail("invalid openvpn CBC padding");
  // For a 100-byte payload, m = 112 and p = 8 leave 104 bytes: the id and the payload. Exactly 4
  // bytes give an empty payload.
  const size_t plain = m - p;
  if (plain < 4) return Fail("openvpn CBC plaintext missing packet id");
  if (auto e = acceptPacketID(getID(body))) return Fail(e);
  return std::span<uint8_t>(body + 4, plain - 4);
}

// The result points into payload or into out, so keep both unchanged while it is in use; another
// call with the same out can invalidate it.
Result<std::span<const uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  static const bool ready = lzo_init() == LZO_E_OK;
  const Error failed("lzo decompression failed");
  if (payload.empty()) return Fail(failed);
  if (payload[0] == kLZOUncompressed) return payload.subspan(1);
  if (payload[0] != kLZOCompressed) return Fail(failed);
  if (payload.size() == 1) return std::span<const uint8_t>();
  if (!ready) return Fail(failed);
  // Bounded to one IP packet: a tiny input can claim far more output.
  out.resize(kMaxLZOOutput);
  // n goes in as the capacity and comes back as the size written; the decompressor fails instead
  // of writing past it.
  lzo_uint n = out.size();
  int r = lzo1x_decompress_safe(payload.data() + 1, payload.size() - 1, out.data(), &n, nullptr);
  if (r != LZO_E_OK) return Fail(failed);
  out.resize(n);
  return std::span<const uint8_t>(out);
}

}  // namespace korvel::openvpn
