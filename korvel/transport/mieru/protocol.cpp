/*
 * Builds and reads the pieces of a mieru segment: keys from password and time, nonces that carry a
 * user hint, the fixed-size metadata block, sealed payloads, and the configurable traffic shape. A
 * password hash goes through KeysAround to give the keys for neighbouring time slots. A nonce
 * comes from NewNonce and is stepped with Increment. For a low-entropy payload, MakeLowEntropy
 * must fill the metadata before it is encoded and before SealPayload runs, because the receiver
 * undoes the spreading from those same fields. A traffic pattern travels as base64 protobuf text
 * and is turned by ShapingOf into the concrete limits NewNonce reads.
 */
#include "korvel/transport/mieru/protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <bit>
#include <cstring>
#include <random>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/format.h"

namespace korvel::mieru {

// Hashes password, a zero byte, then username. The separator keeps pairs such as "ab" + "c" and
// "a" + "bc" from giving the same input.
std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username) {
  std::string in(password);
  in.push_back('\0');
  in.append(username);
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out.data());
  // The joined buffer holds the password in clear, so it is wiped before its memory is released; a
  // plain memset could be optimised away here.
  OPENSSL_cleanse(in.data(), in.size());
  return out;
}

// Rounds to the nearest multiple of the slot length, with an exact half going up. Were a slot 10
// seconds, 25 would give q 2 and r 5, hence 30.
int64_t RoundToSlot(int64_t t) {
  int64_t q = t / SlotSeconds, r = t % SlotSeconds;
  // C++ division truncates toward zero, so a negative time leaves a negative remainder. Moving to
  // the floor keeps rounding uniform: with 10-second slots, -3 becomes q -1 and r 7, which rounds
  // to 0.
  if (r < 0) {
    r += SlotSeconds;
    --q;
  }
  return (r * 2 >= SlotSeconds ? q + 1 : q) * SlotSeconds;
}

// Takes the slot as a time in seconds, already rounded by RoundToSlot, not as a slot index. Both
// ends must pass the identical value, since its big-endian bytes are hashed into the PBKDF2 salt
// and a difference of one second yields an unrelated key.
Key DeriveKey(std::span<const uint8_t, 32> hashed, int64_t slot) {
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(static_cast<uint64_t>(slot) >> (56 - 8 * i));
  uint8_t salt[32];
  SHA256(be, sizeof be, salt);
  Key k{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed.data()), 32, salt, sizeof salt, 64, EVP_sha256(), KeySize,
                    k.data());
  return k;
}

// Returns the keys for the previous, nearest and next slot, in that order. The neighbours let a
// peer whose clock rounds to an adjacent slot still be matched; the middle key is the one for the
// local time.
std::array<Key, 3> KeysAround(std::span<const uint8_t, 32> hashed, std::chrono::system_clock::time_point now) {
  const int64_t t =
      RoundToSlot(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return {DeriveKey(hashed, t - SlotSeconds), DeriveKey(hashed, t), DeriveKey(hashed, t + SlotSeconds)};
}

namespace {
// Only the first 16 nonce bytes enter the hash, so writing the result into bytes 20 to 23 does not
// change the hint computed from the same nonce later.
std::array<uint8_t, 4> hintOf(const Nonce& n, std::string_view username) {
  std::string in(username);
  in.append(reinterpret_cast<const char*>(n.data()), 16);
  uint8_t h[32];
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), h);
  return {h[0], h[1], h[2], h[3]};
}
}  // namespace

// Must come after the last change to the first 16 bytes, or CheckUserHint will compute a different
// hash.
void ApplyUserHint(Nonce& n, std::string_view username) {
  auto h = hintOf(n, username);
  std::memcpy(n.data() + 20, h.data(), 4);
}

// Tells whether a nonce was stamped for this username, without trying a key. It applies to a nonce
// as stamped: Increment alters the tail bytes where the hint sits. Four matching bytes can also
// occur by chance, so decryption still has to confirm the user.
bool CheckUserHint(const Nonce& n, std::string_view username) {
  auto h = hintOf(n, username);
  return CRYPTO_memcmp(n.data() + 20, h.data(), 4) == 0;
}

