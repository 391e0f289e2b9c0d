// The stream-cipher framing: a random IV at the start of each direction, then every byte XORed with the
// keystream of that IV; a datagram is a fresh IV and the XORed payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/transport/shadowsocks/shadowstream/cipher.h"

namespace korvel::shadowstream {

const Error& ErrShortPacket();  // "short packet"
const Error& ErrShortBuffer();  // "short buffer"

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

  // The sending IV: random on the first call and kept; the first write sends it.
  std::span<const uint8_t> ObtainWriteIV();
  // The receiving IV: read from the connection on the first call and kept.
  net::Task<Result<std::vector<uint8_t>>> ObtainReadIV();

  net::Task<Result<size_t>> WriteTo(net::Conn& w);
  net::Task<Result<size_t>> ReadFrom(net::Conn& r);

 private:
  net::Task<Error> initReader();
  net::Task<Error> initWriter();

  net::ConnPtr c_;
  CipherPtr cipher_;
  std::vector<uint8_t> readIV_, writeIV_;
  StreamPtr r_, w_;
  uint8_t rbuf_[2048];
  uint8_t wbuf_[2048];
};

// A fresh IV and plain XORed behind it into dst; the bytes used.
Result<size_t> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plain, const Cipher& c);
// The payload of a datagram, decrypted in place.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& c);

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

}  // namespace korvel::shadowstream
