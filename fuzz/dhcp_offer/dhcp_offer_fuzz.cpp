// Datagrams into the receive step, for a DISCOVER whose id and hardware address lead the input. What it takes
// as the answer parses, is an OFFER with that id and hardware address, and lists only IPv4 servers; a parse
// never reads past the datagram (the sanitizer sees that).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "korvel/component/dhcp/dhcp.h"

namespace {
using namespace korvel::dhcp;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t xid = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  const size_t hwLen = data[4] % 17;
  if (size < 5 + hwLen) return 0;
  std::vector<uint8_t> hw(data + 5, data + 5 + hwLen);
  // An exact copy: a read past the end is then a read past the allocation.
  std::vector<uint8_t> datagram(data + 5 + hwLen, data + size);
  auto r = readOffer(datagram, xid, hw);
  if (r.kind == OfferRead::Skip) {
    check(r.servers.empty());
    return 0;
  }
  auto m = ParseMessage(datagram);
  check(m.has_value());
  check(m->Xid == xid && m->MessageType() == kOffer && m->HLen == hw.size());
  for (size_t i = 0; i < hw.size(); ++i) check(m->CHAddr[i] == hw[i]);
  const auto* dns = m->Option(kOptDNS);
  if (r.kind == OfferRead::NoDNS) {
    check(r.servers.empty() && (!dns || dns->size() < 4));
    return 0;
  }
  check(dns && !r.servers.empty() && r.servers.size() == dns->size() / 4);
  for (auto& ip : r.servers) check(ip.Is4());
  return 0;
}
