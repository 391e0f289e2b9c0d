// The Snell server (versions 4 and 5): a TCP socket on every listen address, optionally behind simple-obfs; each
// connection carries requests one after another (several with reuse), each handed to the listener handler.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/net/bufio.h"
#include "korvel/common/structure/record.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_sockets.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/transport/snell/snell.h"

namespace korvel::listener::snell {

inline constexpr std::string_view kDefaultName = "DEFAULT-SNELL";

struct Config {
  std::string Listen;
  std::string Psk;
  int64_t Version = 0;
  bool UDP = false;
  std::string ObfsMode;
  std::string ObfsHost;
  using Self = Config;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(r::Field(&Self::Listen, "Listen", "Listen"), r::Field(&Self::Psk, "Psk", "Psk"),
                           r::Field(&Self::Version, "Version", "Version"), r::Field(&Self::UDP, "UDP", "UDP"),
                           r::Field(&Self::ObfsMode, "ObfsMode", "ObfsMode"),
                           r::Field(&Self::ObfsHost, "ObfsHost", "ObfsHost"));
  }
  KORVEL_RECORD_FIELDS(Config, "inbound")
};

// One request header: command, client id and, for TCP, the destination.
struct Request {
  uint8_t Command = 0;
  std::string ClientID;
  std::string Host;
  uint16_t Port = 0;
};
// Reads a header: "snell invalid protocol version: %d", "snell connect host is empty",
// "snell unknown command: %d". A ping stops after its command byte; UDP after the client id.
net::Task<Result<Request>> ReadRequest(net::BufReader& r);

class Listener : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener() override;

  static Result<std::shared_ptr<Listener>> New(const snell::Config& cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions = {});

  // Serves one accepted stream until its last request; the stream is closed afterwards.
  net::Task<void> HandleConn(net::ConnPtr conn);

  Error Close() override;
  std::vector<HostPort> AddrList() const override { return sockets_.AddrList(); }
  std::string Config() const override;

 private:
  // One request; whether the stream carries another.
  net::Task<Result<bool>> handleRequest(::korvel::snell::SnellPtr s, net::ConnPtr raw);
  net::Task<Error> handleUDP(::korvel::snell::SnellPtr s, ContextPtr ctx, net::ConnPtr raw);

  snell::Config config_;
  std::vector<uint8_t> psk_;
  int version_ = 4;
  sing::ListenerHandlerPtr handler_;
  inbound::Additions additions_;
  ServerSockets sockets_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::listener::snell
