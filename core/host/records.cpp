/*
 * Matches incoming JSON to typed records and writes outgoing records as JSON. A decoder gets an
 * object from parseObject and hands it to the typed readers, which all search through findField
 * and so treat absent and null alike. An Error that tests false means success, and a decoder stops
 * at its first real one. Masking of hosts is a separate step: encodeActionResult does not do it,
 * so callers apply the redact functions before they fill a reply.
 */
#include "core/host/records.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "korvel/common/base/utf8.h"
#include "korvel/log/log.h"

namespace tarvolen::core {

namespace {

// Folds the letters A to Z and compares other bytes as they are, so the result does not depend on
// the locale: "Group-Name" equals "group-name", while an accented capital differs from its small
// form.
bool sameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<json::object> parseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Must be tested before the kind: a failed parse leaves v null, and bad syntax would otherwise
  // be reported as a null of the wrong type.
  if (ec) return korvel::Fail(Error(ec.message()));
  if (!v.is_object()) return korvel::Fail(typeError(v, what));
  return std::move(v.get_object());
}

std::string_view jsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    // Covers the three number kinds the library keeps apart: signed, unsigned and double.
    default: return "number";
  }
}

Error typeError(const json::value& v, std::string_view what) {
  return Error("json: cannot unmarshal " + std::string(jsonKind(v)) + " into " + std::string(what));
}

const json::value* findField(const json::object& object, std::string_view key) {
  const json::value* found = nullptr;
  if (auto it = object.find(key); it != object.end()) {
    found = &it->value();
  } else {
    // Reached only without an exact match, whatever the order of the keys: for "id", {"ID": "a",
    // "id": "b"} gives "b". Among several inexact matches the first in the object wins.
    for (const auto& kv : object)
      if (sameFolded(kv.key(), key)) {
        found = &kv.value();
        break;
      }
  }
  // The null test follows the choice of key, so {"id": null, "ID": "a"} yields none for "id"
  // instead of moving on to "ID". The pointer refers into the object and is valid only while that
  // lives unmodified.
  return found && !found->is_null() ? found : nullptr;
}

Error readText(const json::object& o, std::string_view key, std::string* out) {
  const json::value* v = findField(o, key);
  if (!v) return Error();
  if (!v->is_string()) return typeError(*v, "field " + std::string(key) + " of type string");
  *out = std::string(v->get_string());
  return Error();
}

Error readBool(const json::object& o, std::string_view key, bool* out) {
  const json::value* v = findField(o, key);
  if (!v) return Error();
  if (!v->is_bool()) return typeError(*v, "field " + std::string(key) + " of type bool");
  *out = v->get_bool();
  return Error();
}

Error readInt(const json::object& o, std::string_view key, std::int64_t* out) {
  const json::value* v = findField(o, key);
  if (!v) return Error();
  if (v->is_int64()) {
    *out = v->get_int64();
    return Error();
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    *out = static_cast<std::int64_t>(v->get_uint64());
    return Error();
  }
  // Takes unsigned values above INT64_MAX, such as 9223372036854775808, and every double: 1.0 is
  // refused although it is whole. The message quotes the number itself, which typeError would
  // reduce to its kind.
  if (v->is_number()) return Error("json: cannot unmarshal number " + json::serialize(*v) + " into field " +
                                   std::string(key) + " of type int64");
  return typeError(*v, "field " + std::string(key) + " of type int64");
}

Result<Action> decodeAction(std::string_view payload) {
  auto o = parseObject(payload, "Action");
  if (!o) return korvel::Fail(o.error());
  Action a;
  if (auto e = readText(*o, "id", &a.id)) return korvel::Fail(e);
  if (auto e = readText(*o, "method", &a.method)) return korvel::Fail(e);
  // Any JSON kind is accepted here, since each method has its own data. The value is copied
  // because the parsed object ends with this function; without the field, data stays null.
  if (const json::value* d = findField(*o, "data")) a.data = *d;
  return a;
}

Result<InitParams> decodeInitParams(std::string_view text) {
  auto o = parseObject(text, "InitParams");
  if (!o) return korvel::Fail(o.error());
  InitParams p;
  if (auto e = readText(*o, "home-dir", &p.homeDir)) return korvel::Fail(e);
  if (auto e = readInt(*o, "version", &p.version)) return korvel::Fail(e);
  return p;
}

std::string encodeActionResult(const ActionResult& r) {
  json::object o;
  o.reserve(4);
  o.emplace("id", r.id);
  o.emplace("method", r.method);
  o.emplace("data", r.data);
  o.emplace("code", r.code);
  // Every frame leaves through here. Texts from servers, clients and files may hold bytes that are no UTF-8,
  // which the application's parser refuses; outside strings the serialised text is ASCII, so mending the
  // whole frame mends exactly those texts, also the JSON texts nested in one.
  return korvel::ToValidUTF8(json::serialize(o));
}

json::value messageToJson(const Message& m) {
  json::object o;
  o.emplace("type", m.type);
  o.emplace("data", m.data);
  return o;
}

std::string redactCoreError(const Error& e) { return e ? korvel::log::RedactHosts(e.Text()) : std::string(); }

json::value redactCoreErrorData(json::value data) {
  if (data.is_string()) return json::value(korvel::log::RedactHosts(std::string(data.get_string())));
  return data;
}

}  // namespace tarvolen::core
