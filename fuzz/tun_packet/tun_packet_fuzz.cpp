// Bytes as one packet read from the device. A packet that parses can be rewritten to other addresses and ports
// and back: the result parses again to the same protocol with the new endpoints. An echo request answered in
// place parses as a reply between the swapped addresses. A TCP or UDP packet that the flow table moves onto its
// listener comes back, as the listener's answer, between the flow's own ends.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "korvel/listener/sing_tun/packet.h"
#include "korvel/listener/sing_tun/stack_base.h"

using namespace korvel;
using namespace korvel::listener::sing_tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pkt(data, data + size);
  auto p = Parse(pkt);
  if (!p) return 0;
  const AddrPort a = p->v6 ? AddrPort(*IP::Parse("fdfe::2"), 10001) : AddrPort(IP::V4(172, 19, 0, 2), 10001);
  const AddrPort b = p->v6 ? AddrPort(*IP::Parse("fdfe::1"), 7890) : AddrPort(IP::V4(172, 19, 0, 1), 7890);
  auto copy = pkt;
  if (!Rewrite(copy, a, b)) std::abort();
  auto q = Parse(copy);
  if (!q || q->proto != p->proto || q->src != a.Addr() || q->dst != b.Addr()) std::abort();
  if ((p->proto == kProtoTCP || p->proto == kProtoUDP) && (q->srcPort != 10001 || q->dstPort != 7890)) std::abort();
  if (!Rewrite(copy, AddrPort(p->src, p->srcPort), AddrPort(p->dst, p->dstPort))) std::abort();
  if (p->proto == kProtoTCP || p->proto == kProtoUDP) {
    stackdetail::natTable nat(p->proto == kProtoTCP, std::chrono::seconds(60));
    const IP addr = p->v6 ? *IP::Parse("fdfe::1") : IP::V4(100, 64, 0, 1);
    const IP client = p->v6 ? *IP::Parse("fdfe::2") : IP::V4(100, 64, 0, 2);
    nat.Setup(p->v6, addr, client, 1);
    auto moved = pkt;
    if (nat.Forward(moved, *p)) {
      auto m = Parse(moved);
      if (!m || m->src != client || m->dst != addr || m->dstPort != 1) std::abort();
      if (!Rewrite(moved, AddrPort(addr, 1), AddrPort(client, m->srcPort))) std::abort();
      auto answer = Parse(moved);
      if (!answer || !nat.Reverse(moved, *answer)) std::abort();
      auto back = Parse(moved);
      if (!back || back->src != p->dst || back->dst != p->src || back->srcPort != p->dstPort ||
          back->dstPort != p->srcPort)
        std::abort();
    }
  }
  if (IsEchoRequest(*p)) {
    auto echo = pkt;
    if (!MakeEchoReply(echo)) std::abort();
    auto r = Parse(echo);
    if (!r || r->src != p->dst || r->dst != p->src || r->icmpId != p->icmpId) std::abort();
  }
  if (p->proto == kProtoUDP) {
    const size_t len = static_cast<size_t>(pkt[p->l4 + 4] << 8 | pkt[p->l4 + 5]) - 8;
    auto rebuilt = BuildUDP(AddrPort(p->src, p->srcPort), AddrPort(p->dst, p->dstPort),
                            std::span<const uint8_t>(pkt.data() + p->payload, len));
    auto r = Parse(rebuilt);
    if (!r || r->srcPort != p->srcPort || r->dstPort != p->dstPort) std::abort();
  }
  return 0;
}
