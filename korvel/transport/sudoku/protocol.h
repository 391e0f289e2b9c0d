// Sudoku protocol configuration, the seed of a key, table sets, the target address codec, KIP messages, the key
// schedule and the process-wide replay protection of handshake nonces.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/transport/sudoku/obfs/sudoku/table.h"

namespace korvel::sudoku {

using Bytes = std::vector<uint8_t>;
using obfs::TablePtr;
using SysTime = std::chrono::system_clock::time_point;
// A hello's time: whole seconds as on the wire. Any 64-bit value a peer sends fits; in nanoseconds it would not.
using HelloTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// The wall clock of handshakes and replay buckets; tests put their own in.
using NowFunc = std::function<SysTime()>;
SysTime Now();
void SetClockForTest(NowFunc f);  // an empty function restores the system clock

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod;
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int64_t PaddingMin = 0;
  int64_t PaddingMax = 0;
  bool EnablePureDownlink = false;
  std::string TargetAddress;
  int64_t HandshakeTimeoutSeconds = 0;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string HTTPMaskMultiplex;
};

ProtocolConfig DefaultConfig();
inline int64_t DerefInt(const std::optional<int64_t>& v, int64_t def) { return v ? *v : def; }
inline bool DerefBool(const std::optional<bool>& v, bool def) { return v ? *v : def; }
std::pair<int64_t, int64_t> ResolvePadding(std::optional<int64_t> min, std::optional<int64_t> max, int64_t defMin,
                                           int64_t defMax);
Error Validate(const ProtocolConfig& c);
Error ValidateClient(const ProtocolConfig& c);
Result<std::string> NormalizeTableType(std::string_view word);
std::vector<TablePtr> tableCandidates(const ProtocolConfig& c);

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                          std::string_view customPattern,
                                                          const std::vector<std::string>& customPatterns);
Result<std::vector<TablePtr>> NewClientTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customPattern,
                                                                const std::vector<std::string>& customPatterns);
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customPattern,
                                                                const std::vector<std::string>& customPatterns);

bool isEdwardsPoint(const std::array<uint8_t, 32>& enc);
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);

Result<Bytes> EncodeAddress(std::string_view hostport);
// Reads one address from r.
net::Task<Result<std::string>> DecodeAddress(net::Conn& r);
// The same over bytes in memory; short input is the end-of-stream error.
Result<std::string> DecodeAddressBytes(std::span<const uint8_t> b);

// ---- KIP ----

inline constexpr uint8_t KIPTypeClientHello = 0x01, KIPTypeServerHello = 0x02, KIPTypeOpenTCP = 0x10,
                         KIPTypeStartMux = 0x11, KIPTypeStartUoT = 0x12, KIPTypeNoop = 0x14;
inline constexpr uint32_t kipSupportedFeatures = 0x00000017;

const Error& ErrKIPProtocol();  // "kip protocol error"

struct KIPMessage {
  uint8_t Type = 0;
  Bytes Payload;
};

net::Task<Error> WriteKIPMessage(net::Conn* w, uint8_t type, std::span<const uint8_t> payload);
net::Task<Result<KIPMessage>> ReadKIPMessage(net::Conn* r);

using UserHashBytes = std::array<uint8_t, 8>;
UserHashBytes kipUserHashFromKey(std::string_view key);
std::string userHashHex(const UserHashBytes& h);

struct KIPClientHello {
  HelloTime Timestamp{};
  UserHashBytes UserHash{};
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;

  Bytes EncodePayload() const;
};
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b);

struct KIPServerHello {
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ServerPub{};
  uint32_t SelectedFeats = 0;

  Bytes EncodePayload() const;
};
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b);

// Within 60 s of the clock either way.
bool helloFresh(const KIPClientHello& h, SysTime now);

struct DirectionKeys {
  Bytes c2s, s2c;
};
DirectionKeys derivePSKDirectionalBases(std::string_view seed);
Result<DirectionKeys> deriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                    std::span<const uint8_t> nonce);

struct X25519Key {
  std::array<uint8_t, 32> priv{}, pub{};
};
Result<X25519Key> newX25519Key();
Result<std::array<uint8_t, 32>> x25519SharedSecret(const X25519Key* priv, std::span<const uint8_t> peerPub);
Error randomFill(std::span<uint8_t> out);

// ---- replay ----

using ReplayAllowFunc = std::function<bool(const std::string& userHash, const std::array<uint8_t, 16>& nonce,
                                           SysTime now)>;

class nonceSet {
 public:
  explicit nonceSet(size_t maxEntries = 4096) : maxEntries_(maxEntries) {}
  bool allow(SysTime now, std::chrono::seconds life, const std::array<uint8_t, 16>& nonce);
  // True when no nonce outlives now.
  bool allExpired(SysTime now);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::array<uint8_t, 16>, SysTime> m_;
  size_t maxEntries_;
  SysTime lastPrune_{};
};

class handshakeReplayProtector {
 public:
  bool allow(const std::string& userHash, const std::array<uint8_t, 16>& nonce, SysTime now);
  size_t buckets();

 private:
  std::shared_ptr<nonceSet> loadOrStore(const std::string& key);
  void dropExpiredBuckets(SysTime now);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<nonceSet>> users_;
  SysTime lastSweep_{};
};

inline constexpr std::chrono::seconds handshakeReplayTTL{60};
handshakeReplayProtector& handshakeReplay();
ReplayAllowFunc handshakeReplayAllow();

}  // namespace korvel::sudoku
