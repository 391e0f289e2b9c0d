/*
 * Frames a byte stream for version 4: each frame is a sealed 7-byte header, optional padding and
 * the sealed payload, and each direction begins with a salt from which its key is derived. Write
 * splits data by the sizes v4Limit hands out and passes each piece to writeFrame; Read takes
 * frames through readFrameInto and serves the payload from a buffer. Writer and reader state are
 * created on first use, each under its own lock. Both ends must advance their nonces in step: once
 * for a header and once more for a payload.
 */
#include "korvel/transport/snell/v4.h"

#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "korvel/transport/shadowsocks/shadowaead/conn.h"

namespace korvel::snell {
namespace {

uint8_t* u8(std::byte* p) { return reinterpret_cast<uint8_t*>(p); }


const Error& errRandom() {
  static const Error e("snell v4: random source failed");
  return e;
}

// RAND_bytes returns 1 on success; an empty request succeeds without calling it.
bool randomBytes(uint8_t* p, size_t n) { return n == 0 || RAND_bytes(p, static_cast<int>(n)) == 1; }

// A uniform integer in [0, n).
Result<uint64_t> cryptoRandomInt(uint64_t n) {
  // The largest multiple of n that fits; draws from it upwards are repeated, since they would
  // favour small results. For n = 10 UINT64_MAX ends in 5, so the top six values are redrawn. n
  // must not be 0.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v;
    if (!randomBytes(reinterpret_cast<uint8_t*>(&v), sizeof v)) return Fail(errRandom());
    if (v < limit) return v % n;
  }
}

Result<double> randomUnitFloat64() {
  // A double holds every integer up to 2^53 exactly, so the quotient is evenly spaced and stays
  // below 1.
  auto v = cryptoRandomInt(uint64_t{1} << 53);
  if (!v) return Fail(v.error());
  return static_cast<double>(*v) / static_cast<double>(uint64_t{1} << 53);
}

Result<std::vector<uint8_t>> makeV4RandomPadding(size_t n) {
  std::vector<uint8_t> out(n);
  if (!randomBytes(out.data(), n)) return Fail(errRandom());
  return out;
}

}  // namespace

const Error& ErrV4FrameTooLarge() {
  static const Error e("snell v4 frame too large");
  return e;
}
const Error& ErrV4ZeroChunkWithPadding() {
  static const Error e("snell v4 zero chunk with padding");
  return e;
}
const Error& ErrV4InvalidFrameHeader() {
  static const Error e("snell v4 invalid frame header");
  return e;
}
const Error& ErrV4InvalidPaddingBitCount() {
  static const Error e("snell v4 invalid padding bit count");
  return e;
}

shadowaead::AEADPtr v4AEAD(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  auto key = DeriveKey(psk, salt);
  // AES-128 on the first 16 bytes of the derived key, the same cut NewCipher makes for versions
  // other than 1.
  return std::move(*shadowaead::NewAESGCM(std::span(key).first(16)));
}

// Makes n bytes with exactly the given number of one bits at random places: one slot per bit, the
// ones filled in first, then a shuffle. For n = 1 and ones = 4 the slots start as 11110000 and
// keep their four ones.
Result<std::vector<uint8_t>> makeV4BitCountPadding(size_t n, int64_t ones) {
  if (ones < 0 || static_cast<uint64_t>(ones) > 8 * n) return Fail(ErrV4InvalidPaddingBitCount());
  std::vector<uint8_t> slots(8 * n, 0);
  std::fill(slots.begin(), slots.begin() + ones, 1);
  // The random words of the whole shuffle in one draw: one call per slot made the first frame cost milliseconds.
  std::vector<uint64_t> words(slots.size());
  if (!randomBytes(reinterpret_cast<uint8_t*>(words.data()), words.size() * sizeof(uint64_t))) return Fail(errRandom());
  // Fisher-Yates from the last slot down: slot i swaps with a random slot in 0 to i, and words[i]
  // serves that step alone.
  for (size_t i = slots.size(); i-- > 1;) {
    const uint64_t bound = i + 1, limit = UINT64_MAX - UINT64_MAX % bound;
    uint64_t j = words[i] % bound;
    if (words[i] >= limit) {  // the rare draw that would bias the result: draw again
      auto again = cryptoRandomInt(bound);
      if (!again) return Fail(again.error());
      j = *again;
    }
    std::swap(slots[i], slots[j]);
  }
  std::vector<uint8_t> out(n, 0);
  // Packs eight slots per byte, lowest bit first: slot 9 becomes bit 1 of byte 1.
  for (size_t i = 0; i < slots.size(); ++i) out[i / 8] |= static_cast<uint8_t>(slots[i] << (i % 8));
  return out;
}

