// The SOCKS version 5 wire format (RFC 1928 with the RFC 1929 user sub-negotiation): server and client
// handshakes, the binary SOCKS address the kernel uses as its destination encoding, and the UDP datagram
// header. Stateless: every operation works on the caller's connection or buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/net/conn.h"

namespace korvel::auth {
class Authenticator;
}

namespace korvel::socks5 {

// A SOCKS address in wire form: type byte, address, 2-byte big-endian port.
using Addr = std::vector<uint8_t>;
using AddrView = std::span<const uint8_t>;

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;
inline constexpr size_t MaxAddrLen = 1 + 1 + 255 + 2;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDPAssociate = 3;

// The reply code as an error value: "SOCKS error: <code>". Each code is one sentinel, so callers recognise it
// with Error::Is; ReplyCode reads the code back.
const Error& ReplyError(uint8_t code);
std::optional<uint8_t> ReplyCode(const Error& e);
inline constexpr uint8_t ErrCommandNotSupported = 7;
inline constexpr uint8_t ErrAddressNotSupported = 8;

const Error& ErrAuth();  // "auth failed"

struct User {
  std::string Username;
  std::string Password;
};

struct ServerResult {
  Addr Target;
  uint8_t Command = 0;
  std::string User;
};

// The server side, after the inbound has seen the version byte. With an authenticator the client must log in
// whatever methods it offered; without one it is let in, except that a client offering only the login method
// goes through it and any name is accepted. beforeReply, when given, sees the accepted request before the reply
// goes out (a UDP association must exist before the client may send its first datagram).
net::Task<Result<ServerResult>> ServerHandshake(net::Conn& rw, std::shared_ptr<const auth::Authenticator> authenticator,
                                                std::function<void(const ServerResult&)> beforeReply = {});

// The client side; returns the bound address the server reports.
net::Task<Result<Addr>> ClientHandshake(net::Conn& rw, AddrView target, uint8_t command, const User* user);

// Reads exactly buf.size() bytes.
using net::ReadFull;
// One byte, through the connection's own single-byte read where it has one.
net::Task<Result<uint8_t>> ReadByte(net::Conn& r);
// A SOCKS address read into the front of buf (at least MaxAddrLen bytes, else "short buffer" before any read).
net::Task<Result<std::span<uint8_t>>> ReadAddr(net::Conn& r, std::span<uint8_t> buf);
// A SOCKS address in storage of its own.
net::Task<Result<Addr>> ReadAddr0(net::Conn& r);

// "host:port" as a SOCKS address; none for a bad port, a name longer than 255 bytes or no port.
std::optional<Addr> ParseAddr(std::string_view hostport);
std::optional<Addr> ParseAddrToSocksAddr(const HostPort& a);
Addr AddrFromStdAddrPort(const AddrPort& ap);

// "host:port", IPv6 hosts in brackets; ":" for an unknown type.
std::string String(AddrView a);
// The address as a UDP destination; none for a domain, an empty or an unknown address.
std::optional<HostPort> UDPAddr(AddrView a);
// The address as a destination value (names kept as names); none when it does not parse.
std::optional<HostPort> ToHostPort(AddrView a);

struct UDPPacketView {
  std::span<const uint8_t> Target;
  std::span<const uint8_t> Payload;
};
// Both views share the datagram's storage.
Result<UDPPacketView> DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView target, std::span<const uint8_t> payload);

}  // namespace korvel::socks5
