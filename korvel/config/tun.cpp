#include "korvel/config/dns.h"
#include "korvel/config/inbound.h"
#include "korvel/config/raw.h"
#include "korvel/listener/config/tun.h"

namespace korvel::config {
namespace {

// How many TUN settings the raw tun block carries under the same name; every one but the IPv4 address, which
// the step itself derives.
template <class R>
constexpr int sharedSettings() {
#define KORVEL_TUN_COUNT(T, N, K, O, S, C) +(requires(const R& r) { r.N; } ? 1 : 0)
  return 0 KORVEL_TUN_SETTINGS(KORVEL_TUN_COUNT);
#undef KORVEL_TUN_COUNT
}
constexpr int kTunSettings = 0
#define KORVEL_TUN_ONE(T, N, K, O, S, C) +1
    KORVEL_TUN_SETTINGS(KORVEL_TUN_ONE);
#undef KORVEL_TUN_ONE
static_assert(sharedSettings<RawTun>() == kTunSettings - 1, "the tun block and the TUN record must match");

}  // namespace

void parseTun(const RawTun& raw, listener::Tun& tun, const DNS& dns) {
  // The fake-IP range keeps its default whatever the DNS mode, so the TUN address does not move with the mode.
  IP addr = dns.FakeIPRange.IsValid() ? dns.FakeIPRange.Addr() : Prefix::Parse("198.18.0.1/16")->Addr();
  tun = listener::Tun{};
  tun.Enable = raw.Enable;
  auto copy = [&](const auto& r) {
#define KORVEL_TUN_COPY(T, N, K, O, S, C) \
  if constexpr (requires { r.N; }) tun.N = r.N;
    KORVEL_TUN_SETTINGS(KORVEL_TUN_COPY)
#undef KORVEL_TUN_COPY
  };
  copy(raw);
  // Not masked: the device takes the range's own address.
  tun.Inet4Address = {Prefix(addr, 30)};
}

}  // namespace korvel::config
