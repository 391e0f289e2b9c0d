/*
 * Carries a byte stream, or single datagrams, as salted AEAD ciphertext over another connection.
 * On a stream the first write sends a random salt and the first read takes the peer's; each salt
 * keys one direction with its own nonce counter, which must step once per sealed block in wire
 * order. Received bytes pass from kept_ or the socket through openChunks, and plaintext the caller
 * has no room for waits in pending_. failed_ records a broken or zero chunk and is reported after
 * the plaintext opened before it. Datagrams share no such state, as each brings its own salt.
 */
#include "korvel/transport/shadowsocks/shadowaead/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvel::shadowaead {
namespace {

uint8_t* u8(std::byte* p) { return reinterpret_cast<uint8_t*>(p); }
const uint8_t* u8(const std::byte* p) { return reinterpret_cast<const uint8_t*>(p); }

}  // namespace

const Error& ErrZeroChunk() {
  static const Error e("zero chunk");
  return e;
}
const Error& ErrShortPacket() {
  static const Error e("short packet");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e("short buffer");
  return e;
}

// The first byte is the least significant: ff 00 becomes 00 01, and the carry stops at the first
// byte that does not wrap to 0. A nonce of all ff returns to all 0.
void Increment(std::span<uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

std::span<const uint8_t> Conn::WriteNonce() const {
  if (!w_) return {};
  return {w_->nonce, w_->aead->NonceSize()};
}

net::Task<Error> Conn::initWriter() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  auto a = cipher_->Encrypter(salt);
  if (!a) co_return a.error();
  if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(salt))) co_return e;
  // Set only once the whole salt is out, because Write and ReadFrom take a set w_ to mean that
  // chunks may follow. The peer needs the salt first to derive the same subkey.
  w_ = half{std::move(*a), {}};
  co_return Error();
}

void Conn::keep(std::span<const uint8_t> tail) {
  if (tail.empty()) return;
  const size_t rest = kept_.size() - keptOff_;
  // When rest is not empty, tail was taken from kept_ ahead of it, so it is older in the stream
  // and goes in front. The old block still holds rest, so the new one is filled before kept_ is
  // replaced.
  auto b = pool::Get(static_cast<ptrdiff_t>(tail.size() + rest));
  std::memcpy(b.data(), tail.data(), tail.size());
  if (rest > 0) std::memcpy(b.data() + tail.size(), kept_.data() + keptOff_, rest);
  kept_ = std::move(b);
  keptOff_ = 0;
}

// Resumes where the last call stopped: r_ tells that the salt was taken, nextLen_ that a length
// block was opened. Neither can be read again, as the bytes are dropped and the nonce has moved
// on. A return of 0 with failed_ unset means that more bytes are needed.
size_t Conn::openChunks(std::span<uint8_t> dst, size_t& at, size_t have) {
  uint8_t* b = dst.data();
  if (!r_) {
    const size_t salt = cipher_->SaltSize();
    if (have - at < salt) return 0;
    auto a = cipher_->Decrypter(std::span<const uint8_t>(b + at, salt));
    if (!a) {
      failed_ = a.error();
      return 0;
    }
    r_ = half{std::move(*a), {}};
    at += salt;
  }
  auto& r = *r_;
  const size_t tag = r.aead->Overhead();
  size_t out = 0;
  for (;;) {
    if (nextLen_ == 0) {
      if (have - at < 2 + tag) break;
      uint8_t head[2];
      const bool ok = r.aead->Open(head, r.nonce, std::span<const uint8_t>(b + at, 2 + tag));
      Increment(r.Nonce());
      if (!ok) {
        failed_ = ErrOpen();
        break;
      }
      at += 2 + tag;
      // Big-endian, with the top two bits ignored: 41 00 gives 0x0100, a payload of 256 bytes. A
      // length of 40 00 therefore counts as a zero chunk too.
      nextLen_ = ((size_t{head[0]} << 8) | head[1]) & MaxPayload;
      if (nextLen_ == 0) {
        failed_ = ErrZeroChunk();
        break;
      }
    }
    const size_t n = nextLen_;
    if (have - at < n + tag) break;
    const bool ok = r.aead->Open(b + at, r.nonce, std::span<const uint8_t>(b + at, n + tag));
    Increment(r.Nonce());
    if (!ok) {
      failed_ = ErrOpen();
      break;
    }
    // Payloads only ever move towards the front: each chunk's own overhead lies between them.
    if (out != at) std::memmove(b + out, b + at, n);
    // With 16-byte tags and chunks of 5 and 7 bytes, the first payload moves from 18 to 0 and at
    // becomes 39; the second moves from 57 to 5 and at becomes 80, leaving out at 12.
    out += n;
    at += n + tag;
    nextLen_ = 0;
  }
  return out;
}

