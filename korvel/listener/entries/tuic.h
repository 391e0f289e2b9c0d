// The `tuic` entry: a TUIC server (versions 4 and 5) on the entry's listen addresses.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/listener/entries/server_entry.h"
#include "korvel/listener/legacy/tuic.h"

namespace korvel::listener::tuic {
// Declared so that ServerEntry can be given the type without this header including the server.
class Listener;
}

namespace korvel::listener::entries {

// The options of one TUIC entry. The zeros and empty strings below are not the kind's defaults:
// those are the presets in the source file, which Typed decodes first. A TuicOption built by hand
// does not get them.
struct TuicOption : Option<TuicOption> {
  BaseOption Base;
  // Tokens and Users are both copied to the record; New does not demand either or refuse having
  // both.
  std::vector<std::string> Token;
  // A map from the entry's keys to their values, so a key occurs once, unlike a list of user
  // records.
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  // Becomes 15000 through the presets when the entry omits it; an explicit 0 overrides that.
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  // Has no preset, so an omitted `cwnd` stays 0, as BBRProfile stays empty.
  int64_t CWND = 0;
  std::string BBRProfile;
  entries::MuxOption MuxOption;

  using Self = TuicOption;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Embed(&Self::Base, "Base"), record::Field(&Self::Token, "Token", "token"),
        record::Field(&Self::Users, "Users", "users"), record::Field(&Self::Certificate, "Certificate", "certificate"),
        record::Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        record::Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type"),
        record::Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert"),
        record::Field(&Self::EchKey, "EchKey", "ech-key"),
        record::Field(&Self::CongestionController, "CongestionController", "congestion-controller"),
        record::Field(&Self::MaxIdleTime, "MaxIdleTime", "max-idle-time"),
        record::Field(&Self::AuthenticationTimeout, "AuthenticationTimeout", "authentication-timeout"),
        record::Field(&Self::ALPN, "ALPN", "alpn"),
        record::Field(&Self::MaxUdpRelayPacketSize, "MaxUdpRelayPacketSize", "max-udp-relay-packet-size"),
        record::Field(&Self::CWND, "CWND", "cwnd"), record::Field(&Self::BBRProfile, "BBRProfile", "bbr-profile"),
        record::Field(&Self::MuxOption, "MuxOption", "mux-option"));
  }
  KORVEL_RECORD_FIELDS(TuicOption, "inbound")
};

// Its record type, TuicServer, comes from the legacy listener header and not from the config
// namespace used by Trojan.
class Tuic final : public ServerEntry<TuicOption, TuicServer, tuic::Listener> {
 public:
  Tuic() : ServerEntry("Tuic") {}
  static Result<std::shared_ptr<Tuic>> New(TuicOption option);
  ~Tuic() override;
};

}  // namespace korvel::listener::entries
