/*
 * Decrypts the payload of an age file chunk by chunk. DecryptPayload derives the payload key from
 * the file key and the leading nonce, then opens each chunk under a nonce from setCounter that
 * encodes its position and whether it is last. Reordered or missing chunks therefore fail
 * authentication.
 */
#include <sodium.h>

#include "korvel/component/age/detail.h"

namespace korvel::age::detail {

namespace {

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr size_t kNonceSize = 16;

// 11-byte big-endian chunk counter and the last-chunk flag.
void setCounter(std::array<uint8_t, 12>& nonce, uint64_t counter, bool last) {
  nonce.fill(0);
  // Fills bytes 10 down to 3: counter 258 sets byte 10 to 2 and byte 9 to 1.
  for (int i = 10; i >= 3 && counter; --i, counter >>= 8) nonce[i] = static_cast<uint8_t>(counter & 0xff);
  nonce[11] = last ? 1 : 0;
}

}  // namespace

Result<std::string> DecryptPayload(std::string_view payload, std::span<const uint8_t> fileKey) {
  if (payload.size() < kNonceSize) return Fail("failed to read nonce: unexpected EOF");
  auto key = Hkdf({reinterpret_cast<const char*>(fileKey.data()), fileKey.size()}, payload.substr(0, kNonceSize),
                  "payload");
  payload.remove_prefix(kNonceSize);
  std::string out;
  // An upper bound on the plaintext, so out never reallocates and leaves no unwiped copy behind.
  out.reserve(payload.size() / (kChunkSize + kTagSize) * kChunkSize + kChunkSize);
  std::array<uint8_t, 12> nonce{};
  uint64_t counter = 0;
  Error err;
  for (;;) {
    if (payload.empty()) {
      // The stream ends only with a chunk marked last: this one was cut.
      err = Error("unexpected EOF");
      break;
    }
    size_t n = std::min(payload.size(), kChunkSize + kTagSize);
    // A file cut at a chunk boundary makes an earlier chunk look last; its tag then fails, as it
    // was sealed without the flag.
    bool last = n == payload.size();
    // An empty last chunk is valid only as the first one, where it stands for empty plaintext.
    if (last && n == kTagSize && counter != 0) {
      err = Error("last chunk is empty");
      break;
    }
    // Must come before the resize, where n - kTagSize would wrap around.
    if (n < kTagSize) {
      err = Error("failed to decrypt and authenticate payload chunk");
      break;
    }
    setCounter(nonce, counter, last);
    size_t at = out.size();
    out.resize(at + n - kTagSize);
    unsigned long long plainLen = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data() + at), &plainLen,
                                                  nullptr, reinterpret_cast<const unsigned char*>(payload.data()), n,
                                                  nullptr, 0, nonce.data(), key.data()) != 0) {
      // A full chunk with data after it may still be a final chunk followed by garbage.
      if (!last) {
        // This second try only picks the error message; its plaintext is never returned.
        setCounter(nonce, counter, true);
        if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data() + at),
                                                      &plainLen, nullptr,
                                                      reinterpret_cast<const unsigned char*>(payload.data()), n,
                                                      nullptr, 0, nonce.data(), key.data()) == 0) {
          err = Error("trailing data after end of encrypted file");
          break;
        }
      }
      err = Error("failed to decrypt and authenticate payload chunk");
      break;
    }
    payload.remove_prefix(n);
    ++counter;
    if (last) break;
  }
  sodium_memzero(key.data(), key.size());
  if (err) {
    // Chunks that did authenticate are wiped too, so a caller gets the whole plaintext or none.
    sodium_memzero(out.data(), out.size());
    return Fail(Error::Wrap("decrypt: " + err.Text(), {err}));
  }
  return out;
}

}  // namespace korvel::age::detail
