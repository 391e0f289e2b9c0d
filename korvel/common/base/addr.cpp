#include "korvel/common/base/addr.h"

#include "korvel/common/base/format.h"

#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstring>

namespace korvel {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Takes one to five decimal digits and nothing else, so a sign, a space or trailing text fails.
// The length cap rules out overflow: "65536" is read in full and then refused by the range check,
// while "00080" gives 80.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }

IP IP::V4(const std::array<uint8_t, 4>& b) {
  IP ip;
  // The prefix has to be written even though the family is stored, because As16 and the ordering
  // use all 16 bytes.
  std::memcpy(ip.b_.data(), kMappedPrefix.data(), 12);
  std::memcpy(ip.b_.data() + 12, b.data(), 4);
  ip.fam_ = Family::V4;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  IP ip;
  ip.b_ = b;
  ip.fam_ = Family::V6;
  ip.zone_ = std::move(zone);
  return ip;
}

IP IP::FromBytes(const uint8_t* p, size_t n) {
  if (n == 4) return V4({p[0], p[1], p[2], p[3]});
  if (n == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return V6(b);
  }
  return {};
}

std::optional<IP> IP::Parse(std::string_view s) {
  // The length limit keeps the copy and its terminating zero inside buf; inet_pton needs a
  // terminated string, which a string_view does not promise.
  if (s.empty() || s.size() > 128) return std::nullopt;
  char buf[130];
  if (s.find(':') == std::string_view::npos) {
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = 0;
    std::array<uint8_t, 4> b;
    if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
    return V4(b);
  }
  std::string zone;
  // inet_pton knows no zones, so the zone is cut off first: "fe80::1%eth0" leaves "fe80::1" and
  // zone "eth0". A '%' with nothing after it is refused.
  auto pct = s.find('%');
  if (pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    s = s.substr(0, pct);
  }
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  std::array<uint8_t, 16> b;
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return V6(b, std::move(zone));
}

IP IP::FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  std::string zone;
  // Scope 0 means no zone. An index that has no interface name is kept as its decimal text, which
  // ToAsio can read back.
  if (v6.scope_id() != 0) {
    char name[64];
    if (if_indextoname(v6.scope_id(), name))
      zone = name;
    else
      zone = std::to_string(v6.scope_id());
  }
  return V6(v6.to_bytes(), std::move(zone));
}

bool IP::Is4In6() const { return fam_ == Family::V6 && std::memcmp(b_.data(), kMappedPrefix.data(), 12) == 0; }

