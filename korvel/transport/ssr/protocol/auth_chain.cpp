// auth_chain_a and auth_chain_b: every frame's HMAC-MD5 masks the next frame's length and seeds its padding,
// and the payload runs through RC4 under a per-connection key; datagrams carry a key of their own.
#include <algorithm>

#include "korvel/common/base/base64.h"
#include "korvel/transport/shadowsocks/core/cipher.h"
#include "korvel/transport/shadowsocks/shadowstream/cipher.h"
#include "korvel/transport/ssr/protocol/auth.h"

namespace korvel::ssr::protocol {
namespace {

// Largest payload in one frame. Above 1440 bytes no padding is added, and below that payload and
// padding together reach at most 1470, so d + r stays within 2800 and clear of the 4096 that
// Decode rejects.
constexpr size_t kChainMaxData = 2800;
constexpr uint64_t kMixMod = 8589934609ull;

using Hash = std::array<uint8_t, 16>;

// One object held by the template and the instances made from it. Because they reach it through a
// shared_ptr, the const NewConnInstance can still advance counter.
struct chainShared {
  Base base;
  std::string salt;
  bool b = false;
  userData user;
  authCounter counter;
};

std::vector<uint8_t> rc4Key(std::span<const uint8_t> userKey, std::span<const uint8_t> hash) {
  return shadowsocks::core::Kdf(EncodeBase64(userKey, Base64::Std) + EncodeBase64(hash, Base64::Std), 16);
}

// Bigger payloads draw from a smaller padding range. The bounds are strict: n = 1300 still takes
// the % 127 branch and gets 0 to 126 bytes, while n = 1301 gets 0 to 30.
uint64_t chainARange(size_t n, tools::XorShift128Plus& g) {
  if (n > 1300) return g.Next() % 31;
  if (n > 900) return g.Next() % 127;
  if (n > 400) return g.Next() % 521;
  return g.Next() % 1021;
}

class authChain final : public Protocol {
 public:
  explicit authChain(std::shared_ptr<chainShared> s) : s_(std::move(s)) {}

  ProtocolPtr NewConnInstance(std::span<const uint8_t> iv) const override {
    auto p = std::make_shared<authChain>(s_);
    p->data_ = s_->counter.next();
    p->iv_.assign(iv.begin(), iv.end());
    // randDataLength divides by the sizes of the b lists, so they must be filled before the first
    // stream frame. Packet instances skip this because the datagram path doesn't use them.
    if (s_->b) p->initDataSize();
    return p;
  }
  ProtocolPtr NewPacketInstance() const override { return std::make_shared<authChain>(s_); }

  Error Encode(Bytes& dst, std::span<const uint8_t> data) override {
    // Runs once per connection, even for empty data. The first head bytes travel behind the auth
    // header and the rest follows as ordinary frames.
    if (!hasSentHeader_) {
      const size_t head = getDataLength(data, rnd_);
      packAuthData(dst, data.first(head));
      data = data.subspan(head);
      hasSentHeader_ = true;
    }
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kChainMaxData);
      packData(dst, data.first(n));
      data = data.subspan(n);
    }
    return {};
  }

