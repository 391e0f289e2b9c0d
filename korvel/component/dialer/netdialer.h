// The system stream dial: a socket made here, a chain of control steps run on it before it connects, keep-alive,
// multipath and Fast Open settings, an optional local address; the connect ends when its context does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"

namespace korvel::dialer {

using net::Task;

// Runs on the raw socket before connect or bind. network names the family ("tcp4", "udp6", ...); address is
// the remote address for outgoing connections and the local address for packet sockets.
using ControlFn = std::function<Error(const std::string& network, const std::string& address, int fd)>;

struct KeepAliveConfig {
  bool Enable = false;
  std::chrono::nanoseconds Idle{};      // 0: 15 s
  std::chrono::nanoseconds Interval{};  // 0: 15 s
  int Count = 0;                        // 0: the system's default; -1: leave unset
};

class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

class NetDialerFunc final : public NetDialer {
 public:
  using Fn = std::function<Task<Result<net::ConnPtr>>(ContextPtr, std::string, std::string)>;
  explicit NetDialerFunc(Fn fn) : fn_(std::move(fn)) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    return fn_(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  Fn fn_;
};

// The settings of the system stream dial.
class SystemNetDialer final : public NetDialer {
 public:
  std::optional<AddrPort> LocalAddr;
  std::chrono::nanoseconds KeepAlive{};  // negative: keep-alive off
  std::optional<KeepAliveConfig> KeepAliveCfg;
  ControlFn Control;
  bool MultipathTCP = false;
  bool FastOpen = false;

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  // With Fast Open set, initial goes out with the connection request.
  Task<Result<net::ConnPtr>> DialWithData(ContextPtr ctx, std::string network, std::string address,
                                          std::span<const std::byte> initial);

  // Appends a control step that runs after the existing chain, which stops at its first failure.
  void AppendControl(ControlFn step);
};

// The settings of a packet listen: control steps run on the raw socket before it binds.
struct ListenConfig {
  ControlFn Control;

  // network is "udp", "udp4" or "udp6"; address "host:port" with an IP or empty host ("" is ":0"). An empty
  // host with "udp" makes a dual-stack socket.
  Result<net::EnhancePacketConnPtr> ListenPacket(const std::string& network, const std::string& address) const;
  // Appends a control step that runs after the existing chain, which stops at its first failure.
  void AppendControl(ControlFn step);
};

}  // namespace korvel::dialer
