// The VLESS server: the shared front (TLS or REALITY, WebSocket, gRPC), optionally VLESS encryption under the
// protocol; each stream's request names a user by UUID, a flow and a command, and its stream, UDP datagrams or
// multiplexed sub-connections go to the listener handler with the user in their metadata.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/base/context.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/transport/vless/vless.h"

namespace korvel::vless::encryption {
class ServerInstance;
}
namespace korvel::listener::v2front {
class Front;
}

namespace korvel::listener::vless {

// The user table and the hand-off target of decoded requests.
class Service {
 public:
  explicit Service(sing::ListenerHandlerPtr handler) : handler_(std::move(handler)) {}

  // Three lists of equal length, index by index one user; later entries win.
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                   const std::vector<std::string>& flows);
  // Decodes one request from conn and hands it on; returns when the hand-off ends. On an error the caller
  // closes conn.
  net::Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, HostPort source);

 private:
  std::map<::korvel::vless::UserID, std::string> userMap_;
  std::map<std::string, std::string> userFlow_;
  sing::ListenerHandlerPtr handler_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener();

  // Without additions the server names its connections "DEFAULT-VLESS". A failed New closes every socket it
  // opened.
  static Result<std::shared_ptr<Listener>> New(const config::VlessServer& cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions = {});

  // Serves one client stream and closes it on any failure; nothing is written back then.
  net::Task<void> HandleConn(net::ConnPtr conn, inbound::Additions additions);
  Error Close();
  // The settings as JSON.
  std::string Config() const { return config_.String(); }
  std::vector<HostPort> AddrList() const;
  // The ALPN list the TLS listeners offer.
  std::vector<std::string> ALPN() const;

 private:
  std::atomic<bool> closed_{false};
  config::VlessServer config_;
  std::shared_ptr<v2front::Front> front_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<::korvel::vless::encryption::ServerInstance> decryption_;
  inbound::Additions additions_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::listener::vless
