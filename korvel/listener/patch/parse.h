// Turns one `listeners` entry (a map with a "type" key) into a ready, not yet started listener entry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/common/structure/value.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::listener {

// "missing type" when the type is absent or no text; "unsupport proxy type: %s" for a type outside the table
// (matched exactly, case included); otherwise the decoder's or the kind's constructor's error unchanged.
Result<std::shared_ptr<constant::InboundListener>> ParseListener(const structure::Value& entry);

// Every type the table knows, in table order.
std::vector<std::string> ListenerTypes();

}  // namespace korvel::listener