Result<std::vector<uint8_t>> makeV4Padding(std::span<const uint8_t> s, size_t n) {
  if (n == 0) return std::vector<uint8_t>();
  int64_t ones = 0;
  // Ones are counted in whole groups of four bytes; the bits of up to three bytes left over fall
  // into zeros.
  const size_t counted = s.size() / 4 * 4;
  for (size_t i = 0; i < counted; ++i) ones += std::popcount(s[i]);
  const int64_t zeros = static_cast<int64_t>(8 * s.size()) - ones;
  if (zeros <= 0) return makeV4RandomPadding(n);
  const double ratio = static_cast<double>(ones) / static_cast<double>(zeros);
  if (ratio <= 0.5 || ratio >= 1.6) return makeV4RandomPadding(n);
  auto r = randomUnitFloat64();
  if (!r) return Fail(r.error());
  // d is the wanted number of ones per zero over s and padding together, on the opposite side of
  // the balance s has now. With 116 bytes in s, 460 ones and n = 300, a draw of 0.5 gives d =
  // 1.65: of 3328 bits about 2072 should be ones, so the padding gets 1612. A count the padding
  // cannot hold falls back to plain random bytes.
  const double d = ones > zeros ? 0.4 + *r / 10 : 1.6 + *r / 10;
  const auto e = static_cast<int64_t>(8.0 * static_cast<double>(s.size() + n) * d / (1 + d) - static_cast<double>(ones));
  if (e >= 0 && static_cast<uint64_t>(e) <= 8 * n) return makeV4BitCountPadding(n, e);
  return makeV4RandomPadding(n);
}

// Swaps the bytes at even positions, as far as the shorter span reaches. Doing it twice restores
// both, so writer and reader share it; with 3 bytes of padding, positions 0 and 2 change places.
void v4Exchange(std::span<uint8_t> padding, std::span<uint8_t> sealed) {
  const size_t n = std::min(padding.size(), sealed.size());
  for (size_t j = 0; j < n; j += 2) std::swap(padding[j], sealed[j]);
}

// Gives the payload size for the next frame and moves the state on, so it must be called once per
// frame. With 300 bytes of initial padding the first limit is 1405 - 300 = 1105, and each later
// one grows by v4Growth up to MaxPayload. A pause longer than v4Restart starts again at v4Growth.
size_t v4Limit::Next(net::Clock::time_point now) {
  size_t limit;
  if (!lastWrite) limit = 1405 - size_t{initialPaddingLength};
  else if (now - *lastWrite > v4Restart) limit = v4Growth;
  else limit = payloadLimit;
  lastWrite = now;
  payloadLimit = static_cast<uint16_t>(limit > MaxPayload - 1 ? MaxPayload : std::min(limit + v4Growth, MaxPayload));
  // Initial padding of 1405 gives 0 here, and more wraps round to a huge number; both become
  // MaxPayload. A 0 would keep the loop in Write from advancing.
  if (limit == 0 || limit > MaxPayload) limit = MaxPayload;
  return limit;
}

Error v4Conn::initWriter() {
  // Built aside and moved into w_ at the end, so a failed random draw leaves w_ empty and the next
  // write tries again.
  writer w;
  if (!randomBytes(w.salt, SaltSize)) return errRandom();
  w.aead = v4AEAD(psk_, w.salt);
  if (opt_.InitialPadding) {
    w.limit.initialPaddingLength = *opt_.InitialPadding;
  } else {
    auto r = cryptoRandomInt(256);
    if (!r) return r.error();
    // From 256 to 511 bytes.
    w.limit.initialPaddingLength = static_cast<uint16_t>(256 + *r);
  }
  w_ = std::move(w);
  return Error();
}

