/*
 * Turns an accepted stream or a received packet into a metadata record, and tests client addresses
 * against process-wide prefix lists. A builder works out the destination first, from SOCKS address
 * bytes or a host string, then sets network, type, source and inbound address, and runs the
 * caller's additions last, so an addition overrides what the builder set. Source and inbound
 * addresses are parsed as the destination of a scratch record and copied out of it. Each prefix
 * list is replaced as a whole through an atomic pointer, so the checks take no lock of their own.
 */
#include "korvel/adapter/inbound/inbound.h"

#include <atomic>
#include <memory>

#include "korvel/transport/socks5/socks5.h"

namespace korvel::inbound {
namespace {

using PrefixList = std::shared_ptr<const std::vector<Prefix>>;

// A stored vector is const and is never edited in place: a reader that loaded the old pointer
// keeps a complete list while a setter swaps in the new one.
struct prefixLists {
  std::atomic<PrefixList> skipAuth{std::make_shared<const std::vector<Prefix>>()};
  std::atomic<PrefixList> allowed{std::make_shared<const std::vector<Prefix>>()};
  std::atomic<PrefixList> disallowed{std::make_shared<const std::vector<Prefix>>()};
};
prefixLists& lists() {
  static auto* l = new prefixLists();
  return *l;
}

// Makes "example.com." and "example.com" the same host; a string of dots alone becomes empty.
std::string trimDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Layout: a type byte, the address, then a big-endian port, so bytes 0x01 0xBB give 1 * 256 + 187
// = 443. Empty, truncated or unknown input is no error: the record comes back without a
// destination. For a domain, byte 1 holds the length n, the name starts at 2 and the port at 2 +
// n, which needs n + 4 bytes in all.
constant::MetadataPtr parseSocksAddr(std::span<const uint8_t> target) {
  auto m = std::make_shared<constant::Metadata>();
  auto port = [&](size_t at) -> uint16_t {
    if (target.size() < at + 2) return 0;
    return static_cast<uint16_t>(target[at] << 8 | target[at + 1]);
  };
  if (target.empty()) return m;
  switch (target[0]) {
    case socks5::AtypIPv4:
      if (target.size() < 7) break;
      m->DstIP = IP::FromBytes(target.data() + 1, 4);
      m->DstPort = port(5);
      break;
    case socks5::AtypDomainName: {
      if (target.size() < 2 || target.size() < size_t(target[1]) + 4) break;
      size_t n = target[1];
      m->Host = trimDots(std::string(reinterpret_cast<const char*>(target.data() + 2), n));
      m->DstPort = port(2 + n);
      break;
    }
    case socks5::AtypIPv6:
      if (target.size() < 19) break;
      m->DstIP = IP::FromBytes(target.data() + 1, 16);
      m->DstPort = port(17);
      break;
    default: break;
  }
  m->DstIP = m->DstIP.Unmap();
  return m;
}

bool prefixesContains(const std::vector<Prefix>& list, const IP& addr) {
  if (list.empty() || !addr.IsValid()) return false;
  IP ip = addr.Unmap().WithZone("");
  for (const auto& p : list) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

// The source of a record through the scratch-record parse: an IP address, or none.
std::optional<IP> remoteIP(const HostPort& addr) {
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr)) return std::nullopt;
  // An address can be accepted without yielding an IP, so the result is checked as well as the
  // error.
  if (!scratch.DstIP.IsValid()) return std::nullopt;
  return scratch.DstIP.Unmap();
}

}  // namespace

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialRules = name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialProxy = name; };
}
Addition WithDstAddr(HostPort addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    // The parse runs on a copy that replaces the record only on success; starting from m keeps the
    // fields that the parse does not touch.
    constant::Metadata scratch = m;
    if (!scratch.SetRemoteAddr(addr)) m = std::move(scratch);
  };
}
Addition WithSrcAddr(HostPort addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    // The parser fills destination fields, so a scratch record takes them and m's real destination
    // stays untouched.
    constant::Metadata scratch;
    if (scratch.SetRemoteAddr(addr)) return;
    m.SrcIP = scratch.DstIP;
    m.SrcPort = scratch.DstPort;
  };
}
Addition WithInAddr(HostPort addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    constant::Metadata scratch;
    if (scratch.SetRemoteAddr(addr)) return;
    m.InIP = scratch.DstIP;
    m.InPort = scratch.DstPort;
  };
}
Addition Placeholder() {
  return [](constant::Metadata&) {};
}

