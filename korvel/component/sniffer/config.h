// The sniffer's settings: which protocols are sniffed on which ports, whether the sniffed host replaces the
// destination, and the domains and addresses that force or skip sniffing. The dispatcher is built from it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/common/utils/ranges.h"

namespace korvel::constant {
class DomainMatcher;
class IpMatcher;
}  // namespace korvel::constant

namespace korvel::sniffer {

enum class Type : uint8_t { TLS, HTTP, QUIC };

// Every kind, in order.
inline constexpr std::array<Type, 3> List = {Type::TLS, Type::HTTP, Type::QUIC};

// "TLS", "HTTP", "QUIC".
std::string_view String(Type t);
// The kind whose name equals name in upper case ("tls" and "Tls" give TLS); none for any other text.
std::optional<Type> TypeOfName(std::string_view name);

struct SnifferConfig {
  bool OverrideDest = false;
  utils::IntRanges<uint16_t> Ports;

  friend bool operator==(const SnifferConfig&, const SnifferConfig&) = default;
};

using DomainMatchers = std::vector<std::shared_ptr<const constant::DomainMatcher>>;
using IpMatchers = std::vector<std::shared_ptr<const constant::IpMatcher>>;

struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  DomainMatchers ForceDomain;
  IpMatchers SkipSrcAddress;
  IpMatchers SkipDstAddress;
  DomainMatchers SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

}  // namespace korvel::sniffer
