// The packet I/O under an OpenVPN session, the multiplexer that sorts control from data packets, the reliable
// control channel and the byte stream over it on which TLS runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <array>
#include <span>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/transport/openvpn/packet.h"

namespace korvel {
template <class T>
class Chan;
}

namespace korvel::openvpn {

using Packet = std::vector<uint8_t>;

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Error Close() = 0;
  virtual HostPort LocalAddr() const = 0;
  virtual net::Task<Result<Packet>> ReadPacket(ContextPtr ctx) = 0;
  virtual HostPort RemoteAddr() const = 0;
  virtual net::Task<Error> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) = 0;
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// One packet per datagram of a connected UDP connection.
PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn);
// Packets framed by a 2-byte big-endian length on a TCP connection.
PacketIOPtr NewStreamPacketIO(net::ConnPtr conn);

class PacketMux final : public PacketIO, public std::enable_shared_from_this<PacketMux> {
 public:
  explicit PacketMux(PacketIOPtr io);
  ~PacketMux() override;

  // The reader task: sorts every packet into the control or the data queue until a read fails, the context
  // ends or the multiplexer closes; then closes the multiplexer.
  net::Task<void> Run(ContextPtr ctx);
  net::Task<Result<Packet>> ReadDataPacket(ContextPtr ctx);

  // PacketIO; ReadPacket gives control packets.
  Error Close() override;
  HostPort LocalAddr() const override { return io_->LocalAddr(); }
  net::Task<Result<Packet>> ReadPacket(ContextPtr ctx) override;
  HostPort RemoteAddr() const override { return io_->RemoteAddr(); }
  net::Task<Error> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) override;

 private:
  net::Task<Result<Packet>> readQueue(Chan<Packet>& q, ContextPtr ctx);

  PacketIOPtr io_;
  std::unique_ptr<Chan<Packet>> control_;
  std::unique_ptr<Chan<Packet>> data_;
  std::once_flag once_;
};

class ControlChannel {
 public:
  using SystemClock = std::function<std::chrono::system_clock::time_point()>;

  // `crypt` may be null (plain encoding); it must outlive the channel.
  ControlChannel(PacketIOPtr io, const TLSCrypt* crypt, SessionID local, SystemClock clock = {});

  SessionID LocalSessionID() const { return local_; }
  SessionID RemoteSessionID() const;
  void SetRemoteSessionID(const SessionID& id);

  // One reliable message; its message id. Without a key id it goes on the channel's first key.
  net::Task<Result<uint32_t>> Send(ContextPtr ctx, Opcode op, std::span<const uint8_t> payload);
  net::Task<Result<uint32_t>> Send(ContextPtr ctx, Opcode op, std::span<const uint8_t> payload, uint8_t key);
  net::Task<Result<uint32_t>> SendReset(ContextPtr ctx);
  // The waiting acknowledgements of every key, one packet per key.
  net::Task<Error> SendAck(ContextPtr ctx);
  // The next reliable message of any live key, in message-id order within its key.
  net::Task<Result<ControlPacket>> Read(ContextPtr ctx);
  // Each key id has a reliable layer of its own that starts from message id 0. A key is live from BeginKey, or
  // from the peer's soft reset that opens it, until RetireKey; packets of other keys are dropped.
  void BeginKey(uint8_t key);
  void RetireKey(uint8_t key);
  // Taken around every write once data packets share the link (over TCP a frame must not be cut into).
  void SetWriteLock(std::function<net::Task<Error>(ContextPtr)> lock, std::function<void()> unlock);
  size_t PendingMessages() const;
  net::Task<Error> RetransmitPending(ContextPtr ctx);
  // Sends again the unacknowledged messages last sent at least `age` ago; how many went.
  net::Task<Result<size_t>> RetransmitOlder(ContextPtr ctx, std::chrono::steady_clock::duration age);

  void SetDeadline(net::Deadline t);
  void SetReadDeadline(net::Deadline t);
  void SetWriteDeadline(net::Deadline t);

  const PacketIOPtr& IO() const { return io_; }

 private:
  struct keyState {
    bool live = false;
    uint32_t sendMessage = 0;
    uint32_t recvMessage = 0;
    std::vector<uint32_t> ackPending;
    std::map<uint32_t, ControlPacket> pending;
    std::map<uint32_t, std::chrono::steady_clock::time_point> sentAt;
    std::map<uint32_t, ControlPacket> recvPending;
  };

  net::Task<Error> writePacket(ContextPtr ctx, ControlPacket p);
  net::Task<Result<ControlPacket>> readPacket(ContextPtr ctx);
  // The next in-order message already received, of any live key; under mu_.
  std::optional<ControlPacket> takeReady();

  PacketIOPtr io_;
  const TLSCrypt* crypt_;
  SystemClock clock_;
  SessionID local_;
  mutable std::mutex mu_;
  SessionID remote_{};
  uint32_t sendPacketID_ = 0;
  std::array<keyState, 8> keys_;
  std::function<net::Task<Error>(ContextPtr)> writeLock_;
  std::function<void()> writeUnlock_;
  net::Deadline readDeadline_{};
  net::Deadline writeDeadline_{};
};

// The stream over a control channel: each write is one P_CONTROL_V1 message, reads give their payloads.
// A conn given an inbox reads the payloads that the session's control reader puts there, writes on its own key,
// and its Close leaves the link open: it is one renegotiation's TLS session inside a running session.
class ControlConn final : public net::Conn {
 public:
  explicit ControlConn(std::shared_ptr<ControlChannel> channel) : channel_(std::move(channel)) {}
  ControlConn(std::shared_ptr<ControlChannel> channel, uint8_t key, std::shared_ptr<Chan<Packet>> inbox)
      : channel_(std::move(channel)), key_(key), inbox_(std::move(inbox)) {}

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  HostPort LocalAddr() const override { return channel_->IO()->LocalAddr(); }
  HostPort RemoteAddr() const override { return channel_->IO()->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;

 private:
  void appendRest(const std::vector<uint8_t>& payload, size_t from);
  bool isClosed();

  std::shared_ptr<ControlChannel> channel_;
  uint8_t key_ = 0;
  std::shared_ptr<Chan<Packet>> inbox_;
  std::mutex mu_;
  std::vector<uint8_t> readBuf_;
  bool closed_ = false;
  net::Deadline readDeadline_{};
};

}  // namespace korvel::openvpn
