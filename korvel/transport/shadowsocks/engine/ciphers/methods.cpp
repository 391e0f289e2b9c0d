#include <algorithm>

#include "korvel/transport/shadowsocks/engine/ciphers/ciphers.h"

namespace korvel::shadowsocks::ciphers {
namespace {

// aez-384 and rabbit128-poly1305 are refused: no public text fixes their nonce size and composition in this
// framing, so nothing built here could be checked against another side.
constexpr Method kMethods[] = {
    {"chacha8-ietf-poly1305", 32, &NewChacha8Poly1305},
    {"aes-128-gcm-siv", 16, &NewAESGCMSIV},
    {"aes-256-gcm-siv", 32, &NewAESGCMSIV},
    {"aegis-128l", 16, &NewAEGIS128L},
    {"aegis-256", 32, &NewAEGIS256},
    {"deoxys-ii-256-128", 32, &NewDeoxysII256},
    {"lea-128-gcm", 16, &NewLEAGCM},
    {"lea-192-gcm", 24, &NewLEAGCM},
    {"lea-256-gcm", 32, &NewLEAGCM},
    {"ascon128", 16, &NewAscon128},
    {"ascon128a", 16, &NewAscon128a},
    {"rabbit128-poly1305", 16, nullptr},
    {"aez-384", 48, nullptr},
};

}  // namespace

const Method* FindMethod(std::string_view name) {
  auto it = std::find_if(std::begin(kMethods), std::end(kMethods), [&](const Method& m) { return m.name == name; });
  return it == std::end(kMethods) ? nullptr : &*it;
}

}  // namespace korvel::shadowsocks::ciphers
