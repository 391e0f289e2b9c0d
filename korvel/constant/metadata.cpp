/*
 * Turns a connection record into log texts, address pairs and a JSON object, and fills in its
 * destination. The destination may be a host name, an address or both: String, RemoteAddress and
 * AddrType prefer the host, while AddrPort and UDPAddr look only at the address. The setters store
 * addresses unmapped, and the pair getters unmap again, so fields filled directly come out in the
 * same form. Nothing here locks.
 */
#include "korvel/constant/metadata.h"

#include <boost/json.hpp>
#include <charconv>

#include "korvel/common/base/format.h"
#include "korvel/constant/version.h"

namespace korvel::constant {
namespace {

// host:port, with brackets when the host holds a colon.
std::string join(const std::string& host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

// IPv4 is never stored as IPv4-mapped IPv6.
IP normalise(const IP& ip) { return ip.Unmap(); }

// An absent address becomes an empty string in the JSON, not the "invalid IP" text.
std::string ipText(const IP& ip) { return ip.IsValid() ? ip.String() : std::string(); }

boost::json::value geoList(const std::optional<std::vector<std::string>>& codes) {
  // Null means that no look-up was made; a look-up that found nothing gives an empty array
  // instead.
  if (!codes) return nullptr;
  boost::json::array a;
  for (const auto& c : *codes) a.emplace_back(c);
  return a;
}

// Digits only, at most 16 bits; anything else reads as 0.
uint16_t portOf(std::string_view s) {
  if (s.empty()) return 0;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps v from overflowing: it never exceeds 65535 * 10 + 9. "65536"
    // reads as 0.
    if (v > 0xFFFF) return 0;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (!DstIP.IsValid()) return "<nil>";
  return DstIP.String();
}

std::string Metadata::RemoteAddress() const { return join(String(), DstPort); }

std::string Metadata::SourceAddress() const { return join(SrcIP.String(), SrcPort); }

korvel::AddrPort Metadata::SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }

korvel::AddrPort Metadata::AddrPort() const { return {DstIP.Unmap(), DstPort}; }

std::optional<korvel::AddrPort> Metadata::UDPAddr() const {
  if (NetWork != NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return korvel::AddrPort(DstIP.Unmap(), DstPort);
}

constant::AddrType Metadata::AddrType() const {
  // The host wins even when DstIP is known, and a record with neither also counts as a domain
  // name.
  if (!Host.empty() || !DstIP.IsValid()) return AddrType::DomainName;
  return DstIP.Is4() ? AddrType::IPv4 : AddrType::IPv6;
}

std::string Metadata::SourceDetail() const {
  if (Type == Type::INNER) return std::string(Name);
  // Uid 0 is the default and counts as unknown, so a process with uid 0 prints as
  // "address(process)".
  if (!Process.empty() && Uid != 0) return Sprintf("%s(%s, uid=%d)", SourceAddress(), Process, Uid);
  if (Uid != 0) return Sprintf("%s(uid=%d)", SourceAddress(), Uid);
  if (!Process.empty()) return Sprintf("%s(%s)", SourceAddress(), Process);
  return SourceAddress();
}

std::shared_ptr<Metadata> Metadata::Pure(const std::shared_ptr<Metadata>& m) {
  if ((m->DNSMode == DNSMode::Mapping || m->DNSMode == DNSMode::Hosts) && m->DstIP.IsValid()) {
    // The host is cleared on a copy, so holders of m still see it.
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

Error Metadata::SetRemoteAddr(const HostPort& addr) {
  if (!addr.IsValid()) return {};
  if (addr.Port() != 0) {
    if (addr.IsIP()) {
      DstPort = addr.Port();
      DstIP = normalise(addr.Addr());
      return {};
    }
    DstPort = addr.Port();
    Host = addr.Fqdn();
    return {};
  }
  return SetRemoteAddress(addr.String());
}

Error Metadata::SetRemoteAddress(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return hp.error();
  // A bad port is not an error: "example.com:http" succeeds with DstPort 0.
  auto port = portOf(hp->second);
  if (auto ip = IP::Parse(hp->first)) {
    DstIP = normalise(*ip);
    // String and AddrType prefer Host, so an old name left here would hide the new address.
    Host.clear();
  } else {
    Host = hp->first;
    DstIP = IP();
  }
  DstPort = port;
  return {};
}

// Host does not change sides, so String still returns it after the swap when it is set.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

boost::json::object Metadata::MarshalJSON() const {
  // The object keeps insertion order, so the order of these assignments is the order of the keys.
  boost::json::object o;
  o["network"] = constant::MarshalJSON(NetWork);
  o["type"] = constant::MarshalJSON(Type);
  o["sourceIP"] = ipText(SrcIP);
  o["destinationIP"] = ipText(DstIP);
  o["sourceGeoIP"] = geoList(SrcGeoIP);
  o["destinationGeoIP"] = geoList(DstGeoIP);
  o["sourceIPASN"] = SrcIPASN;
  o["destinationIPASN"] = DstIPASN;
  o["sourcePort"] = std::to_string(SrcPort);
  o["destinationPort"] = std::to_string(DstPort);
  o["inboundIP"] = ipText(InIP);
  o["inboundPort"] = std::to_string(InPort);
  o["inboundName"] = InName;
  o["inboundUser"] = InUser;
  o["host"] = Host;
  o["dnsMode"] = constant::MarshalJSON(DNSMode);
  o["uid"] = Uid;
  o["process"] = Process;
  o["processPath"] = ProcessPath;
  o["specialProxy"] = SpecialProxy;
  o["specialRules"] = SpecialRules;
  o["dscp"] = DSCP;
  o["sniffHost"] = SniffHost;
  return o;
}

}  // namespace korvel::constant
