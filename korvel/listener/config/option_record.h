// Listener option records use the one record description of korvel/common/structure/record.h.
#pragma once

#include "korvel/common/structure/record.h"

namespace korvel::listener {
namespace record = ::korvel::structure::record;
}  // namespace korvel::listener