// Builds one frame in a single block and writes it out. The caller holds wMux_ and has set up w_.
// The salt goes in front of the first frame only.
net::Task<Error> v4Conn::writeFrame(std::span<const uint8_t> payload, size_t padding) {
  if (payload.size() > MaxPayload || padding > MaxPayload) co_return ErrV4FrameTooLarge();
  if (payload.empty() && padding > 0) co_return ErrV4ZeroChunkWithPadding();
  auto& w = *w_;
  const size_t salt = w.saltSent ? 0 : SaltSize;
  const size_t sealed = payload.empty() ? 0 : payload.size() + 16;
  auto block = pool::Get(static_cast<ptrdiff_t>(salt + v4SealedHeaderSize + padding + sealed));
  uint8_t* b = u8(block.data());
  std::memcpy(b, w.salt, salt);
  uint8_t* h = b + salt;
  const uint8_t head[v4HeaderSize] = {4,
                                      0,
                                      0,
                                      static_cast<uint8_t>(padding >> 8),
                                      static_cast<uint8_t>(padding),
                                      static_cast<uint8_t>(payload.size() >> 8),
                                      static_cast<uint8_t>(payload.size())};
  w.aead->Seal(h, w.nonce, std::span(head));
  // No nonce may seal twice under one key, so it steps after each seal. An empty payload has no
  // second seal, and the reader skips that step too.
  shadowaead::Increment(w.nonce);
  uint8_t* p = h + v4SealedHeaderSize;
  uint8_t* s = p + padding;
  if (!payload.empty()) {
    std::memcpy(s, payload.data(), payload.size());
    w.aead->Seal(s, w.nonce, std::span<const uint8_t>(s, payload.size()));
    shadowaead::Increment(w.nonce);
  }
  if (padding > 0) {
    // The order matters: the padding is computed from the sealed bytes as they stand before the
    // exchange mixes the two.
    auto pad = makeV4Padding(std::span<const uint8_t>(s, sealed), padding);
    if (!pad) co_return pad.error();
    std::memcpy(p, pad->data(), padding);
    v4Exchange(std::span(p, padding), std::span(s, sealed));
  }
  w.saltSent = true;
  written_.push_back(payload.size());
  co_return co_await net::WriteFull(*c_, std::span<const uint8_t>(b, block.size()));
}

net::Task<Result<size_t>> v4Conn::Write(std::span<const std::byte> b) {
  if (!wMux_.TryLock()) co_await wMux_.Lock();
  unlockOnExit g{wMux_};
  if (!w_) {
    if (auto e = initWriter()) co_return Fail(e);
  }
  auto data = std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  // An empty write becomes a frame with neither payload nor padding, the end-of-request marker.
  if (data.empty()) {
    const std::span<const uint8_t> marker;
    if (auto e = co_await writeFrame(marker, 0)) co_return Fail(e);
    co_return size_t{0};
  }
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(data.size() - done, w_->limit.Next(now()));
    // Read before writeFrame, which sets saltSent: the frame that carries the salt gets the
    // padding, later ones get none.
    const size_t padding = w_->saltSent ? 0 : w_->limit.initialPaddingLength;
    if (auto e = co_await writeFrame(data.subspan(done, n), padding)) co_return Fail(e);
    done += n;
  }
  co_return done;
}

net::Task<Error> v4Conn::WritePacketFrame(std::span<const std::byte> pkt) {
  if (pkt.size() > MaxPayload) co_return ErrV4FrameTooLarge();
  if (!wMux_.TryLock()) co_await wMux_.Lock();
  unlockOnExit g{wMux_};
  if (!w_) {
    if (auto e = initWriter()) co_return e;
  }
  // The packet is not split and leaves the size limit untouched, as its borders must survive. An
  // empty one gets no padding, since writeFrame refuses padding without payload.
  const size_t padding = !w_->saltSent && !pkt.empty() ? w_->limit.initialPaddingLength : 0;
  co_return co_await writeFrame(std::span(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()), padding);
}

