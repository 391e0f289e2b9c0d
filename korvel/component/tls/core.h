// What the handshake cores of both sides share with their drivers: the cores take handshake bytes per encryption
// level and hand back, in order, handshake bytes per level, secrets, alerts and (record mode only) the middlebox
// change_cipher_spec. The record layer (RecordLayer) and a QUIC transport drive the same cores.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::tls {

enum class Level { Initial, Early, Handshake, Application };
enum class Direction { Read, Write };

struct SecretEvent {
  Level level;
  Direction direction;  // of this side
  uint16_t suite;
  std::string secret;
};

struct Negotiated {
  uint16_t version = 0;
  uint16_t suite = 0;
  uint16_t group = 0;
  bool helloRetry = false;
  bool resumed = false;
  bool earlyData = false;  // 0-RTT data was accepted
  bool echAccepted = false;  // the server opened the Encrypted Client Hello
  std::string alpn;
};

struct CoreOutput {
  enum class Kind { Handshake, Secret, Alert, ChangeCipherSpec };
  Kind kind = Kind::Handshake;
  Level level = Level::Initial;  // Handshake: the level to send the bytes at
  std::string data;              // Handshake: whole messages
  SecretEvent secret{};          // Secret
  uint8_t alert = 0;             // Alert: its description
};

// A resumption ticket as the client keeps it (RFC 8446 4.6.1).
struct SessionTicket {
  uint16_t suite = 0;
  std::string psk;     // from the resumption master secret and the ticket nonce
  std::string ticket;  // the server's opaque identity
  uint32_t ageAdd = 0;
  uint32_t lifetime = 0;  // seconds
  uint32_t maxEarlyData = 0;
  std::chrono::system_clock::time_point received;
  std::string alpn, serverName;
  std::vector<std::string> peerCertificates;  // of the full handshake
};
using SessionTicketPtr = std::shared_ptr<const SessionTicket>;

class HandshakeCore {
 public:
  virtual ~HandshakeCore() = default;
  // Handshake bytes the peer sent at level (any split). A returned error is final; an Alert output says which.
  virtual Error Provide(Level level, std::string_view bytes) = 0;
  // What to send and which secrets are set, in order, emptied by the call.
  virtual std::vector<CoreOutput> TakeOutputs() = 0;
  // The level the next handshake bytes from the peer must come at.
  virtual Level ReadLevel() const = 0;
  virtual bool Done() const = 0;
  // Client: 0-RTT keys are set and the server has not yet refused them.
  virtual bool CanWriteEarly() const { return false; }
  // Server: the client offered early data that was refused; its records are skipped.
  virtual bool SkipsEarlyData() const { return false; }
  virtual uint32_t MaxEarlyData() const { return 0; }
  // Client: the server answered TLS 1.2; the record layer stops at that record and hands its state over.
  virtual bool HandedOver() const { return false; }
};

}  // namespace korvel::tls
