// A kind leaves this table in the change that registers it.
#include "korvel/listener/patch/pending.h"

#include "korvel/listener/entries/registry.h"

namespace korvel::listener {

const std::vector<pendingKind>& pendingKinds() {
  using structure::Value;
  using entries::Presets;
  static const std::vector<pendingKind> rows = [] {
    return std::vector<pendingKind>{
    };
  }();
  return rows;
}

}  // namespace korvel::listener
