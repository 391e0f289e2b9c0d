/*
 * Turns a decoded `vless` option into a server entry and registers the factory for it. New first
 * hands the option to init, then fills the entry's server record from the stored config, with
 * nested settings converted by their own Build.
 */
#include "korvel/listener/entries/vless.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/vless/vless.h"

namespace korvel::listener::entries {

config::XHTTPConfig XHTTPConfig::Build() const {
  // Values are matched by position, and nearly all are strings, so two swapped names would still
  // compile. Keep this order equal to that of config::XHTTPConfig.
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
  if (auto e = v->init(std::move(option))) return Fail(e);
  // Read from config_, because init has taken the option by move.
  const auto& o = *v->config_;
  auto& s = v->record_;
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
  s.Decryption = o.Decryption;
  s.WsPath = o.WsPath;
  s.XHTTPConfig = o.XHTTPConfig.Build();
  s.GrpcServiceName = o.GrpcServiceName;
  s.RealityConfig = o.RealityConfig.Build();
  s.MuxOption = o.MuxOption;
  return v;
}

Vless::~Vless() = default;

Result<InboundListenerPtr> NewVless(VlessOption option) { return NewServerEntry<Vless>(std::move(option)); }

namespace {
const Registrar<ListenerKind> kVlessListener{{"vless"}, {Presets({}), &Typed<VlessOption, &NewVless>}};
}  // namespace

}  // namespace korvel::listener::entries
