// VMess and VLESS links: the URL form shared by both, and VMess's older base64 JSON form.
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "korvel/common/convert/base64.h"
#include "korvel/common/convert/internal.h"
#include "korvel/common/convert/tables.h"
#include "korvel/log/log.h"

namespace korvel::convert {
namespace {

namespace json = boost::json;

// JSON numbers are taken as floating-point numbers, as link producers mean them.
Value fromJSON(const json::value& v) {
  // Containers are converted recursively; the depth limit set in firstJSON bounds that recursion.
  // Integers beyond 2^53 can lose their last digits as doubles.
  switch (v.kind()) {
    case json::kind::null: return Value();
    case json::kind::bool_: return Value(v.get_bool());
    case json::kind::int64: return Value(static_cast<double>(v.get_int64()));
    case json::kind::uint64: return Value(static_cast<double>(v.get_uint64()));
    case json::kind::double_: return Value(v.get_double());
    case json::kind::string: return Value(std::string_view(v.get_string()));
    case json::kind::array: {
      Value::List l;
      for (const auto& e : v.get_array()) l.push_back(fromJSON(e));
      return Value(std::move(l));
    }
    case json::kind::object: {
      Value m{Value::Map{}};
      for (const auto& kv : v.get_object()) m.Set(std::string(kv.key()), fromJSON(kv.value()));
      return m;
    }
  }
  return Value();
}

// The first JSON value of the text; what follows it is ignored.
std::optional<json::value> firstJSON(std::string_view text) {
  json::parse_options opt;
  // This limit also bounds how deep fromJSON recurses over the result.
  opt.max_depth = structure::kMaxDepth;
  json::parser p({}, opt);
  boost::system::error_code ec;
  // write_some stops at the end of the first value, where write would report the trailing text as
  // an error. A value that is cut off still sets ec.
  p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  return p.release();
}

// Null covers both a missing key and a value that is not a text; an empty text is still returned.
// The pointer refers into o and must not outlive it.
const json::string* text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}
// The text under key when it is a non-empty text.
std::optional<std::string> nonEmpty(const json::object& o, std::string_view key) {
  auto* s = text(o, key);
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}
// Takes JSON numbers only: a quoted "8" gives none, so a caller that also accepts texts has to ask
// for them separately.
std::optional<double> number(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}
// Cuts toward zero, so 1.9 gives 1 and -1.9 gives -1. Casting a double outside the int64_t range
// is undefined, so values from 9.2e18 up, just below 2^63, go to the limit, and likewise on the
// negative side. NaN and infinity give 0.
int64_t integerPart(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Value reuseSettings(const json::object& o) {
  Value m{Value::Map{}};
  for (auto [from, to] : {std::pair{"maxConnections", "max-connections"}, {"maxConcurrency", "max-concurrency"},
                          {"cMaxReuseTimes", "c-max-reuse-times"}, {"hMaxRequestTimes", "h-max-request-times"},
                          {"hMaxReusableSecs", "h-max-reusable-secs"}}) {
    // These options end up as texts whichever way they were written: the number 16 becomes "16",
    // and a text such as "16-32" is kept as it stands.
    if (auto n = number(o, from)) {
      m.Set(to, std::to_string(integerPart(*n)));
    } else if (auto s = nonEmpty(o, from)) {
      m.Set(to, *s);
    }
  }
  // Unlike the options above, this one is stored as an integer, and a text is ignored.
  if (auto n = number(o, "hKeepAlivePeriod")) m.Set("h-keep-alive-period", integerPart(*n));
  return m;
}

// Keys are set only for values of the expected type, so an object with nothing usable gives an
// empty map, which parseXHTTPExtra then leaves out.
Value downloadSettings(const json::object& o) {
  Value d{Value::Map{}};
  if (auto s = nonEmpty(o, "address")) d.Set("server", *s);
  if (auto n = number(o, "port")) d.Set("port", integerPart(*n));
  auto* sec = text(o, "security");
  std::string security = sec ? lower(*sec) : std::string();
  // With other security values tlsSettings is not read at all. "reality" takes both this block and
  // the one for realitySettings below.
  if (security == "tls" || security == "reality") {
    d.Set("tls", true);
    if (auto* t = o.if_contains("tlsSettings"); t && t->is_object()) {
      const auto& tls = t->get_object();
      if (auto s = nonEmpty(tls, "serverName")) d.Set("servername", *s);
      if (auto s = nonEmpty(tls, "fingerprint")) d.Set("client-fingerprint", *s);
      if (auto* a = tls.if_contains("alpn"); a && a->is_array()) {
        Value::List alpn;
        // Items that are not texts are skipped; if none remain, no "alpn" is set.
        for (const auto& item : a->get_array())
          if (item.is_string()) alpn.emplace_back(std::string_view(item.get_string()));
        if (!alpn.empty()) d.Set("alpn", std::move(alpn));
      }
      // Only a JSON true counts; the text "true" or the number 1 does not.
      if (auto* b = tls.if_contains("allowInsecure"); b && b->is_bool() && b->get_bool())
        d.Set("skip-cert-verify", true);
    }
  }
  if (security == "reality") {
    if (auto* r = o.if_contains("realitySettings"); r && r->is_object()) {
      Value reality{Value::Map{}};
      if (auto s = nonEmpty(r->get_object(), "publicKey")) reality.Set("public-key", *s);
      if (auto s = nonEmpty(r->get_object(), "shortId")) reality.Set("short-id", *s);
      if (!reality.AsMap().empty()) d.Set("reality-opts", std::move(reality));
    }
  }
  if (auto* x = o.if_contains("xhttpSettings"); x && x->is_object()) {
    const auto& xh = x->get_object();
    if (auto s = nonEmpty(xh, "path")) d.Set("path", *s);
    if (auto s = nonEmpty(xh, "host")) d.Set("host", *s);
    if (auto* h = xh.if_contains("headers"); h && h->is_object() && !h->get_object().empty())
      d.Set("headers", fromJSON(*h));
    if (auto* e = xh.if_contains("extra"); e && e->is_object()) {
      // Here "xmux" sits one level down, in the "extra" of xhttpSettings, whereas parseXHTTPExtra
      // finds it directly in its own object.
      if (auto* m = e->get_object().if_contains("xmux"); m && m->is_object() && !m->get_object().empty()) {
        Value reuse = reuseSettings(m->get_object());
        if (!reuse.AsMap().empty()) d.Set("reuse-settings", std::move(reuse));
      }
    }
  }
  return d;
}

// The whole link is masked in the warning: its query, user and host may carry secrets.
void warnSkipped(const Error& err, std::string_view line) {
  size_t sep = line.find("://");
  std::string masked = std::string(line.substr(0, sep)) + "://***";
  log::Warnln("error:%s line:%s", err, masked);
}

}  // namespace

// Adds to opts, where handleVShareLink has already put path, host and mode from the query; none of
// the keys set here collide with those. Values of an unexpected type are skipped without an error.
void parseXHTTPExtra(const json::object& extra, Value& opts) {
  if (auto* b = extra.if_contains("noGRPCHeader"); b && b->is_bool() && b->get_bool())
    opts.Set("no-grpc-header", true);
  if (auto s = nonEmpty(extra, "xPaddingBytes")) opts.Set("x-padding-bytes", *s);
  // Unlike noGRPCHeader, an explicit false is stored too.
  if (auto* b = extra.if_contains("xPaddingObfsMode"); b && b->is_bool())
    opts.Set("x-padding-obfs-mode", b->get_bool());
  for (auto [from, to] : {std::pair{"xPaddingKey", "x-padding-key"}, {"xPaddingHeader", "x-padding-header"},
                          {"xPaddingPlacement", "x-padding-placement"}, {"xPaddingMethod", "x-padding-method"},
                          {"uplinkHttpMethod", "uplink-http-method"}, {"sessionPlacement", "session-placement"},
                          {"sessionKey", "session-key"}, {"seqPlacement", "seq-placement"}, {"seqKey", "seq-key"},
                          {"uplinkDataPlacement", "uplink-data-placement"}, {"uplinkDataKey", "uplink-data-key"}}) {
    if (auto s = nonEmpty(extra, from)) opts.Set(to, *s);
  }
  for (auto [from, to] : {std::pair{"uplinkChunkSize", "uplink-chunk-size"},
                          {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
                          {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"}}) {
    // Only JSON numbers are taken, cut to their integer part; a quoted number is ignored.
    if (auto n = number(extra, from)) opts.Set(to, integerPart(*n));
  }
  if (auto* m = extra.if_contains("xmux"); m && m->is_object() && !m->get_object().empty()) {
    Value reuse = reuseSettings(m->get_object());
    if (!reuse.AsMap().empty()) opts.Set("reuse-settings", std::move(reuse));
  }
  if (auto* d = extra.if_contains("downloadSettings"); d && d->is_object()) {
    Value ds = downloadSettings(d->get_object());
    if (!ds.AsMap().empty()) opts.Set("download-settings", std::move(ds));
  }
}

// On an error e may be partly filled, so callers drop it. uniqueName is called before the host and
// port checks, thus also for links that are then refused.
Error handleVShareLink(NameTable& names, const Link& link, const std::string& scheme, Value& e) {
  e.Set("name", uniqueName(names, link.fragment));
  std::string host = link.Hostname(), port = link.Port();
  if (host.empty()) return Error("url.Hostname() is empty");
  if (port.empty()) return Error("url.Port() is empty");
  e.Set("type", scheme);
  e.Set("server", host);
  // The port stays a text of digits, as Port returns it.
  e.Set("port", port);
  e.Set("uuid", link.user);
  e.Set("udp", true);
  std::string security = lower(link.Get("security"));
  // The suffix test accepts "xtls" as well as "tls". For other values no "tls" key is set, and fp,
  // alpn and pcs are not read.
  if ((security.size() >= 3 && security.ends_with("tls")) || security == "reality") {
    e.Set("tls", true);
    std::string fp = link.Get("fp");
    e.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
    if (auto v = link.Get("alpn"); !v.empty()) e.Set("alpn", splitList(v));
    if (auto v = link.Get("pcs"); !v.empty()) e.Set("fingerprint", v);
  }
  if (auto v = link.Get("sni"); !v.empty()) e.Set("servername", v);
  // A public key alone brings in reality-opts, whatever security says; short-id is set even when
  // it is empty.
  if (auto pbk = link.Get("pbk"); !pbk.empty()) {
    Value r{Value::Map{}};
    r.Set("public-key", pbk);
    r.Set("short-id", link.Get("sid"));
    e.Set("reality-opts", std::move(r));
  }
  // There are three outcomes: "packet" sets packet-addr, "none" sets neither flag, and everything
  // else, a missing value included, sets xudp.
  std::string packet = link.Get("packetEncoding");
  if (packet == "packet") {
    e.Set("packet-addr", true);
  } else if (packet != "none") {
    e.Set("xudp", true);
  }
  std::string network = lower(link.Get("type"));
  if (network.empty()) network = "tcp";
  std::string headerType = lower(link.Get("headerType"));
  // The two renames must exclude each other: type=tcp with headerType=http gives "http", and
  // type=http gives "h2". As two separate ifs, the first result would be renamed again to "h2".
  if (network == "tcp" && headerType == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  // A network without a branch below, such as plain "tcp", gets only this key and no options.
  e.Set("network", network);
  if (network == "h2") {
    Value h2{Value::Map{}};
    std::string path = link.Get("path");
    h2.Set("path", path.empty() ? std::string("/") : path);
    if (auto v = link.Get("host"); !v.empty()) h2.Set("host", Value::List{Value(v)});
    e.Set("h2-opts", std::move(h2));
  } else if (network == "grpc") {
    Value g{Value::Map{}};
    g.Set("grpc-service-name", link.Get("serviceName"));
    e.Set("grpc-opts", std::move(g));
  } else if (network == "http") {
    Value h{Value::Map{}};
    std::string path = link.Get("path");
    // Here the path is a list, while h2 takes a single text; both fall back to "/" when the link
    // gives none.
    h.Set("path", Value::List{Value(path.empty() ? std::string("/") : path)});
    if (auto v = link.Get("method"); !v.empty()) h.Set("method", v);
    Value headers{Value::Map{}};
    if (auto v = link.Get("host"); !v.empty()) headers.Set("Host", Value::List{Value(v)});
    h.Set("headers", std::move(headers));
    e.Set("http-opts", std::move(h));
  } else if (network == "xhttp") {
    Value x{Value::Map{}};
    for (const char* key : {"path", "host", "mode"})
      if (auto v = link.Get(key); !v.empty()) x.Set(key, v);
    if (auto extra = link.Get("extra"); !extra.empty()) {
      // The query value is already percent-decoded, so it is plain JSON text. If it does not parse
      // or is no object, it is ignored and the link still converts.
      if (auto jv = firstJSON(extra); jv && jv->is_object()) parseXHTTPExtra(jv->get_object(), x);
    }
    e.Set("xhttp-opts", std::move(x));
  } else if (network == "ws" || network == "httpupgrade") {
    Value ws{Value::Map{}};
    ws.Set("path", link.Get("path"));
    Value headers{Value::Map{}};
    // Drawn anew for each link, so converting the same link twice can give different entries.
    headers.Set("User-Agent", RandUserAgent());
    headers.Set("Host", link.Get("host"));
    ws.Set("headers", std::move(headers));
    if (auto ed = link.Get("ed"); !ed.empty()) {
      int64_t n = 0;
      // A malformed "ed" refuses the whole link, whereas vmessTransport ignores one and keeps the
      // path as it was.
      if (!parseInt(ed, n)) {
        // The value itself stays out of the text: it comes from the link's query.
        return Error("bad WebSocket max early data size: strconv.Atoi: invalid syntax");
      }
      // With ed=2048, ws gets max-early-data 2048; httpupgrade only gets its flag, and the number
      // is dropped.
      if (network == "ws") {
        ws.Set("max-early-data", n);
        ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        ws.Set("v2ray-http-upgrade-fast-open", true);
      }
    }
    // Comes after the "ed" block so that an explicit name replaces the default set there.
    if (auto eh = link.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
    e.Set("ws-opts", std::move(ws));
  }
  return {};
}

void convertVLESS(NameTable& names, std::string_view line, std::vector<Value>& out) {
  auto link = ParseLink(line);
  if (!link) return;
  // The host part may itself be base64. It has to be replaced before handleVShareLink, which takes
  // host and port from this text.
  if (auto host = tryDecodeBase64(link->hostText)) link->hostText = std::move(*host);
  Value e{Value::Map{}};
  if (auto err = handleVShareLink(names, *link, "vless", e)) {
    warnSkipped(err, line);
    return;
  }
  // The flow is lower-cased, while encryption keeps its case.
  if (auto v = link->Get("flow"); !v.empty()) e.Set("flow", lower(v));
  if (auto v = link->Get("encryption"); !v.empty()) e.Set("encryption", v);
  // Reached only when everything succeeded, so out never receives a half-filled entry.
  out.push_back(std::move(e));
}

namespace {

// The caller has already set "network"; a network without a branch here adds no options. A path or
// host that is missing, empty or not a text counts as absent.
void vmessTransport(const json::object& o, const std::string& network, Value& e) {
  auto path = nonEmpty(o, "path");
  auto host = nonEmpty(o, "host");
  if (network == "h2") {
    Value h2{Value::Map{}};
    h2.Set("path", path.value_or("/"));
    if (host) h2.Set("host", Value::List{Value(*host)});
    e.Set("h2-opts", std::move(h2));
  } else if (network == "ws" || network == "httpupgrade") {
    Value ws{Value::Map{}};
    std::string p = "/";
    Value headers{Value::Map{}};
    if (host) headers.Set("Host", *host);
    if (path) {
      p = *path;
      // The path may carry a query. "/ws?ed=2048&x=1" on ws gives max-early-data 2048 and the path
      // "/ws?x=1". Without a valid integer in "ed" the path stays exactly as written.
      if (auto ref = ParseReference(*path)) {
        int64_t ed = 0;
        if (auto v = ref->Get("ed"); !v.empty() && parseInt(v, ed)) {
          if (network == "ws") {
            ws.Set("max-early-data", ed);
            ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
          } else {
            ws.Set("v2ray-http-upgrade-fast-open", true);
          }
          Query rest;
          for (auto& kv : ref->query)
            if (kv.first != "ed") rest.push_back(kv);
          p = ref->path;
          // EncodeQuery sorts by key, so the remaining parameters may change their order.
          if (!rest.empty()) p += "?" + EncodeQuery(rest);
        }
        if (auto eh = ref->Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
      }
    }
    ws.Set("path", p);
    ws.Set("headers", std::move(headers));
    e.Set("ws-opts", std::move(ws));
  } else if (network == "grpc") {
    Value g{Value::Map{}};
    auto* v = o.if_contains("path");
    // The value keeps its JSON type, and the key is set even when "path" is missing, then with an
    // empty Value.
    g.Set("grpc-service-name", v ? fromJSON(*v) : Value());
    e.Set("grpc-opts", std::move(g));
  } else if (network == "http") {
    Value h{Value::Map{}};
    h.Set("path", Value::List{Value(path.value_or("/"))});
    Value headers{Value::Map{}};
    if (host) headers.Set("Host", Value::List{Value(*host)});
    h.Set("headers", std::move(headers));
    e.Set("http-opts", std::move(h));
  }
}

}  // namespace

// Whether the payload decodes as base64 picks the form: if it does, it must hold the JSON object,
// otherwise the whole line is read as a URL.
void convertVMess(NameTable& names, std::string_view line, std::string_view payload, std::vector<Value>& out) {
  auto decoded = tryDecodeBase64(payload);
  if (!decoded) {
    auto link = ParseLink(line);
    if (!link) return;
    Value e{Value::Map{}};
    if (auto err = handleVShareLink(names, *link, "vmess", e)) {
      warnSkipped(err, line);
      return;
    }
    // handleVShareLink sets neither alterId nor cipher, so the URL form gets them here, with
    // "auto" when no encryption is given.
    e.Set("alterId", 0);
    std::string enc = link->Get("encryption");
    e.Set("cipher", enc.empty() ? std::string("auto") : enc);
    out.push_back(std::move(e));
    return;
  }
  auto jv = firstJSON(*decoded);
  // From here on a line that does not fit is dropped without a warning.
  if (!jv || !jv->is_object()) return;
  const auto& o = jv->get_object();
  auto* ps = text(o, "ps");
  // "ps" must be a text, though it may be empty; checking it first means no name is requested for
  // a dropped line.
  if (!ps) return;
  // Copies a value with the type it has in the JSON: a port given as 443 becomes a floating-point
  // number, "443" stays a text, and a missing key gives an empty Value.
  auto copied = [&](std::string_view key) {
    auto* v = o.if_contains(key);
    return v ? fromJSON(*v) : Value();
  };
  Value e{Value::Map{}};
  e.Set("name", uniqueName(names, std::string(*ps)));
  e.Set("type", "vmess");
  e.Set("server", copied("add"));
  e.Set("port", copied("port"));
  e.Set("uuid", copied("id"));
  // The default 0 applies only when "aid" is absent; an explicit null is copied as it is.
  e.Set("alterId", o.contains("aid") ? copied("aid") : Value(0));
  e.Set("udp", true);
  e.Set("xudp", true);
  // Starts as false and is switched on below when the "tls" text ends in "tls".
  e.Set("tls", false);
  e.Set("skip-cert-verify", false);
  e.Set("cipher", nonEmpty(o, "scy").value_or("auto"));
  if (auto sni = nonEmpty(o, "sni")) e.Set("servername", *sni);
  if (auto* net = text(o, "net")) {
    std::string n = lower(*net);
    auto* type = text(o, "type");
    // A type of exactly "http" wins over whatever net says, so net "ws" with type "http" gives
    // "http". Otherwise net "http" becomes "h2" and other names pass through in lower case.
    std::string network = type && *type == "http" ? "http" : n == "http" ? "h2" : n;
    e.Set("network", network);
    vmessTransport(o, network, e);
  }
  if (auto* tls = text(o, "tls")) {
    if (lower(*tls).ends_with("tls")) e.Set("tls", true);
    // Depends only on "tls" being a text, not on its value, so alpn is also set while tls stays
    // false.
    if (auto* alpn = text(o, "alpn")) e.Set("alpn", splitList(*alpn));
  }
  out.push_back(std::move(e));
}

}  // namespace korvel::convert
