/*
 * Turns a subscription text, one share link per line, into a list of proxy entries held as
 * key-value maps. The entry point decodes the body if it is base64, splits it into lines and picks
 * a converter by the lower-cased scheme. Each converter parses its link, appends to the shared
 * output list, and returns without adding anything when the link is unusable, so one bad line does
 * not stop the rest. A name table shared by all converters of one call numbers repeated names.
 */
#include "korvel/common/convert/convert.h"

#include <charconv>
#include <cstdio>

#include "korvel/common/convert/base64.h"
#include "korvel/common/convert/cipher.h"
#include "korvel/common/convert/internal.h"
#include "korvel/common/convert/tables.h"

namespace korvel::convert {

// The first use returns the name unchanged and stores 0; later uses count up from there, so "a"
// three times gives "a", "a-01" and "a-02". Every call claims a number, so call it once per entry.
std::string uniqueName(NameTable& names, const std::string& name) {
  auto it = names.find(name);
  if (it == names.end()) {
    names.emplace(name, 0);
    return name;
  }
  int n = ++it->second;
  char buf[16];
  std::snprintf(buf, sizeof buf, "-%02d", n);
  return name + buf;
}

// The result has at least one element: an empty text gives one empty string, and "a,,b" gives "a",
// "" and "b". Callers rely on this when they read the first element unchecked.
Value::List splitAt(std::string_view s, char sep) {
  Value::List out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

Value::List splitList(std::string_view s) { return splitAt(s, ','); }

// Only these spellings count as true; anything else, such as "yes" or an empty text, is false.
bool parseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

bool parseInt(std::string_view s, int64_t& out) {
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "80x" returns false, though out already holds 80. Read out
  // only after a true result.
  return ec == std::errc() && p == s.data() + s.size();
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Cuts at the first sep; false when there is none.
bool cut(std::string_view s, std::string_view sep, std::string_view& before, std::string_view& after) {
  // The two results are views into s and live no longer than its storage; they are left untouched
  // when sep is missing.
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return false;
  before = s.substr(0, at);
  after = s.substr(at + sep.size());
  return true;
}

void convertSS(NameTable& names, std::string_view line, std::vector<Value>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  // Claimed from the outer link, because the legacy branch below replaces link together with its
  // fragment. A link dropped later has still used up its number.
  std::string name = uniqueName(names, link->fragment);
  if (link->Port().empty()) {
    // Legacy form: everything after "ss://" up to the name is base64.
    auto inner = DecodeBase64(link->Hostname(), Base64::RawStd);
    if (!inner.ok) return;
    // The decoded text is itself the body of a normal link, so it is parsed again; from here on
    // the host, credentials and query come from the inner link.
    auto again = ParseLink("ss://" + inner.bytes);
    if (!again) return;
    link = std::move(again);
  }
  std::string cipher, password;
  if (link->hasPassword) {
    cipher = link->user;
    password = link->password;
  } else {
    // Without a password part, the user field holds base64 of "method:password": unpadded URL-safe
    // is tried first, then padded standard.
    auto d = DecodeBase64(link->user, Base64::RawURL);
    std::string text = d.ok ? d.bytes : DecodeBase64(link->user, Base64::Std).bytes;
    std::string_view method, pass;
    // Cuts at the first colon only, so a 2022 password made of several keys, "method:k1:k2", keeps
    // "k1:k2" whole.
    if (!cut(text, ":", method, pass)) return;
    if (ShadowsocksCipherAccepted(method, pass)) {
      cipher = std::string(method);
      password = std::string(pass);
    } else {
      // A pair that the cipher check turns down does not drop the link: the field is decoded again
      // as unpadded standard base64, and the entry is still added with that result.
      std::string raw = DecodeBase64(link->user, Base64::RawStd).bytes;
      std::string_view c, p;
      if (cut(raw, ":", c, p)) {
        cipher = std::string(c);
        password = std::string(p);
      } else {
        cipher = raw;
      }
    }
  }
  Value e{Value::Map{}};
  e.Set("name", name);
  e.Set("type", "ss");
  e.Set("server", link->Hostname());
  e.Set("port", link->Port());
  e.Set("cipher", cipher);
  e.Set("password", password);
  e.Set("udp", true);
  if (link->Get("udp-over-tcp") == "true" || link->Get("uot") == "1") e.Set("udp-over-tcp", true);
  std::string plugin = link->Get("plugin");
  if (plugin.find(';') != std::string::npos) {
    // Turning ";" into "&" lets the query parser read the options: "obfs-local;obfs=tls" becomes
    // "pluginName=obfs-local&obfs=tls". A plugin text without ";" adds no plugin settings.
    std::string q = "pluginName=" + plugin;
    for (char& c : q)
      if (c == ';') c = '&';
    Link opts;
    opts.query = ParseQuery(q);
    std::string pluginName = opts.Get("pluginName");
    if (pluginName.find("obfs") != std::string::npos) {
      e.Set("plugin", "obfs");
      Value o{Value::Map{}};
      o.Set("mode", opts.Get("obfs"));
      o.Set("host", opts.Get("obfs-host"));
      e.Set("plugin-opts", std::move(o));
    } else if (pluginName.find("v2ray-plugin") != std::string::npos) {
      e.Set("plugin", "v2ray-plugin");
      Value o{Value::Map{}};
      std::string mode = opts.Get("mode"), host = opts.Get("host");
      // The plugin's own option names win; the obfs names are the fallback.
      o.Set("mode", mode.empty() ? opts.Get("obfs") : mode);
      o.Set("host", host.empty() ? opts.Get("obfs-host") : host);
      o.Set("path", opts.Get("path"));
      // Searches the whole plugin text, so a bare "tls" flag without a value counts too.
      o.Set("tls", plugin.find("tls") != std::string::npos);
      e.Set("plugin-opts", std::move(o));
    }
  }
  out.push_back(std::move(e));
}

void convertSSR(NameTable& names, std::string_view payload, std::vector<Value>& out) {
  auto decoded = TryDecodeBase64(payload);
  if (!decoded) return;
  std::string_view main, params;
  // The separator is required, even when no parameters follow it.
  if (!cut(*decoded, "/?", main, params)) return;
  std::vector<std::string_view> f;
  for (;;) {
    size_t colon = main.find(':');
    f.push_back(main.substr(0, colon));
    if (colon == std::string_view::npos) break;
    main.remove_prefix(colon + 1);
  }
  // The fields are server, port, protocol, cipher, obfs and password, in that order. A server
  // containing colons, such as a bare IPv6 address, makes more than six and drops the link.
  if (f.size() != 6) return;
  // Mapping to the URL-safe alphabet first lets one decoder take a password written in either
  // alphabet.
  auto password = DecodeBase64(urlSafe(f[5]), Base64::RawURL);
  bool bad = false;
  Link q;
  q.query = ParseQuery(urlSafe(params), &bad);
  if (bad) return;
  // Parameter values are base64 in their own right; one that does not decode becomes an empty
  // string.
  auto field = [&](std::string_view key) {
    auto d = DecodeBase64(q.Get(key), Base64::RawURL);
    return d.ok ? d.bytes : std::string();
  };
  Value e{Value::Map{}};
  e.Set("name", uniqueName(names, field("remarks")));
  e.Set("type", "ssr");
  e.Set("server", f[0]);
  e.Set("port", f[1]);
  e.Set("cipher", f[3]);
  e.Set("password", password.ok ? password.bytes : std::string());
  e.Set("obfs", f[4]);
  e.Set("protocol", f[2]);
  e.Set("udp", true);
  if (auto v = field("obfsparam"); !v.empty()) e.Set("obfs-param", v);
  if (auto v = field("protoparam"); !v.empty()) e.Set("protocol-param", v);
  out.push_back(std::move(e));
}

void convertHTTPOrSocks(NameTable& names, std::string_view line, const std::string& scheme,
                        std::vector<Value>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  std::string host = link->Hostname(), port = link->Port();
  if (host.empty() || port.empty()) return;
  // An unnamed link is called after its address, "host:port", and that name is made unique like
  // any other.
  std::string name = link->fragment.empty() ? host + ":" + port : link->fragment;
  std::string username, password;
  if (!link->userinfo.empty()) {
    auto d = tryDecodeBase64(link->userinfo);
    // Credentials may be base64 or plain. A plain "user:pass" fails to decode, since ":" is
    // outside the alphabet, and is used as written.
    std::string text = d ? *d : link->userinfo;
    Value::List parts = splitAt(text, ':');
    username = parts[0].AsString();
    if (parts.size() == 2) password = parts[1].AsString();
  }
  bool http = scheme == "http" || scheme == "https";
  Value e{Value::Map{}};
  e.Set("name", uniqueName(names, name));
  e.Set("type", http ? "http" : "socks5");
  e.Set("server", host);
  e.Set("port", port);
  e.Set("username", username);
  e.Set("password", password);
  e.Set("skip-cert-verify", false);
  if (scheme == "https") e.Set("tls", true);
  out.push_back(std::move(e));
}

void convertTrojan(NameTable& names, std::string_view line, std::vector<Value>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  Value e{Value::Map{}};
  e.Set("name", uniqueName(names, link->fragment));
  e.Set("type", "trojan");
  e.Set("server", link->Hostname());
  e.Set("port", link->Port());
  // The part before any colon in the credentials is the password; there is no user name to store.
  e.Set("password", link->user);
  e.Set("udp", true);
  e.Set("skip-cert-verify", parseBool(link->Get("allowInsecure")));
  if (auto v = link->Get("sni"); !v.empty()) e.Set("sni", v);
  if (auto v = link->Get("alpn"); !v.empty()) e.Set("alpn", splitList(v));
  std::string network = lower(link->Get("type"));
  if (!network.empty()) {
    // Any transport name is passed on, but only ws and grpc bring options of their own.
    e.Set("network", network);
    if (network == "ws") {
      Value headers{Value::Map{}};
      headers.Set("User-Agent", RandUserAgent());
      Value ws{Value::Map{}};
      ws.Set("path", link->Get("path"));
      ws.Set("headers", std::move(headers));
      e.Set("ws-opts", std::move(ws));
    } else if (network == "grpc") {
      Value g{Value::Map{}};
      g.Set("grpc-service-name", link->Get("serviceName"));
      e.Set("grpc-opts", std::move(g));
    }
  }
  std::string fp = link->Get("fp");
  // Not to be confused with "fingerprint" below: this key comes from fp and has a default, that
  // one comes from pcs and is set only when given.
  e.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
  if (auto v = link->Get("pcs"); !v.empty()) e.Set("fingerprint", v);
  out.push_back(std::move(e));
}

void convertTUIC(NameTable& names, std::string_view line, std::vector<Value>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  Value e{Value::Map{}};
  e.Set("name", uniqueName(names, link->fragment));
  e.Set("type", "tuic");
  e.Set("server", link->Hostname());
  e.Set("port", link->Port());
  e.Set("udp", true);
  // The shape of the credentials picks the login form: "id:secret" gives uuid and password, a
  // single value gives a token.
  if (link->hasPassword) {
    e.Set("uuid", link->user);
    e.Set("password", link->password);
  } else {
    e.Set("token", link->user);
  }
  if (auto v = link->Get("congestion_control"); !v.empty()) e.Set("congestion-controller", v);
  if (auto v = link->Get("alpn"); !v.empty()) e.Set("alpn", splitList(v));
  if (auto v = link->Get("sni"); !v.empty()) e.Set("sni", v);
  if (link->Get("disable_sni") == "1") e.Set("disable-sni", true);
  if (auto v = link->Get("udp_relay_mode"); !v.empty()) e.Set("udp-relay-mode", v);
  out.push_back(std::move(e));
}

void convertHysteria(NameTable& names, std::string_view line, std::vector<Value>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  Value e{Value::Map{}};
  e.Set("name", uniqueName(names, link->fragment));
  e.Set("type", "hysteria");
  e.Set("server", link->Hostname());
  e.Set("port", link->Port());
  e.Set("sni", link->Get("peer"));
  e.Set("obfs", link->Get("obfs"));
  if (auto v = link->Get("alpn"); !v.empty()) e.Set("alpn", splitList(v));
  e.Set("auth_str", link->Get("auth"));
  e.Set("protocol", link->Get("protocol"));
  std::string up = link->Get("up"), down = link->Get("down");
  // The plain name wins over the one ending in mbps, separately for each direction.
  e.Set("up", up.empty() ? link->Get("upmbps") : up);
  e.Set("down", down.empty() ? link->Get("downmbps") : down);
  e.Set("skip-cert-verify", parseBool(link->Get("insecure")));
  out.push_back(std::move(e));
}

void convertHysteria2(NameTable& names, std::string_view line, std::vector<Value>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  Value e{Value::Map{}};
  e.Set("name", uniqueName(names, link->fragment));
  e.Set("type", "hysteria2");
  e.Set("server", link->Hostname());
  std::string port = link->Port();
  // The one converter here that fills in a missing port.
  e.Set("port", port.empty() ? std::string("443") : port);
  e.Set("obfs", link->Get("obfs"));
  e.Set("obfs-password", link->Get("obfs-password"));
  e.Set("sni", link->Get("sni"));
  e.Set("skip-cert-verify", parseBool(link->Get("insecure")));
  if (auto v = link->Get("alpn"); !v.empty()) e.Set("alpn", splitList(v));
  // The whole credential text is the password, so "a:b" stays one value and is not split at the
  // colon.
  if (!link->userinfo.empty()) e.Set("password", link->userinfo);
  e.Set("fingerprint", link->Get("pinSHA256"));
  e.Set("down", link->Get("down"));
  e.Set("up", link->Get("up"));
  out.push_back(std::move(e));
}

void convertAnyTLS(NameTable& names, std::string_view line, std::vector<Value>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  std::string username = link->user;
  // With a single credential, the same text serves as user name and password.
  std::string password = link->hasPassword ? link->password : username;
  std::string host = link->Hostname(), port = link->Port();
  if (host.empty() || port.empty()) return;
  std::string name = link->fragment.empty() ? host + ":" + port : link->fragment;
  Value e{Value::Map{}};
  e.Set("name", uniqueName(names, name));
  e.Set("type", "anytls");
  e.Set("server", host);
  e.Set("port", port);
  e.Set("username", username);
  e.Set("password", password);
  e.Set("sni", link->Get("sni"));
  e.Set("fingerprint", link->Get("hpkp"));
  e.Set("skip-cert-verify", link->Get("insecure") == "1");
  e.Set("udp", true);
  out.push_back(std::move(e));
}

void convertMieru(NameTable& names, std::string_view line, std::vector<Value>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  std::string host = link->Hostname();
  if (host.empty()) return;
  // The base name is the fragment, else the profile parameter, else the host.
  std::string base = link->fragment;
  if (base.empty()) base = link->Get("profile");
  if (base.empty()) base = host;
  auto ports = link->All("port"), protocols = link->All("protocol");
  // Ports and protocols are paired by position, so unequal counts drop the whole link.
  if (ports.empty() || ports.size() != protocols.size()) return;
  // One link gives an entry per pair: ports 6666 and 7000-7010 with TCP and UDP give names ending
  // in ":6666/TCP" and ":7000-7010/UDP".
  for (size_t i = 0; i < ports.size(); ++i) {
    std::string name = uniqueName(names, base + ":" + ports[i] + "/" + protocols[i]);
    Value e{Value::Map{}};
    e.Set("name", name);
    e.Set("type", "mieru");
    e.Set("server", host);
    e.Set("transport", protocols[i]);
    e.Set("udp", true);
    e.Set("username", link->user);
    e.Set("password", link->password);
    if (ports[i].find('-') != std::string::npos) {
      e.Set("port-range", ports[i]);
    } else {
      int64_t port = 0;
      // A port that is not a number skips this pair only; the other pairs are still added.
      if (!parseInt(ports[i], port)) continue;
      e.Set("port", port);
    }
    for (const char* key : {"multiplexing", "handshake-mode", "traffic-pattern"}) {
      if (auto v = link->Get(key); !v.empty()) e.Set(key, v);
    }
    out.push_back(std::move(e));
  }
}

}  // namespace

Result<std::vector<Value>> ConvertsV2Ray(std::string_view body) {
  auto decoded = tryDecodeBase64(body);
  // A list of plain links fails to decode at its first ":", and the body is then read as it is.
  // The view points into decoded, which must therefore outlive the loop.
  std::string_view text = decoded ? std::string_view(*decoded) : body;
  NameTable names;
  std::vector<Value> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves an empty text, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::string_view schemeText, rest;
    if (!cut(line, "://", schemeText, rest)) continue;
    std::string scheme = lower(schemeText);
    if (scheme == "ss") {
      convertSS(names, line, out);
    } else if (scheme == "ssr") {
      // Gets only the part after "://", because the whole payload is base64 and not a URL.
      convertSSR(names, rest, out);
    } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
               scheme == "socks5h") {
      convertHTTPOrSocks(names, line, scheme, out);
    } else if (scheme == "trojan") {
      convertTrojan(names, line, out);
    } else if (scheme == "tuic") {
      convertTUIC(names, line, out);
    } else if (scheme == "hysteria") {
      convertHysteria(names, line, out);
    } else if (scheme == "hysteria2" || scheme == "hy2") {
      convertHysteria2(names, line, out);
    } else if (scheme == "anytls") {
      convertAnyTLS(names, line, out);
    } else if (scheme == "mierus") {
      convertMieru(names, line, out);
    } else if (scheme == "vless") {
      convertVLESS(names, line, out);
    } else if (scheme == "vmess") {
      convertVMess(names, line, rest, out);
    }
  }
  // Skipped lines and unknown schemes are not reported one by one; the call fails only when no
  // line gave an entry, which includes an empty body.
  if (out.empty()) return Fail("convert v2ray subscribe error: format invalid");
  return out;
}

}  // namespace korvel::convert
