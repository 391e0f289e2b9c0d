#include "korvel/listener/entries/anytls.h"

#include "korvel/listener/anytls/anytls.h"
#include "korvel/listener/entries/registry.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<AnyTLS>> AnyTLS::New(AnyTLSOption option) {
  auto a = std::make_shared<AnyTLS>();
  a->config_ = std::make_shared<AnyTLSOption>(std::move(option));
  auto b = Base::New(a->config_->Base);
  if (!b) return Fail(b.error());
  a->base_ = std::move(*b);
  const auto& o = *a->config_;
  a->server_.Enable = true;
  a->server_.Listen = a->base_.RawAddress();
  a->server_.Users = o.Users;
  a->server_.Certificate = o.Certificate;
  a->server_.PrivateKey = o.PrivateKey;
  a->server_.ClientAuthType = o.ClientAuthType;
  a->server_.ClientAuthCert = o.ClientAuthCert;
  a->server_.EchKey = o.EchKey;
  a->server_.AllowInsecure = o.AllowInsecure;
  a->server_.PaddingScheme = o.PaddingScheme;
  return a;
}

AnyTLS::~AnyTLS() = default;

std::string AnyTLS::Address() const {
  if (!l_) return {};
  std::string out;
  for (const auto& a : l_->AddrList()) {
    if (!out.empty()) out += ',';
    out += a.String();
  }
  return out;
}

Error AnyTLS::Listen(constant::TunnelPtr tunnel) {
  auto l = anytls::Listener::New(server_, std::move(tunnel), base_.Additions());
  if (!l) return l.error();
  l_ = std::move(*l);
  log::Infoln("AnyTLS[%s] proxy listening at: %s", Name(), Address());
  return {};
}

Error AnyTLS::Close() {
  if (!l_) return {};
  return l_->Close();
}

Result<InboundListenerPtr> NewAnyTLS(AnyTLSOption option) {
  auto a = AnyTLS::New(std::move(option));
  if (!a) return Fail(a.error());
  return InboundListenerPtr(std::move(*a));
}

namespace {
const Registrar<ListenerKind> kAnyTLSListener{{"anytls"}, {Presets({}), &Typed<AnyTLSOption, &NewAnyTLS>}};
}  // namespace

}  // namespace korvel::listener::entries
