/*
 * Fills the Trojan part of a server record and registers the kind; ServerEntry supplies the shared
 * part, Listen, Address and Close.
 */
#include "korvel/listener/entries/trojan.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/trojan/trojan.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<Trojan>> Trojan::New(TrojanOption option) {
  auto t = std::make_shared<Trojan>();
  // Must come first: init creates config_, which the next line dereferences, and sets the record's
  // shared fields.
  if (auto e = t->init(std::move(option))) return Fail(e);
  const auto& o = *t->config_;
  auto& s = t->record_;
  // Appended in entry order, with repeated usernames kept.
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.Password});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.RealityConfig = o.RealityConfig.Build();
  s.MuxOption = o.MuxOption;
  s.TrojanSSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
  return t;
}

Trojan::~Trojan() = default;

namespace {
const Registrar<ListenerKind> kTrojanListener{
    {"trojan"}, {Presets({}), &Typed<TrojanOption, &NewServerEntry<Trojan, TrojanOption>>}};
}  // namespace

}  // namespace korvel::listener::entries
