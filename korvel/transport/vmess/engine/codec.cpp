/*
 * Encodes and decodes the VMess request header, and seals and opens the body that follows it. Both
 * body directions build on one framing object, which holds the ciphers, the nonce counters and the
 * mask stream. These advance with each chunk, so sealer and opener must draw from them in the same
 * order: padding length, then size mask. The opener is fed raw bytes in pieces of any size and
 * asked for chunks until it needs more. A chunk without payload ends a chunked body.
 */
#include "korvel/transport/vmess/engine/codec.h"

#include <openssl/rand.h>

#include <cstring>

#include "korvel/common/base/format.h"

namespace korvel::vmess::engine {

namespace {

void put16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v & 0xFF));
}

// The chunk nonce: the counter in the IV's first two bytes.
class nonceSeq {
 public:
  // Twelve of the 16 IV bytes are kept, and Next overwrites the first two of them, so only bytes 2
  // to 11 of the IV reach a nonce.
  explicit nonceSeq(const Key16& iv) { std::memcpy(n_.data(), iv.data(), 12); }
  // The span points into this object and changes with the next call, so it has to be used at once.
  // The first nonce starts 00 00, the 258th 01 01.
  std::span<const uint8_t, 12> Next() {
    n_[0] = uint8_t(count_ >> 8);
    n_[1] = uint8_t(count_ & 0xFF);
    ++count_;
    return n_;
  }

 private:
  std::array<uint8_t, 12> n_{};
  uint16_t count_ = 0;
};

std::unique_ptr<AEAD> aeadFor(uint8_t security, const Key16& key) {
  if (security == SecurityAES128GCM) return std::make_unique<AEAD>(AEAD::Kind::AES128GCM, key);
  if (security == SecurityChacha20Poly1305) return std::make_unique<AEAD>(AEAD::Kind::ChaCha20Poly1305, key);
  return nullptr;
}

// Runs before a framing is built, which relies on it: nextPadding uses the mask stream without a
// test, and datagrams have no boundaries without chunks.
Error checkParams(const BodyParams& p) {
  switch (p.Security) {
    case SecurityLegacy:
    case SecurityAES128GCM:
    case SecurityChacha20Poly1305:
    case SecurityNone:
      break;
    default:
      return Errorf("vmess: unknown security type: %d", int64_t(p.Security));
  }
  if ((p.Option & OptionGlobalPadding) && !(p.Option & OptionChunkMasking))
    return Error("vmess: global padding needs chunk masking");
  if (p.Packet && !(p.Option & OptionChunkStream)) return Error("vmess: packets need the chunk stream");
  return {};
}

// The parts of a body direction that the sealer and the opener share.
struct framing {
  // Body and length nonces both start from the same IV and count separately. They do not collide
  // because the length cipher has its own key, derived from the body key. The CFB stream is set
  // later by New, since only there is the direction known.
  explicit framing(const BodyParams& p)
      : security(p.Security), chunked(p.Option & OptionChunkStream), packet(p.Packet), nonces(p.IV),
        lengthNonces(p.IV) {
    aead = aeadFor(p.Security, p.Key);
    if (p.Option & OptionChunkMasking) shake = std::make_unique<ShakeStream>(p.IV);
    // A "none" stream is bare length-prefixed chunks: V2Ray pads only datagrams and sealed chunks, and a length
    // drawn here would shift every later mask.
    padding = (p.Option & OptionGlobalPadding) && !(p.Security == SecurityNone && !p.Packet);
    if ((p.Option & OptionAuthenticatedLength) && aead)
      lengthAEAD = aeadFor(p.Security, KDF16(p.Key, {"auth_len"}));
    // The four bytes are the FNV-1a checksum in front of a legacy chunk's payload.
    if (p.Security == SecurityLegacy) overhead = 4;
    else if (aead) overhead = AEAD::Overhead;
  }
  // The bytes the size field takes on the wire: 18 when it is sealed, otherwise 2.
  size_t sizeBytes() const { return lengthAEAD ? 2 + AEAD::Overhead : 2; }
  // Gives 0 to 63, and takes a value from the mask stream only when padding is on. It must be
  // called before the chunk's mask is drawn, or both ends read different masks from then on.
  uint16_t nextPadding() { return padding ? uint16_t(shake->Next() % 64) : 0; }