// Treats the nonce as one big-endian counter and stops at the first byte that does not wrap: a
// tail of 01 ff becomes 02 00. A nonce of nothing but ff bytes wraps to zero.
void Increment(Nonce& n) {
  for (size_t i = NonceSize; i-- > 0;) {
    if (++n[i] != 0) break;
  }
}

// Writes the ciphertext followed by the tag, so out needs room for plain.size() + TagSize bytes.
// No associated data is bound in. A nonce must not be used twice with the same key.
void Seal(const Key& k, const Nonce& n, std::span<const uint8_t> plain, uint8_t* out) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), nullptr, 0, nullptr, n.data(),
                                             k.data());
}

// Returns false when the input is shorter than a tag or fails authentication; out must not be used
// then. On success out receives sealed.size() - TagSize bytes.
bool Open(const Key& k, const Nonce& n, std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < TagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                    n.data(), k.data()) == 0;
}

namespace {
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte promotes to signed int, where moving a value of
// 128 or more up by 24 bits would not fit.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

uint32_t MinutesOf(std::chrono::system_clock::time_point t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count());
}

// Bytes 0 to 13 are laid out alike for both families, and from byte 14 on the session and data
// layouts differ. Low-entropy types also use byte 1 and bytes 25 to 31. Bytes a layout does not
// use stay zero. Offsets here must match DecodeMetadata.
std::array<uint8_t, MetadataSize> EncodeMetadata(const Metadata& m) {
  std::array<uint8_t, MetadataSize> b{};
  b[0] = static_cast<uint8_t>(m.Type);
  put32(&b[2], m.Timestamp);
  put32(&b[6], m.SessionID);
  put32(&b[10], m.Seq);
  if (IsSessionProto(m.Type)) {
    b[14] = m.Status;
    put16(&b[15], m.PayloadLen);
    b[17] = m.SuffixLen;
  } else {
    put32(&b[14], m.UnAckSeq);
    put16(&b[18], m.Window);
    b[20] = m.Fragment;
    b[21] = m.PrefixLen;
    put16(&b[22], m.PayloadLen);
    b[24] = m.SuffixLen;
    if (IsLowEntropyProto(m.Type)) {
      b[1] = m.LowEntropyMode;
      put32(&b[25], m.HalfMask);
      put16(&b[29], m.ExtractedLen);
      b[31] = m.MaskRotation;
    }
  }
  return b;
}

// Parses decrypted metadata and rejects values later steps could not handle, so callers can size
// buffers from the lengths in the result.
Result<Metadata> DecodeMetadata(std::span<const uint8_t, MetadataSize> b, std::chrono::system_clock::time_point now) {
  Metadata m;
  if (b[0] > 11) return Fail(Errorf("mieru: unsupported protocol type %d", int{b[0]}));
  m.Type = static_cast<Proto>(b[0]);
  m.Timestamp = get32(&b[2]);
  // Widened to signed 64 bits so that a timestamp behind the local clock gives a negative
  // difference instead of wrapping. With the local minute at 1000, timestamps 999 to 1001 pass.
  const int64_t diff = int64_t{m.Timestamp} - int64_t{MinutesOf(now)};
  if (diff < -1 || diff > 1) return Fail(Error("mieru: timestamp out of range"));
  m.SessionID = get32(&b[6]);
  m.Seq = get32(&b[10]);
  if (IsSessionProto(m.Type)) {
    m.Status = b[14];
    m.PayloadLen = get16(&b[15]);
    m.SuffixLen = b[17];
    if (m.PayloadLen > MaxSessionPayload) return Fail(Error("mieru: session payload too long"));
  } else {
    m.UnAckSeq = get32(&b[14]);
    m.Window = get16(&b[18]);
    m.Fragment = b[20];
    m.PrefixLen = b[21];
    m.PayloadLen = get16(&b[22]);
    m.SuffixLen = b[24];
    if (IsLowEntropyProto(m.Type)) {
      m.LowEntropyMode = b[1];
      m.HalfMask = get32(&b[25]);
      m.ExtractedLen = get16(&b[29]);
      m.MaskRotation = b[31];
      // The mode is checked first because the expected bit count and the chunk size below both
      // depend on it.
      if (m.LowEntropyMode < 1 || m.LowEntropyMode > 4) return Fail(Error("mieru: invalid low-entropy mode"));
      // The half-mask must have exactly the bit count its mode implies, for example 20 for mode 2.
      // Fewer bits could not hold a full chunk.
      if (std::popcount(m.HalfMask) != 12 + 4 * m.LowEntropyMode || !ValidMaskRotation(m.MaskRotation))
        return Fail(Error("mieru: invalid low-entropy mask"));
      // For low-entropy types the size limit applies to the extracted length; the payload length
      // on the wire may be larger, but must be exactly what the expansion gives.
      if (m.ExtractedLen > MaxTCPPayload || m.PayloadLen != LowEntropyLen(m.LowEntropyMode, m.ExtractedLen))
        return Fail(Error("mieru: low-entropy lengths do not match"));
    } else if (m.PayloadLen > MaxTCPPayload) {
      return Fail(Error("mieru: payload too long"));
    }
  }
  return m;
}

