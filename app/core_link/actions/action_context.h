// What the core action notifiers share: the asynchronous context handed down through their operations (QCoro has
// no task-local values), the services they call, and the keyed single flight of privilege restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <QCoro/QCoroTask>

#include "app/core_link/core_recovery.h"
#include "app/state/utils/one_shot.h"
#include "app/models/profile.h"

namespace tarvolen::corelink {
class CoreClient;
}  // namespace tarvolen::corelink

namespace tarvolen::state {

class Clock;
class KeyedDebouncer;

// The context of one operation: whether it runs inside the core action chain (nested queued calls then run
// inline), the run generation it belongs to, and the connection switch's extra guard.
struct ActionContext {
  const void* chain = nullptr;
  std::optional<std::int64_t> generation;
  std::function<bool()> guard;
};

using ContextAction = std::function<QCoro::Task<void>(ActionContext)>;

// What the notifiers call outside the state; every empty member has a default.
struct ConnectServices {
  corelink::CoreClient* core = nullptr;  // CoreClient::instance()
  Clock* clock = nullptr;                // appClock()
  KeyedDebouncer* debouncer = nullptr;   // KeyedDebouncer::instance()
  corelink::CoreStartActions::StartCore startCore;  // the core client's start
  std::function<QString()> homeDir;                 // AppPaths
  // Where the geodata seed files are read from.
  QString seedRoot = QStringLiteral(":/assets/data/");
  // The profile with its content downloaded when its file is missing, or none when nothing changed.
  std::function<QCoro::Task<std::optional<models::Profile>>(models::Profile)> downloadProfileIfMissing;
  // The shell's TUN and system-proxy switching; false when unavailable.
  std::function<QCoro::Task<bool>(bool)> setTunEnabled;
  std::function<QCoro::Task<bool>(bool)> applySystemProxy;
  // The store action's delayed save of the settings.
  std::function<void()> savePreferences;
  // Whether the exit of the application has begun.
  std::function<bool()> exitBegun;
  std::string defaultUserAgent = "dravonet";
};

const ConnectServices& connectServices();
void setConnectServices(ConnectServices services);

corelink::CoreClient& serviceCore();
Clock& serviceClock();
KeyedDebouncer& serviceDebouncer();
QString serviceHomeDir();

// One running action per key: a caller finding the key's action running shares its outcome.
class KeyedOnce {
 public:
  QCoro::Task<void> run(const std::string& key, std::function<QCoro::Task<void>()> action);
  bool isRunning(const std::string& key) const { return running_.contains(key); }

 private:
  QCoro::Task<void> start(std::string key, std::function<QCoro::Task<void>()> action,
                          std::shared_ptr<state::Signal> done);
  std::map<std::string, std::shared_ptr<state::Signal>> running_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::state
