// The settings of the legacy TUIC server (the configuration's tuic-server block), as the listener package
// compares and starts them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvel::listener {

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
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
  // Multiplexing options of the server, as written; none by default.
  std::map<std::string, std::string> MuxOption;

  friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

}  // namespace korvel::listener
