#include "korvel/listener/patch/parse.h"

#include <functional>

#include "korvel/common/base/format.h"
#include "korvel/common/structure/structure.h"
#include "korvel/listener/entries/tun.h"

namespace korvel::listener {
namespace {

using structure::Value;
using Built = Result<std::shared_ptr<constant::InboundListener>>;

const structure::Decoder& inboundDecoder() {
  static const structure::DecoderSettings settings{"inbound", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder decoder(settings);
  return decoder;
}

// Decodes the row's presets, then the entry over them, and builds the kind.
template <class Opt, Built (*Make)(Opt)>
Built typed(const Value& presets, const Value& entry) {
  Opt o;
  if (auto e = inboundDecoder().Decode(presets, &o)) return Fail(e);
  if (auto e = inboundDecoder().Decode(entry, &o)) return Fail(e);
  return Make(std::move(o));
}

// Kinds whose protocols are not built yet: the common block is still read and checked.
template <const char* Type>
Built notYet(entries::BaseOption o) {
  if (auto b = entries::Base::New(o); !b) return Fail(b.error());
  return Fail(Errorf("inbound type %s: not supported yet", std::string_view(Type)));
}

constexpr char kAnyTLS[] = "anytls", kVmess[] = "vmess", kVless[] = "vless", kTrojan[] = "trojan",
               kShadowsocks[] = "shadowsocks", kSnell[] = "snell", kMieru[] = "mieru", kTuic[] = "tuic",
               kHysteria2[] = "hysteria2", kRealm[] = "hysteria2-realm", kTrustTunnel[] = "trusttunnel",
               kSudoku[] = "sudoku";

template <const char* Type>
constexpr auto later = &typed<entries::BaseOption, &notYet<Type>>;

struct row {
  std::string type;
  Value presets;
  Built (*build)(const Value& presets, const Value& entry);
};

Value presets(std::initializer_list<std::pair<const char*, Value>> kv) {
  Value m{Value::Map{}};
  for (const auto& [k, v] : kv) m.Set(k, v);
  return m;
}

const std::vector<row>& table() {
  static const std::vector<row> rows = [] {
    Value udp = presets({{"udp", true}});
    std::vector<row> r;
    r.push_back({"http", presets({}), &typed<entries::HTTPOption, &entries::NewHTTP>});
    r.push_back({"socks", udp, &typed<entries::SocksOption, &entries::NewSocks>});
    r.push_back({"mixed", udp, &typed<entries::MixedOption, &entries::NewMixed>});
    r.push_back({"redir", presets({}), &typed<entries::RedirOption, &entries::NewRedir>});
    r.push_back({"tproxy", udp, &typed<entries::TProxyOption, &entries::NewTProxy>});
    r.push_back({"tun", presets({{"dns-hijack", Value::List{Value("0.0.0.0:53")}}}),
                 &typed<entries::TunOption, &entries::NewTun>});
    r.push_back({"tunnel", presets({}), &typed<entries::TunnelOption, &entries::NewTunnel>});
    r.push_back({kAnyTLS, presets({}), later<kAnyTLS>});
    r.push_back({kVmess, presets({}), later<kVmess>});
    r.push_back({kVless, presets({}), later<kVless>});
    r.push_back({kTrojan, presets({}), later<kTrojan>});
    r.push_back({kShadowsocks, udp, later<kShadowsocks>});
    r.push_back({kSnell, udp, later<kSnell>});
    r.push_back({kMieru, presets({}), later<kMieru>});
    r.push_back({kTuic,
                 presets({{"congestion-controller", "bbr"},
                          {"max-idle-time", 15000},
                          {"authentication-timeout", 1000},
                          {"alpn", Value::List{Value("h3")}},
                          {"max-udp-relay-packet-size", 1500}}),
                 later<kTuic>});
    r.push_back({kHysteria2, presets({}), later<kHysteria2>});
    r.push_back({kRealm,
                 presets({{"max-realms", 65536},
                          {"max-realms-per-ip", 4},
                          {"realm-name-pattern", "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$"},
                          {"alpn", Value::List{Value("h2"), Value("http/1.1")}}}),
                 later<kRealm>});
    r.push_back({kTrustTunnel, presets({}), later<kTrustTunnel>});
    r.push_back({kSudoku, presets({}), later<kSudoku>});
    return r;
  }();
  return rows;
}

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> ParseListener(const Value& entry) {
  const Value* type = entry.Find("type");
  if (!type || type->kind() != Value::Kind::String) return Fail("missing type");
  for (const auto& r : table()) {
    if (r.type == type->AsString()) return r.build(r.presets, entry);
  }
  return Fail(Errorf("unsupport proxy type: %s", type->AsString()));
}

std::vector<std::string> ListenerTypes() {
  std::vector<std::string> out;
  for (const auto& r : table()) out.push_back(r.type);
  return out;
}

}  // namespace korvel::listener
