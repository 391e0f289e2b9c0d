// An address the test writes as a literal it knows to be valid.
#pragma once

#include "korvel/common/base/addr.h"

namespace korvel::config {

inline IP ip(const char* s) { return *IP::Parse(s); }

}  // namespace korvel::config
