/*
 * Writes the Wi-Fi name into currentSSIDProvider when the connection kinds change. A list holding
 * wifi starts a query of the source, while a list without it clears the name at once. Either way
 * the list then goes on to next_ without waiting for an answer.
 */
#include "app/state/listeners/wifi_listener.h"

#include <algorithm>

#include "app/state/logger/app_logger.h"
#include "app/state/providers/other_state.h"

namespace tarvolen::state {

WifiListener::WifiListener(ProviderContainer& container, platform::WifiSsidSource& source, AppLogger& logger,
                           std::function<void(const std::vector<ConnectionKind>&)> next)
    : container_(container), source_(source), logger_(logger), next_(std::move(next)),
      alive_(std::make_shared<bool>(true)) {}

WifiListener::~WifiListener() { *alive_ = false; }

void WifiListener::onConnectivityChanged(const std::vector<ConnectionKind>& kinds) {
  if (std::find(kinds.begin(), kinds.end(), ConnectionKind::wifi) != kinds.end()) {
    querySsid();
  } else {
    container_.notifier(currentSSIDProvider)->setState(std::optional<std::string>());
  }
  if (next_) next_(kinds);
}

QCoro::Task<void> WifiListener::querySsid() {
  // The coroutine holds its own reference to the flag, so it can still read it after the
  // destructor has run. Members may be touched only once it has been checked.
  std::shared_ptr<bool> alive = alive_;
  const std::optional<QString> ssid = co_await source_.getSsid();
  if (!*alive || !ssid) co_return;  // no answer leaves the name as it was
  container_.notifier(currentSSIDProvider)->setState(std::optional<std::string>(ssid->toStdString()));
  logger_.logAppMessage(QStringLiteral("Wi-fi SSID: ") + *ssid + QStringLiteral(" "));
}

}  // namespace tarvolen::state
