// A "set" text either parses, and then an engine takes it whole, or fails with an error that shows nothing of it.
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/transport/wireguard/engine.h"
#include "korvel/transport/wireguard/ipc.h"

using namespace korvel::wireguard;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = ParseIpcSet(text);
  Engine e;
  auto err = e.IpcSet(text);
  check(bool(cfg) == !err);
  if (err) {
    // Nothing of the text comes back in the error, which may be logged: only our own fixed words.
    const std::string& t = err.Text();
    static const std::string_view known[] = {"private_key", "replace_peers", "listen_port", "fwmark", "public_key",
                                             "update_only", "remove", "preshared_key", "endpoint",
                                             "persistent_keepalive_interval", "replace_allowed_ips", "allowed_ip",
                                             "protocol_version", "jc", "jmin", "jmax", "s1", "s2", "h1", "h2",
                                             "h3", "h4"};
    static const std::string_view refusedAmnezia[] = {"s3", "s4", "i1", "i2", "i3", "i4", "i5", "j1", "j2", "j3",
                                                      "itime"};
    static const std::string_view amneziaLimits[] = {"jmin is above jmax", "junk packets need jmax",
                                                     "s1 is too large", "s2 is too large", "s1 + 56 equals s2",
                                                     "h1 to h4 are not all different"};
    bool fixed = t == "ipc: invalid device key" || t == "ipc: invalid peer key" || t == "ipc: line without '='";
    for (auto k : known) fixed = fixed || t == "ipc: invalid value for " + std::string(k);
    for (auto k : refusedAmnezia) fixed = fixed || t == "ipc: amnezia-wg: " + std::string(k) + " is not supported";
    for (auto l : amneziaLimits) fixed = fixed || t == "ipc: amnezia-wg: " + std::string(l);
    check(fixed);
  }
  return 0;
}
