/*
 * Serves the running configuration over HTTP: reading it as JSON, replacing it as a whole,
 * changing single settings and refreshing the GEO databases. A GET turns the executor's general
 * settings into JSON, passing server URLs and TUIC settings through masking helpers. A PUT hands a
 * text or a file to the executor's parser and applies the result only if parsing succeeded. A
 * PATCH goes round the executor: it checks the entire body, merges it over the values last
 * applied, then calls the setters and listener functions directly. configRouter ties these
 * handlers to their methods and paths.
 */
#include <boost/json.hpp>
#include <optional>
#include <type_traits>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/structure/json.h"
#include "korvel/common/structure/structure.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/component/updater/updater.h"
#include "korvel/config/config.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/hub/route/common.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::hub::route {
namespace {

namespace json = boost::json;

// Has a fixed length, so the output does not tell how long the hidden text was.
constexpr std::string_view kMask = "******";

// The user part of a server URL (method and password, or the user id) masked.
std::string maskURL(const std::string& url) {
  auto scheme = url.find("://");
  // Without a scheme nothing tells which part is secret, so the whole text is masked. An empty
  // string stays empty, which shows that no URL is set.
  if (scheme == std::string::npos) return url.empty() ? url : std::string(kMask);
  // The last '@' counts, since a password may hold one itself; cutting at the first would leave
  // the rest of that password readable.
  auto at = url.rfind('@');
  if (at == std::string::npos || at < scheme) {
    // A whole base64 body holds the secret too.
    return url.substr(0, scheme + 3) + std::string(kMask);
  }
  return url.substr(0, scheme + 3) + std::string(kMask) + url.substr(at);
}

json::array prefixes(const std::vector<Prefix>& ps) {
  json::array a;
  for (const auto& p : ps) a.emplace_back(p.String());
  return a;
}

// Masks the JSON value that ToJSON built, not the settings in t. A key that is absent or of
// another type is passed over.
json::value tuicJSON(const listener::TuicServer& t) {
  json::value v = listener::ToJSON(t);
  auto& o = v.as_object();
  if (auto* tok = o.if_contains("token"); tok && tok->is_array())
    for (auto& x : tok->as_array()) x = kMask;
  // The keys of the map stay readable; only their values are replaced.
  if (auto* users = o.if_contains("users"); users && users->is_object())
    for (auto& kv : users->as_object()) kv.value() = kMask;
  // An empty key is left empty, so that unset can be told from set.
  for (auto key : {"private-key", "ech-key"})
    if (auto* x = o.if_contains(key); x && x->is_string() && !x->as_string().empty()) *x = kMask;
  return v;
}

}  // namespace

json::value generalJSON(const config::General& g) {
  json::object o;
  o["port"] = g.Port;
  o["socks-port"] = g.SocksPort;
  o["redir-port"] = g.RedirPort;
  o["tproxy-port"] = g.TProxyPort;
  o["mixed-port"] = g.MixedPort;
  o["tun"] = listener::ToJSON(g.Tun);
  o["tuic-server"] = tuicJSON(g.TuicServer);
  o["ss-config"] = maskURL(g.ShadowSocksConfig);
  o["vmess-config"] = maskURL(g.VmessConfig);
  json::array auth;
  for (const auto& a : g.Authentication) auth.emplace_back(a);
  o["authentication"] = std::move(auth);
  o["skip-auth-prefixes"] = prefixes(g.SkipAuthPrefixes);
  o["lan-allowed-ips"] = prefixes(g.LanAllowedIPs);
  o["lan-disallowed-ips"] = prefixes(g.LanDisAllowedIPs);
  o["allow-lan"] = g.AllowLan;
  o["bind-address"] = g.BindAddress;
  o["inbound-tfo"] = g.InboundTfo;
  o["inbound-mptcp"] = g.InboundMPTCP;
  o["mode"] = tunnel::String(g.Mode);
  o["unified-delay"] = g.UnifiedDelay;
  o["log-level"] = log::String(g.LogLevel);
  o["ipv6"] = g.IPv6;
  o["interface-name"] = g.Interface;
  o["routing-mark"] = g.RoutingMark;
  o["geox-url"] = json::object{{"geo-ip", g.GeoXUrl.GeoIp}, {"mmdb", g.GeoXUrl.Mmdb}, {"asn", g.GeoXUrl.ASN},
                               {"geo-site", g.GeoXUrl.GeoSite}};
  o["geo-auto-update"] = g.GeoAutoUpdate;
  o["geo-update-interval"] = g.GeoUpdateInterval;
  o["geodata-mode"] = g.GeodataMode;
  o["geodata-loader"] = g.GeodataLoader;
  o["geosite-matcher"] = g.GeositeMatcher;
  o["tcp-concurrent"] = g.TCPConcurrent;
  o["find-process-mode"] = g.FindProcessMode.String();
  o["sniffing"] = g.Sniffing;
  o["global-ua"] = g.GlobalUA;
  o["etag-support"] = g.ETagSupport;
  o["keep-alive-idle"] = g.KeepAliveIdle;
  o["keep-alive-interval"] = g.KeepAliveInterval;
  o["disable-keep-alive"] = g.DisableKeepAlive;
  return o;
}

