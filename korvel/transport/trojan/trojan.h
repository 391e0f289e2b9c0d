// The Trojan wire format shared by the outbound and the server: the password key, the request header that opens
// every stream, and the UDP frames of an associate stream with the packet connection that reads and writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/packet/packet.h"

namespace korvel::trojan {

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;
inline constexpr uint8_t CommandMux = 0x7F;

inline constexpr size_t KeyLength = 56;
// The most payload one UDP frame carries.
inline constexpr size_t MaxPacketLength = 8192;

// Lowercase hexadecimal SHA-224 of the password: what travels in place of the password.
std::string Key(std::string_view password);

// Key, CR LF, command, SOCKS address with port, CR LF: one write.
net::Task<Error> WriteHeader(net::Conn& w, std::string_view key, uint8_t command, std::span<const uint8_t> socksAddr);

// The payload as frames of at most MaxPacketLength bytes, each one write. On a failed frame: the payload offset
// of that frame plus what its write reported, with the error.
net::Task<std::pair<size_t, Error>> WritePacket(net::Conn& w, std::span<const uint8_t> socksAddr,
                                                std::span<const std::byte> payload);

struct PacketHead {
  HostPort addr;
  size_t n = 0;       // payload bytes placed at the front of the buffer
  size_t remain = 0;  // payload bytes of the frame still in the stream
};
// One frame's head and as much of its payload as buf holds (buf needs room for a SOCKS address: 259 bytes).
net::Task<Result<PacketHead>> ReadPacket(net::Conn& r, std::span<std::byte> buf);

// A UDP-associate stream as a packet connection. A datagram longer than the reader's buffer is delivered in
// pieces, each with the datagram's address. Writes take no lock: every frame is one write of the stream.
class PacketConn final : public net::EnhancePacketConn {
 public:
  explicit PacketConn(net::ConnPtr conn) : conn_(std::move(conn)) {}

  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  // The next datagram in a pooled 16384-byte block; an empty datagram has no data and no release.
  net::Task<net::PacketRead> WaitReadFrom() override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override { return conn_->Close(); }
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  HostPort RemoteAddr() const { return conn_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  net::Wrapper* Upstream() const override { return conn_.get(); }
  const net::ConnPtr& Stream() const { return conn_; }

 private:
  net::ConnPtr conn_;
  size_t remain_ = 0;
  HostPort rAddr_;
  net::packet::AsyncMutex mux_;
};

std::shared_ptr<PacketConn> NewPacketConn(net::ConnPtr conn);

}  // namespace korvel::trojan
