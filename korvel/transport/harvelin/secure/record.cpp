/*
 * Seals and opens length-prefixed encrypted records and decides how much random padding each one
 * gets. derive turns shared key material into two recordStates, and a sender calls seal while the
 * receiver calls openHeader to learn the body length and then openBody with that same header. Both
 * ends count records in sequence, which is the nonce and is not sent, so records must be opened in
 * the order they were sealed. paddingBudget::next keeps running totals and yields a padding size
 * within what seal accepts when its options pass Validate.
 */
#include "korvel/transport/harvelin/secure/record.h"

#include <cstring>
#include <string>

namespace korvel::harvelin::secure {
namespace {

// Puts seq big-endian into bytes 16 to 23 and leaves the rest zero, so 258 gives n[22] = 1 and
// n[23] = 2.
std::array<uint8_t, AEAD::NonceSize> nonceOf(uint64_t seq) {
  std::array<uint8_t, AEAD::NonceSize> n{};
  for (int i = 0; i < 8; ++i) n[16 + i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  return n;
}

// seal and the open calls refuse to work at this value, so sequence never wraps to zero and
// repeats a nonce under the same key.
constexpr uint64_t kSeqLimit = std::numeric_limits<uint64_t>::max();

// D followed by the sealed header: the body's associated data.
void bodyAD(std::span<const uint8_t> ad, std::span<const uint8_t> header, Bytes& out) {
  out.resize(ad.size() + header.size());
  if (!ad.empty()) std::memcpy(out.data(), ad.data(), ad.size());
  std::memcpy(out.data() + ad.size(), header.data(), header.size());
}

}  // namespace

const Error& ErrInvalidRecord() {
  static const Error* e = new Error("naive: invalid record");
  return *e;
}

const Error& ErrInvalidPadding() {
  static const Error* e = new Error("naive: invalid padding limits");
  return *e;
}

// Zero is valid in each field and makes next return no padding.
Error PaddingOptions::Validate() const {
  if (MaxPadding < 0 || MaxPadding > 256 || MaxPercent < 0 || MaxPercent > 100 || MaxTotal < 0)
    return ErrInvalidPadding();
  return {};
}

Error recordState::seal(std::span<const uint8_t> payload, std::span<const uint8_t> ad, size_t padding, Bytes& out) {
  // These checks come before out is touched, so a refused record leaves out and sequence as they
  // were. With them bodyLen is at most 16656 and fits the two-byte length field.
  if (sequence == kSeqLimit || payload.size() > MaxPayload || padding > MaxRecordPadding) return ErrInvalidRecord();
  size_t n = payload.size();
  size_t inner = 2 + n + padding;
  size_t bodyLen = inner + AEAD::TagSize;
  // Inner plaintext is built in the tail of out and sealed in place towards the front.
  size_t base = out.size();
  // Payload 5 and padding 3 give inner 10 and bodyLen 26: out grows by 18 + 26 + 10 = 54 bytes and
  // is later cut to 44. payload and ad must not point into out, since this resize may move its
  // storage.
  out.resize(base + HeaderSize + bodyLen + inner);
  uint8_t* plain = out.data() + base + HeaderSize + bodyLen;
  plain[0] = static_cast<uint8_t>(n >> 8);
  plain[1] = static_cast<uint8_t>(n);
  if (n) std::memcpy(plain + 2, payload.data(), n);
  if (padding) RandomBytes(std::span(plain + 2 + n, padding));
  uint8_t lenField[2] = {static_cast<uint8_t>(bodyLen >> 8), static_cast<uint8_t>(bodyLen)};
  auto nonce = nonceOf(sequence);
  uint8_t* header = out.data() + base;
  length.Seal(header, nonce, lenField, ad);
  uint8_t adBuf[64 + HeaderSize];
  Bytes adHeap;
  std::span<const uint8_t> bad;
  if (ad.size() <= 64) {
    if (!ad.empty()) std::memcpy(adBuf, ad.data(), ad.size());
    std::memcpy(adBuf + ad.size(), header, HeaderSize);
    bad = std::span<const uint8_t>(adBuf, ad.size() + HeaderSize);
  } else {
    bodyAD(ad, std::span<const uint8_t>(header, HeaderSize), adHeap);
    bad = adHeap;
  }
  // The nonce is the header's too, which works because derive gives length and body different
  // keys. The sealed header is associated data, tying this body to it.
  body.Seal(header + HeaderSize, nonce, std::span<const uint8_t>(plain, inner), bad);
  // Shrinking a vector does not erase its bytes, so the plaintext is wiped first.
  ClearBytes(std::span(plain, inner));
  out.resize(base + HeaderSize + bodyLen);
  ++sequence;
  return {};
}

Result<size_t> recordState::openHeader(std::span<const uint8_t, HeaderSize> header,
                                       std::span<const uint8_t> ad) const {
  if (sequence == kSeqLimit) return Fail(ErrInvalidRecord());
  auto nonce = nonceOf(sequence);
  uint8_t lenField[2];
  if (!length.Open(lenField, nonce, header, ad)) return Fail(ErrInvalidRecord());
  size_t L = static_cast<size_t>(lenField[0]) << 8 | lenField[1];
  // The smallest body is an empty payload without padding: 2 length bytes and the tag.
  if (L < MinBodySize || L > MaxBodySize) return Fail(ErrInvalidRecord());
  return L;
}

Result<std::span<const uint8_t>> recordState::openBody(std::span<const uint8_t, HeaderSize> header,
                                                       std::span<const uint8_t> sealed,
                                                       std::span<const uint8_t> ad, Bytes& plain) {
  if (sequence == kSeqLimit || sealed.size() < MinBodySize) return Fail(ErrInvalidRecord());
  auto nonce = nonceOf(sequence);
  uint8_t adBuf[64 + HeaderSize];
  Bytes adHeap;
  std::span<const uint8_t> bad;
  if (ad.size() <= 64) {
    if (!ad.empty()) std::memcpy(adBuf, ad.data(), ad.size());
    std::memcpy(adBuf + ad.size(), header.data(), HeaderSize);
    bad = std::span<const uint8_t>(adBuf, ad.size() + HeaderSize);
  } else {
    bodyAD(ad, header, adHeap);
    bad = adHeap;
  }
  plain.resize(sealed.size() - AEAD::TagSize);
  if (!body.Open(plain.data(), nonce, sealed, bad)) return Fail(ErrInvalidRecord());
  // A sealed body of 26 bytes opens to 10, and n = 5 then leaves 3 bytes of padding. The result
  // points into plain and lasts only until plain changes.
  size_t n = static_cast<size_t>(plain[0]) << 8 | plain[1];
  if (n > MaxPayload || n > plain.size() - 2 || plain.size() - 2 - n > MaxRecordPadding)
    return Fail(ErrInvalidRecord());
  ++sequence;
  return std::span<const uint8_t>(plain.data() + 2, n);
}

size_t paddingBudget::next(size_t n) {
  uint64_t add = n;
  // The total sticks at the maximum instead of wrapping, and it counts payload even when padding
  // is off.
  payload = payload > kSeqLimit - add ? kSeqLimit : payload + add;
  if (options.MaxPadding == 0 || options.MaxPercent == 0 || options.MaxTotal == 0) return 0;
  auto pct = static_cast<uint64_t>(options.MaxPercent);
  // Dividing before multiplying avoids overflow: 10 percent of 1250 is 10 * 12 + (10 * 50) / 100 =
  // 125.
  uint64_t allowed = pct * (payload / 100) + (pct * (payload % 100)) / 100;
  auto total = static_cast<uint64_t>(options.MaxTotal);
  if (used >= allowed || used >= total) return 0;
  uint64_t limit = std::min({allowed - used, static_cast<uint64_t>(options.MaxPadding), total - used});
  if (limit == 0) return 0;
  auto p = RandomBelow(static_cast<uint32_t>(limit + 1));
  used += p;
  return p;
}

// label may have at most 16 bytes, the room info keeps for it after the prefix and the zero byte.
statePair derive(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view label) {
  static constexpr std::string_view kInfo = "anytls-native-v1";
  uint8_t info[kInfo.size() + 1 + 16];
  std::memcpy(info, kInfo.data(), kInfo.size());
  info[kInfo.size()] = 0;
  std::memcpy(info + kInfo.size() + 1, label.data(), label.size());
  std::array<uint8_t, 128> okm;
  HKDF(ikm, salt, std::span<const uint8_t>(info, kInfo.size() + 1 + label.size()), okm);
  auto key = [&](size_t i) { return std::span<const uint8_t, 32>(okm.data() + 32 * i, 32); };
  statePair s{{AEAD(key(0)), AEAD(key(1)), 0}, {AEAD(key(2)), AEAD(key(3)), 0}};
  ClearBytes(okm);
  return s;
}

}  // namespace korvel::harvelin::secure
