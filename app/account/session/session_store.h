// Where the panel's auth value is kept: one value per panel host in the platform's secure storage, every storage
// operation one after another on one queue, the last value of each key remembered, and a value under the legacy
// unscoped key moved to the scoped one. Also the panel's storage scope and the per-account key.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoro/QCoroTask>

#include "app/account/panel_records.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"
#include "app/state/utils/one_shot.h"
#include "platform/secret/secure_store.h"

namespace tarvolen::account {

inline constexpr const char* kLegacyAuthKey = "xboard_auth_data";

// "xboard_" and the lower-case host of the web address (else the API base); "xboard_unconfigured" when it does
// not parse.
std::string panelStorageScope(const ServiceConfig& config);
// "xboard_auth_data_" and the scope.
std::string sessionStorageKey(const ServiceConfig& config);
// SHA-256 (lower-case hex) of the JSON text [scope, auth value]: one account on one panel.
std::string panelAccountKey(const ServiceConfig& config, const std::string& authValue);

// A failure of the secure storage itself.
class SecureStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stored sign-in could not be read; the session build ends with it and is not retried.
class SessionRestoreError : public std::runtime_error {
 public:
  SessionRestoreError() : std::runtime_error("SessionRestoreError") {}
};

// The name a log line gives an error: its type, never its message.
std::string errorTypeName(const std::exception_ptr& error);

class PanelSessionStore : public std::enable_shared_from_this<PanelSessionStore> {
 public:
  // Without storage every operation fails.
  explicit PanelSessionStore(std::shared_ptr<secret::SecureStore> storage);

  QCoro::Task<std::optional<std::string>> readStoredAuth(ServiceConfig config);
  QCoro::Task<void> writeStoredAuth(ServiceConfig config, std::string value);
  QCoro::Task<void> clearStoredAuth(ServiceConfig config);
  // Waits for every earlier operation and leaves "none" in memory for the key; storage keeps its value.
  QCoro::Task<void> recoverStoredAuth(ServiceConfig config);

 private:
  using Op = state::OneShot<std::optional<std::string>>;
  using Action = std::function<std::optional<std::string>(secret::SecureStore&)>;
  // `onDone` runs on the UI thread once the action has succeeded, before the completion line.
  std::shared_ptr<Op> runSessionStorageOp(const std::string& key, const std::string& name, Action action,
                                          std::function<void()> onDone = {});
  static QCoro::Task<std::optional<std::string>> await(std::shared_ptr<Op> op);

  std::shared_ptr<secret::SecureStore> storage_;
  std::map<std::string, std::shared_ptr<Op>> cache_;
  std::shared_ptr<state::Signal> tail_;
};

// readStoredAuth; a failure is logged and becomes SessionRestoreError.
QCoro::Task<std::optional<std::string>> restoreStoredAuth(std::shared_ptr<PanelSessionStore> store,
                                                          ServiceConfig config);

// The platform's secure storage of the run (set by the start-up; none: every operation fails).
extern const state::NotifierProvider<state::DefaultNotifier<std::shared_ptr<secret::SecureStore>>>
    secureStorageProvider;
// One store over that storage.
extern const state::Provider<std::shared_ptr<PanelSessionStore>> panelSessionStoreProvider;

}  // namespace tarvolen::account
