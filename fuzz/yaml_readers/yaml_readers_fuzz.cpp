// Any bytes through both YAML readers: a document the linear reader takes must come out of yaml-cpp (and
// FromYAML) with no error and the same value, and ParseYAML must answer exactly as yaml-cpp does, also when it
// packs the root's "rules" list (the texts put back under the key give the same value).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvel/common/structure/yaml.h"

namespace {

using korvel::structure::Value;

// Value equality that also holds for NaN and tells the zeros apart.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Float: {
      double x = a.AsFloat(), y = b.AsFloat();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Value::Kind::List: {
      const auto &l = a.AsList(), &r = b.AsList();
      if (l.size() != r.size()) return false;
      for (size_t i = 0; i < l.size(); ++i)
        if (!same(l[i], r[i])) return false;
      return true;
    }
    case Value::Kind::Map: {
      const auto &l = a.AsMap(), &r = b.AsMap();
      if (l.size() != r.size()) return false;
      for (size_t i = 0; i < l.size(); ++i)
        if (!same(l[i].key, r[i].key) || !same(l[i].value, r[i].value)) return false;
      return true;
    }
    default: return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  korvel::Result<Value> reference;
  try {
    reference = korvel::structure::FromYAML(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    reference = korvel::Fail(korvel::Error(e.what()));
  }
  auto linear = korvel::structure::ReadYAMLLinear(text);
  if (linear && (!reference || !same(*linear, *reference))) std::abort();
  auto parsed = korvel::structure::ParseYAML(text);
  if (parsed.has_value() != reference.has_value()) std::abort();
  if (parsed ? !same(*parsed, *reference) : parsed.error().Text() != reference.error().Text()) std::abort();
  korvel::structure::TextList list;
  auto packed = korvel::structure::ParseYAML(text, "rules", list);
  if (packed.has_value() != reference.has_value()) std::abort();
  if (!packed) {
    if (!list.empty() || packed.error().Text() != reference.error().Text()) std::abort();
    return 0;
  }
  if (!list.empty()) {
    Value* at = nullptr;
    if (packed->kind() != Value::Kind::Map) std::abort();
    for (auto& e : packed->AsMap())
      if (e.key.kind() == Value::Kind::String && e.key.AsString() == "rules") at = &e.value;
    if (!at || at->kind() != Value::Kind::List || !at->AsList().empty()) std::abort();
    Value::List back;
    for (size_t i = 0; i < list.size(); ++i) back.emplace_back(std::string(list[i]));
    *at = Value(std::move(back));
  }
  if (!same(*packed, *reference)) std::abort();
  return 0;
}
