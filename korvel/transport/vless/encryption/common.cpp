/*
 * Seals and opens the records that carry VLESS traffic, and holds the padding and masking helpers
 * the handshake uses. A CommonConn writes through its Aead and reads through its PeerAEAD; each
 * keeps its own counter, so both ends must seal and open in the same order. Where header masking
 * is on, an XorConn below the CommonConn follows the record lengths to find the headers in the
 * stream. The handshake sets up the keys, PreWrite and PeerPadding that the first Write and Read
 * use up.
 */
#include "korvel/transport/vless/encryption/common.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstring>

#include "korvel/common/base/format.h"
#include "korvel/common/crypto/blake3/blake3.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/transport/vless/encryption/encryption.h"

namespace korvel::vless::encryption {
namespace {

Bytes bytesOf(const std::string& s) {
  Bytes b(s.size());
  if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());
  return b;
}

Bytes deriveKey(std::string_view context, std::span<const uint8_t> key) { return blake3::DeriveKey(context, key, 32); }

}  // namespace

// A different context gives a different cipher key from the same secret; each direction and each
// rekey relies on this.
AEAD::AEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES) {
  Bytes k = deriveKey(asView(context), key);
  // 0x1302 is AES-256-GCM, 0x1303 ChaCha20-Poly1305: both take a 32-byte key and a 12-byte nonce.
  aead_ = std::move(*tls::AEAD::New(useAES ? 0x1302 : 0x1303, asView(k)));
}
AEAD::~AEAD() = default;

// Counts as a big-endian number, carrying left only when a byte wraps to zero: a nonce ending 00
// ff becomes 01 00, and the all-ff nonce becomes all zeros.
void AEAD::increment() {
  for (size_t i = Nonce.size(); i-- > 0;) {
    if (++Nonce[i] != 0) break;
  }
}

Bytes AEAD::Seal(std::span<const uint8_t> plain, std::span<const uint8_t> aad, const uint8_t* nonce) {
  if (!nonce) {
    increment();
    nonce = Nonce.data();
  }
  return bytesOf(aead_->Seal(asView({nonce, 12}), asView(aad), asView(plain)));
}

Result<Bytes> AEAD::Open(std::span<const uint8_t> sealed, std::span<const uint8_t> aad, const uint8_t* nonce) {
  if (!nonce) {
    increment();
    nonce = Nonce.data();
  }
  auto o = aead_->Open(asView({nonce, 12}), asView(aad), asView(sealed));
  if (!o) return Fail("cipher: message authentication failed");
  return bytesOf(*o);
}

std::unique_ptr<AEAD> NewAEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES) {
  return std::make_unique<AEAD>(context, key, useAES);
}

const Error& ErrInvalidHeader() {
  static const Error& e = *new Error("invalid header");
  return e;
}

// h must hold at least 5 bytes. The length counts the sealed body: 17 is one byte plus the 16-byte
// tag, and 17 03 03 20 10 gives 0x2010 = 8208, a full 8192-byte record with its tag. Other leading
// bytes give length 0.
std::pair<size_t, Error> DecodeHeader(std::span<const uint8_t> h) {
  size_t l = 0;
  if (h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) l = static_cast<size_t>(h[3] << 8 | h[4]);
  if (l >= 17 && l <= 17000) return {l, Error()};
  return {l, Errorf("%w: [%d %d %d %d %d]", ErrInvalidHeader(), h[0], h[1], h[2], h[3], h[4])};
}

// The context keeps its place in the keystream between XOR calls, so both ends must mask the same
// bytes in the same order.
CTR::CTR(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  Bytes k = deriveKey("VLESS", key);
  auto* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, k.data(), iv.data());
  ctx_ = c;
}
CTR::~CTR() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }
void CTR::XOR(std::span<uint8_t> b) {
  int n = 0;
  if (!b.empty()) EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), b.data(), &n, b.data(), static_cast<int>(b.size()));
}
std::unique_ptr<CTR> NewCTR(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  return std::make_unique<CTR>(key, iv);
}

int64_t randBetween(int64_t a, int64_t b) {
  // Equal bounds return early because span would be zero and the modulo below would divide by it.
  if (a == b) return a;
  if (a > b) std::swap(a, b);
  uint64_t r;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  // In unsigned arithmetic: the distance between any two 64-bit values fits, their signed difference may not.
  uint64_t span = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return static_cast<int64_t>(static_cast<uint64_t>(a) + r % span);
}

