// Byte 0: the protocol (mod 6), bit 3 a datagram through DecodePacket instead of a stream through Decode.
// Byte 1 sets the piece size (1 to 256) in which the stream arrives. The rest is the node's bytes. The header is
// encoded first, as the outbound does. Checks: a decoded datagram lies inside the input; a stream never yields
// more than it was fed, and a failure drops what was pending.
#include <string>
#include <vector>

#include "fuzz/stream_support.h"
#include "korvel/transport/ssr/protocol/protocol.h"

namespace {
using namespace korvel;
using fuzzsupport::check;
using Bytes = std::vector<uint8_t>;

const char* kNames[] = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

ssr::protocol::ProtocolPtr templateOf(int which) {
  static const auto all = [] {
    std::vector<ssr::protocol::ProtocolPtr> out;
    for (const char* n : kNames) {
      ssr::protocol::Base b{Bytes(16, 0x33), 5, "7:user"};
      out.push_back(*ssr::protocol::PickProtocol(n, b));
    }
    return out;
  }();
  return all[static_cast<size_t>(which)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto tmpl = templateOf(data[0] % 6);
  const Bytes in(data + 2, data + size);
  if (data[0] & 8) {
    auto p = tmpl->NewPacketInstance();
    Bytes pkt = in;
    auto r = p->DecodePacket(pkt);
    if (r) check(r->data() >= pkt.data() && r->data() + r->size() <= pkt.data() + pkt.size());
    return 0;
  }
  auto p = tmpl->NewConnInstance(Bytes(16, 0x44));
  Bytes head;
  const Bytes addr = {1, 127, 0, 0, 1, 0, 80};
  check(!p->Encode(head, addr));
  const size_t piece = size_t(data[1]) + 1;
  Bytes out, pending;
  size_t fed = 0;
  for (size_t at = 0; at < in.size(); at += piece) {
    const size_t n = std::min(piece, in.size() - at);
    pending.insert(pending.end(), in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + n));
    fed += n;
    Error e = p->Decode(out, pending);
    // Payload is carved out of what was fed; a failure drops what was pending.
    check(out.size() + pending.size() <= fed);
    if (e) check(pending.empty());
  }
  return 0;
}
