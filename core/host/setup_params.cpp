/*
 * Turns the JSON text of a set-up or an update into a typed record. The two public decoders parse
 * the text into an object, then pass its keys to small readers that fill an optional and return an
 * Error, which is empty on success. The first failure ends the decode, so a caller gets a whole
 * record or one error, never a half-filled record. An optional left empty means that the key was
 * not given, which keeps a given false or 0 apart from "leave unchanged".
 */
#include "core/host/setup_params.h"

#include <boost/json/serialize.hpp>
#include <cstdlib>

namespace tarvolen::core {

namespace {

// Reads into a local and assigns *out only after success, so a failed read leaves the optional as
// it was. The type picks the reader: whatever is neither bool nor int64 goes to readText.
template <class T>
Error readOpt(const json::object& o, std::string_view key, std::optional<T>* out) {
  // Without this return an absent "ipv6" would be stored as a given false.
  if (!findField(o, key)) return {};
  T v{};
  Error e;
  if constexpr (std::is_same_v<T, bool>) e = readBool(o, key, &v);
  else if constexpr (std::is_same_v<T, std::int64_t>) e = readInt(o, key, &v);
  else e = readText(o, key, &v);
  if (e) return e;
  *out = std::move(v);
  return {};
}

// An integer within [lo, hi]; beyond it the decode fails, so a port of 2^32 + P never becomes P.
Error readRange(const json::object& o, std::string_view key, std::int64_t lo, std::int64_t hi,
                std::optional<std::int64_t>* out) {
  std::optional<std::int64_t> v;
  if (auto e = readOpt(o, key, &v)) return e;
  // Both ends are allowed: for "mixed-port" 0 and 65535 pass, while -1 and 65536 fail.
  if (v && (*v < lo || *v > hi))
    return Error("json: cannot unmarshal number " + std::to_string(*v) + " into field " + std::string(key) +
                 ": out of range " + std::to_string(lo) + ".." + std::to_string(hi));
  *out = v;
  return {};
}

// The list is built aside, so one element that is not a string fails the field and leaves *out
// untouched. An empty array gives a present but empty list, unlike an absent key.
Error readTexts(const json::object& o, std::string_view key, std::optional<std::vector<std::string>>* out) {
  const json::value* v = findField(o, key);
  if (!v) return {};
  if (!v->is_array()) return typeError(*v, "field " + std::string(key) + " of type []string");
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return typeError(e, "field " + std::string(key) + " of type string");
    list.emplace_back(e.get_string());
  }
  *out = std::move(list);
  return {};
}

// An enumeration given by its name; the type's own reader says what is wrong with an unknown one.
template <class T, class Read>
Error readEnum(const json::object& o, std::string_view key, std::optional<T>* out, Read read) {
  std::optional<std::string> text;
  if (auto e = readOpt(o, key, &text)) return e;
  // No name was given, so the default T{} must not be stored as if it had been chosen.
  if (!text) return {};
  T v{};
  if (auto e = read(v, *text)) return e;
  *out = v;
  return {};
}

Result<TunSchema> decodeTun(const json::value& v) {
  if (!v.is_object()) return korvel::Fail(typeError(v, "field tun of type tunSchema"));
  const auto& o = v.get_object();
  TunSchema t;
  // "enable" is a plain bool in the record: a "tun" object without it decodes as false, while the
  // other fields stay empty when absent.
  std::optional<bool> enable;
  if (auto e = readOpt(o, "enable", &enable)) return korvel::Fail(e);
  t.enable = enable.value_or(false);
  if (auto e = readOpt(o, "device", &t.device)) return korvel::Fail(e);
  if (auto e = readEnum(o, "stack", &t.stack, [](auto& s, const std::string& x) {
        return korvel::constant::UnmarshalText(std::string_view(x), s);
      }))
    return korvel::Fail(e);
  if (auto e = readTexts(o, "dns-hijack", &t.dnsHijack)) return korvel::Fail(e);
  if (auto e = readOpt(o, "auto-route", &t.autoRoute)) return korvel::Fail(e);
  if (auto e = readOpt(o, "auto-detect-interface", &t.autoDetectInterface)) return korvel::Fail(e);
  if (auto e = readOpt(o, "strict-route", &t.strictRoute)) return korvel::Fail(e);
  std::optional<std::vector<std::string>> routes;
  if (auto e = readTexts(o, "route-address", &routes)) return korvel::Fail(e);
  // The texts are parsed into prefixes here, and one bad entry fails the whole object. An empty
  // list is kept as a given, empty one.
  if (routes) {
    std::vector<korvel::Prefix> list;
    for (const auto& r : *routes) {
      auto p = korvel::Prefix::Parse(r);
      if (!p) return korvel::Fail(Error("netip.ParsePrefix(\"" + r + "\"): invalid prefix"));
      list.push_back(*p);
    }
    t.routeAddress = std::move(list);
  }
  return t;
}

}  // namespace

