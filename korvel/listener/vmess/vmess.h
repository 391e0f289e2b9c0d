// The VMess server: the shared front (TLS or REALITY, WebSocket, gRPC) in front of the VMess engine's service; each
// stream's request names a user by its authentication, a command and a destination, and its stream, UDP
// datagrams or multiplexed sub-connections go to the listener handler with the user in their metadata.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/base/context.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/transport/vmess/engine/client.h"

namespace korvel::vmess::engine {
class Service;
}
namespace korvel::listener::v2front {
class Front;
}

namespace korvel::listener::vmess {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener();

  // Without additions the server names its connections "DEFAULT-VMESS". The clock of the time window is the
  // kernel's NTP time unless a test gives its own. A failed New closes every socket it opened.
  static Result<std::shared_ptr<Listener>> New(const config::VmessServer& cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions = {},
                                               ::korvel::vmess::engine::ClockFn clock = {});

  // Serves one client stream and closes it on any failure; nothing is written back then.
  net::Task<void> HandleConn(net::ConnPtr conn, inbound::Additions additions);
  Error Close();
  // The settings as JSON.
  std::string Config() const { return config_.String(); }
  std::vector<HostPort> AddrList() const;

 private:
  std::atomic<bool> closed_{false};
  config::VmessServer config_;
  std::shared_ptr<v2front::Front> front_;
  std::shared_ptr<::korvel::vmess::engine::Service> service_;
  sing::ListenerHandlerPtr handler_;
};
using ListenerPtr = std::shared_ptr<Listener>;

struct VmessURL {
  std::string Listen;  // host and port as written
  std::string User;
  std::string Password;
};
// Any scheme; the user information is percent-decoded; path, query and fragment are not read.
Result<VmessURL> ParseVmessURL(std::string_view text);

}  // namespace korvel::listener::vmess
