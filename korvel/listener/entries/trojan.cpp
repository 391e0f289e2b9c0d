#include "korvel/listener/entries/trojan.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/trojan/trojan.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<Trojan>> Trojan::New(TrojanOption option) {
  auto t = std::make_shared<Trojan>();
  t->config_ = std::make_shared<TrojanOption>(std::move(option));
  auto b = Base::New(t->config_->Base);
  if (!b) return Fail(b.error());
  t->base_ = std::move(*b);
  const auto& o = *t->config_;
  auto& s = t->server_;
  s.Enable = true;
  s.Listen = t->base_.RawAddress();
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.Password});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.AllowInsecure = o.AllowInsecure;
  s.RealityConfig = o.RealityConfig.Build();
  s.MuxOption = o.MuxOption;
  s.TrojanSSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
  return t;
}

Trojan::~Trojan() = default;

std::string Trojan::Address() const {
  if (!l_) return {};
  std::string out;
  for (const auto& a : l_->AddrList()) {
    if (!out.empty()) out += ',';
    out += a.String();
  }
  return out;
}

Error Trojan::Listen(constant::TunnelPtr tunnel) {
  auto l = trojan::Listener::New(server_, std::move(tunnel), base_.Additions());
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("Trojan[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error Trojan::Close() {
  if (!l_) return {};
  return l_->Close();
}

Result<InboundListenerPtr> NewTrojan(TrojanOption option) {
  auto t = Trojan::New(std::move(option));
  if (!t) return Fail(t.error());
  return InboundListenerPtr(std::move(*t));
}

namespace {
const Registrar<ListenerKind> kTrojanListener{{"trojan"}, {Presets({}), &Typed<TrojanOption, &NewTrojan>}};
}  // namespace

}  // namespace korvel::listener::entries