// Runs in list order, so the later of two additions that set the same field wins. Empty functions
// are skipped, as calling one would throw.
void ApplyAdditions(constant::Metadata& m, const Additions& additions) {
  for (const auto& a : additions) {
    if (a) a(m);
  }
}

constant::MetadataPtr NewSocket(std::span<const uint8_t> target, const net::Conn& conn, constant::Type type,
                                const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  WithSrcAddr(conn.RemoteAddr())(*m);
  WithInAddr(conn.LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewHTTP(std::span<const uint8_t> target, const net::Conn& client, const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  m->RawSrcAddr = client.RemoteAddr();
  m->RawDstAddr = client.LocalAddr();
  WithSrcAddr(client.RemoteAddr())(*m);
  WithInAddr(client.LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewHTTPS(std::string_view requestHost, const net::Conn& client, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  std::string host(requestHost), port;
  // "example.com:8443" splits into host and port. Without a port the split fails and the whole
  // string stays the host, less any brackets, so "[::1]" becomes ::1 with port 80.
  if (auto hp = SplitHostPort(requestHost)) {
    host = hp->first;
    port = hp->second;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) port = "80";
  (void)m->SetRemoteAddress(JoinHostPort(trimDots(host), port));
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  m->RawSrcAddr = client.RemoteAddr();
  m->RawDstAddr = client.LocalAddr();
  WithSrcAddr(client.RemoteAddr())(*m);
  WithInAddr(client.LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewPacket(std::span<const uint8_t> target, const constant::UDPPacket& packet,
                                constant::Type type, const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  m->RawSrcAddr = packet.LocalAddr();
  // Stays unset when the destination gives no UDP address, for example after a truncated target.
  if (auto u = m->UDPAddr()) m->RawDstAddr = HostPort(*u);
  WithSrcAddr(packet.LocalAddr())(*m);
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(&packet)) WithInAddr(in->InAddr())(*m);
  ApplyAdditions(*m, additions);
  return m;
}

bool SkipAuthRemoteAddr(const HostPort& addr) {
  // A client without a usable IP never skips authentication.
  auto ip = remoteIP(addr);
  if (!ip) return false;
  return prefixesContains(*lists().skipAuth.load(), *ip);
}

bool IsRemoteAddrDisAllowed(const HostPort& addr) {
  auto ip = remoteIP(addr);
  if (!ip) return false;
  if (!prefixesContains(*lists().allowed.load(), *ip)) return false;
  return !prefixesContains(*lists().disallowed.load(), *ip);
}

void SetSkipAuthPrefixes(std::vector<Prefix> prefixes) {
  lists().skipAuth.store(std::make_shared<const std::vector<Prefix>>(std::move(prefixes)));
}
void SetAllowedIPs(std::vector<Prefix> prefixes) {
  lists().allowed.store(std::make_shared<const std::vector<Prefix>>(std::move(prefixes)));
}
void SetDisAllowedIPs(std::vector<Prefix> prefixes) {
  lists().disallowed.store(std::make_shared<const std::vector<Prefix>>(std::move(prefixes)));
}
std::vector<Prefix> SkipAuthPrefixes() { return *lists().skipAuth.load(); }
std::vector<Prefix> AllowedIPs() { return *lists().allowed.load(); }
std::vector<Prefix> DisAllowedIPs() { return *lists().disallowed.load(); }

}  // namespace korvel::inbound