// Size after spreading n bytes: a started chunk takes a whole 8-byte word. With 4-byte chunks, 10
// bytes need 3 words, so 24 bytes; zero bytes need none.
size_t LowEntropyLen(int mode, size_t n) {
  const size_t c = LowEntropyChunk(mode);
  return (n + c - 1) / c * 8;
}

// The reverse question: how many source bytes fit once spread into room. A partial word is
// unusable, so with 4-byte chunks a room of 30 holds 3 words, or 12 bytes.
size_t LowEntropyFit(int mode, size_t room) { return room / 8 * LowEntropyChunk(mode); }

// Values 0 to 15 rotate right by that amount; 16, 32 and so on up to 240 rotate left by 1 to 15.
// Others, such as 17, are refused.
bool ValidMaskRotation(int r) { return (r >= 0 && r <= 15) || (r % 16 == 0 && r / 16 >= 1 && r / 16 <= 15); }

// Shuffles the 32 bit positions and sets the first 12 + 4 * mode of them, so the bit count is
// exact and only the placement is random. Mode 1 sets 16 bits, mode 4 sets 28.
uint32_t RandomHalfMask(int mode) {
  uint8_t pos[32], r[32];
  for (int i = 0; i < 32; ++i) pos[i] = static_cast<uint8_t>(i);
  RAND_bytes(r, sizeof r);
  for (int i = 31; i > 0; --i) std::swap(pos[i], pos[r[i] % (i + 1)]);
  uint32_t m = 0;
  for (int i = 0; i < 12 + 4 * mode; ++i) m |= uint32_t{1} << pos[i];
  return m;
}

namespace {
// The mask of chunk i: the half-mask twice, rotated i times by the rotation (1-15 right, 16k left by k).
struct maskWalk {
  uint64_t m;
  int right = 0, left = 0;
  maskWalk(const Metadata& md) : m(uint64_t{md.HalfMask} << 32 | md.HalfMask) {
    if (md.MaskRotation <= 15) right = md.MaskRotation;
    else left = md.MaskRotation / 16;
  }
  // Returns the current mask and then rotates it, so chunk 0 sees the unrotated one. Rotation
  // keeps the number of set bits, which gives each chunk the same capacity. With rotation 0 the
  // mask never changes.
  uint64_t next() {
    const uint64_t cur = m;
    if (right) m = std::rotr(m, right);
    else if (left) m = std::rotl(m, left);
    return cur;
  }
};
}  // namespace

// Spreads each chunk over the set bits of a 64-bit mask and fills the remaining bits with padBit.
// The output must have room for LowEntropyLen bytes, as a short last chunk still writes 8.
void LowEntropyEncode(const Metadata& md, bool padBit, std::span<const uint8_t> src, uint8_t* out) {
  const size_t c = LowEntropyChunk(md.LowEntropyMode);
  maskWalk walk(md);
  for (size_t off = 0; off < src.size(); off += c, out += 8) {
    const uint64_t mask = walk.next();
    const size_t k = std::min(c, src.size() - off);
    uint64_t v = 0;
    for (size_t j = 0; j < k; ++j) v = v << 8 | src[off + j];
    // Mask positions start at 0 even when the padding is ones, so the loop below need only set
    // bits and may stop once v has run out.
    uint64_t w = padBit ? ~mask : 0;
    // Walks the mask from its lowest set bit, consuming v from its low end. With mask 1010 and v
    // 10, the 0 stays at bit 1 and the 1 lands on bit 3, giving 1000, or 1101 in those four bits
    // when padBit is set.
    for (uint64_t m = mask; m && v; m &= m - 1, v >>= 1)
      if (v & 1) w |= m & (~m + 1);
    for (int j = 0; j < 8; ++j) out[j] = static_cast<uint8_t>(w >> (56 - 8 * j));
  }
}

