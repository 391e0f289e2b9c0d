// Share-link subscriptions: a body of links, one per line and often base64-encoded as a whole, turned into
// proxy entries keyed as the `proxies:` entries of a configuration.
#pragma once

#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/common/structure/value.h"

namespace korvel::convert {

// The entries of every link understood, in line order; "convert v2ray subscribe error: format invalid" when
// there is none. Re-entrant.
Result<std::vector<structure::Value>> ConvertsV2Ray(std::string_view body);

}  // namespace korvel::convert
