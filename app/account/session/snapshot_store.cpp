/*
 * Keeps one subscription text per account key in the preference store. Reads go straight to the
 * store, without a queue; writes and clears are queued with the preference service and awaited. A
 * read that finds no usable text gives none, while a write or clear that is not confirmed throws.
 */
#include "app/account/session/snapshot_store.h"

#include "app/state/preferences/preferences_service.h"

namespace tarvolen::account {

std::optional<PanelSubscription> SubscriptionSnapshotStore::readSubscriptionSnapshot(
    const std::string& accountKey) const {
  if (!preferences_) return std::nullopt;
  state::PreferenceStore* store = preferences_->tryGetPreferences();
  if (!store) return std::nullopt;
  auto value = store->getString(kSnapshotKeyPrefix + accountKey);
  // The result has two layers, and a gap in either one reads as no snapshot.
  if (!value || !*value) return std::nullopt;
  return decodeSubscriptionSnapshot(**value);
}

QCoro::Task<void> SubscriptionSnapshotStore::writeSubscriptionSnapshot(std::string accountKey,
                                                                       PanelSubscription s) const {
  // Encoding comes before queueing, so values out of range throw while the earlier snapshot is
  // still untouched.
  const std::string text = encodeSubscriptionSnapshot(s);
  std::optional<bool> stored;
  if (preferences_) {
    std::function<bool(state::PreferenceStore&)> task = [key = kSnapshotKeyPrefix + accountKey,
                                                         text](state::PreferenceStore& p) {
      return p.setString(key, text);
    };
    auto queued = preferences_->enqueuePreferencesTask<bool>(std::move(task));
    stored = co_await std::move(queued);
  }
  // Empty when there are no preferences or the queue gave no result, false when the store refused
  // the text; each case throws.
  if (!stored || !*stored) throw std::logic_error("Subscription snapshot write failed");
}

QCoro::Task<void> SubscriptionSnapshotStore::clearSubscriptionSnapshot(std::string accountKey) const {
  std::optional<bool> removed;
  if (preferences_) {
    std::function<bool(state::PreferenceStore&)> task = [key = kSnapshotKeyPrefix + accountKey](
                                                             state::PreferenceStore& p) { return p.remove(key); };
    auto queued = preferences_->enqueuePreferencesTask<bool>(std::move(task));
    removed = co_await std::move(queued);
  }
  // Held to the same rule as a write, so clearing without preferences fails too.
  if (!removed || !*removed) throw std::logic_error("Subscription snapshot clear failed");
}

const state::NotifierProvider<state::DefaultNotifier<state::PreferencesService*>> panelPreferencesProvider(
    "panelPreferencesProvider", state::Lifetime::kept);

const state::Provider<SubscriptionSnapshotStore> subscriptionSnapshotStoreProvider(
    "subscriptionSnapshotStoreProvider", state::Lifetime::kept,
    [](state::Ref& ref) { return SubscriptionSnapshotStore(ref.watch(panelPreferencesProvider)); });

}  // namespace tarvolen::account
