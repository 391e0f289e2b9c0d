// Key method 2 records exchanged over TLS, the options string, and the derivation of the data channel keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/transport/openvpn/packet.h"

namespace korvel::openvpn {

struct KeySource {
  std::array<uint8_t, 48> PreMaster{};
  std::array<uint8_t, 32> Random1{};
  std::array<uint8_t, 32> Random2{};
};

struct KeySource2 {
  KeySource Client;
  KeySource Server;
};

struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options;
  std::string Username;
  std::string Password;
  std::string PeerInfo;

  std::vector<uint8_t> MarshalClient() const;
};

struct KeyMaterial {
  std::vector<uint8_t> SendCipherKey;
  std::vector<uint8_t> SendHMACKey;
  std::vector<uint8_t> RecvCipherKey;
  std::vector<uint8_t> RecvHMACKey;
};

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password);
Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b);

// The one error of a string that runs past the record; recognised by identity.
const Error& ErrOpenVPNStringTruncated();

Result<KeyMaterial> DeriveClientKeyMaterial(size_t cipherKeyLength, const KeySource& client,
                                            const KeySource& server, const SessionID& clientSession,
                                            const SessionID& serverSession);

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO);

// The TLS 1.0 PRF over the concatenated seed parts.
std::vector<uint8_t> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                                std::span<const std::span<const uint8_t>> seeds, size_t length);

}  // namespace korvel::openvpn
