/*
 * Turns a decoded `vmess` option into a server entry and registers its factory: New runs init,
 * then copies users, transport paths, Reality and mux settings into the server record.
 */
#include "korvel/listener/entries/vmess.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/vmess/vmess.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<Vmess>> Vmess::New(VmessOption option) {
  auto v = std::make_shared<Vmess>();
  if (auto e = v->init(std::move(option))) return Fail(e);
  const auto& o = *v->config_;
  auto& s = v->record_;
  // Matched by position; the braces also reject a record field too narrow for the 64-bit AlterID.
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.AlterID});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.RealityConfig = o.RealityConfig.Build();
  s.MuxOption = o.MuxOption;
  return v;
}

Vmess::~Vmess() = default;

Result<InboundListenerPtr> NewVmess(VmessOption option) { return NewServerEntry<Vmess>(std::move(option)); }

namespace {
const Registrar<ListenerKind> kVmessListener{{"vmess"}, {Presets({}), &Typed<VmessOption, &NewVmess>}};
}  // namespace

}  // namespace korvel::listener::entries
