// The protocol layer of ShadowsocksR: methods that frame, authenticate and pad the plaintext under the stream
// cipher, chosen by name, and the stream and packet wrappers that drive one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/net/conn.h"

namespace korvel::ssr::protocol {

using Bytes = std::vector<uint8_t>;

struct Base {
  std::vector<uint8_t> Key;
  int Overhead = 0;
  std::string Param;
};

class Protocol;
using ProtocolPtr = std::shared_ptr<Protocol>;

// An outbound's instance is a template: StreamConn and PacketConn work on fresh per-connection instances
// (NewConnInstance, NewPacketInstance) that share its read-only data.
class Protocol : public std::enable_shared_from_this<Protocol> {
 public:
  virtual ~Protocol() = default;
  // Appends the payload of every whole frame of src to dst and drops those frames from src.
  virtual Error Decode(Bytes& dst, Bytes& src) = 0;
  // The payload of one received datagram, in place.
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) = 0;
  virtual Error Encode(Bytes& dst, std::span<const uint8_t> data) = 0;
  virtual Error EncodePacket(Bytes& dst, std::span<const uint8_t> data) = 0;

  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const;
  // iv: the cipher's write IV, empty without a cipher.
  virtual net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) const;

  virtual ProtocolPtr NewConnInstance(std::span<const uint8_t> iv) const = 0;
  virtual ProtocolPtr NewPacketInstance() const = 0;
};

// Adds the method's overhead to b.Overhead, then builds the method; "protocol %s not supported" for a name no
// method has.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& b);

// One TCP connection through a protocol instance.
class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr c, ProtocolPtr p) : c_(std::move(c)), p_(std::move(p)) {}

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

 private:
  net::ConnPtr c_;
  ProtocolPtr p_;
  Bytes decoded_, underDecoded_;
  size_t decodedAt_ = 0;
};

// One UDP association through a protocol instance.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, ProtocolPtr p) : pc_(std::move(pc)), p_(std::move(p)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return pc_.get(); }

 private:
  net::PacketConnPtr pc_;
  ProtocolPtr p_;
};

// The sentinels a read reports.
const Error& ErrAuthSHA1v4CRC32();     // "auth_sha1_v4 decode data wrong crc32"
const Error& ErrAuthSHA1v4Length();    // "auth_sha1_v4 decode data wrong length"
const Error& ErrAuthSHA1v4Adler32();   // "auth_sha1_v4 decode data wrong adler32"
const Error& ErrAuthAES128MAC();       // "auth_aes128 decode data wrong mac"
const Error& ErrAuthAES128Length();    // "auth_aes128 decode data wrong length"
const Error& ErrAuthAES128Checksum();  // "auth_aes128 decode data wrong checksum"
const Error& ErrAuthChainLength();     // "auth_chain decode data wrong length"
const Error& ErrAuthChainChecksum();   // "auth_chain decode data wrong checksum"

}  // namespace korvel::ssr::protocol
