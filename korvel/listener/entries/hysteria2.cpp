/*
 * Builds the `hysteria2` entry from its parsed options. New() lets init() take the option, then
 * copies the protocol settings one by one into the server record. The registrar at the end ties
 * the type name to this factory.
 */
#include "korvel/listener/entries/hysteria2.h"

#include "korvel/listener/entries/registry.h"
#include "korvel/listener/hysteria2/hysteria2.h"

namespace korvel::listener::entries {

Result<std::shared_ptr<Hysteria2>> Hysteria2::New(Hysteria2Option option) {
  auto t = std::make_shared<Hysteria2>();
  if (auto e = t->init(std::move(option))) return Fail(e);
  // init() received the option by move, so the settings are read back through config_, and only
  // once init() has succeeded. The certificate, key, client-auth and ECH fields are not among
  // those copied below.
  const auto& o = *t->config_;
  auto& s = t->record_;
  s.Users = o.Users;
  s.Obfs = o.Obfs;
  s.ObfsPassword = o.ObfsPassword;
  s.ObfsMinPacketSize = o.ObfsMinPacketSize;
  s.ObfsMaxPacketSize = o.ObfsMaxPacketSize;
  s.MaxIdleTime = o.MaxIdleTime;
  s.ALPN = o.ALPN;
  s.Up = o.Up;
  s.Down = o.Down;
  s.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  s.Masquerade = o.Masquerade;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  s.UdpMTU = o.UdpMTU;
  s.MuxOption = o.MuxOption;
  s.RealmOpts = o.RealmOpts;
  s.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  s.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  s.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  s.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
  return t;
}

Hysteria2::~Hysteria2() = default;

namespace {
const Registrar<ListenerKind> kHysteria2Listener{
    {"hysteria2"}, {Presets({}), &Typed<Hysteria2Option, &NewServerEntry<Hysteria2, Hysteria2Option>>}};
}  // namespace

}  // namespace korvel::listener::entries
