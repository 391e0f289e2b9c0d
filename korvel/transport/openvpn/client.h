// One OpenVPN client session over one packet I/O: the handshake up to a keyed data channel, then IP packets and
// keep-alive pings both ways, with the times of the last packet sent and received.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <array>
#include <span>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/transport/openvpn/channel.h"
#include "korvel/transport/openvpn/config.h"
#include "korvel/transport/openvpn/data_channel.h"
#include "korvel/transport/openvpn/tls_crypt.h"

namespace korvel {
template <class T>
class Chan;
}
namespace korvel::ca {
struct TLSConfig;
}

namespace korvel::openvpn {

// The keep-alive payload.
extern const std::array<uint8_t, 16> kPingPattern;

// A one-slot lock whose waiting a context can cut short.
class ContextLock {
 public:
  ContextLock();
  ~ContextLock();
  // The context's error when it ends first.
  net::Task<Error> Lock(ContextPtr ctx);
  bool TryLock();
  void Unlock();

 private:
  std::unique_ptr<Chan<int>> slot_;
};

// Timings of the control channel's retransmissions over UDP; tests shorten nothing but may read them.
struct RetransmitTimes {
  std::chrono::milliseconds reset{1000};
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{8000};
  // A server that has not answered the hard reset by then is taken for one that never will.
  std::chrono::milliseconds answer{5000};
  // How long a renegotiation may take, and how long the key it replaced still opens packets.
  std::chrono::milliseconds handWindow{60000};
  std::chrono::milliseconds transitionWindow{60000};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();

  net::Task<Result<PushReply>> Handshake(ContextPtr ctx);
  net::Task<Error> WriteIPPacket(ContextPtr ctx, std::span<const uint8_t> packet);
  net::Task<Error> WritePing(ContextPtr ctx);
  // The packet is valid until the next call.
  net::Task<Result<std::span<const uint8_t>>> ReadIPPacket(ContextPtr ctx);
  std::chrono::nanoseconds SinceSend() const;
  std::chrono::nanoseconds SinceReceive() const;
  Error Close();

  struct Private {};
  Client(Private, std::shared_ptr<const ClientConfig> cfg, PacketIOPtr io);

 private:
  friend Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<const ClientConfig>, PacketIOPtr);
  Error init();
  bool udp() const;
  net::Task<Error> waitServerReset(ContextPtr ctx);
  Error buildTLSConfig();
  net::Task<Error> runTLS(ContextPtr ctx);
  // Key method 2 over a finished TLS session: both records, then the data channel keys.
  net::Task<Result<KeyMaterial>> exchangeKeys(net::Conn& conn, ContextPtr ctx);
  static net::Task<void> retransmitLoop(std::shared_ptr<Client> self, ContextPtr ctx);
  static net::Task<void> controlLoop(std::shared_ptr<Client> self, ContextPtr ctx);
  static net::Task<void> renegotiationTimer(std::shared_ptr<Client> self, ContextPtr ctx);
  static net::Task<void> renegotiate(std::shared_ptr<Client> self, uint8_t key, std::shared_ptr<Chan<Packet>> inbox);
  static net::Task<void> retireKey(std::shared_ptr<Client> self, uint8_t key, std::shared_ptr<DataChannel> data);
  static net::Task<Error> lockWrites(std::shared_ptr<Client> self, ContextPtr ctx);
  // Claims key for a renegotiation unless one runs; under mu_. The inbox of its TLS session, or null.
  std::shared_ptr<Chan<Packet>> beginRenegotiation(uint8_t key, bool ours);
  void onControl(ControlPacket& m);
  net::Task<Error> writeData(ContextPtr ctx, std::span<const uint8_t> payload, bool framed);
  bool ready() const;
  Error failure() const;

  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<PacketMux> mux_;
  std::unique_ptr<TLSCrypt> crypt_;
  std::shared_ptr<ControlChannel> control_;
  std::shared_ptr<ca::TLSConfig> tlsConfig_;
  net::ConnPtr tlsConn_;
  // The data channel of the newest key sends; any key still in its window opens what comes under its id.
  mutable std::mutex keysMu_;
  std::shared_ptr<DataChannel> sendKey_;
  std::array<std::shared_ptr<DataChannel>, 8> recvKeys_;
  uint8_t primaryKey_ = 0;
  uint64_t keysGen_ = 0;
  // Read side only: packets of the key being negotiated that came before it was installed.
  static constexpr size_t kEarlyPackets = 256;
  std::deque<Packet> early_;
  uint64_t earlyGen_ = 0;
  // Renegotiation, under mu_: the key being negotiated (-1 for none), the inbox of its TLS session, when the
  // present key was made, and the TLS sessions of the keys still in use.
  int renegKey_ = -1;
  std::shared_ptr<Chan<Packet>> renegInbox_;
  std::chrono::steady_clock::time_point keyBorn_;
  std::vector<net::ConnPtr> keyTLS_;
  PushReply push_;
  ContextPtr runCtx_;
  CancelFunc cancel_;
  ContextLock writeSem_;
  std::atomic<int64_t> lastSendNano_{0};
  std::atomic<int64_t> lastReceiveNano_{0};
  std::atomic<bool> ready_{false};
  mutable std::mutex mu_;
  Error failure_;
  std::vector<uint8_t> readBuf_;
  std::vector<uint8_t> lzoBuf_;
  std::vector<uint8_t> frameBuf_;

 public:
  RetransmitTimes times;
};
using ClientPtr = std::shared_ptr<Client>;

Result<ClientPtr> NewClient(std::shared_ptr<const ClientConfig> cfg, PacketIOPtr io);

// What the client announces of itself in key method 2.
std::string PeerInfo(const ClientConfig& cfg);

}  // namespace korvel::openvpn
