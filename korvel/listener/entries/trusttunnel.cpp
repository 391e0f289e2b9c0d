/*
 * Fills the TrustTunnel part of a server record and registers the kind; listening and closing come
 * from ServerEntry.
 */
#include "korvel/listener/entries/trusttunnel.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/trusttunnel/trusttunnel.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<TrustTunnel>> TrustTunnel::New(TrustTunnelOption option) {
  auto t = std::make_shared<TrustTunnel>();
  // A refused base option ends the build here, before config_ is read or any TrustTunnel field is
  // set.
  if (auto e = t->init(std::move(option))) return Fail(e);
  const auto& o = *t->config_;
  auto& s = t->record_;
  for (const auto& u : o.Users) s.Users[u.Username] = u.Password;
  s.Network = o.Network;
  s.CongestionController = o.CongestionController;
  // Copied as given, so an omitted `cwnd` arrives as 0.
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  return t;
}

TrustTunnel::~TrustTunnel() = default;

namespace {
const Registrar<ListenerKind> kTrustTunnelListener{
    {"trusttunnel"}, {Presets({}), &Typed<TrustTunnelOption, &NewServerEntry<TrustTunnel, TrustTunnelOption>>}};
}  // namespace

}  // namespace korvel::listener::entries