// Collects the bits under the mask back into a number and ignores the padding, so padBit need not
// be known. The mask sequence must start from the same metadata as the encoder's.
void LowEntropyDecode(const Metadata& md, std::span<const uint8_t> enc, uint8_t* out) {
  const size_t c = LowEntropyChunk(md.LowEntropyMode), n = md.ExtractedLen;
  maskWalk walk(md);
  for (size_t off = 0, at = 0; off < n && at + 8 <= enc.size(); off += c, at += 8) {
    const uint64_t mask = walk.next();
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w = w << 8 | enc[at + j];
    uint64_t v = 0;
    int bit = 0;
    // The lowest mask bit supplies bit 0 of v, mirroring the encoder: 1101 under mask 1010 reads 0
    // from bit 1 and 1 from bit 3, giving 10.
    for (uint64_t m = mask; m; m &= m - 1, ++bit)
      if (w & m & (~m + 1)) v |= uint64_t{1} << bit;
    // A short last chunk was packed into the low end of its word, so its k bytes are taken from
    // the low k bytes of v.
    const size_t k = std::min(c, n - off);
    for (size_t j = 0; j < k; ++j) out[off + j] = static_cast<uint8_t>(v >> (8 * (k - 1 - j)));
  }
}

// Picks a fresh mask and sets both lengths for n plaintext bytes. It leaves Type alone, so the
// caller must set a low-entropy type for these fields to be encoded.
void MakeLowEntropy(Metadata& md, int mode, int rotation, size_t n) {
  md.LowEntropyMode = static_cast<uint8_t>(mode);
  md.MaskRotation = static_cast<uint8_t>(rotation);
  md.HalfMask = RandomHalfMask(mode);
  md.ExtractedLen = static_cast<uint16_t>(n);
  md.PayloadLen = static_cast<uint16_t>(LowEntropyLen(mode, n));
}

// Appends to out, which may reallocate, so plain must not point into it. An empty payload adds
// nothing, not even a tag. md.PayloadLen must already match plain: its size for ordinary types,
// the spread size for low-entropy ones.
void SealPayload(const Key& k, const Nonce& n, const Metadata& md, bool padBit, std::span<const uint8_t> plain,
                 std::vector<uint8_t>& out) {
  if (plain.empty()) return;
  const size_t at = out.size();
  if (!IsLowEntropyProto(md.Type)) {
    out.resize(at + plain.size() + TagSize);
    Seal(k, n, plain, out.data() + at);
    return;
  }
  // Sealed as usual; only the ciphertext body is spread out, the tag follows as it is.
  std::vector<uint8_t> sealed(plain.size() + TagSize);
  Seal(k, n, plain, sealed.data());
  out.resize(at + md.PayloadLen + TagSize);
  LowEntropyEncode(md, padBit, std::span<const uint8_t>(sealed.data(), plain.size()), out.data() + at);
  std::memcpy(out.data() + at + md.PayloadLen, sealed.data() + plain.size(), TagSize);
}

// The region must be exactly the payload plus the tag. Low-entropy bodies are first gathered back
// into ordinary ciphertext, because the tag was computed before spreading. out needs ExtractedLen
// bytes for those types and PayloadLen for the others.
bool OpenPayload(const Key& k, const Nonce& n, const Metadata& md, std::span<const uint8_t> region, uint8_t* out) {
  if (region.size() != size_t{md.PayloadLen} + TagSize) return false;
  if (!IsLowEntropyProto(md.Type)) return Open(k, n, region, out);
  std::vector<uint8_t> sealed(size_t{md.ExtractedLen} + TagSize);
  LowEntropyDecode(md, region.first(md.PayloadLen), sealed.data());
  std::memcpy(sealed.data() + md.ExtractedLen, region.data() + md.PayloadLen, TagSize);
  return Open(k, n, sealed, out);
}

