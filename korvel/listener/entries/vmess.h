// The `vmess` entry: a VMess server on the entry's listen addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/listener/config/server_records.h"
#include "korvel/listener/entries/server_entry.h"

namespace korvel::listener::vmess {
class Listener;
}

namespace korvel::listener::entries {

// One element of the `users` list, copied by position into the server record by Vmess::New.
struct VmessUser {
  std::string Username;
  std::string UUID;
  // Stays 0 when the configuration gives none; no range is checked here, so a negative value is
  // passed on as it is.
  int64_t AlterID = 0;
  using Self = VmessUser;
  static constexpr auto Members() {
    // The declared key is mixed case; the decoder also finds it as "alterid", never as "alter-id".
    return std::make_tuple(record::Field(&Self::Username, "Username", "username"),
                           record::Field(&Self::UUID, "UUID", "uuid"),
                           record::Field(&Self::AlterID, "AlterID", "alterId"));
  }
  KORVEL_RECORD_FIELDS(VmessUser, "inbound")
};

// Everything a `vmess` entry can be configured with. A new field also needs an entry in Members
// and, if the server record carries it, a copy in Vmess::New.
struct VmessOption : Option<VmessOption> {
  BaseOption Base;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  // The five TLS strings from here to EchKey are written out one by one, and so are their entries
  // in Members; change both together.
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // Qualified because the member shares its type's name, as does MuxOption.
  entries::RealityConfig RealityConfig;
  entries::MuxOption MuxOption;

  using Self = VmessOption;
  static constexpr auto Members() {
    return std::make_tuple(record::Embed(&Self::Base, "Base"), record::Field(&Self::Users, "Users", "users"),
                           record::Field(&Self::WsPath, "WsPath", "ws-path"),
                           record::Field(&Self::GrpcServiceName, "GrpcServiceName", "grpc-service-name"),
                           record::Field(&Self::Certificate, "Certificate", "certificate"),
                           record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
                           record::Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type"),
                           record::Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert"),
                           record::Field(&Self::EchKey, "EchKey", "ech-key"),
                           record::Field(&Self::RealityConfig, "RealityConfig", "reality-config"),
                           record::Field(&Self::MuxOption, "MuxOption", "mux-option"));
  }
  KORVEL_RECORD_FIELDS(VmessOption, "inbound")
};

// The base supplies init, config_ and record_, which Vmess::New uses in that order: init first,
// then config_ is read to fill record_.
class Vmess final : public ServerEntry<VmessOption, config::VmessServer, vmess::Listener> {
 public:
  // Leaves the entry without its settings; New is the way to get a usable one.
  Vmess() : ServerEntry("Vmess") {}
  static Result<std::shared_ptr<Vmess>> New(VmessOption option);
  ~Vmess() override;
};

Result<InboundListenerPtr> NewVmess(VmessOption option);

}  // namespace korvel::listener::entries
