// What the REALITY server reads of a raw connection before it decides: the ClientHello reassembled from its
// records, and the check that opens its session id.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace korvel::listener::reality {

enum class HelloStatus { More, Complete, NotTLS };

// Reads the handshake records in sent (the connection's first bytes); Complete puts the ClientHello message
// (header included) into msg. NotTLS for anything that is not a ClientHello in handshake records.
HelloStatus ReadClientHello(const std::string& sent, std::string& msg);

struct RealityCheck {
  std::string privateKey;  // X25519, 32 bytes
  std::set<std::array<uint8_t, 8>> shortIds;
  std::set<std::string> serverNames;
  std::chrono::microseconds maxTimeDifference{0};  // 0: any clock

  // The authentication key when the hello's session id opens under it and carries an accepted short id, for an
  // accepted name, within the time difference of now; none otherwise.
  std::optional<std::string> Open(const std::string& msg, std::chrono::system_clock::time_point now) const;
};

}  // namespace korvel::listener::reality
