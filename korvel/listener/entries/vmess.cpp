#include "korvel/listener/entries/vmess.h"

#include "korvel/listener/config/server_sockets.h"
#include "korvel/listener/entries/registry.h"
#include "korvel/listener/vmess/vmess.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<Vmess>> Vmess::New(VmessOption option) {
  auto v = std::make_shared<Vmess>();
  v->config_ = std::make_shared<VmessOption>(std::move(option));
  auto b = Base::New(v->config_->Base);
  if (!b) return Fail(b.error());
  v->base_ = std::move(*b);
  const auto& o = *v->config_;
  auto& s = v->server_;
  s.Enable = true;
  s.Listen = v->base_.RawAddress();
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.AlterID});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.RealityConfig = o.RealityConfig.Build();
  s.MuxOption = o.MuxOption;
  return v;
}

Vmess::~Vmess() = default;

std::string Vmess::Address() const { return l_ ? JoinAddresses(l_->AddrList()) : std::string(); }

Error Vmess::Listen(constant::TunnelPtr tunnel) {
  auto l = vmess::Listener::New(server_, std::move(tunnel), base_.Additions());
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("Vmess[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error Vmess::Close() { return l_ ? l_->Close() : Error(); }

Result<InboundListenerPtr> NewVmess(VmessOption option) {
  auto v = Vmess::New(std::move(option));
  if (!v) return Fail(v.error());
  return InboundListenerPtr(std::move(*v));
}

namespace {
const Registrar<ListenerKind> kVmessListener{{"vmess"}, {Presets({}), &Typed<VmessOption, &NewVmess>}};
}  // namespace

}  // namespace korvel::listener::entries
