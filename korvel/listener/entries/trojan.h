// The `trojan` entry: a Trojan server on the entry's listen addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/listener/config/server_records.h"
#include "korvel/listener/entries/server_entry.h"

namespace korvel::listener::trojan {
// A declaration is enough to name the type here; the source file includes the server's header,
// since ServerEntry::Listen calls L::New.
class Listener;
}

namespace korvel::listener::entries {

// One account of the `users` list; both keys may be omitted and then stay empty.
struct TrojanUser {
  std::string Username;
  std::string Password;
  using Self = TrojanUser;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Username, "Username", "username"),
                           record::Field(&Self::Password, "Password", "password"));
  }
  KORVEL_RECORD_FIELDS(TrojanUser, "inbound")
};

// The `ss-option` block. New copies the method and password into the record even when Enabled is
// false.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  using Self = TrojanSSOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Enabled, "Enabled", "enabled"),
                           record::Field(&Self::Method, "Method", "method"),
                           record::Field(&Self::Password, "Password", "password"));
  }
  KORVEL_RECORD_FIELDS(TrojanSSOption, "inbound")
};

// The options of one Trojan entry. None of the keys listed here is required, which lets Typed
// decode the empty presets before the entry.
struct TrojanOption : Option<TrojanOption> {
  BaseOption Base;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  // Goes together with KORVEL_SERVER_TLS_MEMBERS in Members(), which takes the address of each
  // member declared here. A field added to one macro needs its line in the other, or it is never
  // decoded.
  KORVEL_SERVER_TLS_FIELDS
  entries::RealityConfig RealityConfig;
  entries::MuxOption MuxOption;
  TrojanSSOption SSOption;

  using Self = TrojanOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"), record::Field(&Self::Users, "Users", "users"),
                           record::Field(&Self::WsPath, "WsPath", "ws-path"),
                           record::Field(&Self::GrpcServiceName, "GrpcServiceName", "grpc-service-name"),
                           KORVEL_SERVER_TLS_MEMBERS,
                           record::Field(&Self::RealityConfig, "RealityConfig", "reality-config"),
                           record::Field(&Self::MuxOption, "MuxOption", "mux-option"),
                           record::Field(&Self::SSOption, "SSOption", "ss-option"));
  }
  KORVEL_RECORD_FIELDS(TrojanOption, "inbound")
};

// Adds just construction to ServerEntry, whose template arguments fix the option block, the record
// and the server type.
class Trojan final : public ServerEntry<TrojanOption, config::TrojanServer, trojan::Listener> {
 public:
  // The base keeps the label as a string_view, so the text must outlive the entry, as a literal
  // does.
  Trojan() : ServerEntry("Trojan") {}
  static Result<std::shared_ptr<Trojan>> New(TrojanOption option);
  ~Trojan() override;
};

}  // namespace korvel::listener::entries
