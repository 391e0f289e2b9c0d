/*
 * Text keys are found and set by scanning a map's entries from the front, so each call is linear
 * in the map's size; naming and printing switch on the kind.
 */
#include "korvel/common/structure/value.h"

#include <charconv>

namespace korvel::structure {

const Value* Value::Find(std::string_view key) const {
  if (kind() != Kind::Map) return nullptr;
  for (const auto& e : AsMap()) {
    // The kind is tested first because AsString throws on any other; an integer key 1 is not found
    // by "1".
    if (e.key.kind() == Kind::String && e.key.AsString() == key) return &e.value;
  }
  return nullptr;
}

void Value::Set(std::string key, Value v) {
  // Whatever a non-map held, even a list, is dropped here.
  if (kind() != Kind::Map) v_ = Map{};
  for (auto& e : AsMap()) {
    if (e.key.kind() == Kind::String && e.key.AsString() == key) {
      e.value = std::move(v);
      return;
    }
  }
  // Appending may reallocate the entries, so a pointer from an earlier Find must not be kept
  // across Set.
  AsMap().push_back(Entry{Value(std::move(key)), std::move(v)});
}

std::string_view Value::KindWord() const {
  switch (kind()) {
    case Kind::Null: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint64";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
  }
  return "";
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return AsBool() ? "true" : "false";
    case Kind::Int: return std::to_string(AsInt());
    case Kind::Uint: return std::to_string(AsUint());
    case Kind::Float: {
      char buf[64];
      // Writes the shortest digits that read back as the same double, so 1.0 gives "1"; 64 bytes
      // always hold them.
      auto r = std::to_chars(buf, buf + sizeof buf, AsFloat());
      return std::string(buf, r.ptr);
    }
    case Kind::String: return AsString();
    case Kind::List: return "[...]";
    case Kind::Map: return "map[...]";
  }
  return "";
}

}  // namespace korvel::structure