const std::string& defaultTestURL() {
  // The lambda runs on the first call only, guarded by the language's rule for local statics;
  // later changes of the environment go unseen.
  static const std::string url = [] {
    const char* env = std::getenv("TARVOLEN_DEFAULT_TEST_URL");
    return env && *env ? std::string(env) : std::string(kDefaultTestURL);
  }();
  return url;
}

Result<SetupParams> decodeSetupParams(std::string_view text) {
  auto o = parseObject(text, "SetupParams");
  if (!o) return korvel::Fail(o.error());
  SetupParams p;
  if (const json::value* m = findField(*o, "selected-map")) {
    if (!m->is_object()) return korvel::Fail(typeError(*m, "field selected-map of type map[string]string"));
    for (const auto& kv : m->get_object()) {
      const auto& v = kv.value();
      // {"Auto": "x", "Main": 7, "Rest": null} gives Auto → "x" and Main → "7" and leaves Rest
      // out; a boolean, array or object fails the record.
      if (v.is_string()) p.selectedMap[kv.key()] = std::string(v.get_string());
      else if (v.is_number()) p.selectedMap[kv.key()] = json::serialize(v);
      else if (!v.is_null()) return korvel::Fail(typeError(v, "field selected-map of type string"));
    }
  }
  if (auto e = readText(*o, "test-url", &p.testURL)) return korvel::Fail(e);
  return p;
}

Result<UpdateParams> decodeUpdateParams(std::string_view text) {
  auto o = parseObject(text, "UpdateParams");
  if (!o) return korvel::Fail(o.error());
  UpdateParams p;
  if (const json::value* t = findField(*o, "tun")) {
    auto tun = decodeTun(*t);
    if (!tun) return korvel::Fail(tun.error());
    p.tun = std::move(*tun);
  }
  if (auto e = readOpt(*o, "allow-lan", &p.allowLan)) return korvel::Fail(e);
  if (auto e = readRange(*o, "mixed-port", 0, kMaxPort, &p.mixedPort)) return korvel::Fail(e);
  // The enumerations' own readers differ in name and argument order; the lambdas bring them to the
  // (value, text) form that readEnum calls.
  if (auto e = readEnum(*o, "find-process-mode", &p.findProcessMode,
                        [](korvel::process::FindProcessMode& m, const std::string& x) { return m.Set(x); }))
    return korvel::Fail(e);
  if (auto e = readEnum(*o, "mode", &p.mode, [](korvel::tunnel::TunnelMode& m, const std::string& x) {
        return korvel::tunnel::UnmarshalText(x, m);
      }))
    return korvel::Fail(e);
  if (auto e = readEnum(*o, "log-level", &p.logLevel, [](korvel::log::LogLevel& l, const std::string& x) {
        return korvel::log::UnmarshalText(l, x);
      }))
    return korvel::Fail(e);
  if (auto e = readOpt(*o, "ipv6", &p.ipv6)) return korvel::Fail(e);
  if (auto e = readOpt(*o, "sniffing", &p.sniffing)) return korvel::Fail(e);
  if (auto e = readOpt(*o, "tcp-concurrent", &p.tcpConcurrent)) return korvel::Fail(e);
  if (auto e = readOpt(*o, "external-controller", &p.externalController)) return korvel::Fail(e);
  if (auto e = readOpt(*o, "interface-name", &p.interfaceName)) return korvel::Fail(e);
  if (auto e = readOpt(*o, "secret", &p.secret)) return korvel::Fail(e);
  if (auto e = readOpt(*o, "unified-delay", &p.unifiedDelay)) return korvel::Fail(e);
  if (auto e = readOpt(*o, "geo-auto-update", &p.geoAutoUpdate)) return korvel::Fail(e);
  // The range starts at 1, so an interval of 0 hours is refused instead of being passed on.
  if (auto e = readRange(*o, "geo-update-interval", 1, kMaxGeoUpdateInterval, &p.geoUpdateInterval))
    return korvel::Fail(e);
  return p;
}

}  // namespace tarvolen::core
