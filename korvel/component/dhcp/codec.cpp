// The DHCPv4 message codec: the DISCOVER this client sends and the reading of the answers it gets.
#include <algorithm>

#include "korvel/component/dhcp/dhcp.h"

namespace korvel::dhcp {
namespace {

constexpr size_t kFixed = 236;  // op .. file
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint8_t kBootRequest = 1, kBootReply = 2, kEthernet = 1;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

const std::vector<uint8_t>* Message::Option(uint8_t code) const {
  for (auto& [c, v] : Options)
    if (c == code) return &v;
  return nullptr;
}

uint8_t Message::MessageType() const {
  auto* v = Option(kOptMessageType);
  return v && v->size() == 1 ? (*v)[0] : 0;
}

Result<Message> ParseMessage(std::span<const uint8_t> b) {
  if (b.size() < kFixed + sizeof kCookie) return Fail("dhcp: message too short");
  if (!std::equal(std::begin(kCookie), std::end(kCookie), b.begin() + kFixed)) return Fail("dhcp: bad magic cookie");
  Message m;
  const uint8_t* p = b.data();
  m.Op = p[0];
  m.HType = p[1];
  m.HLen = p[2];
  m.Hops = p[3];
  m.Xid = be32(p + 4);
  m.Secs = be16(p + 8);
  m.Flags = be16(p + 10);
  std::copy_n(p + 12, 4, m.CIAddr.begin());
  std::copy_n(p + 16, 4, m.YIAddr.begin());
  std::copy_n(p + 20, 4, m.SIAddr.begin());
  std::copy_n(p + 24, 4, m.GIAddr.begin());
  std::copy_n(p + 28, 16, m.CHAddr.begin());
  if (m.HLen > m.CHAddr.size()) return Fail("dhcp: hardware address length out of range");
  size_t i = kFixed + sizeof kCookie;
  while (i < b.size()) {
    uint8_t code = b[i++];
    if (code == kOptPad) continue;
    if (code == kOptEnd) break;
    // Every option must end inside the datagram: a length pointing past it is a broken message, not a short one.
    if (i >= b.size()) return Fail("dhcp: option without length");
    size_t len = b[i++];
    if (len > b.size() - i) return Fail("dhcp: option runs past the message");
    auto it = std::find_if(m.Options.begin(), m.Options.end(), [&](auto& o) { return o.first == code; });
    if (it == m.Options.end()) it = m.Options.insert(m.Options.end(), {code, {}});
    it->second.insert(it->second.end(), b.begin() + i, b.begin() + i + len);
    i += len;
  }
  return m;
}

Result<std::vector<uint8_t>> NewDiscover(std::span<const uint8_t> hw, uint32_t xid) {
  if (hw.size() > 16) return Fail("dhcp: hardware address longer than 16 bytes");
  std::vector<uint8_t> out(kFixed, 0);
  out[0] = kBootRequest;
  out[1] = kEthernet;
  out[2] = static_cast<uint8_t>(hw.size());
  out[4] = static_cast<uint8_t>(xid >> 24);
  out[5] = static_cast<uint8_t>(xid >> 16);
  out[6] = static_cast<uint8_t>(xid >> 8);
  out[7] = static_cast<uint8_t>(xid);
  out[10] = kFlagBroadcast >> 8;
  std::copy(hw.begin(), hw.end(), out.begin() + 28);
  out.insert(out.end(), std::begin(kCookie), std::end(kCookie));
  const uint8_t opts[] = {kOptMessageType, 1,          kDiscover,      kOptParameterList, 4,      kOptSubnetMask,
                          kOptRouter,      kOptDomainName, kOptDNS, kOptEnd};
  out.insert(out.end(), std::begin(opts), std::end(opts));
  return out;
}

OfferRead readOffer(std::span<const uint8_t> datagram, uint32_t xid, std::span<const uint8_t> hw) {
  OfferRead r;
  auto m = ParseMessage(datagram);
  if (!m || m->Op != kBootReply || m->MessageType() != kOffer || m->Xid != xid) return r;
  // RFC 2131's client check: an OFFER for another client that happened to draw the same id is not ours.
  if (m->HLen != hw.size() || !std::equal(hw.begin(), hw.end(), m->CHAddr.begin())) return r;
  r.kind = OfferRead::NoDNS;
  auto* dns = m->Option(kOptDNS);
  if (!dns) return r;
  // The option is a list of IPv4 addresses (RFC 2132); a trailing partial entry is dropped.
  for (size_t i = 0; i + 4 <= dns->size(); i += 4) r.servers.push_back(IP::FromBytes(dns->data() + i, 4));
  if (!r.servers.empty()) r.kind = OfferRead::Servers;
  return r;
}

}  // namespace korvel::dhcp
