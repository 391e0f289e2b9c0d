#include "app/models/core_link.h"

namespace tarvolen::models {

json::object updateParamsToJson(const UpdateParams& p) {
  json::object out = toJson(p);
  // Rebuilt rather than erased from: object::erase moves the last key into the gap and would break the key order.
  json::object tun;
  for (const auto& kv : out["tun"].as_object()) {
    if (kv.key() == "mtu" || kv.key() == "auto-detect-interface" || kv.key() == "strict-route") continue;
    tun.emplace(kv.key(), kv.value());
  }
  out["tun"] = std::move(tun);
  return out;
}

}  // namespace tarvolen::models
