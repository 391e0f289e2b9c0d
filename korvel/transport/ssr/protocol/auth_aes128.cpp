// auth_aes128_md5 and auth_aes128_sha1: a first frame that names the user and carries the connection identity
// AES-encrypted, then numbered frames under MACs keyed with the user key and the frame number.
#include "korvel/transport/ssr/protocol/auth.h"

namespace korvel::ssr::protocol {
namespace {

// Keeps full frames within the 8191 bytes that Decode accepts: at this size randLength adds at
// most 31 bytes, so a frame has at most 8100 + 31 + 9 = 8140.
constexpr size_t kAES128MaxData = 8100;

// What differs between the two protocols. The salt also enters the key of the encrypted block, so
// it has to match the protocol name exactly.
struct variant {
  std::string_view salt;
  Bytes (*hmac)(std::span<const uint8_t> key, std::span<const uint8_t> data);
  Bytes (*hashDigest)(std::string_view data);
};

Bytes hmacMD5(std::span<const uint8_t> k, std::span<const uint8_t> d) {
  auto h = tools::HmacMD5(k, d);
  return Bytes(h.begin(), h.end());
}
Bytes hmacSHA1(std::span<const uint8_t> k, std::span<const uint8_t> d) {
  auto h = tools::HmacSHA1(k, d);
  return Bytes(h.begin(), h.end());
}
Bytes md5(std::string_view d) {
  auto h = tools::MD5Sum(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  return Bytes(h.begin(), h.end());
}
Bytes sha1(std::string_view d) {
  auto h = tools::SHA1Sum(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  return Bytes(h.begin(), h.end());
}

// The shared state keeps a pointer to one of these, so they need static lifetime.
const variant kMD5{"auth_aes128_md5", &hmacMD5, &md5};
const variant kSHA1{"auth_aes128_sha1", &hmacSHA1, &sha1};

// One per configured node, shared by all instances made from it. The counter has to be common to
// them, or two connections could present the same identity.
struct aes128Shared {
  Base base;
  const variant* fn;
  userData user;
  authCounter counter;
};

class authAES128 final : public Protocol {
 public:
  explicit authAES128(std::shared_ptr<aes128Shared> s) : s_(std::move(s)) {}

  ProtocolPtr NewConnInstance(std::span<const uint8_t> iv) const override {
    auto p = std::make_shared<authAES128>(s_);
    // The new instance takes the next identity and starts its frame numbers afresh, while key and
    // user stay shared.
    p->data_ = s_->counter.next();
    p->iv_.assign(iv.begin(), iv.end());
    return p;
  }
  ProtocolPtr NewPacketInstance() const override { return std::make_shared<authAES128>(s_); }

  Error Encode(Bytes& dst, std::span<const uint8_t> data) override {
    // Taken before the first frame cuts its share off, because randLength decides by the size of
    // the whole write.
    const size_t full = data.size();
    if (!hasSentHeader_) {
      const size_t head = getDataLength(data, rnd_);
      packAuthData(dst, data.first(head));
      data = data.subspan(head);
      hasSentHeader_ = true;
    }
    // After the first frame, 19960 remaining bytes become frames of 8100, 8100 and 3760.
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kAES128MaxData);
      packData(dst, data.first(n), full);
      data = data.subspan(n);
    }
    return {};
  }

  Error Decode(Bytes& dst, Bytes& src) override {
    if (rawTrans_) {
      dst.insert(dst.end(), src.begin(), src.end());
      src.clear();
      return {};
    }
    size_t at = 0;
    // Length and its MAC take four bytes; with no more than that the loop waits for further input.
    while (src.size() - at > 4) {
      const uint8_t* f = src.data() + at;
      // recvID_ moves on after a complete frame, so a frame that arrives in parts is checked again
      // under the same key.
      const Bytes key = frameKey(recvID_);
      // The length has its own MAC, checked first, so that a corrupt length is not used to wait
      // for or slice data.
      auto mac = s_->fn->hmac(key, std::span(f, 2));
      if (mac[0] != f[2] || mac[1] != f[3]) {
        src.clear();
        return ErrAuthAES128MAC();
      }
      const size_t t = tools::LE16(f);
      if (t < 7 || t > 8191) {
        rawTrans_ = true;
        src.clear();
        return ErrAuthAES128Length();
      }
      if (src.size() - at < t) break;
      auto sum = s_->fn->hmac(key, std::span(f, t - 4));
      if (std::memcmp(sum.data(), f + t - 4, 4) != 0) {
        rawTrans_ = true;
        src.clear();
        return ErrAuthAES128Checksum();
      }
      ++recvID_;
      // Four header bytes, then the padding with its prefix. With 100 data bytes and 5 of padding,
      // t is 114 and start 10, leaving bytes 10 to 109. Padding that claims to reach past the
      // checksum yields no data.
      const size_t start = 4 + skipRandData(f + 4, false);
      if (start <= t - 4) dst.insert(dst.end(), f + start, f + t - 4);
      at += t;
    }
    dropFront(src, at);
    return {};
  }

  Error EncodePacket(Bytes& dst, std::span<const uint8_t> data) override {
    // dst may already hold other bytes, and the MAC must cover this packet alone.
    const size_t at = dst.size();
    dst.insert(dst.end(), data.begin(), data.end());
    dst.insert(dst.end(), s_->user.userID.begin(), s_->user.userID.end());
    auto mac = s_->fn->hmac(s_->user.userKey, std::span(dst).subspan(at));
    dst.insert(dst.end(), mac.begin(), mac.begin() + 4);
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override {
    if (pkt.size() < 4) return Fail(ErrAuthAES128Length());
    // Packets from the node are keyed with the node key and carry no user id, unlike those
    // EncodePacket builds with the user key.
    auto mac = s_->fn->hmac(s_->base.Key, pkt.first(pkt.size() - 4));
    if (std::memcmp(mac.data(), pkt.data() + pkt.size() - 4, 4) != 0) return Fail(ErrAuthAES128Checksum());
    return pkt.first(pkt.size() - 4);
  }

 private:
  // The user key followed by the frame number in little-endian order. Each frame thus has its own
  // key, and a lost, repeated or reordered frame fails its MAC.
  Bytes frameKey(uint32_t id) const {
    Bytes k = s_->user.userKey;
    k.resize(k.size() + 4);
    tools::PutLE32(&k[k.size() - 4], id);
    return k;
  }

  size_t randLength(size_t d, size_t full) {
    // Large writes get no padding.
    if (full >= static_cast<size_t>(32768 - s_->base.Overhead)) return 0;
    // The room left in 1460 bytes after the data and 9 bytes of framing. 1451 data bytes fill it
    // exactly and get no padding, 1000 get up to 450, and 2000 are past it and get up to 910. From
    // 2911 on it is at most 31, which also keeps the factor 2911 - d positive.
    const long v = 1460 - static_cast<long>(d) - 9;
    if (v == 0) return 0;
    if (v < 0) {
      if (v > -1460) return static_cast<size_t>(rnd_.Float64() * static_cast<double>(2911 - static_cast<long>(d)));
      return rnd_.Intn(32);
    }
    if (d > 900) return rnd_.Intn(static_cast<uint64_t>(v));
    return static_cast<size_t>(rnd_.Float64() * static_cast<double>(v));
  }

  void packData(Bytes& out, std::span<const uint8_t> d, size_t full) {
    const size_t r = randLength(d.size(), full);
    // Two bytes of length, two of its MAC, one of padding prefix and four of checksum make 9; from
    // 128 padding bytes on the prefix takes three, which makes 11.
    const size_t t = d.size() + r + (r < 128 ? 9 : 11);
    const Bytes key = frameKey(packID_++);
    const size_t at = out.size();
    out.resize(at + 4);
    tools::PutLE16(&out[at], static_cast<uint32_t>(t));
    // The length has to be in place before its MAC is taken, and the checksum at the end covers
    // both.
    auto mac = s_->fn->hmac(key, std::span(out).subspan(at, 2));
    out[at + 2] = mac[0], out[at + 3] = mac[1];
    packRandData(out, r, false);
    out.insert(out.end(), d.begin(), d.end());
    auto sum = s_->fn->hmac(key, std::span(out).subspan(at));
    out.insert(out.end(), sum.begin(), sum.begin() + 4);
  }

  void packAuthData(Bytes& out, std::span<const uint8_t> h) {
    const size_t r = h.size() <= 400 ? rnd_.Intn(1024) : rnd_.Intn(512);
    // The head of this frame is keyed with the connection's IV and the node key, since the user id
    // has not been read at that point.
    Bytes k1 = iv_;
    k1.insert(k1.end(), s_->base.Key.begin(), s_->base.Key.end());
    const size_t at = out.size();
    out.push_back(static_cast<uint8_t>(rnd_.Intn(256)));
    auto m6 = s_->fn->hmac(k1, std::span(out).subspan(at, 1));
    out.insert(out.end(), m6.begin(), m6.begin() + 6);
    const size_t uid = out.size();
    out.insert(out.end(), s_->user.userID.begin(), s_->user.userID.end());
    // 35 is the fixed part: 7 bytes of opening, 24 of user block with its MAC, and the 4-byte
    // checksum. With 40 data bytes and 100 of padding the frame length is 175. Both numbers travel
    // encrypted.
    putEncryptedData(out, s_->user.userKey, s_->fn->salt, data_, static_cast<uint16_t>(h.size() + r + 35),
                     static_cast<uint16_t>(r));
    // Covers the 4-byte user id and the 16-byte encrypted block.
    auto m4 = s_->fn->hmac(k1, std::span(out).subspan(uid, 20));
    out.insert(out.end(), m4.begin(), m4.begin() + 4);
    const size_t pad = out.size();
    out.resize(pad + r);
    tools::RandBytes(std::span(out).subspan(pad, r));
    out.insert(out.end(), h.begin(), h.end());
    // The checksum over the whole frame uses the user key, which ties the frame to the user named
    // in it.
    auto sum = s_->fn->hmac(s_->user.userKey, std::span(out).subspan(at));
    out.insert(out.end(), sum.begin(), sum.begin() + 4);
  }

  std::shared_ptr<aes128Shared> s_;
  authData data_;
  Bytes iv_;
  tools::Rand rnd_;
  bool hasSentHeader_ = false;
  bool rawTrans_ = false;
  // Sending and receiving count separately, and the first frame takes no number, so the first data
  // frame is number 1.
  uint32_t packID_ = 1, recvID_ = 1;
};

ProtocolPtr makeAES128(const Base& b, const variant& v) {
  auto s = std::make_shared<aes128Shared>();
  s->base = b;
  s->fn = &v;
  s->user = initUserData(b, v.salt, v.hashDigest);
  return std::make_shared<authAES128>(std::move(s));
}

}  // namespace

ProtocolPtr newAuthAES128MD5(const Base& b) { return makeAES128(b, kMD5); }
ProtocolPtr newAuthAES128SHA1(const Base& b) { return makeAES128(b, kSHA1); }

}  // namespace korvel::ssr::protocol
