#include "korvel/common/atomic/value.h"

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include "korvel/common/base/format.h"

namespace korvel::atomic {
namespace {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::double_:
      return "number with a fraction or exponent";
    case boost::json::kind::uint64:
      return "number beyond 64-bit signed range";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
      return "number";
    case boost::json::kind::null:
      break;
  }
  return "null";
}

}  // namespace

namespace detail {
Result<boost::json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Fail(Errorf("invalid JSON: %s", ec.message()));
  return v;
}
}  // namespace detail

Error Bool::UnmarshalJSONValue(const boost::json::value& v) {
  if (v.is_null()) {
    Store(false);
    return {};
  }
  if (!v.is_bool()) return Errorf("cannot unmarshal %s into bool", kindName(v));
  Store(v.get_bool());
  return {};
}

Error Bool::UnmarshalJSON(std::string_view text) {
  auto v = detail::parseJSON(text);
  if (!v) return v.error();
  return UnmarshalJSONValue(*v);
}

YAML::Node Bool::MarshalYAML() const { return YAML::Node(Load()); }

Error Bool::UnmarshalYAML(const YAML::Node& n) {
  bool fresh = false;
  if (!n.IsNull() && !YAML::convert<bool>::decode(n, fresh)) {
    return Errorf("cannot unmarshal %q into bool", n.IsScalar() ? n.Scalar() : std::string("a non-scalar node"));
  }
  Store(fresh);
  return {};
}

Error Int64::UnmarshalJSONValue(const boost::json::value& v) {
  if (v.is_null()) {
    Store(0);
    return {};
  }
  if (!v.is_int64()) return Errorf("cannot unmarshal %s into int64", kindName(v));
  Store(v.get_int64());
  return {};
}

Error Int64::UnmarshalJSON(std::string_view text) {
  auto v = detail::parseJSON(text);
  if (!v) return v.error();
  return UnmarshalJSONValue(*v);
}

YAML::Node Int64::MarshalYAML() const { return YAML::Node(Load()); }

Error Int64::UnmarshalYAML(const YAML::Node& n) {
  int64_t fresh = 0;
  if (!n.IsNull() && !YAML::convert<int64_t>::decode(n, fresh)) {
    return Errorf("cannot unmarshal %q into int64", n.IsScalar() ? n.Scalar() : std::string("a non-scalar node"));
  }
  Store(fresh);
  return {};
}

}  // namespace korvel::atomic