  Error Decode(Bytes& dst, Bytes& src) override {
    // decrypter_ exists only after packAuthData has run, so decoding before the first Encode is
    // reported as a checksum error. Once rawTrans_ is set, later input is passed on unchanged.
    if (rawTrans_ || !decrypter_) {
      if (!rawTrans_) return ErrAuthChainChecksum();
      dst.insert(dst.end(), src.begin(), src.end());
      src.clear();
      return {};
    }
    size_t at = 0;
    while (src.size() - at > 4) {
      const uint8_t* f = src.data() + at;
      const size_t d = tools::LE16(f) ^ tools::LE16(&lastServerHash_[14]);
      // Whenever this draws, it first reseeds from the hash and d, so an incomplete frame gets the
      // same r when Decode sees it again with more bytes.
      const size_t r = randDataLength(d, lastServerHash_, randomServer_);
      const size_t l = d + r;
      if (l >= 4096) {
        rawTrans_ = true;
        src.clear();
        return ErrAuthChainLength();
      }
      // A frame is 2 length bytes, l bytes of body and 2 MAC bytes: d = 100 and r = 50 need 154. A
      // partial frame stays in src, with no state advanced.
      if (src.size() - at < l + 4) break;
      Bytes key = s_->user.userKey;
      key.resize(key.size() + 4);
      // The frame number is part of the MAC key, so a repeated, dropped or reordered frame fails
      // the check.
      tools::PutLE32(&key[key.size() - 4], recvID_);
      auto h = tools::HmacMD5(key, std::span(f, l + 2));
      if (h[0] != f[l + 2] || h[1] != f[l + 3]) {
        rawTrans_ = true;
        src.clear();
        return ErrAuthChainChecksum();
      }
      // All 16 bytes are kept although two were sent; bytes 14 and 15 unmask the next length. This
      // must wait until r has been computed from the previous hash.
      lastServerHash_ = h;
      size_t p = 2;
      // Continues the sequence that randDataLength seeded, so nothing may draw in between. With r
      // = 50 the payload starts at offset 2 to 51, and the remaining padding follows it.
      if (d > 0 && r > 0) p = static_cast<size_t>((randomServer_.Next() % kMixMod) % r) + 2;
      plain_.resize(d);
      // Only payload passes through RC4; running padding through it would shift the keystream for
      // later frames.
      decrypter_->XORKeyStream(plain_.data(), f + p, d);
      if (recvID_ == 1) {
        // The node's first frame opens with two bytes that are not data.
        if (d < 2) {
          rawTrans_ = true;
          src.clear();
          return ErrAuthChainLength();
        }
        // The two bytes are dropped after decryption, so they have still advanced the keystream.
        dst.insert(dst.end(), plain_.begin() + 2, plain_.end());
      } else {
        dst.insert(dst.end(), plain_.begin(), plain_.end());
      }
      ++recvID_;
      at += l + 4;
    }
    dropFront(src, at);
    return {};
  }

