/*
 * Turns the JSON text of two requests into plain records, or into the first error met. Both
 * decoders begin with parseObject; the first then looks its fields up without regard to letter
 * case, while the second walks the entries and compares keys exactly.
 */
#include "core/host/proxy_params.h"

namespace tarvolen::core {

Result<ChangeProxyParams> decodeChangeProxyParams(std::string_view text) {
  auto o = parseObject(text, "ChangeProxyParams");
  if (!o) return korvel::Fail(o.error());
  // Absent and null read alike: either leaves the selection undefined.
  if (!findField(*o, "group-name") || !findField(*o, "proxy-name"))
    return korvel::Fail(Error(std::string(kChangeProxyFieldsRequired)));
  ChangeProxyParams p;
  if (auto e = readText(*o, "group-name", &p.groupName)) return korvel::Fail(e);
  if (auto e = readText(*o, "proxy-name", &p.proxyName)) return korvel::Fail(e);
  return p;
}

Result<SideLoadParams> decodeSideLoadParams(std::string_view text) {
  auto o = parseObject(text, "map of texts");
  if (!o) return korvel::Fail(o.error());
  SideLoadParams p;
  for (const auto& kv : *o) {
    const json::value& v = kv.value();
    // The type test comes before the key is looked at, so {"x": 1} fails although x is never
    // stored.
    if (!v.is_string() && !v.is_null()) return korvel::Fail(typeError(v, "text value of " + std::string(kv.key())));
    const std::string value = v.is_string() ? std::string(v.get_string()) : std::string();
    if (kv.key() == "providerName") p.providerName = value;
    else if (kv.key() == "data") p.data = value;
  }
  return p;
}

}  // namespace tarvolen::core
