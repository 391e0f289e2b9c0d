// The YAML and JSON forms of OrderedMap: a mapping / an object whose entries go from oldest to newest.
// Keys and values convert through yaml-cpp's convert<> and Boost.JSON's value_to / value_from.
#pragma once

#include <yaml-cpp/yaml.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "korvel/common/base/error.h"
#include "korvel/common/orderedmap/orderedmap.h"

namespace korvel::orderedmap {

// Escapes "<", ">", "&" and the line and paragraph separators the way browsers need them; these only
// ever occur inside strings of the serialized text.
inline std::string htmlSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

template <class K, class V>
Error UnmarshalYAML(OrderedMap<K, V>& m, const YAML::Node& node) {
  if (!node.IsMap()) {
    int kind = node.IsSequence() ? 2 : 8;  // the node-kind numbers: sequence 2, scalar 8
    return Error("pipeline must contain YAML mapping, has " + std::to_string(kind));
  }
  if (!m.Initialized()) m = OrderedMap<K, V>::New();
  try {
    for (const auto& kv : node) {
      K k = kv.first.template as<K>();
      V v = kv.second.template as<V>();
      m.Set(std::move(k), std::move(v));
    }
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

template <class K, class V>
YAML::Node MarshalYAML(const OrderedMap<K, V>& m) {
  YAML::Node n(YAML::NodeType::Map);
  for (auto p = m.Oldest(); p; p = p->Next()) n.force_insert(YAML::Node(p->Key), YAML::Node(p->Value));
  return n;
}

template <class K, class V>
Error UnmarshalJSON(OrderedMap<K, V>& m, std::string_view text) {
  if (!m.Initialized()) m = OrderedMap<K, V>::New();
  boost::system::error_code ec;
  auto jv = boost::json::parse(text, ec);
  if (ec) return ErrorFromCode(ec);
  if (!jv.is_object()) return Error("expect JSON object open with '{'");
  try {
    for (const auto& kv : jv.get_object()) {
      K k = boost::json::value_to<K>(boost::json::value(kv.key()));
      V v = boost::json::value_to<V>(kv.value());
      m.Set(std::move(k), std::move(v));
    }
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

template <class K, class V>
std::string MarshalJSON(const OrderedMap<K, V>& m) {
  if (!m.Initialized()) return "null";
  std::string out = "{";
  bool first = true;
  for (auto p = m.Oldest(); p; p = p->Next()) {
    if (!first) out += ',';
    first = false;
    out += boost::json::serialize(boost::json::value_from(p->Key));
    out += ':';
    out += boost::json::serialize(boost::json::value_from(p->Value));
  }
  out += '}';
  return htmlSafe(out);
}

}  // namespace korvel::orderedmap
