/*
 * Wraps a byte stream or a datagram socket so that everything after a random IV is XORed with a
 * stream cipher. On a stream, each direction sets itself up on first use: the writer sends its IV
 * before any data, and the reader takes the peer's IV off the connection first. From then on the
 * two stream objects keep the keystream position, so bytes must be processed once and in wire
 * order. Datagrams share no such state: each carries its own IV and can be opened alone.
 */
#include "korvel/transport/shadowsocks/shadowstream/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "korvel/common/pool/pool.h"

namespace korvel::shadowstream {
namespace {

uint8_t* u8(std::byte* p) { return reinterpret_cast<uint8_t*>(p); }
const uint8_t* u8(const std::byte* p) { return reinterpret_cast<const uint8_t*>(p); }

}  // namespace

const Error& ErrShortPacket() {
  static const Error e("short packet");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e("short buffer");
  return e;
}

// Filled once and kept, so a caller that asks for the IV before the first write sees the one
// initWriter will send.
std::span<const uint8_t> Conn::ObtainWriteIV() {
  if (writeIV_.empty()) {
    writeIV_.resize(cipher_->IVSize());
    RAND_bytes(writeIV_.data(), static_cast<int>(writeIV_.size()));
  }
  return writeIV_;
}

net::Task<Result<std::vector<uint8_t>>> Conn::ObtainReadIV() {
  if (readIV_.empty()) {
    std::vector<uint8_t> iv(cipher_->IVSize());
    if (auto e = co_await net::ReadFull(*c_, std::span(iv))) co_return Fail(e);
    readIV_ = std::move(iv);
  }
  co_return readIV_;
}

net::Task<Error> Conn::initReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv) co_return iv.error();
  auto s = cipher_->Decrypter(*iv);
  if (!s) co_return s.error();
  r_ = std::move(*s);
  co_return Error();
}

net::Task<Error> Conn::initWriter() {
  auto iv = ObtainWriteIV();
  auto s = cipher_->Encrypter(iv);
  if (!s) co_return s.error();
  if (auto e = co_await net::WriteFull(*c_, iv)) co_return e;
  // w_ is set only once the IV is out, because a non-null w_ tells Write and ReadFrom that data
  // may follow.
  w_ = std::move(*s);
  co_return Error();
}

net::Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  if (!r_) {
    if (auto e = co_await initReader()) co_return Fail(e);
  }
  auto n = co_await c_->Read(buf);
  if (!n) co_return Fail(n.error());
  // Decrypts only the bytes that arrived; going over the whole of buf would advance the keystream
  // past them and garble the next read.
  r_->XORKeyStream(u8(buf.data()), u8(buf.data()), *n);
  co_return *n;
}

net::Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  if (!w_) {
    if (auto e = co_await initWriter()) co_return Fail(e);
  }
  size_t done = 0;
  while (done < buf.size()) {
    const size_t n = std::min(sizeof wbuf_, buf.size() - done);
    // The caller's buffer is const, so the ciphertext is built in wbuf_, up to 2048 bytes a round:
    // 5000 bytes go out as 2048, 2048 and 904.
    w_->XORKeyStream(wbuf_, u8(buf.data()) + done, n);
    if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(wbuf_, n))) co_return Fail(e);
    done += n;
  }
  co_return done;
}

net::Task<Result<size_t>> Conn::WriteTo(net::Conn& w) {
  if (!r_) {
    if (auto e = co_await initReader()) {
      // An end of stream before the IV counts as an empty transfer of 0 bytes, not as a failure.
      if (e.Is(ErrEOF())) co_return 0;
      co_return Fail(e);
    }
  }
  size_t total = 0;
  for (;;) {
    auto n = co_await c_->Read(std::as_writable_bytes(std::span(rbuf_)));
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return total;
      co_return Fail(n.error());
    }
    r_->XORKeyStream(rbuf_, rbuf_, *n);
    if (auto e = co_await net::WriteFull(w, std::span<const uint8_t>(rbuf_, *n))) co_return Fail(e);
    total += *n;
  }
}

net::Task<Result<size_t>> Conn::ReadFrom(net::Conn& r) {
  if (!w_) {
    if (auto e = co_await initWriter()) co_return Fail(e);
  }
  size_t total = 0;
  for (;;) {
    auto n = co_await r.Read(std::as_writable_bytes(std::span(wbuf_)));
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return total;
      co_return Fail(n.error());
    }
    w_->XORKeyStream(wbuf_, wbuf_, *n);
    if (auto e = co_await net::WriteFull(*c_, std::span<const uint8_t>(wbuf_, *n))) co_return Fail(e);
    total += *n;
  }
}

Result<size_t> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plain, const Cipher& c) {
  const size_t iv = c.IVSize();
  if (dst.size() < plain.size() + iv) return Fail(ErrShortBuffer());
  RAND_bytes(dst.data(), static_cast<int>(iv));
  auto s = c.Encrypter(dst.first(iv));
  if (!s) return Fail(s.error());
  (*s)->XORKeyStream(dst.data() + iv, plain.data(), plain.size());
  return iv + plain.size();
}

Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& c) {
  const size_t iv = c.IVSize();
  if (pkt.size() < iv) return Fail(ErrShortPacket());
  auto s = c.Decrypter(pkt.first(iv));
  if (!s) return Fail(s.error());
  auto body = pkt.subspan(iv);
  (*s)->XORKeyStream(body.data(), body.data(), body.size());
  return body;
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const HostPort& to) {
  auto block = pool::Get(65536);
  // With a 16-byte IV the block leaves room for 65520 payload bytes; a longer payload fails with
  // the short buffer error.
  auto n = Pack(std::span(u8(block.data()), block.size()), std::span(u8(buf.data()), buf.size()), *cipher_);
  if (!n) co_return Fail(n.error());
  auto pc = pc_;
  auto w = co_await pc->WriteTo(std::span<const std::byte>(block.data(), *n), to);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

net::Task<Result<std::pair<size_t, HostPort>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto pc = pc_;
  auto r = co_await pc->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  auto body = UnpackInplace(std::span(u8(buf.data()), r->first), *cipher_);
  if (!body) co_return Fail(body.error());
  // The payload sits behind the IV in the same buffer, so it is moved to the front; the ranges can
  // overlap, which memcpy does not allow. buf therefore needs room for the IV besides the payload.
  std::memmove(buf.data(), body->data(), body->size());
  co_return std::make_pair(body->size(), r->second);
}

}  // namespace korvel::shadowstream
