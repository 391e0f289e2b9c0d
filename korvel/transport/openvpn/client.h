// One OpenVPN client session over one packet I/O: the handshake up to a keyed data channel, then IP packets and
// keep-alive pings both ways, with the times of the last packet sent and received.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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
  net::Task<Error> runTLS(ContextPtr ctx);
  static net::Task<void> retransmitLoop(std::shared_ptr<Client> self, ContextPtr ctx);
  static net::Task<void> controlLoop(std::shared_ptr<Client> self, ContextPtr ctx);
  net::Task<Error> writeData(ContextPtr ctx, std::span<const uint8_t> payload, bool framed);
  bool ready() const;
  Error failure() const;

  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<PacketMux> mux_;
  std::unique_ptr<TLSCrypt> crypt_;
  std::shared_ptr<ControlChannel> control_;
  net::ConnPtr tlsConn_;
  std::unique_ptr<DataChannel> data_;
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
