// What the converters of the link schemes share.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/common/convert/link.h"
#include "korvel/common/structure/value.h"

namespace korvel::convert {

using structure::Value;
// A name as given to how often it was seen after its first time.
using NameTable = std::unordered_map<std::string, int>;

std::string uniqueName(NameTable& names, const std::string& name);
// Split at every separator; "split" alone means at every ",".
Value::List splitAt(std::string_view s, char sep);
Value::List splitList(std::string_view s);
// Go's boolean texts: "1", "t", "T", "true", "TRUE", "True"; anything else is false.
bool parseBool(std::string_view s);
// A decimal integer with optional sign that fits 64 bits.
bool parseInt(std::string_view s, int64_t& out);
std::string lower(std::string_view s);

// Fills the entry of a URL-form vmess or vless link.
Error handleVShareLink(NameTable& names, const Link& link, const std::string& scheme, Value& entry);
void parseXHTTPExtra(const boost::json::object& extra, Value& opts);

// One line of a scheme; the entry is appended to out when the line converts.
void convertVLESS(NameTable& names, std::string_view line, std::vector<Value>& out);
void convertVMess(NameTable& names, std::string_view line, std::string_view body, std::vector<Value>& out);

}  // namespace korvel::convert