// Protobuf, just the wire types the message uses.
namespace {

// A cursor over one message. Once ok turns false it stays false and done() reports true, which
// ends the parse loop; values returned after a failure are placeholders.
struct reader {
  std::span<const uint8_t> b;
  size_t i = 0;
  bool ok = true;
  bool done() const { return i >= b.size() || !ok; }
  uint64_t varint() {
    uint64_t v = 0;
    // Seven bits per byte, at most ten bytes, which covers 64 bits. Running out of input or a
    // tenth byte that still asks for more is an error.
    for (int s = 0; s < 70; s += 7) {
      if (i >= b.size()) break;
      uint8_t c = b[i++];
      v |= uint64_t(c & 0x7f) << s;
      if (!(c & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  std::span<const uint8_t> bytes() {
    uint64_t n = varint();
    // Compared against the bytes left instead of adding n to i, since a huge n could wrap the sum
    // around and pass.
    if (!ok || n > b.size() - i) {
      ok = false;
      return {};
    }
    auto s = b.subspan(i, n);
    i += n;
    return s;
  }
  // Steps over a value by its wire type so unknown fields do not break parsing. Types other than
  // 0, 1, 2 and 5 have no length known here and fail the message.
  void skip(int wt) {
    if (wt == 0) varint();
    else if (wt == 2) bytes();
    else if (wt == 1 && b.size() - i >= 8) i += 8;
    else if (wt == 5 && b.size() - i >= 4) i += 4;
    else ok = false;
  }
};

// Calls field for each tag; it must return true after consuming the value, or false without having
// read anything, and the value is then skipped. A tag byte of 1a, for instance, is field 3 with
// wire type 2.
template <class F>
bool parseMessage(std::span<const uint8_t> b, F&& field) {
  reader r{b};
  while (!r.done()) {
    uint64_t tag = r.varint();
    if (!r.ok) break;
    const int num = int(tag >> 3), wt = int(tag & 7);
    if (num == 0) return false;
    if (!field(r, num, wt)) r.skip(wt);
  }
  return r.ok;
}

// Protobuf sends a negative int32 sign-extended to 64 bits; dropping the upper half restores it.
int32_t asInt32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast to char keeps the low eight bits, and the top one marks that more follow. 300
    // becomes ac 02.
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
// An unset value writes nothing while a set zero is written, so the decoder can tell the two
// apart. Negative values are sign-extended and take ten bytes.
void putInt(std::string& out, int num, std::optional<int32_t> v) {
  if (!v) return;
  putVarint(out, uint64_t(num) << 3);
  putVarint(out, static_cast<uint64_t>(static_cast<int64_t>(*v)));
}
void putBool(std::string& out, int num, std::optional<bool> v) {
  if (!v) return;
  putVarint(out, uint64_t(num) << 3);
  putVarint(out, *v ? 1 : 0);
}
void putBytes(std::string& out, int num, const std::string& s) {
  putVarint(out, uint64_t(num) << 3 | 2);
  putVarint(out, s.size());
  out += s;
}

}  // namespace

// Fields left out stay unset, and unknown numbers or unexpected wire types are skipped. Ranges are
// not checked here; that is the job of ValidateTrafficPattern.
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  auto d = DecodeBase64(text, Base64::Std, Base64Check::Exact);
  if (!d.ok) return Fail(Error("illegal base64 data"));
  const auto* data = reinterpret_cast<const uint8_t*>(d.bytes.data());
  TrafficPattern p;
  auto asBool = [](reader& r) { return r.varint() != 0; };
  bool ok = parseMessage(std::span(data, d.bytes.size()), [&](reader& r, int num, int wt) {
    if (num == 1 && wt == 0) p.Seed = asInt32(r.varint());
    else if (num == 2 && wt == 0) p.UnlockAll = asBool(r);
    else if (num == 3 && wt == 2) {
      TrafficPattern::FragmentPattern f;
      // The nested message has its own reader, so its failure has to be copied to the outer one by
      // hand or the broken field would be accepted.
      if (!parseMessage(r.bytes(), [&](reader& s, int n, int w) {
            if (n == 1 && w == 0) f.Enable = asBool(s);
            else if (n == 2 && w == 0) f.MaxSleepMs = asInt32(s.varint());
            else return false;
            return true;
          }))
        r.ok = false;
      p.TCPFragment = f;
    } else if (num == 4 && wt == 2) {
      TrafficPattern::NoncePattern f;
      if (!parseMessage(r.bytes(), [&](reader& s, int n, int w) {
            if (n == 1 && w == 0) f.Type = asInt32(s.varint());
            else if (n == 2 && w == 0) f.ApplyToAllUDPPacket = asBool(s);
            else if (n == 3 && w == 0) f.MinLen = asInt32(s.varint());
            else if (n == 4 && w == 0) f.MaxLen = asInt32(s.varint());
            else if (n == 5 && w == 2) {
              auto v = s.bytes();
              f.CustomHexStrings.emplace_back(reinterpret_cast<const char*>(v.data()), v.size());
            } else return false;
            return true;
          }))
        r.ok = false;
      p.Nonce = std::move(f);
    } else if (num == 5 && wt == 2) {
      TrafficPattern::PaddingPattern f;
      if (!parseMessage(r.bytes(), [&](reader& s, int n, int w) {
            if (n == 1 && w == 0) f.MaxMiddlePaddingLen = asInt32(s.varint());
            else if (n == 2 && w == 0) f.MaxEndPaddingLen = asInt32(s.varint());
            else return false;
            return true;
          }))
        r.ok = false;
      p.Padding = f;
    } else if (num == 6 && wt == 2) {
      TrafficPattern::LowEntropyPattern f;
      if (!parseMessage(r.bytes(), [&](reader& s, int n, int w) {
            if (n == 1 && w == 0) f.Mode = asInt32(s.varint());
            else if (n == 2 && w == 0) f.MaskRotation = asInt32(s.varint());
            else return false;
            return true;
          }))
        r.ok = false;
      p.LowEntropy = f;
    } else {
      return false;
    }
    return true;
  });
  if (!ok) return Fail(Error("cannot parse invalid wire-format data"));
  return p;
}

// Field numbers must stay in step with DecodeTrafficPattern. A group that is present but has
// nothing set is still written with length zero, so it comes back as present.
std::string EncodeTrafficPattern(const TrafficPattern& p) {
  std::string out;
  putInt(out, 1, p.Seed);
  putBool(out, 2, p.UnlockAll);
  if (p.TCPFragment) {
    std::string s;
    putBool(s, 1, p.TCPFragment->Enable);
    putInt(s, 2, p.TCPFragment->MaxSleepMs);
    putBytes(out, 3, s);
  }
  if (p.Nonce) {
    std::string s;
    putInt(s, 1, p.Nonce->Type);
    putBool(s, 2, p.Nonce->ApplyToAllUDPPacket);
    putInt(s, 3, p.Nonce->MinLen);
    putInt(s, 4, p.Nonce->MaxLen);
    for (const auto& h : p.Nonce->CustomHexStrings) putBytes(s, 5, h);
    putBytes(out, 4, s);
  }
  if (p.Padding) {
    std::string s;
    putInt(s, 1, p.Padding->MaxMiddlePaddingLen);
    putInt(s, 2, p.Padding->MaxEndPaddingLen);
    putBytes(out, 5, s);
  }
  if (p.LowEntropy) {
    std::string s;
    putInt(s, 1, p.LowEntropy->Mode);
    putInt(s, 2, p.LowEntropy->MaskRotation);
    putBytes(out, 6, s);
  }
  return EncodeBase64(out, Base64::Std);
}

namespace {
// Two digits make one byte, in either case; an odd length or another character gives nullopt.
// Empty text is valid and gives an empty vector.
std::optional<std::vector<uint8_t>> fromHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = nib(s[i]), b = nib(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(uint8_t(a << 4 | b));
  }
  return out;
}
}  // namespace

// Checks just the values that are set; the first violation is returned. The minimum and maximum
// are compared only when both are given, as a missing one is drawn later.
Error ValidateTrafficPattern(const TrafficPattern& p) {
  if (p.TCPFragment && p.TCPFragment->MaxSleepMs &&
      (*p.TCPFragment->MaxSleepMs < 0 || *p.TCPFragment->MaxSleepMs > 100))
    return Error("TCP fragment maxSleepMs must be between 0 and 100");
  if (p.Nonce) {
    const auto& n = *p.Nonce;
    if (n.Type && (*n.Type < 0 || *n.Type > 3)) return Errorf("invalid nonce type %d", *n.Type);
    // Twelve bytes keeps a shaped prefix clear of the user hint at bytes 20 to 23.
    if (n.MinLen && (*n.MinLen < 0 || *n.MinLen > 12)) return Error("nonce minLen must be between 0 and 12");
    if (n.MaxLen && (*n.MaxLen < 0 || *n.MaxLen > 12)) return Error("nonce maxLen must be between 0 and 12");
    if (n.MinLen && n.MaxLen && *n.MinLen > *n.MaxLen) return Error("nonce minLen must not exceed maxLen");
    for (const auto& h : n.CustomHexStrings) {
      auto b = fromHex(h);
      if (!b) return Errorf("nonce custom hex string %q is not valid hex", h);
      if (b->size() > 12) return Errorf("nonce custom hex string %q is longer than 12 bytes", h);
    }
  }
  if (p.Padding) {
    if (p.Padding->MaxMiddlePaddingLen && (*p.Padding->MaxMiddlePaddingLen < 0 || *p.Padding->MaxMiddlePaddingLen > 255))
      return Error("maxMiddlePaddingLen must be between 0 and 255");
    if (p.Padding->MaxEndPaddingLen && (*p.Padding->MaxEndPaddingLen < 0 || *p.Padding->MaxEndPaddingLen > 255))
      return Error("maxEndPaddingLen must be between 0 and 255");
  }
  if (p.LowEntropy) {
    if (p.LowEntropy->Mode && (*p.LowEntropy->Mode < 0 || *p.LowEntropy->Mode > 4))
      return Errorf("invalid low entropy mode %d", *p.LowEntropy->Mode);
    if (p.LowEntropy->MaskRotation) {
      const int r = *p.LowEntropy->MaskRotation;
      if (!(r >= 0 && r <= 15) && !(r % 16 == 0 && r / 16 >= 1 && r / 16 <= 15))
        return Errorf("invalid low entropy mask rotation %d", r);
    }
  }
  return {};
}

// Fills in whatever the pattern leaves open with drawn values. Configured values win over drawn
// ones, and without a seed the shape differs from call to call.
Shaping ShapingOf(const std::optional<TrafficPattern>& pattern) {
  TrafficPattern p = pattern.value_or(TrafficPattern{});
  std::mt19937 rng(p.Seed ? static_cast<uint32_t>(*p.Seed) : std::random_device{}());
  const bool wide = p.UnlockAll.value_or(false);
  Shaping s;
  // Takes one generator output per call whatever the range, so UnlockAll changes the spans without
  // shifting later draws to other outputs. Both ends are inclusive.
  auto draw = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)); };
  // Drawn in a fixed order, so one seed gives one shape whatever is set.
  const int fragDraw = draw(0, 3), sleepDraw = draw(0, wide ? 100 : 10);
  const int nonceDraw = draw(0, 2), minDraw = draw(0, 6), spanDraw = draw(0, 6);
  const int midDraw = draw(0, wide ? 255 : 64), endDraw = draw(0, wide ? 255 : 64);
  const int entropyDraw = draw(0, 4), rotationDraw = draw(0, 30);
  s.Fragment = p.TCPFragment && p.TCPFragment->Enable ? *p.TCPFragment->Enable : (wide && fragDraw == 0);
  s.MaxSleepMs = p.TCPFragment && p.TCPFragment->MaxSleepMs ? *p.TCPFragment->MaxSleepMs : sleepDraw;
  if (p.Nonce && p.Nonce->Type) s.NonceType = *p.Nonce->Type;
  else s.NonceType = nonceDraw;
  s.NonceAllUDP = p.Nonce && p.Nonce->ApplyToAllUDPPacket.value_or(false);
  s.NonceMin = p.Nonce && p.Nonce->MinLen ? *p.Nonce->MinLen : minDraw;
  // A drawn maximum builds on the minimum and is capped at 12: minimum 5 with a span of 4 gives 9.
  s.NonceMax = p.Nonce && p.Nonce->MaxLen ? *p.Nonce->MaxLen : std::min(12, s.NonceMin + spanDraw);
  if (s.NonceMax < s.NonceMin) s.NonceMax = s.NonceMin;
  if (p.Nonce)
    for (const auto& h : p.Nonce->CustomHexStrings)
      if (auto b = fromHex(h); b && b->size() <= 12) s.FixedPrefixes.push_back(std::move(*b));
  // NewNonce picks a prefix modulo the list size, so an empty list must never be paired with type
  // 3.
  if (s.NonceType == 3 && s.FixedPrefixes.empty()) s.NonceType = 0;
  s.MaxPrefix = p.Padding && p.Padding->MaxMiddlePaddingLen ? *p.Padding->MaxMiddlePaddingLen : midDraw;
  s.MaxSuffix = p.Padding && p.Padding->MaxEndPaddingLen ? *p.Padding->MaxEndPaddingLen : endDraw;
  // Left off unless asked for or unlocked: low-entropy segments cost up to twice the bytes.
  s.LowEntropyMode = p.LowEntropy && p.LowEntropy->Mode ? *p.LowEntropy->Mode : (wide ? entropyDraw : 0);
  // The 31 draws map onto the valid rotations: 0 to 15 stand as they are, 16 becomes 16 and 30
  // becomes 240.
  s.MaskRotation = p.LowEntropy && p.LowEntropy->MaskRotation ? *p.LowEntropy->MaskRotation
                                                               : (rotationDraw <= 15 ? rotationDraw : (rotationDraw - 15) * 16);
  if (s.LowEntropyMode < 0 || s.LowEntropyMode > 4) s.LowEntropyMode = 0;
  if (!ValidMaskRotation(s.MaskRotation)) s.MaskRotation = 0;
  return s;
}