net::Task<Result<std::pair<size_t, size_t>>> readFrameInto(net::Conn& raw, shadowaead::AEAD& aead, uint8_t* nonce,
                                                          pool::Block& out) {
  uint8_t h[v4SealedHeaderSize];
  if (auto e = co_await net::ReadFull(raw, std::span(h))) co_return Fail(e);
  const bool ok = aead.Open(h, nonce, std::span<const uint8_t>(h, sizeof h));
  // Stepped before the result is checked, so the nonce moves on whether or not the header opens.
  shadowaead::Increment(std::span(nonce, 12));
  if (!ok) co_return Fail(shadowaead::ErrOpen());
  if (h[0] != 4) co_return Fail(ErrV4InvalidFrameHeader());
  const size_t padding = (size_t{h[3]} << 8) | h[4];
  const size_t payload = (size_t{h[5]} << 8) | h[6];
  // The marker ends with its header, so this returns before any body is read.
  if (payload == 0 && padding == 0) co_return Fail(shadowaead::ErrZeroChunk());
  if (payload == 0) co_return Fail(ErrV4ZeroChunkWithPadding());
  // The two-byte fields could claim up to 65535 each; checking them first bounds the buffer taken
  // below.
  if (payload > MaxPayload || padding > MaxPayload) co_return Fail(ErrV4FrameTooLarge());
  const size_t total = padding + payload + 16;
  if (out.Cap() < total) out = pool::Get(static_cast<ptrdiff_t>(total));
  out.Resize(total);
  uint8_t* b = u8(out.data());
  if (auto e = co_await net::ReadFull(raw, std::span(b, total))) co_return Fail(e);
  // The exchange must be undone before Open, because the tag was computed over the bytes in their
  // first order.
  v4Exchange(std::span(b, padding), std::span(b + padding, payload + 16));
  if (!aead.Open(b + padding, nonce, std::span<const uint8_t>(b + padding, payload + 16))) {
    shadowaead::Increment(std::span(nonce, 12));
    co_return Fail(shadowaead::ErrOpen());
  }
  shadowaead::Increment(std::span(nonce, 12));
  co_return std::make_pair(padding, payload);
}

net::Task<Result<std::vector<uint8_t>>> readFrame(net::Conn& raw, shadowaead::AEAD& aead, uint8_t nonce[12]) {
  pool::Block b;
  auto r = co_await readFrameInto(raw, aead, nonce, b);
  if (!r) co_return Fail(r.error());
  const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + r->first;
  co_return std::vector<uint8_t>(p, p + r->second);
}

net::Task<Error> v4Conn::initReader() {
  uint8_t salt[SaltSize];
  if (auto e = co_await net::ReadFull(*c_, std::span(salt))) co_return e;
  reader r;
  r.aead = v4AEAD(psk_, salt);
  r_ = std::move(r);
  co_return Error();
}

net::Task<Error> v4Conn::readFrame() {
  auto& r = *r_;
  auto got = co_await readFrameInto(*c_, *r.aead, r.nonce, r.buf);
  if (!got) {
    // Marks the buffer as empty, so the next Read takes a new frame instead of old bytes. This is
    // how the stream carries on after a marker.
    r.off = r.end = 0;
    co_return got.error();
  }
  // Skips the padding and leaves out the tag: with 300 bytes of padding and 1105 of payload, the
  // bytes from 300 up to 1405 are served.
  r.off = got->first;
  r.end = got->first + got->second;
  co_return Error();
}

net::Task<Result<size_t>> v4Conn::Read(std::span<std::byte> b) {
  if (!rMux_.TryLock()) co_await rMux_.Lock();
  unlockOnExit g{rMux_};
  if (!r_) {
    if (auto e = co_await initReader()) co_return Fail(e);
  }
  if (r_->off == r_->end) {
    if (auto e = co_await readFrame()) co_return Fail(e);
  }
  // Serves from one frame at most, which keeps UDP packets apart. What does not fit in b waits for
  // the next Read.
  const size_t n = std::min(b.size(), r_->end - r_->off);
  std::memcpy(b.data(), r_->buf.data() + r_->off, n);
  r_->off += n;
  co_return n;
}

net::Task<Result<size_t>> v4Conn::WriteTo(net::Conn& w) {
  // Holds the largest payload, so an unread frame passes to w in one piece.
  std::vector<std::byte> buf(MaxPayload);
  size_t total = 0;
  for (;;) {
    auto n = co_await Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return total;
      co_return Fail(n.error());
    }
    auto m = co_await w.Write(std::span(buf).first(*n));
    if (!m) co_return Fail(m.error());
    if (*m != *n) co_return Fail(ErrShortWrite());
    total += *n;
  }
}

net::Task<Result<size_t>> v4Conn::ReadFrom(net::Conn& r) {
  std::vector<std::byte> buf(MaxPayload);
  size_t total = 0;
  for (;;) {
    auto n = co_await r.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return total;
      co_return Fail(n.error());
    }
    total += *n;
    // Goes through Write, so the data is framed and sized like any other. The end of r sends no
    // marker; that is left to the caller.
    auto m = co_await Write(std::span(buf).first(*n));
    if (!m) co_return Fail(m.error());
  }
}

}  // namespace korvel::snell