  uint8_t security;
  bool chunked;
  bool packet;
  std::unique_ptr<AEAD> aead;
  nonceSeq nonces;
  std::unique_ptr<AEAD> lengthAEAD;
  nonceSeq lengthNonces;
  std::unique_ptr<ShakeStream> shake;
  bool padding = false;
  size_t overhead = 0;
  std::shared_ptr<CFBStream> cfb;
};

}  // namespace

Result<Bytes> EncodeRequestHeader(const RequestHeader& h, uint8_t paddingLen) {
  Bytes out;
  out.reserve(64 + 256);
  out.push_back(Version);
  out.insert(out.end(), h.BodyIV.begin(), h.BodyIV.end());
  out.insert(out.end(), h.BodyKey.begin(), h.BodyKey.end());
  out.push_back(h.ResponseAuth);
  out.push_back(h.Option);
  // The padding length takes the high half and the security the low half: 5 and 3 give 0x53. Both
  // are cut to 4 bits.
  out.push_back(uint8_t((paddingLen & 0x0F) << 4 | (h.Security & 0x0F)));
  out.push_back(0);
  out.push_back(h.Command);
  if (h.Command != CommandMux) {
    const HostPort& d = h.Destination;
    put16(out, d.Port());
    if (d.IsIP()) {
      if (d.Addr().Unmap().Is4()) {
        out.push_back(AtypIPv4);
        auto a = d.Addr().Unmap().As4();
        out.insert(out.end(), a.begin(), a.end());
      } else {
        out.push_back(AtypIPv6);
        auto a = d.Addr().As16();
        out.insert(out.end(), a.begin(), a.end());
      }
    } else {
      // A destination with neither name nor address is asked for under the name "<nil>".
      const std::string name = d.IsFqdn() ? d.Fqdn() : "<nil>";
      if (name.size() > 255) return Fail(Error("vmess: destination name longer than 255 bytes"));
      out.push_back(AtypDomain);
      out.push_back(uint8_t(name.size()));
      out.insert(out.end(), name.begin(), name.end());
    }
  }
  const size_t at = out.size();
  out.resize(at + (paddingLen & 0x0F));
  if (paddingLen & 0x0F) RAND_bytes(out.data() + at, paddingLen & 0x0F);
  // The checksum covers all that precedes it, the random padding included, so it has to be
  // computed last.
  const uint32_t f = FNV1a32(out);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(f >> (24 - 8 * i)));
  return out;
}

// Tells how many bytes are needed from the start of p to go on. While p is too short to show the
// full length, the answer is the next point of decision, so a caller reads up to it and asks
// again. A name of 11 bytes with 5 of padding gives 38, 41, 42 and at last 42 + 11 + 5 + 4 = 62.
size_t RequestHeaderLength(std::span<const uint8_t> p) {
  if (p.size() < 38) return 38;
  const size_t padding = p[35] >> 4;
  size_t n = 38;
  if (p[37] != CommandMux) {
    if (p.size() < 41) return 41;
    n = 41;
    switch (p[40]) {
      case AtypIPv4:
        n += 4;
        break;
      case AtypIPv6:
        n += 16;
        break;
      case AtypDomain:
        if (p.size() < 42) return 42;
        n = 42 + p[41];
        break;
      default:
        // The decoder names the type.
        return n;
    }
  }
  return n + padding + 4;
}