namespace {

Task<void> getConfigs(http::ResponseWriter& w, Request&) {
  auto v = generalJSON(executor::GetGeneral());
  co_await renderJSON(w, v);
}

// Takes the configuration from "payload" if that is not empty, else from the file named by "path",
// else from the file that Path().Config() gives. The body must be an object even when both are
// left out, so "{}" loads that last file.
Task<void> updateConfigs(http::ResponseWriter& w, Request& r) {
  auto body = co_await readBody(r.R, 64 << 20);
  std::optional<json::value> v;
  if (body) v = decodeFirst(*body);
  if (!v || !v->is_object()) {
    co_await renderError(w, 400, ErrBadRequest());
    co_return;
  }
  std::string path, payload;
  const auto& o = v->as_object();
  // An absent key or a null leaves its string empty, which the code below takes as not given. A
  // number, list or other type refuses the request.
  for (auto [key, dst] : {std::pair{"path", &path}, std::pair{"payload", &payload}}) {
    if (const auto* x = o.if_contains(key)) {
      if (x->is_string()) *dst = std::string(x->as_string());
      else if (!x->is_null()) {
        co_await renderError(w, 400, ErrBadRequest());
        co_return;
      }
    }
  }
  // Only the exact text "true" counts; "1" or "True" leaves force off.
  const bool force = r.Query("force") == "true";
  Result<config::ConfigPtr> cfg = Fail("");
  if (!payload.empty()) {
    // The span merely views payload, which lives in this coroutine's frame and so outlasts the
    // awaited parse.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    cfg = co_await executor::ParseWithBytes(bytes);
  } else {
    if (!path.empty()) {
      // A path from the request must be absolute and pass IsSafePath before the parser gets it.
      // The fallback path below is not taken from the request and goes without these checks.
      if (!path.starts_with('/')) {
        co_await renderError(w, 400, newError("path is not a absolute path"));
        co_return;
      }
      if (!constant::Path().IsSafePath(path)) {
        co_await renderError(w, 400, newError(constant::Path().ErrNotSafePath(path).Text()));
        co_return;
      }
    } else {
      path = constant::Path().Resolve(constant::Path().Config());
    }
    cfg = co_await executor::ParseWithPath(path);
  }
  if (!cfg) {
    co_await renderError(w, 400, newError(cfg.error().Text()));
    co_return;
  }
  // Reached only with a parsed configuration, so one that fails to parse is never applied.
  executor::ApplyConfig(*cfg, force);
  co_await noContent(w);
}

// Reads one optional field for patchConfigs. An absent key and a null both return true with out
// left unset, which means no change; false means a wrong type or range. The branch is picked at
// compile time, and a T without a branch would be accepted but not stored, so a new T needs one of
// its own.
template <class T>
bool readField(const json::object& o, std::string_view key, std::optional<T>& out) {
  const auto* x = o.if_contains(key);
  if (!x || x->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!x->is_bool()) return false;
    out = x->as_bool();
  } else if constexpr (std::is_same_v<T, int>) {
    // Integers only: 80.0 and 8e1 are held as doubles and refused.
    if (!x->is_int64() && !x->is_uint64()) return false;
    auto n = x->to_number<int64_t>();
    // 2147483647 passes and 2147483648 does not; without this check the cast below would change
    // the number.
    if (n < INT32_MIN || n > INT32_MAX) return false;
    out = static_cast<int>(n);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!x->is_string()) return false;
    out = std::string(x->as_string());
  } else if constexpr (std::is_same_v<T, std::vector<Prefix>>) {
    if (!x->is_array()) return false;
    // Gathered apart from out, so one bad entry leaves out unset instead of half filled.
    std::vector<Prefix> ps;
    for (const auto& e : x->as_array()) {
      if (!e.is_string()) return false;
      auto p = Prefix::Parse(std::string_view(e.as_string()));
      if (!p) return false;
      ps.push_back(*p);
    }
    out = std::move(ps);
  }
  return true;
}

