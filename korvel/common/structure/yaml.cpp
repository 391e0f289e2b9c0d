// g++ 12 under the sanitizers reports the moves of a Value's variant as possibly uninitialized (a known
// false positive of its variant); the code is clean under the other builds and clang.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "korvel/common/structure/yaml.h"

#include "korvel/common/structure/yaml_detail.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "korvel/common/base/format.h"

namespace korvel::structure {
namespace {

bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<Value> resolveInt(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) base = 16, d.remove_prefix(2);
  else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) base = 8, d.remove_prefix(2);
  else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) base = 2, d.remove_prefix(2);
  std::string digits;
  for (char c : d) {
    if (c == '_') continue;
    digits += c;
  }
  if (digits.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (!neg) {
    if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(mag));
    return Value(mag);
  }
  if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return Value(static_cast<int64_t>(0 - mag));
  return std::nullopt;
}

std::optional<Value> resolveFloat(std::string_view s) {
  std::string_view d = s;
  std::string_view body = d;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  if (d == ".nan" || d == ".NaN" || d == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  auto digits = [&] {
    size_t b = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - b;
  };
  size_t intDigits = digits();
  size_t fracDigits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fracDigits = digits();
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  std::string clean(body);
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return std::nullopt;
  return Value(neg ? -v : v);
}

Value resolveScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
  if (tag == "tag:yaml.org,2002:null") return Value();
  if (tag == "tag:yaml.org,2002:bool" || tag == "?" || tag.empty()) {
    if (s == "true" || s == "True" || s == "TRUE") return Value(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  }
  if (tag == "?" || tag.empty()) return detail::ResolvePlain(s);
  if (tag == "tag:yaml.org,2002:int")
    if (auto v = resolveInt(s)) return *v;
  if (tag == "tag:yaml.org,2002:float") {
    if (auto v = resolveFloat(s)) return *v;
    if (auto v = resolveInt(s)) return Value(static_cast<double>(v->kind() == Value::Kind::Int ? static_cast<double>(v->AsInt()) : static_cast<double>(v->AsUint())));
  }
  return Value(s);
}

// Aliases share nodes in the reader but are copied here, so a small document could expand without bound.
constexpr size_t kMaxNodes = size_t{1} << 22;

// What the walk may still build. The values copied through aliases have a budget of their own, small enough
// that a self-expanding document of a few lines is refused within milliseconds, large enough for anchored
// lists used in many places (three hundred proxies in a hundred groups).
class Expansion {
 public:
  // Counts the node at depth; an error once a budget is spent.
  Error Enter(const YAML::Node& n, int depth) {
    if (nodes_ == 0) return Error(Sprintf("yaml: document expands to more than %d values", kMaxNodes));
    --nodes_;
    if (aliasDepth_ >= 0 && depth <= aliasDepth_) aliasDepth_ = -1;  // the walk left the aliased subtree
    if (aliasDepth_ < 0 && (n.IsSequence() || n.IsMap())) {
      // An alias is the anchored node itself, met again: the reader keeps its place in the text.
      const auto pos = n.Mark().pos;
      if (pos >= 0 && !seen_.insert(std::uint64_t(pos) << 3 | std::uint64_t(n.Type())).second) aliasDepth_ = depth;
    }
    if (aliasDepth_ < 0) return {};
    if (aliasValues_ == 0) return Error(Sprintf("yaml: aliases expand to more than %d values", kMaxAliasValues));
    --aliasValues_;
    return {};
  }

  static constexpr size_t kMaxAliasValues = size_t{1} << 16;

 private:
  size_t nodes_ = kMaxNodes;
  size_t aliasValues_ = kMaxAliasValues;
  int aliasDepth_ = -1;
  std::unordered_set<std::uint64_t> seen_;
};

// "<<" written plainly is the merge key; a quoted "<<" is an ordinary text key.
bool isMergeKey(const YAML::Node& key) {
  return key.Type() == YAML::NodeType::Scalar && key.Tag() == "?" && key.Scalar() == "<<";
}

Result<Value> fromNode(const YAML::Node& n, int depth, Expansion& budget);

// The value of a merge key: a mapping, or a sequence of mappings, whose entries join the mapping being built.
Error mergeInto(detail::MapBuilder& map, const YAML::Node& value, int depth, Expansion& budget) {
  auto mergeOne = [&](const YAML::Node& src) -> Error {
    if (src.Type() != YAML::NodeType::Map) return Error("yaml: map merge requires map or sequence of maps as the value");
    auto v = fromNode(src, depth + 1, budget);
    if (!v) return v.error();
    for (auto& e : v->AsMap()) map.Put(std::move(e.key), std::move(e.value), false);
    return {};
  };
  if (value.Type() == YAML::NodeType::Sequence) {
    for (const auto& item : value)
      if (auto e = mergeOne(item)) return e;
    return {};
  }
  return mergeOne(value);
}

Result<Value> fromNode(const YAML::Node& n, int depth, Expansion& budget) {
  if (depth > kMaxDepth) return Fail(Sprintf("yaml: nesting deeper than %d levels", kMaxDepth));
  if (auto e = budget.Enter(n, depth)) return Fail(e);
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Value();
    case YAML::NodeType::Scalar: return resolveScalar(n);
    case YAML::NodeType::Sequence: {
      Value::List list;
      list.reserve(n.size());
      for (const auto& item : n) {
        auto v = fromNode(item, depth + 1, budget);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case YAML::NodeType::Map: {
      detail::MapBuilder map;
      for (const auto& kv : n) {
        if (isMergeKey(kv.first)) {
          if (auto e = mergeInto(map, kv.second, depth, budget)) return Fail(e);
          continue;
        }
        auto k = fromNode(kv.first, depth + 1, budget);
        if (!k) return k;
        auto v = fromNode(kv.second, depth + 1, budget);
        if (!v) return v;
        map.Put(std::move(*k), std::move(*v), true);
      }
      return Value(map.Take());
    }
  }
  return Value();
}

}  // namespace

namespace detail {

Value ResolvePlain(std::string_view s) {
  if (s.empty()) return Value();
  // Only these can start a boolean, a null word or a number; most texts are known by their first byte.
  switch (s[0]) {
    case 't': case 'T': case 'f': case 'F':
      if (s == "true" || s == "True" || s == "TRUE") return Value(true);
      if (s == "false" || s == "False" || s == "FALSE") return Value(false);
      break;
    case 'n': case 'N': case '~':
      if (isNullWord(s)) return Value();
      break;
    case '+': case '-': case '.': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
    case '8': case '9':
      if (auto v = resolveInt(s)) return std::move(*v);
      if (auto v = resolveFloat(s)) return std::move(*v);
      break;
    default: break;
  }
  return Value(s);
}

size_t HashValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Bool: return v.AsBool() ? 1 : 2;
    case Value::Kind::Int: return std::hash<int64_t>{}(v.AsInt());
    case Value::Kind::Uint: return std::hash<uint64_t>{}(v.AsUint()) ^ 0x9e3779b9;
    case Value::Kind::Float: return std::hash<double>{}(v.AsFloat());
    case Value::Kind::String: return std::hash<std::string>{}(v.AsString());
    // Keys that are collections are rare: their size is enough to spread them.
    case Value::Kind::List: return 0x51 + v.AsList().size();
    case Value::Kind::Map: return 0x77 + v.AsMap().size();
  }
  return 0;
}

}  // namespace detail

Result<Value> FromYAML(const YAML::Node& node) {
  try {
    Expansion budget;
    return fromNode(node, 0, budget);
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

YAML::Node ToYAML(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return YAML::Node(YAML::NodeType::Null);
    case Value::Kind::Bool: return YAML::Node(v.AsBool());
    case Value::Kind::Int: return YAML::Node(v.AsInt());
    case Value::Kind::Uint: return YAML::Node(v.AsUint());
    case Value::Kind::Float: return YAML::Node(v.AsFloat());
    case Value::Kind::String: return YAML::Node(v.AsString());
    case Value::Kind::List: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& e : v.AsList()) n.push_back(ToYAML(e));
      return n;
    }
    case Value::Kind::Map: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& e : v.AsMap()) n.force_insert(ToYAML(e.key), ToYAML(e.value));
      return n;
    }
  }
  return YAML::Node();
}

}  // namespace korvel::structure
