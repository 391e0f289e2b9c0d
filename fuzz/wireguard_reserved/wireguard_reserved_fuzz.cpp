// Byte 0 picks the form: the rest as a list of numbers or as a text. The decoder gives the list's bytes or the
// text's base64 bytes, and the outbound takes exactly three or names the length it got.
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/adapter/outbound/wireguard.h"
#include "korvel/common/base/base64.h"

using namespace korvel;
using namespace korvel::outbound;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool list = data[0] & 1;
  ++data, --size;
  structure::Value reserved;
  std::vector<uint8_t> want;
  bool decodable = true;
  if (list) {
    structure::Value::List l;
    for (size_t i = 0; i < size; ++i) l.emplace_back(int64_t(data[i]));
    want.assign(data, data + size);
    reserved = structure::Value(std::move(l));
  } else {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto d = DecodeBase64(text, Base64::Std);
    decodable = d.ok;
    want.assign(d.bytes.begin(), d.bytes.end());
    reserved = structure::Value(text);
  }
  structure::Value::Map m;
  m.push_back({"reserved", std::move(reserved)});
  WireGuardOption o;
  auto e = ProxyDecoder().Decode(structure::Value(std::move(m)), &o);
  if (e) {
    check(!list && !decodable);
    return 0;
  }
  if (decodable) check(o.Peer.Reserved == want);
  o.Name = "f";
  o.IP = "10.0.0.2";
  o.PrivateKey = o.Peer.PublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  o.Peer.Server = "127.0.0.1";
  o.Peer.Port = 1;
  auto w = NewWireGuard(o);
  if (o.Peer.Reserved.empty() || o.Peer.Reserved.size() == 3) {
    check(bool(w));
    (*w)->Close();
  } else {
    check(!w && w.error().Text() == "invalid reserved value, required 3 bytes, got " + std::to_string(o.Peer.Reserved.size()));
  }
  return 0;
}
