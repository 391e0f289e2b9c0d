// KCP sessions over a UDP socket: the client side, which owns its socket, and the listener, which shares one
// socket among the sessions of all peers (told apart by source address). Each session is clocked by a timer task
// on its own strand; its datagrams pass through the FEC and the packet crypt.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"
#include "korvel/transport/kcptun/crypt.h"
#include "korvel/transport/kcptun/fec.h"
#include "korvel/transport/kcptun/kcp.h"

namespace korvel::kcptun {

struct Outgoing {
  std::vector<uint8_t> data;
  HostPort to;
};
using OutQueue = Chan<Outgoing>;

struct SessionOptions {
  BlockCryptPtr block;
  int dataShards = 0, parityShards = 0;
};

class Session final : public net::Conn {
 public:
  Session(uint32_t conv, const SessionOptions& o, HostPort remote, HostPort local, OutQueue out);
  ~Session() override;

  // Tuning, before traffic.
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(int snd, int rcv);
  // The datagram size; the KCP MTU is what is left after the crypt and FEC headers.
  void SetMtu(int mtu);
  void SetACKNoDelay(bool on) { ackNoDelay_ = on; }
  void SetCloseHook(std::function<void()> f) { onClose_ = std::move(f); }
  uint32_t Conv() const { return kcp_.Conv(); }
  bool IsClosed() const { return closed_.load(); }
  // Starts the clock.
  void Start();

  // One datagram from the peer (crypt still on).
  void Input(std::span<uint8_t> datagram);
  // A datagram whose crypt is removed.
  void InputPlain(std::span<const uint8_t> data);

  // net::Conn
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  HostPort LocalAddr() const override { return local_; }
  HostPort RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;

 private:
  void output(std::span<const uint8_t> kcp);
  void send(std::vector<uint8_t> payload);
  static uint32_t now();
  static net::Task<void> clock(std::shared_ptr<Session> self);

  SessionOptions o_;
  HostPort remote_, local_;
  OutQueue out_;
  mutable std::mutex mu_;
  Kcp kcp_;
  std::optional<FecEncoder> enc_;
  std::optional<FecDecoder> dec_;
  std::atomic<bool> closed_{false};
  bool ackNoDelay_ = false;
  Chan<int> readEv_{1}, writeEv_{1}, stop_{1};
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};
  std::function<void()> onClose_;
};
using SessionPtr = std::shared_ptr<Session>;

// The socket's read and write buffers (SO_RCVBUF, SO_SNDBUF) and the DSCP of its datagrams, when pc (or what it
// wraps) is an operating-system socket; nothing is set for a zero value.
void SetSocketOptions(net::PacketConn& pc, int64_t sockbuf, int64_t dscp);

// Sends the queue's datagrams on pc until the queue is closed.
net::Task<void> WriteLoop(net::PacketConnPtr pc, OutQueue q);

// A client session over pc (which it owns and closes with itself) to remote.
SessionPtr NewClientSession(net::PacketConnPtr pc, HostPort remote, uint32_t conv, const SessionOptions& o);

// Sessions of every peer on one socket; the socket stays the caller's.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::PacketConnPtr pc, SessionOptions o);
  void Start();
  // The next new session; fails once the socket failed or Close was called.
  net::Task<Result<SessionPtr>> Accept();
  Error Close();

 private:
  static net::Task<void> readLoop(std::shared_ptr<Listener> self);
  void packet(std::span<uint8_t> d, const HostPort& from);

  net::PacketConnPtr pc_;
  SessionOptions o_;
  OutQueue out_{4096};
  Chan<SessionPtr> accept_{128};
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Session>> sessions_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::kcptun
