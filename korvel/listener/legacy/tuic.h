// The settings of the legacy TUIC server (the "tuic-server" block).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "korvel/listener/entries/base.h"

namespace korvel::listener {

// Plain values that ReCreateTuic compares and passes to the TUIC listener. A new setting needs its
// field here, an entry in Members() and a key in ToJSON, since the last two are written out
// separately and neither follows from the other.
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  // Ordered by key, which gives equal sets of users the same JSON text.
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;
  std::string BBRProfile;
  entries::MuxOption MuxOption;

  using Self = TuicServer;
  // Ties each field to its name and its configuration key, in declaration order. It is a constant
  // expression, so the list can be walked at compile time.
  static constexpr auto Members() {
    using record::Field;
    // Names the flag passed for the fields marked as optional in output. ToJSON does not consult
    // it: a MaxIdleTime of 0 is marked here, yet ToJSON still writes "max-idle-time" as 0.
    constexpr bool omit = true;
    return std::make_tuple(
        Field(&Self::Enable, "Enable", "enable"), Field(&Self::Listen, "Listen", "listen"),
        Field(&Self::Token, "Token", "token", omit), Field(&Self::Users, "Users", "users", omit),
        Field(&Self::Certificate, "Certificate", "certificate"), Field(&Self::PrivateKey, "PrivateKey", "private-key"),
        Field(&Self::ClientAuthType, "ClientAuthType", "client-auth-type", omit),
        Field(&Self::ClientAuthCert, "ClientAuthCert", "client-auth-cert", omit),
        Field(&Self::EchKey, "EchKey", "ech-key"),
        Field(&Self::CongestionController, "CongestionController", "congestion-controller", omit),
        Field(&Self::MaxIdleTime, "MaxIdleTime", "max-idle-time", omit),
        Field(&Self::AuthenticationTimeout, "AuthenticationTimeout", "authentication-timeout", omit),
        Field(&Self::ALPN, "ALPN", "alpn", omit),
        Field(&Self::MaxUdpRelayPacketSize, "MaxUdpRelayPacketSize", "max-udp-relay-packet-size", omit),
        Field(&Self::MaxDatagramFrameSize, "MaxDatagramFrameSize", "max-datagram-frame-size", omit),
        Field(&Self::CWND, "CWND", "cwnd", omit), Field(&Self::BBRProfile, "BBRProfile", "bbr-profile", omit),
        Field(&Self::MuxOption, "MuxOption", "mux-option"));
  }
  // The text form (server_records.h): secrets included, for comparison only.
  std::string String() const;
};

// Keyed as the configuration writes it; "token" and "users" are left out when empty.
boost::json::value ToJSON(const TuicServer& t);

}  // namespace korvel::listener