net::Task<Result<size_t>> Conn::readChunks(std::span<uint8_t> dst) {
  // Kept bytes never outgrow one pooled block.
  dst = dst.first(std::min(dst.size(), pool::kMaxBlock));
  size_t have = 0;
  for (;;) {
    // Kept bytes precede whatever is still in the socket, so they are used up first. With a
    // 32-byte salt and 16-byte tags the largest first chunk takes 32 + 18 + 16383 + 16 = 16449
    // bytes, so a dst of ChunkBufferSize cannot fill up without a whole chunk in it.
    if (keptOff_ < kept_.size()) {
      const size_t n = std::min(dst.size() - have, kept_.size() - keptOff_);
      std::memcpy(dst.data() + have, kept_.data() + keptOff_, n);
      keptOff_ += n;
      if (keptOff_ == kept_.size()) {
        kept_ = pool::Block();
        keptOff_ = 0;
      }
      have += n;
    } else {
      // As much as has arrived, in one read: several chunks cost one call.
      auto got = co_await c_->Read(std::as_writable_bytes(dst.subspan(have)));
      if (!got) {
        // A stream that ends inside the salt, a length block or a promised payload is cut, not ended.
        if (got.error().Is(ErrEOF()) && (have > 0 || nextLen_ != 0)) co_return Fail(ErrUnexpectedEOF());
        co_return Fail(got.error());
      }
      have += *got;
    }
    size_t at = 0;
    const size_t out = openChunks(dst, at, have);
    if (out > 0 || failed_) {
      // What follows a zero chunk is the next request's (Snell reads on past it).
      if (!failed_ || failed_.Is(ErrZeroChunk())) keep(dst.subspan(at, have - at));
      // Opened payload goes out first; failed_ stays set for the next Read or WriteTo to return.
      if (out > 0) co_return out;
      co_return Fail(failed_);
    }
    // At most a salt and a length block were used up here. The incomplete rest moves to the front
    // so that the next bytes join on to it.
    std::memmove(dst.data(), dst.data() + at, have - at);
    have -= at;
  }
}

net::Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  // This plaintext was opened before whatever set failed_, so it is delivered before that error.
  if (pendingOff_ < pending_.size()) {
    const size_t n = std::min(buf.size(), pending_.size() - pendingOff_);
    std::memcpy(buf.data(), pending_.data() + pendingOff_, n);
    pendingOff_ += n;
    if (pendingOff_ == pending_.size()) {
      pending_ = pool::Block();
      pendingOff_ = 0;
    }
    co_return n;
  }
  if (failed_) co_return Fail(failed_);
  if (buf.empty()) co_return 0;
  if (buf.size() >= ChunkBufferSize) co_return co_await readChunks(std::span(u8(buf.data()), buf.size()));
  // A payload opens only when its chunk is whole, so a small buffer goes through a block. A
  // 1000-byte payload read into 100 bytes returns 100 and leaves pendingOff_ at 100 of 1000.
  auto block = pool::Get(ChunkBufferSize);
  auto n = co_await readChunks(std::span(u8(block.data()), block.size()));
  if (!n) co_return Fail(n.error());
  const size_t give = std::min(buf.size(), *n);
  std::memcpy(buf.data(), block.data(), give);
  if (give < *n) {
    block.Resize(*n);
    pending_ = std::move(block);
    pendingOff_ = give;
  }
  co_return give;
}

net::Task<Error> Conn::writeChunk(uint8_t* b, size_t n) {
  auto& w = *w_;
  const size_t tag = w.aead->Overhead();
  b[0] = static_cast<uint8_t>(n >> 8);
  b[1] = static_cast<uint8_t>(n);
  // Length and payload take a nonce each: 0 and 1 for the first chunk. The length's tag ends at b
  // + 2 + tag, just where the payload starts.
  w.aead->Seal(b, w.nonce, std::span<const uint8_t>(b, 2));
  Increment(w.Nonce());
  w.aead->Seal(b + 2 + tag, w.nonce, std::span<const uint8_t>(b + 2 + tag, n));
  Increment(w.Nonce());
  co_return co_await net::WriteFull(*c_, std::span<const uint8_t>(b, 2 + tag + n + tag));
}

net::Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  if (!w_) {
    if (auto e = co_await initWriter()) co_return Fail(e);
  }
  auto block = pool::Get(ChunkBufferSize);
  uint8_t* b = u8(block.data());
  const size_t tag = w_->aead->Overhead();
  if (buf.empty()) {
    // A length block of 0 alone: the peer reads it as the end of the stream's data.
    b[0] = b[1] = 0;
    // This takes one nonce, not two: no payload block follows, and openChunks likewise stops after
    // a zero length.
    w_->aead->Seal(b, w_->nonce, std::span<const uint8_t>(b, 2));
    Increment(w_->Nonce());
    if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(b, 2 + tag))) co_return Fail(e);
    co_return 0;
  }
  size_t done = 0;
  while (done < buf.size()) {
    // A write of 40000 bytes goes out as chunks of 16383, 16383 and 7234.
    const size_t n = std::min(MaxPayload, buf.size() - done);
    std::memcpy(b + 2 + tag, buf.data() + done, n);
    auto e = co_await writeChunk(b, n);
    done += n;
    if (e) co_return Fail(e);
  }
  co_return done;
}