// Starts from a fully random nonce and reshapes its leading bytes, for the first nonce or for
// those of a shape with NonceAllUDP. Type 0 leaves the random bytes as they are.
Nonce NewNonce(const Shaping& s, std::string_view username, bool first) {
  Nonce n{};
  RAND_bytes(n.data(), NonceSize);
  if (first || s.NonceAllUDP) {
    uint8_t r[2];
    RAND_bytes(r, 2);
    // Length between the two limits inclusive: with 2 and 6, a random byte of 13 gives 13 % 5 = 3,
    // so 5 bytes.
    const int len = s.NonceMin + (s.NonceMax > s.NonceMin ? r[0] % (s.NonceMax - s.NonceMin + 1) : 0);
    if (s.NonceType == 1) {
      // Maps a byte to printable ASCII, 0x20 to 0x7e: 200 % 95 is 10, giving 0x2a.
      for (int i = 0; i < len; ++i) n[i] = uint8_t(0x20 + n[i] % 95);
    } else if (s.NonceType == 2) {
      static constexpr char kSubset[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      // One is subtracted to leave out the terminating zero of the string literal.
      for (int i = 0; i < len; ++i) n[i] = uint8_t(kSubset[n[i] % (sizeof kSubset - 1)]);
    } else if (s.NonceType == 3) {
      // A fixed prefix is used at its full length; the length drawn above plays no part.
      const auto& pre = s.FixedPrefixes[r[1] % s.FixedPrefixes.size()];
      // An empty prefix has no data to copy from (memcpy from null is undefined even for 0 bytes).
      if (!pre.empty()) std::memcpy(n.data(), pre.data(), pre.size());
    }
  }
  // Comes last because the hint covers the first 16 bytes, which the shaping above may have
  // rewritten.
  ApplyUserHint(n, username);
  return n;
}

// Wraps a datagram as 00, a big-endian 16-bit length, the data, then ff, so boundaries survive in
// a stream. 300 bytes become 00 01 2c, the data and ff, 304 in total. The datagram must not exceed
// 65535 bytes, the most the length can express.
std::vector<uint8_t> FrameUDPDatagram(std::span<const uint8_t> d) {
  std::vector<uint8_t> out(d.size() + 4);
  out[0] = 0;
  out[1] = uint8_t(d.size() >> 8);
  out[2] = uint8_t(d.size());
  std::memcpy(out.data() + 3, d.data(), d.size());
  out.back() = 0xff;
  return out;
}

}  // namespace korvel::mieru
