// The input is a list of segments in plaintext, each: a 32-byte metadata block (its timestamp replaced by the
// current minute unless byte 1 of the segment's block has its top bit set), then as many payload bytes as
// the metadata's payload length says (what is left when fewer; for a low-entropy block the server accepts, its
// plain length, then expanded). The harness seals them, with the running nonce, under the current key of user
// "fuzz" and feeds the stream to a server; prefix and suffix padding the metadata declares are taken from the
// input too.
#include <cstdint>
#include <string>

#include "fuzz/stream_support.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/mieru/engine.h"

using namespace korvel;
using namespace korvel::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 13) return 0;
  static const auto hashed = HashPassword("fuzz secret", "fuzz");
  const Key key = KeysAround(hashed, ntp::Now())[1];
  Nonce n{};
  for (size_t i = 0; i < NonceSize; ++i) n[i] = static_cast<uint8_t>(i * 7);
  ApplyUserHint(n, "fuzz");
  std::string wire(reinterpret_cast<const char*>(n.data()), NonceSize);
  const uint32_t minute = MinutesOf(ntp::Now());
  size_t off = 0;
  while (off + MetadataSize <= size) {
    uint8_t md[MetadataSize];
    std::memcpy(md, data + off, MetadataSize);
    off += MetadataSize;
    if (!(md[1] & 0x80)) {
      md[2] = uint8_t(minute >> 24), md[3] = uint8_t(minute >> 16), md[4] = uint8_t(minute >> 8), md[5] = uint8_t(minute);
    }
    const bool session = md[0] <= 5;
    size_t plen = session ? size_t(md[15]) << 8 | md[16] : size_t(md[22]) << 8 | md[23];
    const size_t prefix = session ? 0 : md[21], suffix = session ? md[17] : md[24];
    std::string sealed(SealedMetadataSize, '\0');
    Seal(key, n, std::span<const uint8_t>(md, MetadataSize), reinterpret_cast<uint8_t*>(sealed.data()));
    Increment(n);
    wire += sealed;
    wire.append(prefix, 'p');
    // A low-entropy block the server accepts gets its payload in low-entropy form.
    auto le = DecodeMetadata(std::span<const uint8_t, MetadataSize>(md), ntp::Now());
    if (le && IsLowEntropyProto(le->Type) && le->ExtractedLen && le->ExtractedLen <= size - off) {
      std::vector<uint8_t> p;
      SealPayload(key, n, *le, off & 1, std::span<const uint8_t>(data + off, le->ExtractedLen), p);
      Increment(n);
      wire.append(reinterpret_cast<const char*>(p.data()), p.size());
      off += le->ExtractedLen;
      wire.append(suffix, 's');
      continue;
    }
    plen = std::min(plen, size - off);
    if (plen) {
      std::string p(plen + TagSize, '\0');
      Seal(key, n, std::span<const uint8_t>(data + off, plen), reinterpret_cast<uint8_t*>(p.data()));
      Increment(n);
      wire += p;
      off += plen;
    }
    wire.append(suffix, 's');
  }
  auto conn = std::make_shared<fuzzsupport::ScriptedConn>(std::move(wire), 1 + size % 97, false);
  Server server;
  ServerConfig cfg;
  cfg.Users = {{"fuzz", "fuzz secret"}, {"other", "other secret"}};
  cfg.Ports = {PortBinding{1, "", TransportProtocol::TCP}};
  if (server.Store(cfg)) std::abort();
  fuzzsupport::run([](Server& s, net::ConnPtr c) -> net::Task<int> {
    co_await s.ServeConn(std::move(c));
    co_return 0;
  }(server, conn));
  return 0;
}