IP IP::Unmap() const {
  // A mapped address loses its zone here, since the IPv4 form carries none.
  if (!Is4In6()) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

IP IP::WithZone(std::string zone) const {
  if (fam_ != Family::V6) return *this;
  IP ip = *this;
  ip.zone_ = std::move(zone);
  return ip;
}

std::array<uint8_t, 4> IP::As4() const {
  if (fam_ == Family::V4 || Is4In6()) return {b_[12], b_[13], b_[14], b_[15]};
  return {};
}

std::array<uint8_t, 16> IP::As16() const { return b_; }

bool IP::IsUnspecified() const {
  if (fam_ == Family::V4) return As4() == std::array<uint8_t, 4>{};
  return fam_ == Family::V6 && b_ == std::array<uint8_t, 16>{};
}

bool IP::IsLoopback() const {
  if (fam_ == Family::V4) return b_[12] == 127;
  if (fam_ != Family::V6) return false;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return b_ == one;
}

bool IP::IsMulticast() const {
  if (fam_ == Family::V4) return (b_[12] & 0xf0) == 0xe0;
  return fam_ == Family::V6 && b_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  if (fam_ == Family::V4) return b_[12] == 169 && b_[13] == 254;
  // Matches fe80::/10; the mask keeps the top two bits of the second byte, so fe80 to febf pass.
  return fam_ == Family::V6 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsPrivate() const {
  if (fam_ == Family::V4)
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) || (b_[12] == 192 && b_[13] == 168);
  return fam_ == Family::V6 && (b_[0] & 0xfe) == 0xfc;
}

bool IP::IsGlobalUnicast() const {
  if (!IsValid() || IsUnspecified() || IsLoopback() || IsMulticast() || IsLinkLocalUnicast()) return false;
  if (fam_ == Family::V4) return As4() != std::array<uint8_t, 4>{255, 255, 255, 255};
  return true;
}

std::string IP::String() const {
  if (fam_ == Family::Invalid) return "invalid IP";
  char buf[64];
  if (fam_ == Family::V4) {
    auto a = As4();
    int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string out;
  if (Is4In6()) {
    int n = std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    out.assign(buf, static_cast<size_t>(n));
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
    // RFC 5952: compress the first longest run of two or more zero groups.
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 prints as
      // 2001:db8::1:0:0:1.
      if (j - i > bestLen && j - i >= 2) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        // Stops one short of the run's end because the loop adds one more: a run at 2 of length 2
        // resumes at group 4.
        i += bestLen - 1;
        continue;
      }
      // After "::" the separator is already there, so no further colon is added.
      if (!out.empty() && out.back() != ':') out += ':';
      int n = std::snprintf(buf, sizeof buf, "%x", g[i]);
      out.append(buf, static_cast<size_t>(n));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

boost::asio::ip::address IP::ToAsio() const {
  if (fam_ == Family::V4) return boost::asio::ip::address_v4(As4());
  if (fam_ == Family::V6) {
    unsigned long scope = 0;
    if (!zone_.empty()) {
      scope = if_nametoindex(zone_.c_str());
      // No interface has this name, so the zone is tried as a number; if that fails too, the scope
      // stays 0 and the zone is lost.
      if (scope == 0) {
        auto r = std::from_chars(zone_.data(), zone_.data() + zone_.size(), scope);
        if (r.ec != std::errc()) scope = 0;
      }
    }
    return boost::asio::ip::address_v6(b_, static_cast<boost::asio::ip::scope_id_type>(scope));
  }
  return {};
}

std::strong_ordering operator<=>(const IP& a, const IP& b) {
  if (auto c = a.fam_ <=> b.fam_; c != 0) return c;
  // The bytes are in network order, so comparing them as memory gives numeric order.
  if (auto c = std::memcmp(a.b_.data(), b.b_.data(), 16); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.zone_ <=> b.zone_;
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return std::nullopt;
  auto ip = IP::Parse(hp->first);
  auto port = parsePort(hp->second);
  if (!ip || !port) return std::nullopt;
  // "1.2.3.4" inside brackets or a bare IPv6 are not canonical forms.
  if (ip->Is4() && s.front() == '[') return std::nullopt;
  return AddrPort(*ip, *port);
}

std::string AddrPort::String() const {
  if (!ip_.IsValid()) return "invalid AddrPort";
  if (ip_.Is4()) return ip_.String() + ":" + std::to_string(port_);
  return "[" + ip_.String() + "]:" + std::to_string(port_);
}

std::optional<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(s.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  auto bitsText = s.substr(slash + 1);
  // Leading zeros are refused, so "/08" fails while "/0" passes.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) return std::nullopt;
  int bits = 0;
  auto r = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (r.ec != std::errc() || r.ptr != bitsText.data() + bitsText.size() || bits < 0 || bits > ip->BitLen())
    return std::nullopt;
  return Prefix(*ip, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  auto b = ip_.As16();
  // IPv4 bits start after the 96 prefix bits. For a /20 the total is 116, so byte 14 keeps its top
  // 4 bits and byte 15 becomes zero.
  int total = ip_.Is4() ? 96 + bits_ : bits_;
  for (int i = 0; i < 16; ++i) {
    int keep = total - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  IP ip = ip_.Is4() ? IP::V4({b[12], b[13], b[14], b[15]}) : IP::V6(b);
  return Prefix(ip, bits_);
}

bool Prefix::Contains(const IP& ip) const {
  // An address with a zone is in no prefix, and a mapped IPv6 address matches an IPv4 prefix only
  // after Unmap.
  if (!IsValid() || !ip.IsValid() || ip.family() != ip_.family() || !ip.Zone().empty()) return false;
  auto a = ip.As16(), p = ip_.As16();
  int total = ip_.Is4() ? 96 + bits_ : bits_;
  for (int i = 0; i < 16 && total > 0; ++i, total -= 8) {
    uint8_t mask = total >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - total));
    if ((a[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return ip_.String() + "/" + std::to_string(bits_);
}

HostPort::HostPort(std::string fqdn, uint16_t port) : port_(port) {
  if (auto ip = IP::Parse(fqdn)) {
    ip_ = ip->Unmap();
  } else {
    fqdn_ = std::move(fqdn);
  }
}

// An empty host is not an error: ":80" succeeds, but the result has IsValid false.
Result<HostPort> HostPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return Fail(hp.error());
  auto port = parsePort(hp->second);
  if (!port) return Fail("invalid port " + Quote(hp->second));
  return HostPort(hp->first, *port);
}

std::string HostPort::AddrString() const { return ip_.IsValid() ? ip_.String() : fqdn_; }

std::string HostPort::String() const { return JoinHostPort(AddrString(), std::to_string(port_)); }

// Only the shape is checked: host and port may each come back empty, as in "host:", and the port
// need not be a number.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Fail("address " + std::string(hp) + ": " + std::string(why)); };
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons, while in
    // "[::1]80" the last colon lies inside the brackets, so the port is missing.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    // The searches for stray brackets start past the legitimate pair, so "[a[b]:80" is still
    // caught.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hp.substr(i + 1)));
}

// The host must come without brackets, as SplitHostPort returns it; "[::1]" would be bracketed
// twice.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += "]:";
  } else {
    out.reserve(host.size() + port.size() + 1);
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

}  // namespace korvel
