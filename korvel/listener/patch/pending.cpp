// A kind leaves this table in the change that registers it.
#include "korvel/listener/patch/pending.h"

#include "korvel/listener/entries/registry.h"

namespace korvel::listener {

const std::vector<pendingKind>& pendingKinds() {
  using structure::Value;
  using entries::Presets;
  static const std::vector<pendingKind> rows = [] {
    return std::vector<pendingKind>{
        {"hysteria2", Presets({})},
        {"hysteria2-realm", Presets({{"max-realms", 65536},
                                     {"max-realms-per-ip", 4},
                                     {"realm-name-pattern", "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$"},
                                     {"alpn", Value::List{Value("h2"), Value("http/1.1")}}})},
    };
  }();
  return rows;
}

}  // namespace korvel::listener
