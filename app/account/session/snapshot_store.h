// A display copy of each account's last loaded subscription in the preference store, so the dashboard shows the
// plan and traffic at once after a start. Stored values out of range or of another shape read as none.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QCoro/QCoroTask>

#include "app/account/panel_records.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::state {
class PreferencesService;
}

namespace tarvolen::account {

inline constexpr const char* kSnapshotKeyPrefix = "panel_subscription_snapshot_v1_";
inline constexpr std::int64_t kMaxSnapshotCounter = 9007199254740991;  // 2^53 - 1
inline constexpr std::int64_t kMaxSnapshotTime = 8640000000000000;    // ms

// The stored text of a subscription; throws std::invalid_argument ("Invalid subscription snapshot counters" or
// "... dates").
std::string encodeSubscriptionSnapshot(const PanelSubscription& s);
// The subscription a stored text holds (no URL, the plan without prices), or none.
std::optional<PanelSubscription> decodeSubscriptionSnapshot(std::string_view text);

class SubscriptionSnapshotStore {
 public:
  // Without preferences reads give none and writes fail.
  explicit SubscriptionSnapshotStore(state::PreferencesService* preferences) : preferences_(preferences) {}
  std::optional<PanelSubscription> readSubscriptionSnapshot(const std::string& accountKey) const;
  // Fails with std::invalid_argument for values out of range, std::logic_error "Subscription snapshot write
  // failed" when the store did not take it.
  QCoro::Task<void> writeSubscriptionSnapshot(std::string accountKey, PanelSubscription s) const;
  QCoro::Task<void> clearSubscriptionSnapshot(std::string accountKey) const;
  friend bool operator==(const SubscriptionSnapshotStore&, const SubscriptionSnapshotStore&) = default;

 private:
  state::PreferencesService* preferences_;
};

// The preference service of the run (set by the start-up).
extern const state::NotifierProvider<state::DefaultNotifier<state::PreferencesService*>> panelPreferencesProvider;
extern const state::Provider<SubscriptionSnapshotStore> subscriptionSnapshotStoreProvider;

}  // namespace tarvolen::account
