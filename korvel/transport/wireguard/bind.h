// The engine's outer side: UDP sockets opened through a dialer, either one socket connected to the single peer or
// one unconnected socket for several, and the reserved bytes 1 to 3 written into what we send and cleared in what
// we receive.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/proxydialer/proxydialer.h"

namespace korvel::wireguard {

using net::Task;
using Reserved = std::array<uint8_t, 3>;

class Bind {
 public:
  virtual ~Bind() = default;
  virtual Task<Error> Send(std::span<const uint8_t> data, const AddrPort& to) = 0;
  // One datagram and its sender; fails only once the bind is closed.
  virtual Task<Result<std::pair<size_t, AddrPort>>> Receive(std::span<uint8_t> buf) = 0;
  virtual Error Close() = 0;
};
using BindPtr = std::shared_ptr<Bind>;

struct ClientBindOptions {
  ContextPtr ctx;
  std::function<void(ContextPtr, Error)> errorHandler;
  proxydialer::SingDialerPtr dialer;
  bool connect = false;
  std::optional<AddrPort> connectAddr;
  Reserved reserved{};
  bool rewriteReserved = true;
};

class ClientBind final : public Bind, public std::enable_shared_from_this<ClientBind> {
 public:
  explicit ClientBind(ClientBindOptions o);
  ~ClientBind() override;

  // Bind
  Task<Error> Send(std::span<const uint8_t> data, const AddrPort& to) override;
  Task<Result<std::pair<size_t, AddrPort>>> Receive(std::span<uint8_t> buf) override;
  Error Close() override;

  // A changed address closes the connected socket; the next send or receive opens one to the new address.
  void SetConnectAddr(const AddrPort& a);
  void SetReservedForEndpoint(const AddrPort& ep, const Reserved& r);
  void ResetReservedForEndpoint();

 private:
  struct socket;
  Task<std::shared_ptr<socket>> open();
  void retire(const std::shared_ptr<socket>& s);

  ClientBindOptions o_;
  std::mutex mu_;
  std::shared_ptr<socket> cur_;
  std::map<AddrPort, Reserved> reservedMap_;
  bool closed_ = false;
};

}  // namespace korvel::wireguard