// The TUN settings with the body's fields over the last ones; "enable" is false when the object lacks it.
Result<listener::Tun> pointerOrDefaultTun(const json::value* schema, listener::Tun tun) {
  // A body without "tun" gives back the last settings with Enable as it was, whereas "tun": {}
  // goes on and ends with Enable false.
  if (!schema || schema->is_null()) return tun;
  if (!schema->is_object()) return Fail("tun");
  json::object o = schema->as_object();
  bool enable = false;
  if (const auto* e = o.if_contains("enable")) {
    if (!e->is_bool()) return Fail("enable");
    enable = e->as_bool();
  }
  // Fields the patch has no say in keep what was applied last.
  for (auto key : {"enable", "inet4-address", "exclude-src-port", "exclude-src-port-range", "exclude-dst-port",
                   "exclude-dst-port-range", "disable-icmp-forwarding"})
    o.erase(key);
  // A null means no change, as in readField, so it is removed before the decoder can see it. erase
  // returns the iterator to go on from, which is why only the other branch steps forward.
  for (auto it = o.begin(); it != o.end();) {
    if (it->value().is_null()) it = o.erase(it);
    else ++it;
  }
  auto v = structure::FromJSON(json::value(std::move(o)));
  if (!v) return Fail(v.error());
  static const structure::DecoderSettings settings{"yaml", true, nullptr};
  // Decodes onto tun, a by-value copy of the last settings, so an error halfway through leaves the
  // caller's settings alone.
  if (auto e = structure::Decoder(settings).Decode(*v, &tun)) return Fail(e);
  // Has to be set by hand, because "enable" was taken out of the object before decoding.
  tun.Enable = enable;
  return tun;
}

