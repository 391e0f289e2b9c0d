// UDP carried inside a stream: the UDP-over-TCP request and packet framings (versions 1 and 2), and the
// packet-addressing payload prefix. One copy for every outbound and server that speaks them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/net/conn.h"

namespace korvel::uot {

// The type bytes of one address form: UDP-over-TCP uses 0/1/2 (IPv4, IPv6, name), packet addressing 1/2 with
// no names, the multiplexing wire the SOCKS bytes 1/4/3.
struct AddrForm {
  uint8_t v4;
  uint8_t v6;
  std::optional<uint8_t> fqdn;
};
inline constexpr AddrForm UOTForm{0, 1, uint8_t{2}};
inline constexpr AddrForm PacketAddrForm{1, 2, std::nullopt};
inline constexpr AddrForm SocksForm{1, 4, uint8_t{3}};

// Appends addr (host then 2-byte port) in the given form; fails for a name the form cannot carry, or one longer
// than 255 bytes, or an invalid address.
Error AppendAddr(std::vector<uint8_t>& out, const HostPort& addr, const AddrForm& form);
// Reads one address of the given form from the front of b; returns it and the bytes it took.
Result<std::pair<HostPort, size_t>> ParseAddr(std::span<const uint8_t> b, const AddrForm& form);
// Reads one address of the given form from a stream.
net::Task<Result<HostPort>> ReadAddr(net::Conn& c, const AddrForm& form);

const Error& ErrFqdnUnsupported();  // "packetaddr: fqdn unsupported"

// The version 2 request: connected (every packet goes to Destination) or not.
struct Request {
  bool IsConnect = false;
  HostPort Destination;
};
std::vector<uint8_t> EncodeRequest(const Request& r);
// Reads the request (its destination in SOCKS form).
net::Task<Result<Request>> ReadRequest(net::Conn& c);

// Packet addressing: the datagram's payload starts with its real address.
std::vector<uint8_t> EncodePacketAddr(const HostPort& addr, std::span<const uint8_t> payload);
Result<std::pair<HostPort, std::span<const uint8_t>>> DecodePacketAddr(std::span<const uint8_t> datagram);

// A packet connection over a stream: with `connected`, every packet is a 2-byte length and the payload, and
// reads report `destination`; else every packet is prefixed by its address in `form`. Reads and writes may run
// at once (one reader, writers serialised by the caller's strand or the relay).
class StreamPacketConn final : public net::PacketConn {
 public:
  StreamPacketConn(net::ConnPtr stream, bool connected, HostPort destination, AddrForm form);
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override;
  HostPort LocalAddr() const override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  net::Wrapper* Upstream() const override { return stream_.get(); }
  // Written in front of the first packet (a version 2 request, a multiplexing stream request).
  void SetWritePrefix(std::vector<uint8_t> prefix) { prefix_ = std::move(prefix); }
  const net::ConnPtr& Stream() const { return stream_; }

 private:
  net::ConnPtr stream_;
  bool connected_;
  HostPort destination_;
  AddrForm form_;
  std::vector<uint8_t> prefix_;
};

// Version 1 (no request, addressed packets) and version 2 streams as packet connections.
std::shared_ptr<StreamPacketConn> NewV1Conn(net::ConnPtr stream);
std::shared_ptr<StreamPacketConn> NewV2Conn(net::ConnPtr stream, const Request& r);

// An association whose writes refuse a destination name its length byte cannot carry with tooLong, before
// anything is written, so the stream stays usable.
net::PacketConnPtr NewNameCheckedConn(std::shared_ptr<StreamPacketConn> pc, Error tooLong);

}  // namespace korvel::uot
