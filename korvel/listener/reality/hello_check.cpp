/*
 * Decides from a connection's first bytes whether they hold a ClientHello and whether its sender
 * knows the server's REALITY public key. ReadClientHello joins handshake records into one message
 * and asks for more until it is whole; RealityCheck::Open then derives a key from the hello's key
 * share and random and opens the session id with it. Neither keeps state between calls, so the
 * caller passes all the bytes received so far each time.
 */
#include "korvel/listener/reality/hello_check.h"

#include "korvel/component/ech/hpke/hpke.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/hello.h"
#include "korvel/component/tls/wire.h"

namespace korvel::listener::reality {

namespace {
constexpr size_t kMaxRecord = 16384 + 256;
constexpr size_t kMaxHello = 1 << 16;
}  // namespace

HelloStatus ReadClientHello(const std::string& sent, std::string& msg) {
  std::string hs;
  size_t at = 0;
  // at moves only past whole records, so it never exceeds sent.size() and the subtraction cannot
  // wrap.
  while (sent.size() - at >= 5) {
    auto type = static_cast<uint8_t>(sent[at]);
    size_t len = static_cast<uint8_t>(sent[at + 3]) << 8 | static_cast<uint8_t>(sent[at + 4]);
    if (type != 22 || sent[at + 1] != 3 || len == 0 || len > kMaxRecord) return HelloStatus::NotTLS;
    if (sent.size() - at - 5 < len) break;
    hs.append(sent, at + 5, len);
    at += 5 + len;
    if (hs.size() >= 4) {
      if (hs[0] != 1) return HelloStatus::NotTLS;
      // The message header is one type byte and a 24-bit length: 00 01 FC is 508, so want is 512.
      size_t want = 4 + (static_cast<size_t>(static_cast<uint8_t>(hs[1])) << 16 |
                         static_cast<size_t>(static_cast<uint8_t>(hs[2])) << 8 | static_cast<uint8_t>(hs[3]));
      if (want > kMaxHello) return HelloStatus::NotTLS;
      if (hs.size() >= want) {
        msg = hs.substr(0, want);
        return HelloStatus::Complete;
      }
    }
  }
  if (sent.size() > kMaxHello + 1024) return HelloStatus::NotTLS;
  return HelloStatus::More;
}

std::optional<std::string> RealityCheck::Open(const std::string& msg, std::chrono::system_clock::time_point now) const {
  auto ch = tls::ParseClientHello(msg);
  if (!ch || ch->sessionId.size() != 32 || ch->random.size() != 32) return std::nullopt;
  if (!serverNames.count(ch->ServerName())) return std::nullopt;
  const tls::Extension* ks = ch->Find(tls::ext::kKeyShare);
  if (!ks) return std::nullopt;
  // The client's X25519 share, or the X25519 half (last) of its hybrid one.
  std::string pub;
  tls::Reader r(ks->data);
  std::string_view list;
  if (!r.Vec(2, list)) return std::nullopt;
  tls::Reader l(list);
  uint16_t g;
  std::string_view k;
  // A plain X25519 share ends the search; a hybrid one is kept only while pub is still empty, and
  // the last 32 of its 1216 bytes are used.
  while (l.U16(g) && l.Vec(2, k)) {
    if (g == tls::kX25519 && k.size() == 32) {
      pub = k;
      break;
    }
    if (g == tls::kX25519MLKEM768 && k.size() == 1184 + 32 && pub.empty()) pub = k.substr(1184);
  }
  if (pub.empty()) return std::nullopt;
  auto shared = hpke::X25519(privateKey, pub);
  if (!shared) return std::nullopt;
  std::string_view random = ch->random;
  std::string authKey = tls::HKDFExpand(tls::Hash::SHA256, tls::HKDFExtract(tls::Hash::SHA256, random.substr(0, 20), *shared),
                                        "REALITY", 32);
  // The session id sits after the header (4), version (2), random (32) and its length (1).
  if (msg.size() < 71 || msg.compare(39, 32, ch->sessionId) != 0) return std::nullopt;
  std::string aad = msg;
  // The sender sealed the id while its own field was still zero, so the same 32 bytes are zeroed
  // to get matching associated data.
  aad.replace(39, 32, 32, '\0');
  auto aead = tls::AEAD::New(tls::kAES256GCM, authKey);
  if (!aead) return std::nullopt;
  // The 32-byte id is 16 bytes of plaintext and a 16-byte GCM tag; the last 12 bytes of the random
  // are the nonce.
  auto plain = (*aead)->Open(random.substr(20, 12), aad, ch->sessionId);
  if (!plain || plain->size() != 16) return std::nullopt;
  if (maxTimeDifference.count() > 0) {
    uint32_t t = static_cast<uint32_t>(static_cast<uint8_t>((*plain)[4])) << 24 |
                 static_cast<uint32_t>(static_cast<uint8_t>((*plain)[5])) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>((*plain)[6])) << 8 | static_cast<uint8_t>((*plain)[7]);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Only the low 32 bits travel: the difference is taken modulo 2^32.
    int64_t diff = static_cast<int32_t>(t - static_cast<uint32_t>(secs));
    // With t = 5 and a low clock word of 0xFFFFFFFB, diff is 10 seconds, not a jump of nearly
    // 2^32.
    if (std::chrono::seconds(diff < 0 ? -diff : diff) > maxTimeDifference) return std::nullopt;
  }
  std::array<uint8_t, 8> id{};
  for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>((*plain)[8 + i]);
  if (!shortIds.count(id)) return std::nullopt;
  return authKey;
}

}  // namespace korvel::listener::reality
