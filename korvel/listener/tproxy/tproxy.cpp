/*
 * Tries the bind on the requested TCP or UDP address so that a taken port yields its own error; a
 * successful bind is undone at once and still ends in kNotSupported.
 */
#include "korvel/listener/tproxy/tproxy.h"

#include "korvel/adapter/inbound/listen.h"

namespace korvel::listener::tproxy {

Result<std::shared_ptr<Listener>> New(const std::string& addr, constant::TunnelPtr, inbound::Additions) {
  auto l = inbound::ListenContext(Context::Background(), "tcp", addr);
  if (!l) return Fail(l.error());
  (*l)->Close();
  return Fail(kNotSupported);
}

Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::TunnelPtr, inbound::Additions) {
  auto pc = inbound::ListenPacket("udp", addr);
  if (!pc) return Fail(pc.error());
  (*pc)->Close();
  return Fail(kNotSupported);
}

}  // namespace korvel::listener::tproxy
