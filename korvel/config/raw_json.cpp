// The JSON form of the raw record comes from its member descriptions: the document's keys in member order,
// enumerations by name, addresses and prefixes as text, the marked TUN and TUIC-server keys left out when zero.
#include "korvel/config/raw.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::config {

boost::json::value ToJSON(const RawConfig& raw) { return record::ToKeyedJSON(raw); }

std::string MarshalJSON(const RawConfig& raw) { return record::MarshalKeyedJSON(raw); }

}  // namespace korvel::config
