// auth_sha1_v4: a CRC-checked first frame that carries the connection identity under an HMAC-SHA1 tag, then
// frames with a CRC-checked length and an Adler-32 of the whole frame.
#include <zlib.h>

#include "korvel/transport/ssr/protocol/auth.h"

namespace korvel::ssr::protocol {
namespace {

// Payloads this long get no padding, so the largest frame is 8100 + 9 = 8109 bytes, within the
// 8191 that Decode accepts.
constexpr size_t kSHA1MaxData = 8100;
constexpr std::string_view kSalt = "auth_sha1_v4";

class authSHA1V4 final : public Protocol {
 public:
  authSHA1V4(Base b, std::shared_ptr<authCounter> counter) : base_(std::move(b)), counter_(std::move(counter)) {}

  ProtocolPtr NewConnInstance(std::span<const uint8_t> iv) const override {
    auto p = std::make_shared<authSHA1V4>(base_, counter_);
    // Instances share counter_, so connections made from one template draw their identity from the
    // same sequence.
    p->data_ = counter_->next();
    p->iv_.assign(iv.begin(), iv.end());
    return p;
  }
  ProtocolPtr NewPacketInstance() const override { return std::make_shared<authSHA1V4>(base_, counter_); }
  // UDP is left alone: the connection is returned unwrapped, and the two packet methods below pass
  // bytes through.
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }

  Error Encode(Bytes& dst, std::span<const uint8_t> data) override {
    if (!hasSentHeader_) {
      // Picks how much of the first write rides inside the authenticated first frame; the loop
      // below sends the rest.
      const size_t head = getDataLength(data, rnd_);
      packAuthData(dst, data.first(head));
      data = data.subspan(head);
      hasSentHeader_ = true;
    }
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kSHA1MaxData);
      packData(dst, data.first(n));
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
    // Five bytes are the 4-byte header plus the first byte of the padding field.
    while (src.size() - at >= 5) {
      const uint8_t* f = src.data() + at;
      // Only the low 16 bits of the CRC are carried. It covers the two length bytes, so t is
      // checked before it is used to wait for more input.
      const uint32_t crc = static_cast<uint32_t>(crc32(0, f, 2)) & 0xFFFF;
      if (crc != tools::LE16(f + 2)) {
        src.clear();
        return ErrAuthSHA1v4CRC32();
      }
      const size_t t = tools::BE16(f);
      // t counts the whole frame, checksums included. A minimum of 7 also keeps t - 4 below from
      // wrapping around.
      if (t < 7 || t > 8191) {
        rawTrans_ = true;
        src.clear();
        return ErrAuthSHA1v4Length();
      }
      // A partial frame stays in src, and its header is checked again on the next call.
      if (src.size() - at < t) break;
      // The sum covers everything before its own 4 bytes. It is stored little-endian, while the
      // length is big-endian.
      if (static_cast<uint32_t>(adler32(1, f, static_cast<uInt>(t - 4))) != tools::LE32(f + t - 4)) {
        rawTrans_ = true;
        src.clear();
        return ErrAuthSHA1v4Adler32();
      }
      const size_t start = 4 + skipRandData(f + 4, true);
      // The comparison keeps the copied range from running backwards when the padding field
      // reaches past the payload's end.
      if (start <= t - 4) dst.insert(dst.end(), f + start, f + t - 4);
      at += t;
    }
    dropFront(src, at);
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override { return pkt; }
  Error EncodePacket(Bytes& dst, std::span<const uint8_t> data) override {
    dst.insert(dst.end(), data.begin(), data.end());
    return {};
  }

 private:
  // Padding shrinks as the payload grows: up to 400 bytes get 0 to 511, up to 1200 get 0 to 255,
  // and longer ones get none.
  size_t randLength(size_t n) {
    if (n > 1200) return 0;
    if (n <= 400) return rnd_.Intn(512);
    return rnd_.Intn(256);
  }

  void packData(Bytes& out, std::span<const uint8_t> d) {
    const size_t r = randLength(d.size());
    // The fixed part is 4 header bytes, 4 Adler-32 bytes and a padding prefix of 1 byte, or 3 once
    // r reaches 128. So d = 100 gives t = 159 with r = 50, and 311 with r = 200.
    const size_t t = d.size() + r + (r < 128 ? 9 : 11);
    const size_t at = out.size();
    out.resize(at + 4);
    tools::PutBE16(&out[at], static_cast<uint32_t>(t));
    tools::PutLE16(&out[at + 2], static_cast<uint32_t>(crc32(0, &out[at], 2)));
    packRandData(out, r, true);
    out.insert(out.end(), d.begin(), d.end());
    // Taken after the payload is appended and before room is made for the sum, so it spans exactly
    // t - 4 bytes.
    const uint32_t a = static_cast<uint32_t>(adler32(1, &out[at], static_cast<uInt>(out.size() - at)));
    out.resize(out.size() + 4);
    tools::PutLE32(&out[out.size() - 4], a);
  }

  void packAuthData(Bytes& out, std::span<const uint8_t> h) {
    const size_t r = randLength(h.size() + 12);
    // 6 header bytes, the padding prefix, 12 bytes of identity and a 10-byte tag: h = 50 and r =
    // 30 give 109.
    const size_t t = h.size() + r + (r < 128 ? 29 : 31);
    const size_t at = out.size();
    out.resize(at + 6);
    tools::PutBE16(&out[at], static_cast<uint32_t>(t));
    // Unlike later frames, this CRC also covers the salt and the key, and all 32 bits are stored.
    // The bytes are copied so that the additions stay out of the frame.
    Bytes c(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + 2));
    c.insert(c.end(), kSalt.begin(), kSalt.end());
    c.insert(c.end(), base_.Key.begin(), base_.Key.end());
    tools::PutLE32(&out[at + 2], static_cast<uint32_t>(crc32(0, c.data(), static_cast<uInt>(c.size()))));
    packRandData(out, r, true);
    putAuthData(out, data_);
    out.insert(out.end(), h.begin(), h.end());
    Bytes key = iv_;
    key.insert(key.end(), base_.Key.begin(), base_.Key.end());
    // Keyed with the IV followed by the key, which ties the tag to this connection's cipher
    // stream. It covers the frame from at to the end of h, and 10 of its 20 bytes are sent.
    auto mac = tools::HmacSHA1(key, std::span(out).subspan(at));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  Base base_;
  std::shared_ptr<authCounter> counter_;
  authData data_;
  Bytes iv_;
  tools::Rand rnd_;
  bool hasSentHeader_ = false;
  bool rawTrans_ = false;
};

}  // namespace

// The counter is created here, once per template, and outlives the single connections that share
// it.
ProtocolPtr newAuthSHA1V4(const Base& b) { return std::make_shared<authSHA1V4>(b, std::make_shared<authCounter>()); }

}  // namespace korvel::ssr::protocol
