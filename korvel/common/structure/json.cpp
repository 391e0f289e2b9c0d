// g++ 12 under the sanitizers reports the moves of a Value's variant as possibly uninitialized (a known
// false positive of its variant); the code is clean under the other builds and clang.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "korvel/common/structure/json.h"

#include "korvel/common/base/format.h"

namespace korvel::structure {
namespace {

// depth counts the containers around jv: the root is at 0 and each array or object adds one, so a
// value at kMaxDepth still converts and one level further fails. The first failing element ends
// the whole conversion, and the partly built lists and maps are dropped.
Result<Value> fromJSON(const boost::json::value& jv, int depth) {
  if (depth > kMaxDepth) return Fail(Sprintf("json: nesting deeper than %d levels", kMaxDepth));
  switch (jv.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(jv.get_bool());
    case boost::json::kind::int64: return Value(jv.get_int64());
    case boost::json::kind::uint64: return Value(jv.get_uint64());
    case boost::json::kind::double_: return Value(jv.get_double());
    case boost::json::kind::string: return Value(std::string_view(jv.get_string()));
    case boost::json::kind::array: {
      Value::List list;
      list.reserve(jv.get_array().size());
      for (const auto& e : jv.get_array()) {
        auto v = fromJSON(e, depth + 1);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case boost::json::kind::object: {
      Value::Map map;
      map.reserve(jv.get_object().size());
      for (const auto& kv : jv.get_object()) {
        auto v = fromJSON(kv.value(), depth + 1);
        if (!v) return v;
        // Keys of a Boost.JSON object are already unique, so entries are appended without a
        // search, in the object's order.
        map.push_back(Value::Entry{Value(std::string_view(kv.key())), std::move(*v)});
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

Result<Value> FromJSON(const boost::json::value& jv) { return fromJSON(jv, 0); }

boost::json::value ToJSON(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Int: return v.AsInt();
    case Value::Kind::Uint: return v.AsUint();
    case Value::Kind::Float: return v.AsFloat();
    case Value::Kind::String: return boost::json::string(v.AsString());
    case Value::Kind::List: {
      boost::json::array a;
      for (const auto& e : v.AsList()) a.push_back(ToJSON(e));
      return a;
    }
    case Value::Kind::Map: {
      boost::json::object o;
      // A JSON key must be a string, so the key's text stands in for it; entries whose keys have
      // equal text share one member, which keeps the later value.
      for (const auto& e : v.AsMap()) o[e.key.Text()] = ToJSON(e.value);
      return o;
    }
  }
  return nullptr;
}

// Assigning keeps jv's own memory resource: the tree is moved in when it uses the same one and
// copied otherwise.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Value& v) { jv = ToJSON(v); }

// value_to has no Result to return, so a failed conversion leaves here as an exception carrying
// the error's text.
Value tag_invoke(const boost::json::value_to_tag<Value>&, const boost::json::value& jv) {
  auto v = FromJSON(jv);
  if (!v) throw std::invalid_argument(v.error().Text());
  return std::move(*v);
}

}  // namespace korvel::structure
