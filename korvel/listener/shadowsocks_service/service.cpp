#include "korvel/listener/shadowsocks_service/service.h"

#include <algorithm>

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

}  // namespace

bool EngineMethod(std::string_view name) { return name == "none" || listed(kAEAD, name) || listed(k2022, name); }

Result<std::shared_ptr<constant::MultiAddrListener>> New(const config::ShadowsocksServer& cfg,
                                                         constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (!EngineMethod(cfg.Cipher)) {
    auto l = shadowsocks::Listener::New(cfg, std::move(tunnel), std::move(additions));
    if (!l) return Fail(l.error());
    return std::shared_ptr<constant::MultiAddrListener>(std::move(*l));
  }
  auto method = ::korvel::shadowsocks::engine::NewServerMethod(cfg.Cipher, cfg.Password, [] { return ntp::Now(); });
  if (!method) return Fail(method.error());
  if (cfg.ShadowTLS.Enable) return Fail(Error("shadow-tls: not supported yet"));
  auto l = shadowsocks::Listener::NewWithMethod(cfg, std::move(tunnel), std::move(additions), std::move(*method), true,
                                                cfg.KcpTun.Enable);
  if (!l) return Fail(l.error());
  return std::shared_ptr<constant::MultiAddrListener>(std::move(*l));
}

}  // namespace korvel::listener::shadowsocks_service
