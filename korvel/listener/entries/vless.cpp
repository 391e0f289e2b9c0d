#include "korvel/listener/entries/vless.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/vless/vless.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {

config::XHTTPConfig XHTTPConfig::Build() const {
  return {Path,           Host,
          Mode,           XPaddingBytes,
          XPaddingObfsMode, XPaddingKey,
          XPaddingHeader, XPaddingPlacement,
          XPaddingMethod, UplinkHTTPMethod,
          SessionPlacement, SessionKey,
          SeqPlacement,   SeqKey,
          UplinkDataPlacement, UplinkDataKey,
          UplinkChunkSize, NoSSEHeader,
          ScStreamUpServerSecs, ScMaxBufferedPosts,
          ScMaxEachPostBytes};
}

Result<std::shared_ptr<Vless>> Vless::New(VlessOption option) {
  auto v = std::make_shared<Vless>();
  v->config_ = std::make_shared<VlessOption>(std::move(option));
  auto b = Base::New(v->config_->Base);
  if (!b) return Fail(b.error());
  v->base_ = std::move(*b);
  const auto& o = *v->config_;
  auto& s = v->server_;
  s.Enable = true;
  s.Listen = v->base_.RawAddress();
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
  s.Decryption = o.Decryption;
  s.WsPath = o.WsPath;
  s.XHTTPConfig = o.XHTTPConfig.Build();
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.AllowInsecure = o.AllowInsecure;
  s.RealityConfig = o.RealityConfig.Build();
  s.MuxOption = o.MuxOption;
  return v;
}

Vless::~Vless() = default;

std::string Vless::Address() const {
  if (!l_) return {};
  std::string out;
  for (const auto& a : l_->AddrList()) {
    if (!out.empty()) out += ',';
    out += a.String();
  }
  return out;
}

Error Vless::Listen(constant::TunnelPtr tunnel) {
  auto l = vless::Listener::New(server_, std::move(tunnel), base_.Additions());
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("Vless[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error Vless::Close() {
  if (!l_) return {};
  return l_->Close();
}

Result<InboundListenerPtr> NewVless(VlessOption option) {
  auto v = Vless::New(std::move(option));
  if (!v) return Fail(v.error());
  return InboundListenerPtr(std::move(*v));
}

namespace {
const Registrar<ListenerKind> kVlessListener{{"vless"}, {Presets({}), &Typed<VlessOption, &NewVless>}};
}  // namespace

}  // namespace korvel::listener::entries
