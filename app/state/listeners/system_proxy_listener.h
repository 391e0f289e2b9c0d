// The road from the derived proxy state to the desktop's proxy setting: the native applier, which runs one
// request at a time and does not repeat what the desktop last confirmed; the channel that runs the desktop's
// calls off the UI thread; and the listener that applies every proxy state as it comes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/models/view_state.h"
#include "app/state/container/container.h"

namespace tarvolen::sysproxy {
class SystemProxy;
}

namespace tarvolen::state {

class AppLogger;

struct SystemProxyRequest {
  bool enable = false;
  std::int64_t port = 0;
  std::vector<std::string> bypassDomain;
  bool operator==(const SystemProxyRequest&) const = default;
};

// What the native side answers: true, false or no value; or the error it raised.
using NativeProxyAnswer = std::expected<std::optional<bool>, std::string>;

// A request's precondition, compared by identity: the same object with an equal request shares one call. None
// means always.
using ProxyPrecondition = std::shared_ptr<const std::function<bool()>>;
inline ProxyPrecondition makeProxyPrecondition(std::function<bool()> check) {
  return std::make_shared<const std::function<bool()>>(std::move(check));
}

class NativeProxyApplier {
 public:
  using Start = std::function<QCoro::Task<NativeProxyAnswer>(std::int64_t port, std::vector<std::string> bypass)>;
  using Stop = std::function<QCoro::Task<NativeProxyAnswer>()>;
  // `onState` receives what the desktop now has (realSystemProxyEnableProvider).
  NativeProxyApplier(Start start, Stop stop, std::function<void(bool)> onState);
  ~NativeProxyApplier();
  NativeProxyApplier(const NativeProxyApplier&) = delete;
  NativeProxyApplier& operator=(const NativeProxyApplier&) = delete;

  // Requests run one at a time in submission order. A precondition false now gives false and records nothing;
  // one false when the request's turn comes gives false and sends nothing. An equal request with the same
  // precondition object shares the last one's answer while it runs and after it succeeded; a failed one is
  // forgotten. A request equal to the last confirmed one gives true and sends nothing.
  QCoro::Task<NativeProxyAnswer> submit(SystemProxyRequest request, ProxyPrecondition precondition);
  // The exit's stop: it runs after every request already submitted (a start still running on its worker would
  // otherwise interleave with it and could leave the desktop on a proxy that is about to go), and it is always
  // sent, whatever was confirmed before.
  QCoro::Task<NativeProxyAnswer> stopAtExit();

  const std::optional<SystemProxyRequest>& confirmed() const;
  // After the machine slept the desktop may have changed its proxy: the next request is sent again.
  void forgetConfirmed();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The desktop's proxy calls on a worker thread. Without a backend (no supported desktop) every call gives no
// value.
class DesktopProxyChannel {
 public:
  explicit DesktopProxyChannel(std::shared_ptr<sysproxy::SystemProxy> backend);
  QCoro::Task<NativeProxyAnswer> startProxy(std::int64_t port, std::vector<std::string> bypass);
  QCoro::Task<NativeProxyAnswer> stopProxy();

 private:
  std::shared_ptr<sysproxy::SystemProxy> backend_;
};

// Applies proxyStateProvider's value at registration and after every change: enabled while the connection is
// active with the system proxy on, at the mixed port with the bypass list.
class SystemProxyListener {
 public:
  SystemProxyListener(ProviderContainer& container, NativeProxyApplier& applier, AppLogger& logger);
  ~SystemProxyListener();
  SystemProxyListener(const SystemProxyListener&) = delete;
  SystemProxyListener& operator=(const SystemProxyListener&) = delete;

  // The desktop's proxy brought to `state` through the applier while `state` is still the current one; a failure
  // or an unconfirmed answer is logged, not thrown.
  QCoro::Task<void> confirmNativeProxyState(models::ProxyState state);
  // The machine woke up: the current proxy state is confirmed with the desktop again.
  void systemWake();

 private:
  void apply(const models::ProxyState& state);

  ProviderContainer& container_;
  NativeProxyApplier& applier_;
  AppLogger& logger_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<models::ProxyState> latest_;
  Subscription subscription_;
};

}  // namespace tarvolen::state
