// The AEAD framing on the wire: a salt, then chunks of a sealed 2-byte length and a sealed payload of at most
// 16383 bytes, each direction on its own; and the datagram form, salt then one sealed payload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "korvel/common/net/conn.h"
#include "korvel/common/pool/pool.h"
#include "korvel/transport/shadowsocks/shadowaead/cipher.h"

namespace korvel::shadowaead {

inline constexpr size_t MaxPayload = 0x3FFF;
inline constexpr size_t ChunkBufferSize = 17408;
inline constexpr size_t DatagramBufferSize = 65536;

const Error& ErrZeroChunk();    // "zero chunk"
const Error& ErrShortPacket();  // "short packet"
const Error& ErrShortBuffer();  // "short buffer"

// Adds one to a little-endian counter.
void Increment(std::span<uint8_t> nonce);

class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr c, CipherPtr cipher) : c_(std::move(c)), cipher_(std::move(cipher)) {}

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

  // Decrypts to w until the stream ends (a clean end is success); the bytes written.
  net::Task<Result<size_t>> WriteTo(net::Conn& w);
  // Encrypts what r yields, one chunk per read, until r ends; the bytes read. The read that reports the end
  // also gets its (empty) chunk.
  net::Task<Result<size_t>> ReadFrom(net::Conn& r);

  // Reads on past a zero chunk that ended one request of a connection that carries several (Snell).
  void Resume() {
    if (failed_.Is(ErrZeroChunk())) failed_ = Error();
  }

  // The nonce the next seal of the sending half uses (tests).
  std::span<const uint8_t> WriteNonce() const;

 private:
  // Made only as half{aead, {}}, which zeroes the nonce (a member initialiser here would keep clang from seeing the
  // type as constructible inside the class).
  struct half {
    AEADPtr aead;
    uint8_t nonce[32];
    std::span<uint8_t> Nonce() { return {nonce, aead->NonceSize()}; }
  };
  net::Task<Error> initWriter();
  // Reads into dst (at least ChunkBufferSize bytes) and opens there, in place, every whole chunk that has
  // arrived, reading again until one has: their payloads packed at dst's front, the count. Bytes past the last
  // whole chunk are kept for the next call.
  net::Task<Result<size_t>> readChunks(std::span<uint8_t> dst);
  // Opens the whole chunks of dst[at, have), moving their payloads to the front; at ends past the last one.
  size_t openChunks(std::span<uint8_t> dst, size_t& at, size_t have);
  // Keeps tail ahead of the bytes still kept.
  void keep(std::span<const uint8_t> tail);
  // Seals piece (already at buf + 2 + tag) and writes the chunk.
  net::Task<Error> writeChunk(uint8_t* buf, size_t n);

  net::ConnPtr c_;
  CipherPtr cipher_;
  std::optional<half> r_, w_;
  pool::Block pending_;
  size_t pendingOff_ = 0;
  // Received and not yet opened: kept_[keptOff_, kept_.size()).
  pool::Block kept_;
  size_t keptOff_ = 0;
  size_t nextLen_ = 0;  // the payload length of a chunk whose length block is open; 0: none
  Error failed_;  // a chunk that did not open or was empty: the receiving half is done
};

// Salt, then plain sealed under the all-zero nonce; the bytes of dst used.
Result<size_t> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plain, const Cipher& c);
// The plaintext of one datagram into dst; its length.
Result<size_t> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& c);

// Datagrams over a socket, each sealed on its own.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, CipherPtr cipher) : pc_(std::move(pc)), cipher_(std::move(cipher)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return pc_.get(); }

 private:
  net::PacketConnPtr pc_;
  CipherPtr cipher_;
};

}  // namespace korvel::shadowaead
