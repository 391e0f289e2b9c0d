// The legacy single-port inbounds (HTTP, SOCKS, redirect, TProxy, mixed), the TUN device and the servers driven by
// one setting each (Shadowsocks, VMess, TUIC). Each re-creation compares the new settings with what runs and
// touches only what changed, so an unchanged configuration keeps its listeners and their connections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "korvel/common/base/error.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/tun.h"
#include "korvel/listener/legacy/tuic.h"

namespace korvel::listener {

// The ports of the running legacy listeners (0 when off) and the running servers' settings texts.
struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
};
boost::json::value ToJSON(const Ports& p);

// Take effect at the next re-creation.
void SetAllowLan(bool allow);
void SetBindAddress(std::string address);
bool AllowLan();
std::string BindAddress();

// Failures are logged with the kind's line; only mixed and TUN return theirs.
void ReCreateHTTP(int port, constant::TunnelPtr tunnel);
void ReCreateSocks(int port, constant::TunnelPtr tunnel);
void ReCreateRedir(int port, constant::TunnelPtr tunnel);
void ReCreateTProxy(int port, constant::TunnelPtr tunnel);
Error ReCreateMixed(int port, constant::TunnelPtr tunnel);
void ReCreateShadowSocks(const std::string& url, constant::TunnelPtr tunnel);
void ReCreateVmess(const std::string& url, constant::TunnelPtr tunnel);
void ReCreateTuic(const TuicServer& config, constant::TunnelPtr tunnel);
Error ReCreateTun(Tun config, constant::TunnelPtr tunnel);

Ports GetPorts();
// The running TUN device's settings, else the last ones given (disabled when their start failed).
Tun GetTunConf();
// The running TUIC server's settings, else a disabled record.
TuicServer GetTuicConf();
bool IsTunActive();

// Closes every legacy listener and the TUN, Shadowsocks, VMess and TUIC servers; the `listeners` entries, the
// `tunnels` forwarders and the last TUN and TUIC settings stay.
void StopListener();
// Closes the TUN device only.
void Cleanup();

// The listen address of a legacy port: all interfaces (bind "*") or the bind address when LAN access is on,
// loopback otherwise.
std::string genAddr(std::string_view host, int port, bool allowLan);
// No port, an empty one or "0": the kind stays off.
bool portIsZero(std::string_view addr);

namespace detail {
// Decimal, or with a prefix 0x, 0o or 0, 0b; at most 32 bits.
Result<uint32_t> parseRangeNumber(std::string_view text);
}  // namespace detail

// Appends one range "start:end" per text to the given ranges; the first malformed text fails the whole list.
// A 16-bit instance keeps the low 16 bits of each number.
template <class T>
Result<std::vector<std::pair<T, T>>> parseRange(std::vector<std::pair<T, T>> ranges,
                                                const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return Fail("missing ':' in range: " + text);
    if (colon == 0) return Fail("missing range start: " + text);
    if (colon == text.size() - 1) return Fail("missing range end: " + text);
    auto start = detail::parseRangeNumber(std::string_view(text).substr(0, colon));
    if (!start) return Fail(Error::Wrap("parse range start: " + start.error().Text(), {start.error()}));
    auto end = detail::parseRangeNumber(std::string_view(text).substr(colon + 1));
    if (!end) return Fail(Error::Wrap("parse range end: " + end.error().Text(), {end.error()}));
    ranges.emplace_back(static_cast<T>(*start), static_cast<T>(*end));
  }
  return ranges;
}

}  // namespace korvel::listener
