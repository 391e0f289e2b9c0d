// Reading the value tree from a yaml-cpp node (plain scalars resolved the YAML 1.2 core way) and writing it
// back; also lets yaml-cpp convert Value directly.
#pragma once

#include <yaml-cpp/yaml.h>

#include "korvel/common/base/error.h"
#include "korvel/common/structure/value.h"

namespace korvel::structure {

// Fails when the document nests deeper than kMaxDepth, holds an alias cycle the reader cannot follow, or
// expands through aliases to more than 2^16 values (2^22 in all).
Result<Value> FromYAML(const YAML::Node& node);
YAML::Node ToYAML(const Value& v);

}  // namespace korvel::structure

namespace YAML {
template <>
struct convert<korvel::structure::Value> {
  static Node encode(const korvel::structure::Value& v) { return korvel::structure::ToYAML(v); }
  static bool decode(const Node& node, korvel::structure::Value& v) {
    auto r = korvel::structure::FromYAML(node);
    if (!r) return false;
    v = std::move(*r);
    return true;
  }
};
}  // namespace YAML
