// Updating and uploading the core's external providers: one update (its in-progress flag on meanwhile, the entry
// read back after a success), all at once with their failures collected, and an upload from a file that replaces
// the provider's file only after the core took its content.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include "app/models/core_data.h"
#include "app/state/container/container.h"

namespace tarvolen::screens::proxies {

// The core calls behind the providers page; the core client answers them, tests fake them.
class ProviderCoreCalls {
 public:
  virtual ~ProviderCoreCalls() = default;
  virtual QCoro::Task<std::optional<models::ExternalProvider>> getExternalProvider(std::string name) = 0;
  // "" on success, else the error text.
  virtual QCoro::Task<std::string> updateExternalProvider(std::string name) = 0;
  virtual QCoro::Task<std::string> sideLoadExternalProvider(std::string name, std::string content) = 0;
};
// The application's core client.
ProviderCoreCalls& clientProviderCalls();

// One failure of the update-all action.
struct UpdatingMessage {
  QString label;
  QString message;
  friend bool operator==(const UpdatingMessage&, const UpdatingMessage&) = default;
};

// "provider_" and the name: the key of the provider's in-progress flag.
std::string providerTaskKey(const std::string& name);

// The provider file's absolute path when it lies inside `home` also after following links (a relative path counts
// from `home`); none otherwise.
std::optional<QString> providerPathInside(const QString& path, const QString& home);

class ProviderActions {
 public:
  // `groupsRefresh`: the debounced groups refresh; `home`: the directory provider files must lie in.
  ProviderActions(state::ProviderContainer& container, ProviderCoreCalls& core, std::function<void()> groupsRefresh,
                  QString home);

  // Updates one provider; "" on success (its entry read back), else the core's text. A thrown failure passes.
  QCoro::Task<std::string> updateProviderAction(models::ExternalProvider provider);
  // Every provider at once; the failures in completion order. When one update throws, the others still finish and
  // then its failure is thrown (no refresh then); otherwise the groups refresh is scheduled.
  QCoro::Task<std::vector<UpdatingMessage>> updateAllProviders();
  // "Sync" of an HTTP provider: its error text ("" for none); the groups refresh follows either way.
  QCoro::Task<std::string> syncProvider(models::ExternalProvider provider);
  // "Upload": `bytes` become the provider's file once the core accepted them as its content; "" on success, else the
  // text to show. A path outside the home directory, bytes that are not UTF-8 or a refusal of the core leave the
  // file as it was.
  QCoro::Task<std::string> sideLoadProvider(models::ExternalProvider provider, QByteArray bytes);

 private:
  state::ProviderContainer& container_;
  ProviderCoreCalls& core_;
  std::function<void()> groupsRefresh_;
  QString home_;
};

}  // namespace tarvolen::screens::proxies