// Follows the same rules as pointerOrDefaultTun but reads each field by hand. An absent or null
// field keeps its value in t, except "enable", which falls to false when absent. Since t is a
// copy, fields already written are dropped with it when a later one fails.
Result<listener::TuicServer> pointerOrDefaultTuicServer(const json::value* schema, listener::TuicServer t) {
  if (!schema || schema->is_null()) return t;
  if (!schema->is_object()) return Fail("tuic-server");
  const auto& o = schema->as_object();
  auto str = [&](const char* key, std::string& dst) {
    const auto* x = o.if_contains(key);
    if (!x || x->is_null()) return true;
    if (!x->is_string()) return false;
    dst = std::string(x->as_string());
    return true;
  };
  auto num = [&](const char* key, int64_t& dst) {
    const auto* x = o.if_contains(key);
    if (!x || x->is_null()) return true;
    if (!x->is_int64() && !x->is_uint64()) return false;
    dst = x->to_number<int64_t>();
    return true;
  };
  // A list replaces the old one as a whole: ["a"] over "b" and "c" leaves just "a", and [] empties
  // it.
  auto list = [&](const char* key, std::vector<std::string>& dst) {
    const auto* x = o.if_contains(key);
    if (!x || x->is_null()) return true;
    if (!x->is_array()) return false;
    std::vector<std::string> out;
    for (const auto& e : x->as_array()) {
      if (!e.is_string()) return false;
      out.emplace_back(e.as_string());
    }
    dst = std::move(out);
    return true;
  };
  bool enable = false;
  if (const auto* e = o.if_contains("enable")) {
    if (!e->is_bool()) return Fail("enable");
    enable = e->as_bool();
  }
  // The chain stops at the first field of a wrong type. A false ok then skips the users block too,
  // and the check after that block returns the failure.
  bool ok = str("listen", t.Listen) && list("token", t.Token) && str("certificate", t.Certificate) &&
            str("private-key", t.PrivateKey) && str("congestion-controller", t.CongestionController) &&
            num("max-idle-time", t.MaxIdleTime) && num("authentication-timeout", t.AuthenticationTimeout) &&
            list("alpn", t.ALPN) && num("max-udp-relay-packet-size", t.MaxUdpRelayPacketSize) &&
            num("cwnd", t.CWND) && str("bbr-profile", t.BBRProfile);
  if (const auto* u = o.if_contains("users"); ok && u && !u->is_null()) {
    if (!u->is_object()) return Fail("users");
    // The map is replaced, not merged, so a user missing from the body is gone afterwards.
    std::map<std::string, std::string> users;
    for (const auto& kv : u->as_object()) {
      if (!kv.value().is_string()) return Fail("users");
      users[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    t.Users = std::move(users);
  }
  if (!ok) return Fail("tuic-server");
  t.Enable = enable;
  return t;
}

// Works in two phases, first reading and checking into locals, then applying. A new setting
// therefore needs an optional, a link in the readField chain and a setter below the ok check; a
// setter placed higher up could leave a refused request half applied.
Task<void> patchConfigs(http::ResponseWriter& w, Request& r) {
  auto body = co_await readBody(r.R, 16 << 20);
  std::optional<json::value> v;
  if (body) v = decodeFirst(*body);
  // The coroutine reaches w through the lambda object, so bad must stay in scope until the call
  // has been awaited.
  auto bad = [&w]() -> Task<void> { co_await renderError(w, 400, ErrBadRequest()); };
  if (!v || !v->is_object()) {
    co_await bad();
    co_return;
  }
  // Refers into v, which must therefore outlive each use of o, including the TUN and TUIC lookups
  // below.
  const auto& o = v->as_object();
  std::optional<int> port, socksPort, redirPort, tproxyPort, mixedPort;
  std::optional<std::string> ss, vmess, tcptun, udptun, bind, mode, logLevel, fpm, iface;
  std::optional<bool> allowLan, ipv6, sniffing, tcpConcurrent;
  std::optional<std::vector<Prefix>> skipAuth, lanAllowed, lanDisallowed;
  bool ok = readField(o, "port", port) && readField(o, "socks-port", socksPort) &&
            readField(o, "redir-port", redirPort) && readField(o, "tproxy-port", tproxyPort) &&
            readField(o, "mixed-port", mixedPort) && readField(o, "ss-config", ss) &&
            readField(o, "vmess-config", vmess) && readField(o, "tcptun-config", tcptun) &&
            readField(o, "udptun-config", udptun) && readField(o, "allow-lan", allowLan) &&
            readField(o, "skip-auth-prefixes", skipAuth) && readField(o, "lan-allowed-ips", lanAllowed) &&
            readField(o, "lan-disallowed-ips", lanDisallowed) && readField(o, "bind-address", bind) &&
            readField(o, "mode", mode) && readField(o, "log-level", logLevel) && readField(o, "ipv6", ipv6) &&
            readField(o, "sniffing", sniffing) && readField(o, "tcp-concurrent", tcpConcurrent) &&
            readField(o, "find-process-mode", fpm) && readField(o, "interface-name", iface);
  // Values of the wrong form refuse the whole body before anything changes.
  tunnel::TunnelMode m{};
  log::LogLevel level{};
  process::FindProcessMode findMode;
  // These parsers return something that tests true on error, hence the negation. Their results
  // wait in m, level and findMode until the apply phase.
  if (ok && mode) ok = !tunnel::UnmarshalText(*mode, m);
  if (ok && logLevel) ok = !log::UnmarshalText(level, *logLevel);
  if (ok && fpm) ok = !findMode.Set(*fpm);
  Result<listener::Tun> tun = Fail("");
  Result<listener::TuicServer> tuic = Fail("");
  if (ok) {
    // The settings last applied are the base of the merge, so a body that names neither key passes
    // them on unchanged.
    tun = pointerOrDefaultTun(o.if_contains("tun"), listener::GetTunConf());
    tuic = pointerOrDefaultTuicServer(o.if_contains("tuic-server"), listener::GetTuicConf());
    ok = tun && tuic;
  }
  if (!ok) {
    co_await bad();
    co_return;
  }

  // Access rules, bind address and interface are set before the listeners are recreated, so the
  // ReCreate calls run with the new values in place. Keep that order.
  if (allowLan) listener::SetAllowLan(*allowLan);
  if (skipAuth) inbound::SetSkipAuthPrefixes(*skipAuth);
  if (lanAllowed) inbound::SetAllowedIPs(*lanAllowed);
  if (lanDisallowed) inbound::SetDisAllowedIPs(*lanDisallowed);
  if (bind) listener::SetBindAddress(*bind);
  if (sniffing) tunnel::SetSniffing(*sniffing);
  if (tcpConcurrent) dialer::SetTcpConcurrent(*tcpConcurrent);
  if (iface) dialer::SetDefaultBindInterface(*iface);
  // The current ports stand in for those the body lacks, so all five port listeners go through
  // their ReCreate call on each PATCH. With {"port": 7890}, ReCreateHTTP gets 7890 and the other
  // four get their present ports.
  auto ports = listener::GetPorts();
  auto t = tunnel::Tunnel();
  listener::ReCreateHTTP(port.value_or(ports.Port), t);
  listener::ReCreateSocks(socksPort.value_or(ports.SocksPort), t);
  listener::ReCreateRedir(redirPort.value_or(ports.RedirPort), t);
  listener::ReCreateTProxy(tproxyPort.value_or(ports.TProxyPort), t);
  (void)listener::ReCreateMixed(mixedPort.value_or(ports.MixedPort), t);
  (void)listener::ReCreateTun(*tun, t);
  if (ss) listener::ReCreateShadowSocks(*ss, t);
  if (vmess) listener::ReCreateVmess(*vmess, t);
  listener::ReCreateTuic(*tuic, t);
  if (mode) tunnel::SetMode(m);
  if (fpm) tunnel::SetFindProcessMode(findMode);
  if (logLevel) log::SetLevel(level);
  // The setter takes the opposite sense: "ipv6": true becomes skip = false.
  if (ipv6) resolver::SetSkipIPv6(!*ipv6);
  co_await noContent(w);
}

}  // namespace

// Kept out of the anonymous namespace because upgradeRouter in connections.cpp registers it as
// well. The client waits until the update has ended; a failure is both logged and returned with
// status 500.
Task<void> updateGeoDatabases(http::ResponseWriter& w, Request&) {
  auto e = co_await updater::UpdateGeoDatabases();
  if (e) {
    log::Errorln("[GEO] update GEO databases failed: %v", e.Text());
    co_await renderError(w, 500, newError(e.Text()));
    co_return;
  }
  co_await noContent(w);
}

Router configRouter() {
  Router r;
  r.Handle("GET", "/", getConfigs);
  r.Handle("PUT", "/", updateConfigs);
  r.Handle("PATCH", "/", patchConfigs);
  r.Handle("POST", "/geo", updateGeoDatabases);
  return r;
}

}  // namespace korvel::hub::route
