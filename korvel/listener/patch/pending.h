// The listener kinds the configuration names whose protocols are still to come, with their presets.
#pragma once

#include <string_view>
#include <vector>

#include "korvel/common/structure/value.h"

namespace korvel::listener {

// ParseListener reads the common block over the presets and answers "not supported yet".
struct pendingKind {
  std::string_view type;
  structure::Value presets;
};

const std::vector<pendingKind>& pendingKinds();

}  // namespace korvel::listener
