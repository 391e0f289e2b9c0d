// Byte 0 picks the security, byte 1 the options (bit 7: packets), byte 2 the feeding piece; the rest is a peer's
// body, opened as it comes, and a plain text that a sealer's chunks must give back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korvel/transport/vmess/engine/codec.h"

namespace {
using namespace korvel::vmess::engine;

void check(bool ok) {
  if (!ok) std::abort();
}

// Feeds in pieces and takes every chunk; false on an error.
bool openAll(BodyOpener& o, std::span<const uint8_t> in, size_t piece, Bytes& out) {
  for (size_t at = 0; at < in.size(); at += piece) {
    o.Feed(in.subspan(at, std::min(piece, in.size() - at)));
    for (;;) {
      auto st = o.Next(out);
      if (!st) return false;
      if (*st != BodyOpener::Status::Chunk) break;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const uint8_t securities[] = {SecurityLegacy, SecurityAES128GCM, SecurityChacha20Poly1305, SecurityNone};
  BodyParams p;
  p.Security = securities[data[0] % 4];
  p.Option = data[1] & 0x1D;
  p.Packet = (data[1] & 0x80) != 0;
  p.Key[0] = data[0];
  p.IV[1] = data[1];
  const size_t piece = data[2] % 16 + 1;
  std::span<const uint8_t> rest(data + 3, size - 3);
  auto peer = BodyOpener::New(p);
  if (!peer) return 0;
  Bytes sink;
  openAll(**peer, rest, piece, sink);

  auto sealer = BodySealer::New(p);
  auto opener = BodyOpener::New(p);
  check(sealer && opener);
  Bytes wire;
  const size_t max = (*sealer)->MaxPayload();
  for (size_t at = 0; at < rest.size(); at += max) {
    auto part = rest.subspan(at, std::min(max, rest.size() - at));
    // An empty datagram is never sent.
    if (p.Packet && part.empty()) continue;
    (*sealer)->Seal(part, wire);
  }
  (*sealer)->SealEnd(wire);
  Bytes back;
  check(openAll(**opener, wire, piece, back));
  check(back.size() == rest.size() && (rest.empty() || std::memcmp(back.data(), rest.data(), rest.size()) == 0));
  return 0;
}
