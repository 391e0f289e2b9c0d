// Reading the value tree from a yaml-cpp node (plain scalars resolved the YAML 1.2 core way) and writing it
// back; also lets yaml-cpp convert Value directly.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/common/structure/text_list.h"
#include "korvel/common/structure/value.h"

namespace korvel::structure {

// Fails when the document nests deeper than kMaxDepth, holds an alias cycle the reader cannot follow, or
// expands through aliases to more than 2^16 values (2^22 in all).
Result<Value> FromYAML(const YAML::Node& node);
YAML::Node ToYAML(const Value& v);

// The first document of a YAML text as a value tree, with yaml-cpp's values and messages: the linear reader
// below when it reads the whole text, FromYAML over yaml-cpp's tree otherwise (an error there is yaml-cpp's
// message as it is).
Result<Value> ParseYAML(std::string_view text);

// As ParseYAML; when the linear reader takes the text and the root mapping's key listKey (that spelling, once)
// holds a block sequence of texts only, the texts go to list, in order, and the tree holds an empty list there.
// Otherwise list stays empty and the tree is ParseYAML's.
Result<Value> ParseYAML(std::string_view text, std::string_view listKey, TextList& list);

// The linear reader alone, without the node tree: the document's value when the text uses only the forms it
// reads (block and flow collections, plain, quoted and literal scalars, comments, a leading "---") and yaml-cpp
// reads it without error; none otherwise, including wherever it is unsure.
std::optional<Value> ReadYAMLLinear(std::string_view text);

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