net::Task<Result<size_t>> Conn::WriteTo(net::Conn& w) {
  size_t total = 0;
  // An earlier Read may have left plaintext here, which comes before anything readChunks would
  // return.
  if (pendingOff_ < pending_.size()) {
    auto rest = std::span<const std::byte>(pending_.data() + pendingOff_, pending_.size() - pendingOff_);
    if (auto e = co_await net::WriteFull(w, rest)) co_return Fail(e);
    total += rest.size();
    pending_ = pool::Block();
    pendingOff_ = 0;
  }
  auto block = pool::Get(static_cast<ptrdiff_t>(pool::kMaxBlock));
  for (;;) {
    // readChunks can return payload and set failed_ in the same call, and does not check it on
    // entry. Without this test the next round would go on opening past the failed chunk.
    if (failed_) co_return Fail(failed_);
    auto n = co_await readChunks(std::span(u8(block.data()), block.size()));
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return total;
      co_return Fail(n.error());
    }
    if (auto e = co_await net::WriteFull(w, std::span<const std::byte>(block.data(), *n))) co_return Fail(e);
    total += *n;
  }
}

net::Task<Result<size_t>> Conn::ReadFrom(net::Conn& r) {
  if (!w_) {
    if (auto e = co_await initWriter()) co_return Fail(e);
  }
  auto block = pool::Get(ChunkBufferSize);
  uint8_t* b = u8(block.data());
  const size_t tag = w_->aead->Overhead();
  size_t total = 0;
  for (;;) {
    // The payload lands where writeChunk seals it in place, so it needs no copy.
    auto got = co_await r.Read(std::span<std::byte>(block.data() + 2 + tag, MaxPayload));
    const size_t n = got ? *got : 0;
    total += n;
    if (auto e = co_await writeChunk(b, n)) co_return Fail(e);
    if (!got) {
      if (got.error().Is(ErrEOF())) co_return total;
      co_return Fail(got.error());
    }
  }
}

Result<size_t> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plain, const Cipher& c) {
  const size_t salt = c.SaltSize();
  if (dst.size() < salt) return Fail(ErrShortBuffer());
  RAND_bytes(dst.data(), static_cast<int>(salt));
  auto a = c.Encrypter(dst.first(salt));
  if (!a) return Fail(a.error());
  const size_t tag = (*a)->Overhead();
  if (dst.size() < salt + plain.size() + tag) return Fail(ErrShortBuffer());
  // A fixed nonce serves because each packet's fresh salt gives it a subkey of its own. 32 bytes
  // cover both the 12-byte and the 24-byte nonces.
  uint8_t zero[32] = {};
  (*a)->Seal(dst.data() + salt, zero, plain);
  return salt + plain.size() + tag;
}

Result<size_t> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& c) {
  const size_t salt = c.SaltSize();
  constexpr size_t tag = 16;
  if (pkt.size() < salt || pkt.size() < salt + tag) return Fail(ErrShortPacket());
  // Written as a sum because pkt.size() - salt - tag is what dst must hold: with a 16-byte salt,
  // 100 bytes of dst accept a packet of up to 132.
  if (salt + dst.size() + tag < pkt.size()) return Fail(ErrShortBuffer());
  auto a = c.Decrypter(pkt.first(salt));
  if (!a) return Fail(a.error());
  uint8_t zero[32] = {};
  if (!(*a)->Open(dst.data(), zero, pkt.subspan(salt))) return Fail(ErrOpen());
  return pkt.size() - salt - tag;
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  auto block = pool::Get(DatagramBufferSize);
  auto n = Pack(std::span(u8(block.data()), block.size()), std::span(u8(buf.data()), buf.size()), *cipher_);
  if (!n) co_return Fail(n.error());
  auto pc = pc_;
  auto w = co_await pc->WriteTo(std::span<const std::byte>(block.data(), *n), to);
  if (!w) co_return Fail(w.error());
  // The caller's own count, not the sealed size: 100 bytes with a 16-byte salt send 132 and return
  // 100.
  co_return buf.size();
}

net::Task<Result<std::pair<size_t, HostPort>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto pc = pc_;
  auto r = co_await pc->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  const size_t salt = cipher_->SaltSize();
  auto pkt = std::span<const uint8_t>(u8(buf.data()), r->first);
  // Checked before Unpack is called, since buf.size() - salt would wrap for a buffer shorter than
  // the salt. buf receives the sealed packet, so it needs room for salt and tag besides the
  // payload.
  if (pkt.size() < salt) co_return Fail(ErrShortPacket());
  auto n = Unpack(std::span(u8(buf.data()) + salt, buf.size() - salt), pkt, *cipher_);
  if (!n) co_return Fail(n.error());
  // Unpack opened the payload in place behind the salt; the two ranges can overlap, hence memmove.
  std::memmove(buf.data(), buf.data() + salt, *n);
  co_return std::make_pair(*n, r->second);
}

}  // namespace korvel::shadowaead
