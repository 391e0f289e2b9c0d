// Text conversions shared by the configuration parser and the protocols: lists of texts from configuration
// values, reversed texts and bandwidth texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/base/error.h"
#include <boost/json/fwd.hpp>

namespace YAML {
class Node;
}

namespace korvel::utils {

// One text per element of a list, or a list of one for a text; anything else (a map, null) fails with
// "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value);
Result<std::vector<std::string>> ToStringSlice(const boost::json::value& value);

// The code points of s in reverse order; bytes that are not valid UTF-8 become U+FFFD first.
std::string Reverse(std::string_view s);

// Bytes per second of "100", "100 Mbps", "8Kbps", "10MBps", ...; a plain number means Mbps. 0 for any other
// text, and for figures beyond 64 bits.
uint64_t StringToBps(std::string_view s);

// StringToBps for a configuration key: empty gives 0 (no rate set); any other text that gives 0 is an error naming
// the key, since a rate that silently reads as none changes the congestion controller.
Result<uint64_t> RateOfKey(std::string_view key, std::string_view s);
// The "up" and "down" rates of one configuration, each as RateOfKey reads it, keys prefixed by `prefix`.
Result<std::pair<uint64_t, uint64_t>> UpDownRates(std::string_view up, std::string_view down,
                                                  std::string_view prefix = "");

}  // namespace korvel::utils
