// Reading the value tree from a Boost.JSON value and writing it back (value_from / value_to work on Value).
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "korvel/common/base/error.h"
#include "korvel/common/structure/value.h"

namespace korvel::structure {

// Fails when the document nests deeper than kMaxDepth.
Result<Value> FromJSON(const boost::json::value& jv);
boost::json::value ToJSON(const Value& v);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Value& v);
Value tag_invoke(const boost::json::value_to_tag<Value>&, const boost::json::value& jv);

}  // namespace korvel::structure
