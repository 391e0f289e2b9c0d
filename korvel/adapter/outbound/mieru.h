// The "mieru" outbound: TCP and UDP through a mieru node, the engine client started on the first dial with the
// kernel's dialer and the proxy-server resolver plugged in.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/transport/mieru/engine.h"

namespace korvel::outbound {

struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
  using Self = MieruOption;
  static constexpr auto Members() {
    namespace r = structure::record;
    return std::make_tuple(
        r::Embed(&Self::Basic, "Basic"), r::Field(&Self::Name, "Name", "name").Required(),
        r::Field(&Self::Server, "Server", "server").Required(), r::Field(&Self::Port, "Port", "port"),
        r::Field(&Self::PortRange, "PortRange", "port-range"), r::Field(&Self::Transport, "Transport", "transport"),
        r::Field(&Self::UDP, "UDP", "udp"), r::Field(&Self::UserName, "UserName", "username").Required(),
        r::Field(&Self::Password, "Password", "password").Required(),
        r::Field(&Self::Multiplexing, "Multiplexing", "multiplexing"),
        r::Field(&Self::HandshakeMode, "HandshakeMode", "handshake-mode"),
        r::Field(&Self::TrafficPattern, "TrafficPattern", "traffic-pattern"));
  }
  KORVEL_RECORD_FIELDS(MieruOption, "proxy")
};

// The option checks, in order; the first failure wrapped in "failed to validate mieru option: %w".
Error validateMieruOption(const MieruOption& o);
// The engine client configuration (without dialers); failures wrapped in the validation text.
Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o);

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option);
  ~Mieru() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUOT() const override { return true; }
  Error Close() override;

  const mieru::Client& Client() const { return *client_; }

 private:
  Error ensureClientIsRunning();

  MieruOption option_;
  std::unique_ptr<mieru::Client> client_;
  std::mutex mu_;

  friend Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option, const BuildContext& ctx);
};

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option, const BuildContext& ctx = {});

}  // namespace korvel::outbound
