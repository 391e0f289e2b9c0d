/*
 * Fills the TUIC part of a server record and registers the kind with its default timings, ALPN and
 * packet size. ServerEntry does the listening.
 */
#include "korvel/listener/entries/tuic.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/tuic/tuic.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<Tuic>> Tuic::New(TuicOption option) {
  auto t = std::make_shared<Tuic>();
  if (auto e = t->init(std::move(option))) return Fail(e);
  const auto& o = *t->config_;
  auto& s = t->record_;
  s.Token = o.Token;
  s.Users = o.Users;
  // This and the fields below already hold the presets where the entry said nothing, so no default
  // is applied here.
  s.CongestionController = o.CongestionController;
  s.MaxIdleTime = o.MaxIdleTime;
  s.AuthenticationTimeout = o.AuthenticationTimeout;
  s.ALPN = o.ALPN;
  s.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  s.MuxOption = o.MuxOption;
  return t;
}

Tuic::~Tuic() = default;

namespace {
using structure::Value;
// Typed decodes these first and the entry over them: `max-idle-time: 30000` replaces 15000, while
// an omitted `authentication-timeout` stays 1000.
const Registrar<ListenerKind> kTuicListener{
    {"tuic"},
    {Presets({{"congestion-controller", "bbr"},
              {"max-idle-time", 15000},
              {"authentication-timeout", 1000},
              {"alpn", Value::List{Value("h3")}},
              {"max-udp-relay-packet-size", 1500}}),
     &Typed<TuicOption, &NewServerEntry<Tuic, TuicOption>>}};
}  // namespace

}  // namespace korvel::listener::entries