// Expects the header already decrypted; bytes after the checksum are ignored. Each field is read
// only after a length check, and a short input gives an error rather than a request for more.
Result<RequestHeader> DecodeRequestHeader(std::span<const uint8_t> b) {
  if (b.size() < 38) return Fail(Error("vmess: short request header"));
  if (b[0] != Version) return Fail(Errorf("vmess: invalid request version: %d", int64_t(b[0])));
  RequestHeader h;
  std::memcpy(h.BodyIV.data(), b.data() + 1, 16);
  std::memcpy(h.BodyKey.data(), b.data() + 17, 16);
  h.ResponseAuth = b[33];
  h.Option = b[34];
  const size_t paddingLen = b[35] >> 4;
  h.Security = b[35] & 0x0F;
  h.Command = b[37];
  size_t at = 38;
  if (h.Command != CommandMux) {
    if (b.size() < at + 3) return Fail(Error("vmess: short request header"));
    const uint16_t port = uint16_t(b[at] << 8 | b[at + 1]);
    const uint8_t atyp = b[at + 2];
    at += 3;
    switch (atyp) {
      case AtypIPv4:
        if (b.size() < at + 4) return Fail(Error("vmess: short request header"));
        h.Destination = HostPort(IP::FromBytes(b.data() + at, 4), port);
        at += 4;
        break;
      case AtypIPv6:
        if (b.size() < at + 16) return Fail(Error("vmess: short request header"));
        // Unmapped as in the encoder, so a mapped address and its IPv4 form decode to the same
        // destination.
        h.Destination = HostPort(IP::FromBytes(b.data() + at, 16).Unmap(), port);
        at += 16;
        break;
      case AtypDomain: {
        if (b.size() < at + 1) return Fail(Error("vmess: short request header"));
        const size_t n = b[at++];
        if (n == 0) return Fail(Error("vmess: empty destination name"));
        if (b.size() < at + n) return Fail(Error("vmess: short request header"));
        h.Destination = HostPort(std::string(reinterpret_cast<const char*>(b.data() + at), n), port);
        at += n;
        break;
      }
      default:
        return Fail(Errorf("vmess: invalid address type: %d", int64_t(atyp)));
    }
  }
  // The padding needs no check of its own: the next line covers it together with the four checksum
  // bytes.
  at += paddingLen;
  if (b.size() < at + 4) return Fail(Error("vmess: short request header"));
  const uint32_t want = FNV1a32(b.first(at));
  const uint32_t got = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  if (got != want) return Fail(Error("vmess: invalid request header checksum"));
  return h;
}

// Key and IV are hashed separately. The AEAD form keeps the first 16 of the 32 SHA-256 bytes; an
// MD5 digest already has the right size.
std::pair<Key16, Key16> ResponseKeys(const Key16& key, const Key16& iv, bool aead) {
  if (!aead) return {MD5(key), MD5(iv)};
  auto k = SHA256(key), v = SHA256(iv);
  Key16 rk, rv;
  std::memcpy(rk.data(), k.data(), 16);
  std::memcpy(rv.data(), v.data(), 16);
  return {rk, rv};
}

struct BodySealer::state : framing {
  using framing::framing;
};

Result<std::unique_ptr<BodySealer>> BodySealer::New(const BodyParams& p) {
  if (auto e = checkParams(p)) return Fail(e);
  std::unique_ptr<BodySealer> s(new BodySealer());
  s->s_ = std::make_unique<state>(p);
  // A CFB stream passed in is continued from where it stands; otherwise a new one starts from the
  // key and IV.
  if (p.Security == SecurityLegacy) s->s_->cfb = p.CFB ? p.CFB : std::make_shared<CFBStream>(p.Key, p.IV, true);
  return s;
}

BodySealer::~BodySealer() = default;

bool BodySealer::Chunked() const { return s_->chunked; }

size_t BodySealer::MaxPayload() const {
  if (!s_->chunked) return SIZE_MAX;
  // Leaves room for the overhead and the longest padding in the 16-bit size field: with a 16-byte
  // tag the limit is 65455, and 65455 + 16 + 63 = 65534 still fits.
  if (s_->packet) return 65535 - s_->overhead - 64;
  return MaxChunkPayload;
}

