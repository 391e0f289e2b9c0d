/*
 * Chooses by cipher name which server runs a Shadowsocks record. Names the engine knows get a
 * server method, and if enabled a ShadowTLS front, both made before any socket is opened and then
 * passed to NewWithMethod; other names go straight to the listener's own New. The front's
 * handshake connections are not dialled directly but enter the tunnel as inner connections, so
 * they can take a proxy picked by destination. Either way the caller gets the same multi-address
 * listener interface.
 */
#include "korvel/listener/shadowsocks_service/service.h"

#include <algorithm>
#include <map>

#include "korvel/listener/inner/inner.h"
#include "korvel/listener/shadowsocks/shadowsocks.h"
#include "korvel/ntp/time.h"
#include "korvel/transport/shadowsocks/engine/engine.h"

namespace korvel::listener::shadowsocks_service {
namespace {

constexpr std::string_view kAEAD[] = {
    "aes-128-gcm",       "aes-192-gcm",       "aes-256-gcm",         "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305",
    "aes-128-ccm",       "aes-192-ccm",       "aes-256-ccm",         "aes-128-gcm-siv",
    "aes-256-gcm-siv",   "aegis-128l",        "aegis-256",           "aez-384",
    "deoxys-ii-256-128", "lea-128-gcm",       "lea-192-gcm",         "lea-256-gcm",
    "ascon128",          "ascon128a"};
constexpr std::string_view k2022[] = {"2022-blake3-aes-128-gcm",      "2022-blake3-aes-256-gcm",
                                      "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
                                      "2022-blake3-aes-128-ccm",       "2022-blake3-aes-256-ccm"};

template <size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The front of the "shadow-tls" block: its handshake servers are reached through the tunnel, each by its own
// special proxy (a name's entry by its own, a wildcard name by the fallback's).
Result<std::shared_ptr<const shadowtls::ServerConfig>> shadowTLSConfig(const config::ShadowTLS& b,
                                                                       constant::TunnelPtr tunnel) {
  auto cfg = std::make_shared<shadowtls::ServerConfig>();
  cfg->Version = static_cast<int>(b.Version);
  cfg->Password = b.Password;
  if (b.Users)
    for (const auto& u : *b.Users) cfg->Users.push_back({u.Name, u.Password});
  cfg->Handshake = b.Handshake.Dest;
  std::map<std::string, std::string> proxyOf;
  // Handshake servers by name are read only for versions above 1; under version 1 the map stays
  // empty and the one fallback server is used.
  if (cfg->Version > 1 && b.HandshakeForServerName) {
    for (const auto& [name, h] : *b.HandshakeForServerName) {
      cfg->HandshakeForName[name] = h.Dest;
      proxyOf[h.Dest] = h.Proxy;
    }
  }
  proxyOf[b.Handshake.Dest] = b.Handshake.Proxy;
  cfg->StrictMode = b.StrictMode;
  // Any text other than "authed" or "all", the empty one included, turns the wildcard off.
  cfg->Wildcard = b.WildcardSNI == "authed" ? shadowtls::WildcardSNI::Authed
                  : b.WildcardSNI == "all"  ? shadowtls::WildcardSNI::All
                                            : shadowtls::WildcardSNI::Off;
  const std::string fallbackProxy = b.Handshake.Proxy;
  // Everything is captured by value because the function is called long after this one has
  // returned and its locals are gone. A destination missing from the map, such as one taken from a
  // wildcard name, uses the fallback's proxy.
  cfg->Dial = [tunnel, proxyOf, fallbackProxy](ContextPtr, std::string dest) -> net::Task<Result<net::ConnPtr>> {
    auto it = proxyOf.find(dest);
    co_return inner::HandleTcp(tunnel, dest, it == proxyOf.end() ? fallbackProxy : it->second);
  };
  if (auto e = shadowtls::CheckServerConfig(*cfg)) return Fail(e);
  return std::shared_ptr<const shadowtls::ServerConfig>(std::move(cfg));
}

}  // namespace

// The match is exact and case-sensitive: "none" and "aes-128-gcm" give true, "AES-128-GCM" gives
// false and goes to the kernel's suite.
bool EngineMethod(std::string_view name) { return name == "none" || listed(kAEAD, name) || listed(k2022, name); }

Result<std::shared_ptr<constant::MultiAddrListener>> New(const config::ShadowsocksServer& cfg,
                                                         constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (!EngineMethod(cfg.Cipher)) {
    auto l = shadowsocks::Listener::New(cfg, std::move(tunnel), std::move(additions));
    if (!l) return Fail(l.error());
    return std::shared_ptr<constant::MultiAddrListener>(std::move(*l));
  }
  // The clock is passed as a function, so the method can read the NTP-adjusted time at the moment
  // of use and not just the time at start.
  auto method = ::korvel::shadowsocks::engine::NewServerMethod(cfg.Cipher, cfg.Password, [] { return ntp::Now(); });
  if (!method) return Fail(method.error());
  std::shared_ptr<const shadowtls::ServerConfig> front;
  if (cfg.ShadowTLS.Enable) {
    // The tunnel is copied here, not moved, since the listener below still needs it.
    auto st = shadowTLSConfig(cfg.ShadowTLS, tunnel);
    if (!st) return Fail(st.error());
    front = std::move(*st);
  }
  auto l = shadowsocks::Listener::NewWithMethod(cfg, std::move(tunnel), std::move(additions), std::move(*method), true,
                                                cfg.KcpTun.Enable, std::move(front));
  if (!l) return Fail(l.error());
  return std::shared_ptr<constant::MultiAddrListener>(std::move(*l));
}

}  // namespace korvel::listener::shadowsocks_service
