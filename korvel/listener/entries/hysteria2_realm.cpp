/*
 * Builds the `hysteria2-realm` entry: New() runs init() and then copies the token, limits, name
 * pattern and ALPN into the server record. The registrar supplies presets for four of those
 * settings.
 */
#include "korvel/listener/entries/hysteria2_realm.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/hysteria2_realm/realm.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<Hysteria2RealmServer>> Hysteria2RealmServer::New(Hysteria2RealmServerOption option) {
  auto t = std::make_shared<Hysteria2RealmServer>();
  if (auto e = t->init(std::move(option))) return Fail(e);
  const auto& o = *t->config_;
  auto& s = t->record_;
  s.Token = o.Token;
  s.MaxRealms = o.MaxRealms;
  s.MaxRealmsPerIP = o.MaxRealmsPerIP;
  s.TrustedProxyHeader = o.TrustedProxyHeader;
  s.RealmNamePattern = o.RealmNamePattern;
  s.ALPN = o.ALPN;
  return t;
}

Hysteria2RealmServer::~Hysteria2RealmServer() = default;

namespace {
using structure::Value;
// The preset pattern accepts names of 1 to 64 characters: one letter or digit, then up to 63
// letters, digits, underscores or hyphens. So `a_1` passes and `-a` does not. Preset keys must be
// spelled as in Members().
const Registrar<ListenerKind> kHysteria2RealmListener{
    {"hysteria2-realm"},
    {Presets({{"max-realms", 65536},
              {"max-realms-per-ip", 4},
              {"realm-name-pattern", "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$"},
              {"alpn", Value::List{Value("h2"), Value("http/1.1")}}}),
     &Typed<Hysteria2RealmServerOption, &NewServerEntry<Hysteria2RealmServer, Hysteria2RealmServerOption>>}};
}  // namespace

}  // namespace korvel::listener::entries
