// The whole input is one client packet. Checks: an accepted packet's payload is the input's tail behind its
// address header, a name needs one payload byte, IPv4 and IPv6 give an IP destination; a packet the client's
// builder makes from the parsed destination and payload parses back to the same.
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/transport/snell/snell.h"
#include "korvel/transport/socks5/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  using fuzzsupport::check;
  std::span<const uint8_t> in(data, size);
  auto r = snell::ParseUDPRequest(in);
  if (!r) {
    const std::string& t = r.error().Text();
    check(t.rfind("snell invalid UDP", 0) == 0);
    return 0;
  }
  check(size >= 2 && data[0] == 1);
  check(r->Payload.data() + r->Payload.size() == data + size);
  const size_t head = size - r->Payload.size();
  if (data[1] > 0) {
    // A name that reads as an address is taken as that address.
    check(head == data[1] + 4u && !r->Payload.empty());
    if (r->Destination.IsIP()) return 0;
  } else {
    check(r->Destination.IsIP() && head == (data[2] == 4 ? 9u : 21u));
  }
  // Only names the host text keeps as they are go round: "[", "]", ":" and "%" are read as address syntax.
  if (!r->Destination.IsIP() && r->Destination.Fqdn().find_first_of("[]:%") != std::string::npos) return 0;
  auto a = socks5::ParseAddrToSocksAddr(r->Destination);
  if (!a) return 0;
  auto again = snell::BuildPacket(*a, std::as_bytes(r->Payload));
  if (!again) return 0;
  auto back = snell::ParseUDPRequest(*again);
  check(back && back->Destination == r->Destination);
  check(std::equal(back->Payload.begin(), back->Payload.end(), r->Payload.begin(), r->Payload.end()));
  return 0;
}
