// A DISCOVER for any hardware address and id parses back to the same fields and options, and is never taken
// for an OFFER; a hardware address that does not fit is refused.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "korvel/component/dhcp/dhcp.h"

namespace {
using namespace korvel::dhcp;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t xid = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  std::vector<uint8_t> hw(data + 4, data + size);
  auto d = NewDiscover(hw, xid);
  if (hw.size() > 16) {
    check(!d.has_value());
    return 0;
  }
  check(d.has_value());
  auto m = ParseMessage(*d);
  check(m.has_value());
  check(m->Op == 1 && m->HType == 1 && m->HLen == hw.size() && m->Hops == 0 && m->Xid == xid && m->Secs == 0);
  check(m->Flags == kFlagBroadcast);
  for (size_t i = 0; i < m->CHAddr.size(); ++i) check(m->CHAddr[i] == (i < hw.size() ? hw[i] : 0));
  check(m->MessageType() == kDiscover);
  const auto* params = m->Option(kOptParameterList);
  check(params && *params == std::vector<uint8_t>{kOptSubnetMask, kOptRouter, kOptDomainName, kOptDNS});
  check(m->Options.size() == 2);
  check(readOffer(*d, xid, hw).kind == OfferRead::Skip);
  return 0;
}
