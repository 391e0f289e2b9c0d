// Test helpers of the profile assembly. yamlToJson reads the assembly's YAML back into JSON: quoted scalars stay texts, plain ones become nulls, bools and numbers.
#pragma once

#include <yaml-cpp/yaml.h>

#include <QCoreApplication>
#include <boost/json.hpp>
#include <charconv>
#include <string>

namespace tarvolen::profiles::testing {

inline boost::json::value yamlToJson(const YAML::Node& n) {
  namespace json = boost::json;
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json::object o;
      for (const auto& kv : n) o[kv.first.as<std::string>()] = yamlToJson(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      json::array a;
      for (const auto& e : n) a.push_back(yamlToJson(e));
      return a;
    }
    case YAML::NodeType::Scalar: {
      const auto& s = n.Scalar();
      if (n.Tag() == "!") return json::string(s);
      if (s == "true") return true;
      if (s == "false") return false;
      if (s == "null" || s == "~") return nullptr;
      std::int64_t i = 0;
      if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i); ec == std::errc() && p == s.data() + s.size())
        return i;
      return std::stod(s);
    }
    default:
      return nullptr;
  }
}

// The one application object of the test process (made on first use, never destroyed).
inline void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "app_profiles_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

inline boost::json::value readYaml(const std::string& text) { return yamlToJson(YAML::Load(text)); }

}  // namespace tarvolen::profiles::testing
