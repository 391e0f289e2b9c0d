#include "korvel/adapter/parser/parser.h"

#include <map>
#include <shared_mutex>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/outbound/harvelin/harvelin.h"
#include "korvel/adapter/outbound/http.h"
#include "korvel/adapter/outbound/socks5.h"
#include "korvel/common/base/format.h"

namespace korvel::adapter {
namespace {

// Only "enabled" is read until the multiplexed wrapper lands.
struct smuxOption {
  bool Enabled = false;
  KORVEL_FIELDS(smuxOption, KORVEL_FIELD(Enabled, R"(proxy:"enabled,omitempty")"));
};

ProxyConstructor notSupportedYet(std::string type) {
  return [type = std::move(type)](const structure::Value&,
                                  const outbound::BasicOption&) -> Result<outbound::ProxyAdapterPtr> {
    return Fail(ErrProxyTypeNotSupportedYet(type));
  };
}

struct registry {
  std::shared_mutex mu;
  std::map<std::string, ProxyConstructor, std::less<>> kinds;

  registry() {
    kinds["direct"] = DecodeInto<outbound::DirectOption>(
        [](const outbound::DirectOption& o) -> Result<outbound::ProxyAdapterPtr> {
          return outbound::NewDirectWithOption(o);
        });
    kinds["dns"] = DecodeInto<outbound::DnsOption>(
        [](const outbound::DnsOption& o) -> Result<outbound::ProxyAdapterPtr> {
          return outbound::NewDnsWithOption(o);
        });
    // A reject takes the decoded name and nothing else of the entry (no provider name either).
    kinds["reject"] = DecodeInto<outbound::RejectOption>(
        [](const outbound::RejectOption& o) -> Result<outbound::ProxyAdapterPtr> {
          return outbound::NewRejectWithOption(o);
        });
    kinds["http"] = DecodeInto<outbound::HttpOption>(
        [](const outbound::HttpOption& o) -> Result<outbound::ProxyAdapterPtr> { return outbound::NewHttp(o); });
    kinds["socks5"] = DecodeInto<outbound::Socks5Option>(
        [](const outbound::Socks5Option& o) -> Result<outbound::ProxyAdapterPtr> { return outbound::NewSocks5(o); });
    for (const char* t : {"ss", "ssr", "snell", "ssh", "mieru", "gost-relay", "vmess", "vless", "trojan", "tuic",
                          "hysteria", "hysteria2", "trusttunnel", "sudoku", "wireguard", "tailscale", "masque",
                          "openvpn", "anytls"})
      kinds[t] = notSupportedYet(t);
    for (const char* t : {"harvelin", "naive", "anytls-native"})
      kinds[t] = [](const structure::Value& entry,
                    const outbound::BasicOption& basic) -> Result<outbound::ProxyAdapterPtr> {
        outbound::HarvelinOption o;
        if (auto e = outbound::DecodeHarvelinOption(entry, &o)) return Fail(e);
        o.Basic.DialerForAPI = basic.DialerForAPI;
        o.Basic.TunnelForAPI = basic.TunnelForAPI;
        o.Basic.ProviderName = basic.ProviderName;
        return outbound::NewHarvelin(o);
      };
  }

  ProxyConstructor find(std::string_view type) {
    std::shared_lock lk(mu);
    auto it = kinds.find(type);
    return it == kinds.end() ? nullptr : it->second;
  }
};

registry& kinds() {
  static registry r;
  return r;
}

}  // namespace

ProxyOption WithDialerForAPI(constant::DialerPtr d) {
  return [d = std::move(d)](proxyOption& o) { o.DialerForAPI = d; };
}
ProxyOption WithTunnelForAPI(constant::TunnelPtr t) {
  return [t = std::move(t)](proxyOption& o) { o.TunnelForAPI = t; };
}
ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

const structure::Decoder& ProxyDecoder() {
  static const structure::DecoderSettings settings{"proxy", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder decoder(settings);
  return decoder;
}

Error ErrProxyTypeNotSupportedYet(std::string_view type) {
  return Errorf("proxy type %s: not supported yet", type);
}

void RegisterProxyType(const std::vector<std::string>& names, ProxyConstructor ctor) {
  auto& r = kinds();
  std::unique_lock lk(r.mu);
  for (auto& n : names) r.kinds[n] = ctor;
}

Result<constant::ProxyPtr> ParseProxy(const structure::Value& entry, const std::vector<ProxyOption>& options) {
  const structure::Value* tp = entry.Find("type");
  if (!tp || tp->kind() != structure::Value::Kind::String) return Fail("missing type");
  const std::string& type = tp->AsString();

  proxyOption po;
  for (auto& opt : options)
    if (opt) opt(po);
  outbound::BasicOption basic;
  basic.DialerForAPI = po.DialerForAPI;
  basic.TunnelForAPI = po.TunnelForAPI;
  basic.ProviderName = po.ProviderName;

  auto ctor = kinds().find(type);
  if (!ctor) return Fail(Errorf("unsupport proxy type: %s", type));
  auto built = ctor(entry, basic);
  if (!built) return Fail(built.error());
  outbound::ProxyAdapterPtr out = std::move(*built);

  if (const structure::Value* smux = entry.Find("smux"); smux && smux->kind() == structure::Value::Kind::Map) {
    smuxOption so;
    Error err = ProxyDecoder().Decode(*smux, &so);
    if (!err && so.Enabled) err = Error("smux: not supported yet");
    if (err) {
      // The outbound is already built and will not be used.
      out->Close();
      return Fail(err);
    }
  }
  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(out)));
}

}  // namespace korvel::adapter
