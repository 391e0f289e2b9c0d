// The `mieru` entry: a mieru server on the entry's port bindings (TCP or UDP) for its users.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "korvel/listener/entries/local.h"
#include "korvel/transport/mieru/engine.h"

namespace korvel::listener::mieru {
class Listener;
}

namespace korvel::listener::entries {

struct MieruOption : Option<MieruOption> {
  BaseOption Base;
  std::string Transport;
  std::map<std::string, std::string> Users;
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;

  using Self = MieruOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"),
                           record::Field(&Self::Transport, "Transport", "transport"),
                           record::Field(&Self::Users, "Users", "users"),
                           record::Field(&Self::TrafficPattern, "TrafficPattern", "traffic-pattern"),
                           record::Field(&Self::UserHintIsMandatory, "UserHintIsMandatory", "user-hint-is-mandatory"));
  }
  KORVEL_RECORD_FIELDS(MieruOption, "inbound")
};

// The checks in order, wrapped in "failed to validate mieru option: %w".
Error validateMieruOption(const MieruOption& o);
// The engine server configuration without its listen functions; "port is not set" without a port range.
Result<::korvel::mieru::ServerConfig> buildMieruServerConfig(const MieruOption& o);

class Mieru final : public Entry {
 public:
  static Result<std::shared_ptr<Mieru>> New(MieruOption option);
  ~Mieru() override;
  std::string Address() const override;
  Error Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  Error Listen(constant::TunnelPtr tunnel) override;
  const ::korvel::mieru::ServerConfig& Server() const { return record_; }

 private:
  std::shared_ptr<MieruOption> config_;
  ::korvel::mieru::ServerConfig record_;
  std::shared_ptr<listener::mieru::Listener> l_;
};

}  // namespace korvel::listener::entries