  // Layout: encrypted payload, r random bytes, 3 random bytes, the masked 4-byte user id and 1
  // check byte. 100 bytes with r = 20 become 128. The 3 bytes are sent in clear because their HMAC
  // yields r, the RC4 key and the id mask.
  Error EncodePacket(Bytes& dst, std::span<const uint8_t> data) override {
    uint8_t a[3];
    tools::RandBytes(a);
    const Hash m = tools::HmacMD5(s_->base.Key, a);
    randomClient_.InitFromBin(m);
    const size_t r = randomClient_.Next() % 127;
    shadowstream::RC4 rc4(rc4Key(s_->user.userKey, m));
    const size_t at = dst.size();
    dst.resize(at + data.size() + r);
    rc4.XORKeyStream(&dst[at], data.data(), data.size());
    tools::RandBytes(std::span(dst).subspan(at + data.size(), r));
    dst.insert(dst.end(), a, a + 3);
    const size_t uid = dst.size();
    dst.resize(uid + 4);
    tools::PutLE32(&dst[uid], tools::LE32(s_->user.userID.data()) ^ tools::LE32(m.data()));
    // Covers the datagram from at onwards, leaving out whatever dst held before.
    const Hash check = tools::HmacMD5(s_->user.userKey, std::span(dst).subspan(at));
    dst.push_back(check[0]);
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override {
    const size_t n = pkt.size();
    if (n < 9) return Fail(ErrAuthChainLength());
    const Hash check = tools::HmacMD5(s_->user.userKey, pkt.first(n - 1));
    if (check[0] != pkt[n - 1]) return Fail(ErrAuthChainChecksum());
    // Here the HMAC input is all 7 bytes before the check byte, not 3 as in EncodePacket, so the
    // two directions have different formats.
    const Hash m = tools::HmacMD5(s_->base.Key, pkt.subspan(n - 8, 7));
    randomServer_.InitFromBin(m);
    const size_t r = randomServer_.Next() % 127;
    // The 8 trailing bytes and the padding must fit. With n = 128 and r = 20, 100 payload bytes
    // remain and are decrypted in place, so the result points into pkt.
    if (n < 8 + r) return Fail(ErrAuthChainLength());
    shadowstream::RC4 rc4(rc4Key(s_->user.userKey, m));
    auto out = pkt.first(n - 8 - r);
    rc4.XORKeyStream(out.data(), out.data(), out.size());
    return out;
  }

 private:
  // Sender and receiver must make the same draws in the same order, since r isn't transmitted. At
  // n = 1440 the two variants differ: b returns 0, the other still draws.
  size_t randDataLength(size_t n, const Hash& hash, tools::XorShift128Plus& g) const {
    if (!s_->b) {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(hash, n);
      return static_cast<size_t>(chainARange(n, g));
    }
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(hash, n);
    const size_t o = static_cast<size_t>(s_->base.Overhead);
    const size_t p1 = static_cast<size_t>(std::lower_bound(dataSizeList_.begin(), dataSizeList_.end(), n + o) -
                                          dataSizeList_.begin());
    // Starts at the first size that holds n + o and steps forward at random. With sizes 200, 500,
    // 900, 1300, n = 400 and o = 4, p1 is 1; a draw of 1 picks 900 and gives 496 bytes of padding.
    const size_t f1 = p1 + static_cast<size_t>(g.Next() % dataSizeList_.size());
    if (f1 < dataSizeList_.size()) return dataSizeList_[f1] - n - o;
    const size_t p2 = static_cast<size_t>(std::lower_bound(dataSizeList2_.begin(), dataSizeList2_.end(), n + o) -
                                          dataSizeList2_.begin());
    const size_t f2 = p2 + static_cast<size_t>(g.Next() % dataSizeList2_.size());
    if (f2 < dataSizeList2_.size()) return dataSizeList2_[f2] - n - o;
    // Only the largest possible draw gets past this line. With 8 sizes and p2 = 5, draws 3 to 6
    // give no padding and draw 7 goes to chainARange.
    if (f2 < p2 + dataSizeList2_.size() - 1) return 0;
    return static_cast<size_t>(chainARange(n, g));
  }

  void initDataSize() {
    dataSizeList_.clear();
    dataSizeList2_.clear();
    // The lists depend on Key alone, so both ends can derive the same ones. InitFromBin aborts on
    // a Key shorter than 16 bytes.
    randomServer_.InitFromBin(s_->base.Key);
    const uint64_t c1 = randomServer_.Next() % 8 + 4;
    // The chained remainders give 0 to 1439: 2300 becomes 260, and 1500 becomes 60. The first list
    // gets 4 to 11 entries, the second 8 to 23, so neither is empty.
    for (uint64_t i = 0; i < c1; ++i) dataSizeList_.push_back(static_cast<size_t>(randomServer_.Next() % 2340 % 2040 % 1440));
    std::sort(dataSizeList_.begin(), dataSizeList_.end());
    const uint64_t c2 = randomServer_.Next() % 16 + 8;
    for (uint64_t i = 0; i < c2; ++i) dataSizeList2_.push_back(static_cast<size_t>(randomServer_.Next() % 2340 % 2040 % 1440));
    std::sort(dataSizeList2_.begin(), dataSizeList2_.end());
  }

  void packAuthData(Bytes& out, std::span<const uint8_t> h) {
    Bytes k1 = iv_;
    k1.insert(k1.end(), s_->base.Key.begin(), s_->base.Key.end());
    uint8_t nonce[4];
    tools::RandBytes(nonce);
    // The hash is used in pieces: bytes 0 to 7 are sent, 8 to 11 mask the user id, and 14 and 15
    // mask the length of the first frame.
    lastClientHash_ = tools::HmacMD5(k1, nonce);
    const auto key = rc4Key(s_->user.userKey, lastClientHash_);
    encrypter_ = std::make_unique<shadowstream::RC4>(key);
    // Same key, but separate objects, because each direction advances its own keystream.
    decrypter_ = std::make_unique<shadowstream::RC4>(key);
    out.insert(out.end(), nonce, nonce + 4);
    out.insert(out.end(), lastClientHash_.begin(), lastClientHash_.begin() + 8);
    const size_t uid = out.size();
    out.resize(uid + 4);
    tools::PutLE32(&out[uid], tools::LE32(s_->user.userID.data()) ^ tools::LE32(&lastClientHash_[8]));
    putEncryptedData(out, s_->user.userKey, s_->salt, data_, static_cast<uint16_t>(s_->base.Overhead), 0);
    // Covers the masked id and the 16 bytes after it. Four bytes are sent as the header's tag, and
    // the whole hash starts the chain that Decode follows.
    lastServerHash_ = tools::HmacMD5(s_->user.userKey, std::span(out).subspan(uid, 20));
    out.insert(out.end(), lastServerHash_.begin(), lastServerHash_.begin() + 4);
    packData(out, h);
  }

  void packData(Bytes& out, std::span<const uint8_t> d) {
    Bytes key = s_->user.userKey;
    key.resize(key.size() + 4);
    tools::PutLE32(&key[key.size() - 4], packID_++);
    const size_t at = out.size();
    out.resize(at + 2);
    tools::PutLE16(&out[at], static_cast<uint32_t>(d.size() ^ tools::LE16(&lastClientHash_[14])));
    // Must come before lastClientHash_ is replaced below, and before the offset draw, which
    // continues the sequence seeded here.
    const size_t r = randDataLength(d.size(), lastClientHash_, randomClient_);
    // A frame without payload draws no offset, just as Decode skips the draw when d is 0.
    if (d.empty()) {
      out.resize(at + 2 + r);
      tools::RandBytes(std::span(out).subspan(at + 2, r));
    } else if (r < 1) {
      out.resize(at + 2 + d.size());
      encrypter_->XORKeyStream(&out[at + 2], d.data(), d.size());
    } else {
      // Splits the padding around the payload: with r = 50 and s = 20, 20 random bytes precede it
      // and 30 follow.
      const size_t s = static_cast<size_t>((randomClient_.Next() % kMixMod) % r);
      out.resize(at + 2 + r + d.size());
      tools::RandBytes(std::span(out).subspan(at + 2, s));
      encrypter_->XORKeyStream(&out[at + 2 + s], d.data(), d.size());
      tools::RandBytes(std::span(out).subspan(at + 2 + s + d.size(), r - s));
    }
    lastClientHash_ = tools::HmacMD5(key, std::span(out).subspan(at));
    out.insert(out.end(), lastClientHash_.begin(), lastClientHash_.begin() + 2);
  }

  std::shared_ptr<chainShared> s_;
  authData data_;
  Bytes iv_;
  tools::Rand rnd_;
  bool hasSentHeader_ = false;
  bool rawTrans_ = false;
  Hash lastClientHash_{}, lastServerHash_{};
  std::unique_ptr<shadowstream::RC4> encrypter_, decrypter_;
  tools::XorShift128Plus randomClient_, randomServer_;
  std::vector<size_t> dataSizeList_, dataSizeList2_;
  Bytes plain_;
  // Frame numbers mixed into the MAC keys, one per direction. packData and Decode each advance
  // their own.
  uint32_t packID_ = 1, recvID_ = 1;
};

ProtocolPtr makeChain(const Base& b, std::string salt, bool isB) {
  auto s = std::make_shared<chainShared>();
  s->base = b;
  s->salt = std::move(salt);
  s->b = isB;
  // Reads s->salt because the parameter has already been moved from.
  s->user = initUserData(b, s->salt, nullptr);
  return std::make_shared<authChain>(std::move(s));
}

}  // namespace

ProtocolPtr newAuthChainA(const Base& b) { return makeChain(b, "auth_chain_a", false); }
ProtocolPtr newAuthChainB(const Base& b) { return makeChain(b, "auth_chain_b", true); }

}  // namespace korvel::ssr::protocol