// Appends one chunk to out: size field, sealed payload, padding. A payload of 100 bytes with a
// 16-byte tag and 10 of padding has size 126.
void BodySealer::sealOne(std::span<const uint8_t> plain, Bytes& out) {
  state& s = *s_;
  const size_t start = out.size();
  const uint16_t padding = s.nextPadding();
  const size_t sealedLen = plain.size() + s.overhead;
  const uint16_t size = uint16_t(sealedLen + padding);
  if (s.lengthAEAD) {
    // The sealed length leaves out the tag, so a size of 126 is written as 110; the opener adds
    // the 16 back.
    uint8_t len[2] = {uint8_t((size - AEAD::Overhead) >> 8), uint8_t((size - AEAD::Overhead) & 0xFF)};
    out.resize(start + 2 + AEAD::Overhead);
    s.lengthAEAD->Seal(s.lengthNonces.Next(), len, out.data() + start);
  } else {
    const uint16_t mask = s.shake ? s.shake->Next() : 0;
    put16(out, uint16_t(size ^ mask));
  }
  const size_t body = out.size();
  out.resize(body + sealedLen + padding);
  if (s.aead) {
    s.aead->Seal(s.nonces.Next(), plain, out.data() + body);
  } else if (s.security == SecurityLegacy) {
    const uint32_t f = FNV1a32(plain);
    for (int i = 0; i < 4; ++i) out[body + i] = uint8_t(f >> (24 - 8 * i));
    if (!plain.empty()) std::memcpy(out.data() + body + 4, plain.data(), plain.size());
  } else if (!plain.empty()) {
    std::memcpy(out.data() + body, plain.data(), plain.size());
  }
  if (padding) RAND_bytes(out.data() + body + sealedLen, padding);
  // The legacy cipher runs over the whole chunk, size field included, and so must come after
  // everything is in place. Bytes already in out before this chunk are left alone.
  if (s.cfb) s.cfb->Apply(std::span(out.data() + start, out.size() - start));
}

void BodySealer::Seal(std::span<const uint8_t> plain, Bytes& out) {
  // Without chunks the payload goes out as it is, encrypted only under legacy security.
  if (!s_->chunked) {
    const size_t at = out.size();
    out.insert(out.end(), plain.begin(), plain.end());
    if (s_->cfb) s_->cfb->Apply(std::span(out.data() + at, plain.size()));
    return;
  }
  // A datagram must stay one chunk, as the chunk is its only boundary; the caller keeps it within
  // MaxPayload.
  if (s_->packet) {
    sealOne(plain, out);
    return;
  }
  const size_t max = MaxChunkPayload;
  // Empty input writes nothing here, which matters because an empty chunk would tell the peer that
  // the stream has ended.
  for (size_t at = 0; at < plain.size(); at += max) sealOne(plain.subspan(at, std::min(max, plain.size() - at)), out);
}

void BodySealer::SealEnd(Bytes& out) {
  if (s_->chunked) sealOne({}, out);
}

struct BodyOpener::state : framing {
  using framing::framing;
  // Received bytes, already through the CFB stream if there is one; those before off have been
  // consumed.
  Bytes in;
  size_t off = 0;
  // Set once a size field is taken in while its chunk is still incomplete. Later calls then skip
  // that step, since drawing its mask or nonce again would put the opener out of step.
  bool haveSize = false;
  size_t size = 0, padding = 0;
  bool ended = false;
};

Result<std::unique_ptr<BodyOpener>> BodyOpener::New(const BodyParams& p) {
  if (auto e = checkParams(p)) return Fail(e);
  std::unique_ptr<BodyOpener> o(new BodyOpener());
  o->s_ = std::make_unique<state>(p);
  if (p.Security == SecurityLegacy) o->s_->cfb = p.CFB ? p.CFB : std::make_shared<CFBStream>(p.Key, p.IV, false);
  return o;
}

BodyOpener::~BodyOpener() = default;

