// Address values: an IP address (IPv4, or IPv6 with an optional zone), an IP and port, an IP prefix, and a
// host-or-IP and port. Text forms follow RFC 5952; IPv4-mapped IPv6 prints as "::ffff:1.2.3.4".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/common/base/error.h"

namespace boost::asio::ip {
class address;
}

namespace korvel {

class IP {
 public:
  enum class Family : uint8_t { Invalid, V4, V6 };

  IP() = default;  // the invalid (absent) address
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V4(const std::array<uint8_t, 4>& b);
  static IP V6(const std::array<uint8_t, 16>& b, std::string zone = {});
  // 4 bytes give IPv4, 16 bytes IPv6; any other length the invalid address.
  static IP FromBytes(const uint8_t* p, size_t n);
  // Parses dotted IPv4 (no leading zeros) or IPv6 (embedded IPv4 and a "%zone" allowed).
  static std::optional<IP> Parse(std::string_view s);
  static IP FromAsio(const boost::asio::ip::address& a);

  bool IsValid() const { return fam_ != Family::Invalid; }
  bool Is4() const { return fam_ == Family::V4; }
  bool Is6() const { return fam_ == Family::V6; }
  bool Is4In6() const;
  Family family() const { return fam_; }
  // IPv4-mapped IPv6 becomes IPv4; anything else is returned unchanged.
  IP Unmap() const;
  const std::string& Zone() const { return zone_; }
  IP WithZone(std::string zone) const;
  int BitLen() const { return fam_ == Family::V4 ? 32 : fam_ == Family::V6 ? 128 : 0; }

  // 4 bytes for IPv4 (in As4) and 16 for IPv6; As16 maps IPv4 into ::ffff:0:0/96.
  std::array<uint8_t, 4> As4() const;
  std::array<uint8_t, 16> As16() const;
  const uint8_t* data() const { return fam_ == Family::V4 ? b_.data() + 12 : b_.data(); }
  size_t size() const { return fam_ == Family::V4 ? 4 : fam_ == Family::V6 ? 16 : 0; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;
  bool IsGlobalUnicast() const;

  // "invalid IP" when absent.
  std::string String() const;
  boost::asio::ip::address ToAsio() const;

  friend bool operator==(const IP&, const IP&) = default;
  // Orders invalid < IPv4 < IPv6, then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const IP& a, const IP& b);

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 kept in the last 4 bytes behind ::ffff:
  Family fam_ = Family::Invalid;
  std::string zone_;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IP ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}
  // "1.2.3.4:80" or "[::1%eth0]:80".
  static std::optional<AddrPort> Parse(std::string_view s);

  const IP& Addr() const { return ip_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return ip_.IsValid(); }
  // "invalid AddrPort" when the address is absent.
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort&, const AddrPort&) = default;

 private:
  IP ip_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IP ip, int bits) : ip_(std::move(ip)), bits_(bits) {}
  // "10.0.0.0/8", "2001:db8::/32"; the address need not be masked. Zones are refused.
  static std::optional<Prefix> Parse(std::string_view s);

  const IP& Addr() const { return ip_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return ip_.IsValid() && bits_ >= 0 && bits_ <= ip_.BitLen(); }
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  // True when ip is of the same family and inside the prefix (zones ignored).
  bool Contains(const IP& ip) const;
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IP ip_;
  int bits_ = -1;
};

// A destination: an IP address or a domain name, with a port.
class HostPort {
 public:
  HostPort() = default;
  HostPort(IP ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}
  HostPort(std::string fqdn, uint16_t port);
  explicit HostPort(const AddrPort& ap) : ip_(ap.Addr()), port_(ap.Port()) {}
  // Splits "host:port"; a literal IP host becomes an IP (unmapped), anything else a name.
  static Result<HostPort> Parse(std::string_view s);

  bool IsIP() const { return ip_.IsValid(); }
  bool IsFqdn() const { return !ip_.IsValid() && !fqdn_.empty(); }
  bool IsValid() const { return IsIP() || IsFqdn(); }
  const IP& Addr() const { return ip_; }
  const std::string& Fqdn() const { return fqdn_; }
  uint16_t Port() const { return port_; }
  AddrPort ToAddrPort() const { return AddrPort(ip_, port_); }
  // The host alone: the IP text or the name.
  std::string AddrString() const;
  // "host:port", IPv6 in brackets.
  std::string String() const;

  friend bool operator==(const HostPort&, const HostPort&) = default;

 private:
  IP ip_;
  std::string fqdn_;
  uint16_t port_ = 0;
};

// Splits "host:port", "[v6%zone]:port"; the errors are "address <s>: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// host + ":" + port, with brackets when host contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace korvel