// Items take turns as length and gap: 100-111-1111.75-0-111.50-0-3333 gives two lengths with one
// gap between them. An error can leave earlier items in out.
Error ParsePadding(std::string_view description, Padding& out) {
  if (description.empty()) return {};
  size_t index = 0, maxLen = 0;
  while (true) {
    size_t dot = description.find('.');
    std::string_view item = description.substr(0, dot);
    std::vector<std::string_view> parts;
    for (std::string_view rest = item;;) {
      size_t dash = rest.find('-');
      parts.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest = rest.substr(dash + 1);
    }
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
      return Error("invalid padding lenth/gap parameter: " + std::string(item));
    int64_t v[3];
    for (int i = 0; i < 3; ++i) {
      auto [p, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v[i]);
      if (ec != std::errc() || p != parts[i].data() + parts[i].size())
        return Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(parts[i]));
    }
    PaddingItem it{v[0], v[1], v[2]};
    // The first length must be drawn each time and be at least 35, because sealPadding spends 34
    // bytes on the 2-byte length and two tags.
    if (index == 0 && (it.prob < 100 || it.min < 35 || it.max < 35))
      return Error("first padding length must not be smaller than 35");
    if (index % 2 == 0) {
      out.Lens.push_back(it);
      // Each piece is bounded first, so that the sum cannot wrap.
      int64_t larger = std::max<int64_t>({it.min, it.max, 0});
      if (larger > 65553) return Error("total padding length must not be larger than 65553");
      maxLen += static_cast<size_t>(larger);
    } else {
      out.Gaps.push_back(it);
    }
    ++index;
    if (dot == std::string_view::npos) break;
    description = description.substr(dot + 1);
  }
  // 65553 is 65535 + 18: sealPadding writes the total less 18 into two bytes.
  if (maxLen > 65553) return Error("total padding length must not be larger than 65553");
  return {};
}

// The draw runs from 0 to 99, so prob 100 passes each time. An item that fails its draw still adds
// a zero, which keeps lens[i] and gaps[i] paired for writePieces.
DrawnPadding CreatPadding(const Padding& p) {
  static const Padding builtin{{{100, 111, 1111}, {50, 0, 3333}}, {{75, 0, 111}}};
  const Padding& use = p.Lens.empty() ? builtin : p;
  DrawnPadding d;
  for (const auto& it : use.Lens) {
    size_t v = 0;
    if (it.prob >= randBetween(0, 100)) v = static_cast<size_t>(std::max<int64_t>(randBetween(it.min, it.max), 0));
    d.lens.push_back(v);
    d.total += v;
  }
  for (const auto& it : use.Gaps) {
    int64_t v = 0;
    if (it.prob >= randBetween(0, 100)) v = std::max<int64_t>(randBetween(it.min, it.max), 0);
    d.gaps.push_back(std::chrono::milliseconds(v));
  }
  return d;
}

XorConn::XorConn(net::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR, size_t outSkip,
                 size_t inSkip)
    : ForwardConn(std::move(conn)), ctr_(std::move(ctr)), peerCTR_(std::move(peerCTR)), outSkip_(outSkip), inSkip_(inSkip) {}
XorConn::~XorConn() = default;

namespace {
// Masks (or unmasks) the header bytes of b; collects each header's plain bytes to learn the body to skip.
void walk(std::span<uint8_t> b, size_t& skip, std::vector<uint8_t>& header, CTR* ctr, bool outgoing) {
  // skip and header belong to the caller, so a header may be split over calls: after 3 bytes in
  // one buffer, the next call takes 2 more before it learns the length.
  size_t i = 0;
  while (i < b.size()) {
    if (skip > 0) {
      size_t n = std::min(skip, b.size() - i);
      i += n;
      skip -= n;
      continue;
    }
    size_t n = std::min(kHeaderSize - header.size(), b.size() - i);
    auto run = b.subspan(i, n);
    // The length must come from the plain header, so it is copied before masking on the way out
    // and after unmasking on the way in.
    if (outgoing) header.insert(header.end(), run.begin(), run.end());
    if (ctr) ctr->XOR(run);
    if (!outgoing) header.insert(header.end(), run.begin(), run.end());
    i += n;
    if (header.size() == kHeaderSize) {
      skip = DecodeHeader(header).first;
      header.clear();
    }
  }
}
}  // namespace

net::Task<Result<size_t>> XorConn::Write(std::span<const std::byte> b) {
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size());
  walk(out, outSkip_, outHeader_, ctr_.get(), true);
  if (auto e = co_await net::WriteFull(*inner_, std::span<const uint8_t>(out))) co_return Fail(e);
  co_return b.size();
}

net::Task<Result<size_t>> XorConn::Read(std::span<std::byte> b) {
  auto r = co_await inner_->Read(b);
  if (r && *r > 0) walk({reinterpret_cast<uint8_t*>(b.data()), *r}, inSkip_, inHeader_, peerCTR_.get(), false);
  co_return r;
}

