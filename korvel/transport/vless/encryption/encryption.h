// VLESS encryption: the hybrid ML-KEM-768 and X25519 handshake of a client instance (one per outbound) and a
// server instance (one per listener), with session tickets for 0-RTT. Both hand over a CommonConn.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "korvel/transport/vless/encryption/common.h"

namespace korvel::vless::encryption {

inline constexpr uint32_t XorNative = 0, XorPub = 1, XorRandom = 2;

// One configured key of the relay chain: an X25519 key or an ML-KEM-768 key.
struct nfsKey {
  bool x25519 = false;
  Bytes pub;   // 32-byte X25519 public key or 1184-byte encapsulation key
  Bytes priv;  // server only: 32-byte X25519 private key or 2400-byte decapsulation key
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Error Init(const std::vector<Bytes>& nfsPKeysBytes, uint32_t xorMode, uint32_t seconds, std::string_view padding);
  net::Task<Result<std::shared_ptr<CommonConn>>> Handshake(net::ConnPtr conn);

  // The processor's AES-GCM support picks the ciphers; tests may turn it off.
  bool UseAES = DefaultUseAES();
  static bool DefaultUseAES();

  // A 0-RTT connection met an invalid first record: its ticket is no longer used.
  void retireTicket(const Bytes& unitedKey);
  bool HasTicket();
  std::chrono::system_clock::time_point Expire();

  std::vector<nfsKey> NfsPKeys;
  std::vector<Bytes> Hash32s;
  size_t RelaysLength = 0;
  uint32_t XorMode = 0;
  uint32_t Seconds = 0;
  Padding PaddingDesc;

 private:
  bool initialized_ = false;
  std::shared_mutex mu_;
  std::chrono::system_clock::time_point expire_{};
  Bytes pfsKey_, ticket_;
};

struct ServerSession {
  Bytes PfsKey;
  std::mutex mu;
  std::set<Bytes> NfsKeys;  // relay secrets already used with this ticket
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  Error Init(const std::vector<Bytes>& nfsSKeysBytes, uint32_t xorMode, int64_t secondsFrom, int64_t secondsTo,
             std::string_view padding);
  // fallback, when given, collects the bytes read up to the first length block and is emptied once it opens.
  net::Task<Result<std::shared_ptr<CommonConn>>> Handshake(net::ConnPtr conn, Bytes* fallback = nullptr);
  void Close();

  // Removes the sessions whose tickets end by the given minute (the cleanup task's step).
  void cleanup(int64_t minute);
  size_t SessionCount();

  std::vector<nfsKey> NfsSKeys;
  std::vector<Bytes> Hash32s;
  size_t RelaysLength = 0;
  uint32_t XorMode = 0;
  int64_t SecondsFrom = 0, SecondsTo = 0;
  Padding PaddingDesc;

 private:
  void startCleanup();

  bool initialized_ = false;
  std::shared_mutex mu_;
  bool closed_ = false;
  std::map<int64_t, Bytes> lasts_;
  std::vector<Bytes> tickets_;
  std::map<Bytes, std::shared_ptr<ServerSession>> sessions_;
  std::shared_ptr<void> timer_;  // the cleanup task's timer, cancelled by Close
};

// From the outbound's "encryption" and the listener's "decryption" settings; none for "" and "none".
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view encryption);
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view decryption);

}  // namespace korvel::vless::encryption
