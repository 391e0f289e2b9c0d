// The `trusttunnel` entry: a TrustTunnel server (HTTP/2 over TLS and/or HTTP/3) on the entry's listen addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvel/listener/config/server_records.h"
#include "korvel/listener/entries/server_entry.h"

namespace korvel::listener::trusttunnel {
// Named here as a template argument; its full type is needed where Listen is instantiated.
class Listener;
}

namespace korvel::listener::entries {

// Spells out the TLS members instead of using the shared macro, because it has no AllowInsecure.
// ServerEntry::init tests for that member at compile time and skips the copy, leaving the record's
// own value.
struct TrustTunnelOption : Option<TrustTunnelOption> {
  BaseOption Base;
  std::vector<AuthUser> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // A list, so an entry can name several networks; New passes it on unchecked, and an omitted key
  // gives an empty list.
  std::vector<std::string> Network;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;

  using Self = TrustTunnelOption;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Embed(&Self::Base, "Base"), record::Field(&Self::Users, "Users", "users"),
        record::Field(&Self::Certificate, "Certificate", "certificate"),
        record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        record::Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type"),
        record::Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert"),
        record::Field(&Self::EchKey, "EchKey", "ech-key"), record::Field(&Self::Network, "Network", "network"),
        record::Field(&Self::CongestionController, "CongestionController", "congestion-controller"),
        record::Field(&Self::CWND, "CWND", "cwnd"), record::Field(&Self::BBRProfile, "BBRProfile", "bbr-profile"));
  }
  KORVEL_RECORD_FIELDS(TrustTunnelOption, "inbound")
};

// Inherits its whole running life from ServerEntry; what is its own is how New fills the record.
class TrustTunnel final
    : public ServerEntry<TrustTunnelOption, config::TrustTunnelServer, trusttunnel::Listener> {
 public:
  // Used as the prefix of the log line that Listen writes.
  TrustTunnel() : ServerEntry("TrustTunnel") {}
  // A later user of the same name replaces an earlier one.
  static Result<std::shared_ptr<TrustTunnel>> New(TrustTunnelOption option);
  ~TrustTunnel() override;
};

}  // namespace korvel::listener::entries
