// Turns one `listeners` entry (a map with a "type" key) into a ready, not yet started listener entry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/common/structure/value.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/entries/registry.h"

namespace korvel::listener {

// "missing type" when the type is absent or no text; "unsupport proxy type: %s" for a type no kind has (matched
// exactly, case included); "inbound type %s: not supported yet" for a kind still to come; otherwise the decoder's
// or the kind's constructor's error unchanged.
Result<std::shared_ptr<constant::InboundListener>> ParseListener(
    const structure::Value& entry, const entries::ListenerRegistry& kinds = entries::Listeners());

// Every type known, registered or still to come, sorted.
std::vector<std::string> ListenerTypes(const entries::ListenerRegistry& kinds = entries::Listeners());
// The kinds still to come, sorted.
std::vector<std::string> PendingListenerTypes();

// A kind both registered and still listed as to come; start-up fails on it.
Error PendingListenerConflict(const entries::ListenerRegistry& kinds);

}  // namespace korvel::listener
