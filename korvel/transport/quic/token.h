// What a server endpoint derives from its static key: address-validation tokens (Retry and NEW_TOKEN, RFC 9000
// §8.1) sealed under it and bound to the client's address and a time, and stateless reset tokens (§10.3) of its
// connection IDs, the same after a restart with the same key.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvel/component/tls/core.h"
#include "korvel/transport/quic/wire.h"

namespace korvel::quic {

using SystemTime = std::chrono::system_clock::time_point;

class EndpointKeys {
 public:
  // key: any length, empty for a random one (resets then only work until a restart).
  explicit EndpointKeys(std::string_view key = {});

  // A Retry's token, bound to the full address (port included) for kRetryLifetime.
  Bytes SealRetry(const std::string& addr, const ConnectionID& odcid, const ConnectionID& retryScid,
                  SystemTime now) const;
  // A NEW_TOKEN token, bound to the client's IP only (its next connection comes from another port).
  Bytes SealNewToken(const std::string& ip, SystemTime now) const;

  struct Opened {
    bool retry = false;
    ConnectionID odcid, retryScid;  // Retry tokens
  };
  // Opens a token of an Initial from addr (ip:port) / ip; none when forged, expired or for another address.
  std::optional<Opened> Open(View token, const std::string& addr, const std::string& ip, SystemTime now) const;

  std::array<uint8_t, 16> ResetToken(const ConnectionID& cid) const;

  static constexpr auto kRetryLifetime = std::chrono::seconds(10);
  static constexpr auto kNewTokenLifetime = std::chrono::hours(24);

 private:
  std::array<uint8_t, 32> sealKey_{}, resetKey_{};
};
using EndpointKeysPtr = std::shared_ptr<EndpointKeys>;

// A stateless reset for a received short-header datagram of n bytes: smaller than it (so two endpoints never
// answer each other forever), at least 21 bytes; empty when n is too small to answer.
Bytes BuildStatelessReset(const std::array<uint8_t, 16>& token, size_t n);

// Where a client keeps NEW_TOKEN tokens, by server name: the most recent first, a few per name, the names least
// recently used dropped.
class TokenStore {
 public:
  TokenStore(size_t names, size_t perName) : names_(names), perName_(perName) {}
  void Put(const std::string& key, Bytes token);
  std::optional<Bytes> Pop(const std::string& key);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  size_t names_, perName_;
  std::deque<std::pair<std::string, std::deque<Bytes>>> lru_;  // most recently used first
};
using TokenStorePtr = std::shared_ptr<TokenStore>;

// A client's resumption state for one server: the TLS ticket and the transport parameters the server gave on that
// connection (0-RTT is sent within them, RFC 9000 §7.4.1).
struct StoredSession {
  tls::SessionTicketPtr ticket;
  Bytes parameters;
};

// Sessions by server name, the latest ticket of each kept; a dial takes it (tickets are used once).
class SessionStore {
 public:
  explicit SessionStore(size_t names = 16) : names_(names) {}
  void Put(const std::string& key, StoredSession s);
  std::optional<StoredSession> Take(const std::string& key);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  size_t names_;
  std::deque<std::pair<std::string, StoredSession>> lru_;
};
using SessionStorePtr = std::shared_ptr<SessionStore>;

}  // namespace korvel::quic
