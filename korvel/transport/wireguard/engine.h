// The WireGuard protocol without I/O: the Noise IKpsk2 handshake, cookie replies under load, keypair rotation
// and the protocol's timers on an injectable clock, replay windows, and routing by allowed_ip. Callers feed it
// datagrams, IP packets and ticks and send what it hands back; sealing and opening run outside its lock, so
// several callers may work at once. AmneziaWG's keys of the set text change its framing on the wire only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/transport/wireguard/crypto.h"
#include "korvel/transport/wireguard/ipc.h"
#include "korvel/transport/wireguard/replay.h"

namespace korvel::wireguard {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

// The protocol's constants.
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

enum MessageType : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };
inline constexpr size_t kInitiationSize = 148, kResponseSize = 92, kCookieReplySize = 64, kTransportHeader = 16;

struct Datagram {
  AddrPort to;
  std::vector<uint8_t> data;
};

// What one call hands back: datagrams for the bind and decrypted IP packets for the stack.
struct Output {
  std::vector<Datagram> send;
  std::vector<std::vector<uint8_t>> packets;
};

struct Options {
  std::function<Time()> now;  // the steady clock when empty
  // Handshake messages per second above which the responder asks for cookies (answers without mac2 get a
  // cookie reply).
  int underLoadHandshakes = 64;
};

// Counts the tests and the log read.
struct Stats {
  std::atomic<uint64_t> handshakes{0};        // completed, either role
  std::atomic<uint64_t> initiationsSent{0};
  std::atomic<uint64_t> cookieRepliesSent{0};
  std::atomic<uint64_t> cookiesReceived{0};
  std::atomic<uint64_t> keepalivesSent{0};
  std::atomic<uint64_t> replayDropped{0};      // a counter seen before or too old
  std::atomic<uint64_t> unroutedDropped{0};    // no allowed_ip covers the destination
  std::atomic<uint64_t> sourceDropped{0};      // an inner source the peer may not use
  std::atomic<uint64_t> invalidDropped{0};     // malformed, unauthenticated or for no known index
};

class Engine {
 public:
  explicit Engine(Options o = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Error IpcSet(std::string_view text);
  // One datagram from the outside.
  void Receive(Bytes datagram, const AddrPort& from, Output& out);
  // One IP packet from the stack, to the peer whose allowed_ip covers its destination.
  void Send(Bytes packet, Output& out);
  // Runs the timers that are due.
  void Tick(Output& out);

  Stats& stats() { return stats_; }
  Time Now() const { return now_(); }
  // Seconds since the last handshake with the peer, -1 when none; false when no such peer.
  struct PeerInfo {
    bool found = false;
    bool hasSession = false;
    Time lastHandshake{};
    AddrPort endpoint;
    uint64_t txBytes = 0, rxBytes = 0;
  };
  PeerInfo Peer(const Key& publicKey);

  struct peer;
  struct keypair;

 private:
  struct index_entry;
  std::vector<uint8_t> makeInitiation(peer& p, Time now);
  bool beginHandshake(peer& p, Time now, Output& out, bool retry);
  void consumeInitiation(Bytes d, const AddrPort& from, Time now, Output& out);
  void consumeResponse(Bytes d, const AddrPort& from, Time now, Output& out);
  void consumeCookie(Bytes d, Time now);
  void receiveTransport(Bytes d, const AddrPort& from, Output& out);
  bool checkMacs(Bytes d, size_t macOff, const AddrPort& from, Time now, Output& out, uint32_t sender);
  void sendStaged(peer& p, Time now, Output& out);
  void sealTo(const std::shared_ptr<keypair>& kp, peer& p, Bytes packet, Time now, Output& out, bool keepalive);
  void sendKeepalive(peer& p, Time now, Output& out);
  uint32_t newIndex();
  void dropIndex(uint32_t idx);
  void removePeer(const Key& pub);
  peer* route(const IP& dst);
  Mac cookieFor(const AddrPort& from, Time now);
  bool underLoad(Time now);

  // The datagram of a handshake message: s random bytes, then msg.
  static std::vector<uint8_t> padded(size_t s, std::vector<uint8_t> msg);

  std::function<Time()> now_;
  int underLoadHandshakes_;
  // Guarded by mu_, but for h4, which the sealing and opening outside the lock read.
  Obfuscation obf_;
  std::atomic<uint32_t> h4_{kTransport};
  Stats stats_;
  std::mutex mu_;
  Key priv_{}, pub_{};
  bool hasKey_ = false;
  Key mac1Key_{}, cookieKey_{};
  std::map<Key, std::shared_ptr<peer>> peers_;
  std::map<uint32_t, std::shared_ptr<index_entry>> index_;
  std::vector<std::pair<Prefix, std::weak_ptr<peer>>> allowed_;
  // Cookie secret of the responder, and the load measure.
  std::array<uint8_t, 32> cookieSecret_{};
  Time cookieSecretTime_{};
  bool cookieSecretSet_ = false;
  Time loadWindow_{};
  int loadCount_ = 0;
  Time underLoadUntil_{};
  // Wall time at construction, for the handshake's timestamps, which follow the injected clock.
  std::chrono::system_clock::time_point wallStart_;
  Time monoStart_;
};

}  // namespace korvel::wireguard