std::vector<std::byte> CommonConn::TakeInput() {
  auto* p = reinterpret_cast<const std::byte*>(input_.data());
  std::vector<std::byte> out(p + inputOff_, p + input_.size());
  input_.clear();
  inputOff_ = 0;
  return out;
}

net::Task<Result<size_t>> CommonConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return 0;
  auto in = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  Bytes rec;
  rec.reserve(kHeaderSize + kMaxRecordPlain + kTagSize);
  while (!in.empty()) {
    auto piece = in.first(std::min(in.size(), kMaxRecordPlain));
    in = in.subspan(piece.size());
    size_t l = piece.size() + kTagSize;
    uint8_t h[kHeaderSize] = {0x17, 0x03, 0x03, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
    // Asked before Seal, because Seal moves the counter: at the maximum this record is sealed with
    // nonce zero, and the next one gets a new key.
    bool rekey = Aead->NonceIsMax();
    Bytes sealed = Aead->Seal(piece, h);
    rec.clear();
    if (PreWrite) rec = std::move(*std::exchange(PreWrite, std::nullopt));
    // start keeps the PreWrite bytes out of the rekey context, since the reader derives the new
    // key from the header and sealed body alone.
    size_t start = rec.size();
    rec.insert(rec.end(), h, h + kHeaderSize);
    rec.insert(rec.end(), sealed.begin(), sealed.end());
    if (rekey) Aead = NewAEAD(std::span(rec).subspan(start), UnitedKey, UseAES);
    if (auto e = co_await net::WriteFull(*Conn, std::span<const uint8_t>(rec))) co_return Fail(e);
  }
  co_return b.size();
}

net::Task<Result<size_t>> CommonConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  // A 0-RTT client has no PeerAEAD yet: the server's first 16 bytes are the context for its key
  // and the iv for its header mask. An XorConn passes these 16 unmasked.
  if (!PeerAEAD) {
    uint8_t first[16];
    if (auto e = co_await net::ReadFull(*Conn, std::span<uint8_t>(first))) co_return Fail(e);
    PeerAEAD = NewAEAD(first, UnitedKey, UseAES);
    if (auto* x = dynamic_cast<XorConn*>(Conn.get())) x->SetPeerCTR(NewCTR(UnitedKey, first));
  }
  // The handshake left this padding unread. It must be opened, not just dropped, because that
  // moves the counter the first record depends on.
  if (PeerPadding) {
    Bytes pad(*PeerPadding);
    if (auto e = co_await net::ReadFull(*Conn, std::span<uint8_t>(pad))) co_return Fail(e);
    auto o = PeerAEAD->Open(pad, {});
    if (!o) co_return Fail(o.error());
    PeerPadding.reset();
  }
  auto copyOut = [&]() -> size_t {
    size_t n = std::min(b.size(), input_.size() - inputOff_);
    std::memcpy(b.data(), input_.data() + inputOff_, n);
    inputOff_ += n;
    if (inputOff_ == input_.size()) {
      input_.clear();
      inputOff_ = 0;
    }
    return n;
  };
  if (inputOff_ < input_.size()) co_return copyOut();
  uint8_t h[kHeaderSize];
  if (auto e = co_await net::ReadFull(*Conn, std::span<uint8_t>(h))) co_return Fail(e);
  auto [l, herr] = DecodeHeader(h);
  if (herr) {
    // Client is set only on a 0-RTT connection that has not yet seen a good header, so a bad one
    // is taken as a refused ticket and the ticket is retired.
    if (Client) {
      Client->retireTicket(UnitedKey);
      co_return Fail(Error("new handshake needed"));
    }
    co_return Fail(herr);
  }
  Client.reset();
  rawInput_.resize(l);
  if (auto e = co_await net::ReadFull(*Conn, std::span<uint8_t>(rawInput_))) co_return Fail(e);
  // Mirrors Write: asked before Open moves the counter, and the new key comes from the same header
  // and sealed bytes.
  bool rekey = PeerAEAD->NonceIsMax();
  auto o = PeerAEAD->Open(rawInput_, h);
  if (rekey) {
    Bytes ctx(h, h + kHeaderSize);
    ctx.insert(ctx.end(), rawInput_.begin(), rawInput_.end());
    PeerAEAD = NewAEAD(ctx, UnitedKey, UseAES);
  }
  if (!o) co_return Fail(o.error());
  input_ = std::move(*o);
  inputOff_ = 0;
  co_return copyOut();
}

}  // namespace korvel::vless::encryption
