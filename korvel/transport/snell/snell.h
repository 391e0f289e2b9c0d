// The Snell wire protocol: the PSK's per-salt keys, the framed stream of each version (the AEAD chunk stream
// for 1 to 3, the padded frames of 4), the request header and the server's one-byte reply, the end-of-request
// marker that lets one connection carry several requests, and the UDP packets carried inside the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/packet/packet.h"
#include "korvel/transport/shadowsocks/shadowaead/cipher.h"

namespace korvel::snell {

inline constexpr uint8_t Version = 1;  // first byte of every request header
inline constexpr uint8_t CommandPing = 0;
inline constexpr uint8_t CommandConnect = 1;
inline constexpr uint8_t CommandConnectV2 = 5;  // connect with reuse
inline constexpr uint8_t CommandUDP = 6;
inline constexpr uint8_t CommandUDPForward = 1;
inline constexpr uint8_t ResponseTunnel = 0;
inline constexpr uint8_t ResponsePong = 1;
inline constexpr uint8_t ResponseError = 2;

inline constexpr size_t SaltSize = 16;
// The most one chunk or frame carries, and the most a client UDP packet may be.
inline constexpr size_t MaxPayload = 16383;

// Releases an awaitable lock when its holder leaves, whichever way.
struct unlockOnExit {
  net::packet::AsyncMutex& m;
  ~unlockOnExit() { m.Unlock(); }
};

// The subkey of one salt: Argon2id, 3 passes, 8 KiB, one lane, 32 bytes.
std::vector<uint8_t> DeriveKey(std::span<const uint8_t> psk, std::span<const uint8_t> salt);

// The cipher the AEAD chunk stream runs on: version 1 ChaCha20-Poly1305 on the whole subkey, others AES-128-GCM
// on its first 16 bytes.
shadowaead::CipherPtr NewCipher(std::vector<uint8_t> psk, int version);

// A stream that can write one UDP packet as one frame.
class PacketFrameWriter {
 public:
  virtual ~PacketFrameWriter() = default;
  virtual net::Task<Error> WritePacketFrame(std::span<const std::byte> pkt) = 0;
};

// The protocol stream: the framed stream below and the reply byte. A client's first read consumes the reply.
class Snell final : public net::Conn, public PacketFrameWriter {
 public:
  Snell(net::ConnPtr framed, bool reply) : c_(std::move(framed)), reply_(reply) {}

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Error Close() override { return c_->Close(); }
  // A half-close of the stream below (TCP), not the end-of-request marker.
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

  // PacketFrameWriter
  net::Task<Error> WritePacketFrame(std::span<const std::byte> pkt) override;

  // Reads the reply once: 0 is success, 2 the server's error, anything else "command not support".
  net::Task<Error> ReadReply();
  bool Reply() const { return reply_; }
  void SetReply(bool r) { reply_ = r; }
  const net::ConnPtr& Framed() const { return c_; }

 private:
  net::ConnPtr c_;
  uint8_t buffer_[1] = {};
  bool reply_;
};
using SnellPtr = std::shared_ptr<Snell>;

// The framed stream of a version over raw: a v4 stream above 3, else the AEAD chunk stream.
net::ConnPtr NewFramedConn(net::ConnPtr raw, std::vector<uint8_t> psk, int version);
// A client stream (its reply still to read) and a server stream (no reply to read).
SnellPtr ClientStreamConn(net::ConnPtr raw, std::vector<uint8_t> psk, int version);
SnellPtr ServerStreamConn(net::ConnPtr raw, std::vector<uint8_t> psk, int version);

// The TCP request in one write: version, command (5 for version 2 or with reuse, else 1), an empty client id,
// the host and the port. A host over 255 bytes fails with nothing sent.
net::Task<Error> WriteHeaderWithReuse(net::Conn& w, std::string_view host, uint16_t port, int version, bool reuse);
// The UDP request (1, 6, 0); versions below 3 fail with "unsupport UDP version" and nothing sent.
net::Task<Error> WriteUDPHeader(net::Conn& w, int version);
// The end-of-request marker (an empty write); a Snell then expects a fresh reply.
net::Task<Error> HalfClose(net::Conn& w);

// A client UDP packet for the SOCKS5-form destination and payload.
Result<std::vector<uint8_t>> BuildPacket(std::span<const uint8_t> socksAddr, std::span<const std::byte> payload);
// A server UDP packet from an IP source; other addresses fail with "snell UDP response address invalid".
Result<std::vector<uint8_t>> BuildPacketResponse(std::span<const uint8_t> socksAddr, std::span<const std::byte> payload);
// Writes a built packet as one unit: one frame where w offers that, else one plain write.
net::Task<Result<size_t>> WritePacket(net::Conn& w, std::span<const uint8_t> socksAddr, std::span<const std::byte> payload);
net::Task<Result<size_t>> WritePacketResponse(net::Conn& w, std::span<const uint8_t> socksAddr,
                                              std::span<const std::byte> payload);

// A client packet on the server: the destination (a host name or an IP) and the payload (a view into b).
struct UDPRequest {
  HostPort Destination;
  std::span<const uint8_t> Payload;
};
Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> b);

// The client's receive: one read of a server packet, its payload copied into b (cut to its size).
net::Task<Result<std::pair<size_t, HostPort>>> ReadPacket(net::Conn& r, std::span<std::byte> b);
// The same over bytes already read.
Result<std::pair<size_t, HostPort>> ParsePacket(std::span<const uint8_t> pkt, std::span<std::byte> b);

// The client's UDP session over one Snell stream; reads and writes are serialised on their own.
class PacketConn final : public net::PacketConn, public PacketFrameWriter {
 public:
  explicit PacketConn(SnellPtr s) : s_(std::move(s)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> b) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const HostPort& to) override;
  Error Close() override { return s_->Close(); }
  HostPort LocalAddr() const override { return s_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return s_.get(); }
  net::Task<Error> WritePacketFrame(std::span<const std::byte> pkt) override;

 private:
  SnellPtr s_;
  net::packet::AsyncMutex rMux_, wMux_;
};

}  // namespace korvel::snell
