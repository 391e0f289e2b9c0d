// What the TUN stacks share: the device's read loop with the echo handling, the table that moves every flow
// onto one listening port and back, and the engines that carry TCP and UDP (the machine's own stack, the
// own UDP path, or the user-space stack).
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "korvel/common/base/addr.h"
#include "korvel/common/net/conn.h"
#include "korvel/listener/sing_tun/packet.h"
#include "korvel/listener/sing_tun/stack.h"

namespace korvel::listener::sing_tun {

class PingRoute;

namespace stackdetail {

using Clock = std::chrono::steady_clock;

struct flowKey {
  AddrPort src;
  AddrPort dst;
  friend auto operator<=>(const flowKey&, const flowKey&) = default;
};

// Moves each flow of one transport onto a single listening port: the client's packets are rewritten to come
// from (client, a port of the flow's own) and go to (addr, listenPort); the listener's answers are rewritten back
// to come from the flow's destination. The original ends are kept per flow.
class natTable {
 public:
  // tcp: a flow starts with a SYN and ends after two FINs or a reset; UDP flows end when idle for udpIdle.
  natTable(bool tcp, std::chrono::seconds udpIdle) : tcp_(tcp), udpIdle_(udpIdle) {}

  void Setup(bool v6, const IP& addr, const IP& client, uint16_t listenPort);
  bool Enabled(bool v6) const;
  // Whether the packet comes from the listener (its source is addr and listenPort).
  bool FromListener(const Parsed& p) const;
  // A client packet towards the listener; false when it belongs to no flow and starts none (drop it).
  bool Forward(std::span<uint8_t> pkt, const Parsed& p);
  // The listener's packet back to its client, from `from` when given (same family as the client) or else from
  // the flow's destination; false when it belongs to no flow.
  bool Reverse(std::span<uint8_t> pkt, const Parsed& p, const std::optional<AddrPort>& from = std::nullopt);
  // The flow behind a port seen on the listener's side.
  std::optional<flowKey> FlowOf(bool v6, const IP& client, uint16_t natPort);
  void Sweep(Clock::time_point now);

 private:
  struct session {
    flowKey key;
    uint16_t natPort = 0;
    Clock::time_point last;
    int fins = 0;
  };
  struct family {
    bool on = false;
    IP addr;
    IP client;
    uint16_t listenPort = 0;
    std::map<flowKey, session> byFlow;
    std::map<uint16_t, flowKey> byPort;
    uint16_t nextPort = 10000;
  };
  static std::optional<uint16_t> allocPort(family& f);
  void track(session& s, const Parsed& p, Clock::time_point now) const;

  const bool tcp_;
  const std::chrono::seconds udpIdle_;
  mutable std::mutex mu_;
  family v4_;
  family v6_;
};

class stackBase;

// One transport of a stack.
class engine {
 public:
  virtual ~engine() = default;
  virtual Error start() = 0;
  // A packet of this transport read from the device, on the read loop.
  virtual void input(std::span<uint8_t> pkt, const Parsed& p) = 0;
  virtual void sweep(Clock::time_point) {}
  virtual void close() = 0;
};

// Where rebuilt packets go back into the device.
class packetSink {
 public:
  virtual ~packetSink() = default;
  virtual void writePacket(std::span<const uint8_t> pkt) = 0;
  virtual bool sinkClosed() const = 0;
};

enum class tcpKind { kernel, user };
enum class udpKind { own, user };

class lwipHost;

// The device's read loop, ICMP echo, and the two engines. The read loop runs on a strand of its own; Close
// stops it there and waits for it, so the read side is never closed under a pending read.
class stackBase final : public Stack, public packetSink, public std::enable_shared_from_this<stackBase> {
 public:
  stackBase(StackOptions o, tcpKind tcp, udpKind udp);
  ~stackBase() override;

  Error Start() override;
  Error Close() override;

  bool sinkClosed() const override { return closed_; }
  void writePacket(std::span<const uint8_t> pkt) override;

  const StackOptions& options() const { return o_; }
  // Serves one TCP flow through the handler; the connection is closed afterwards.
  void serve(net::ConnPtr conn, const flowKey& key);
  // Hands one datagram of a flow to the handler; writer makes the replies' path.
  void deliverPacket(const flowKey& key, std::vector<std::byte> payload,
                     std::function<net::PacketConnPtr()> writer);

 private:
  struct pingFlow {
    std::shared_ptr<PingRoute> route;  // none: answered here
    uint16_t clientId = 0;
    Clock::time_point last;
  };

  static net::Task<void> readLoop(std::shared_ptr<stackBase> self);
  static net::Task<void> pingReplies(std::shared_ptr<stackBase> self, std::shared_ptr<PingRoute> route, IP client,
                                     uint16_t clientId);
  void handle(std::span<uint8_t> pkt);
  void handleEcho(std::span<uint8_t> pkt, const Parsed& p);
  void sweep();
  void closeWriter();

  StackOptions o_;
  const tcpKind tcpKind_;
  const udpKind udpKind_;
  boost::asio::any_io_executor strand_;
  boost::asio::posix::stream_descriptor in_;
  std::promise<void> loopDone_;
  bool loopStarted_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeDone_{false};
  std::shared_mutex wmu_;
  int wfd_ = -1;
  std::shared_ptr<lwipHost> lwip_;
  std::unique_ptr<engine> tcp_;
  std::unique_ptr<engine> udp_;
  std::mutex mu_;
  std::map<flowKey, pingFlow> pings_;
  Clock::time_point lastSweep_ = Clock::now();
};

// The engines.
std::unique_ptr<engine> newKernelTCP(stackBase& s);
std::unique_ptr<engine> newOwnUDP(stackBase& s);
// The user-space stack's netif for one stack; null when the library cannot start it.
Result<std::shared_ptr<lwipHost>> newLwipHost();
void closeLwipHost(lwipHost& h);
std::unique_ptr<engine> newUserTCP(stackBase& s, std::shared_ptr<lwipHost> h);
std::unique_ptr<engine> newUserUDP(stackBase& s, std::shared_ptr<lwipHost> h);

// The address that follows ip.
IP nextAddr(const IP& ip);

}  // namespace stackdetail
}  // namespace korvel::listener::sing_tun