void BodyOpener::Feed(std::span<const uint8_t> in) {
  state& s = *s_;
  // Consumed bytes are dropped only when they make up at least half of the buffer, so the bytes
  // moved never outnumber those dropped: 600 of 1000 consumed moves 400, while 300 of 1000 waits.
  if (s.off > 0 && s.off * 2 >= s.in.size()) {
    s.in.erase(s.in.begin(), s.in.begin() + ptrdiff_t(s.off));
    s.off = 0;
  }
  const size_t at = s.in.size();
  s.in.insert(s.in.end(), in.begin(), in.end());
  // Only the new bytes are decrypted; the cipher is stateful and must pass over each byte once, in
  // order.
  if (s.cfb) s.cfb->Apply(std::span(s.in.data() + at, in.size()));
}

// Appends at most one chunk to out, so a caller repeats it until it gets NeedMore or End. After an
// End each further call gives End again.
Result<BodyOpener::Status> BodyOpener::Next(Bytes& out) {
  state& s = *s_;
  if (s.ended) return Status::End;
  const size_t avail = s.in.size() - s.off;
  if (!s.chunked) {
    // An unchunked body has no end mark: it yields whatever has arrived, and its end is that of
    // the connection.
    if (avail == 0) return Status::NeedMore;
    out.insert(out.end(), s.in.begin() + ptrdiff_t(s.off), s.in.end());
    s.off = s.in.size();
    return Status::Chunk;
  }
  if (!s.haveSize) {
    // This test comes before any draw from the mask stream or the nonces, so a call that finds too
    // little data changes nothing.
    if (avail < s.sizeBytes()) return Status::NeedMore;
    const uint8_t* p = s.in.data() + s.off;
    s.padding = s.nextPadding();
    if (s.lengthAEAD) {
      uint8_t len[2];
      if (!s.lengthAEAD->Open(s.lengthNonces.Next(), std::span(p, 2 + AEAD::Overhead), len))
        return Fail(Error("vmess: chunk length does not authenticate"));
      s.size = size_t(len[0] << 8 | len[1]) + AEAD::Overhead;
    } else {
      const uint16_t mask = s.shake ? s.shake->Next() : 0;
      s.size = uint16_t((p[0] << 8 | p[1]) ^ mask);
    }
    s.off += s.sizeBytes();
    s.haveSize = true;
    // Nothing is left for payload, as with size 26 for a 16-byte tag and 10 of padding: this is
    // the chunk SealEnd writes.
    if (s.size == s.overhead + s.padding) {
      s.ended = true;
      return Status::End;
    }
    // Keeps the subtractions below from wrapping around on a size that is too small.
    if (s.size < s.overhead + s.padding) return Fail(Error("vmess: chunk shorter than its overhead"));
  }
  if (s.in.size() - s.off < s.size) return Status::NeedMore;
  const uint8_t* p = s.in.data() + s.off;
  const size_t sealedLen = s.size - s.padding;
  const size_t at = out.size();
  out.resize(at + sealedLen - s.overhead);
  if (s.aead) {
    if (!s.aead->Open(s.nonces.Next(), std::span(p, sealedLen), out.data() + at)) {
      // Cuts out back to its length before the call, so a chunk that fails leaves none of its
      // bytes with the caller.
      out.resize(at);
      return Fail(Error("vmess: chunk does not authenticate"));
    }
  } else if (s.security == SecurityLegacy) {
    const uint32_t want = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    std::memcpy(out.data() + at, p + 4, sealedLen - 4);
    if (FNV1a32(std::span(out.data() + at, sealedLen - 4)) != want) {
      out.resize(at);
      return Fail(Error("vmess: chunk checksum mismatch"));
    }
  } else {
    std::memcpy(out.data() + at, p, sealedLen);
  }
  // The size includes the padding, which is skipped here without being looked at.
  s.off += s.size;
  s.haveSize = false;
  return Status::Chunk;
}

}  // namespace korvel::vmess::engine
