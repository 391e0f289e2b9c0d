/*
 * Runs storage work on the panel's auth value as queued operations off the UI thread. An operation
 * waits for the signal its predecessor completes, then completes its own, so storage sees one
 * action at a time in call order. The cache holds operations, not texts: a read joins the
 * operation last entered for its key, finished or not, and goes to storage only when there is
 * none. Errors travel through the operation to its waiters.
 */
#include "app/account/session/session_store.h"

#include <QCryptographicHash>
#include <QUrl>
#include <boost/json.hpp>

#include "app/account/api/panel_error.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"

namespace tarvolen::account {

namespace {

void storeLog(const std::string& line, models::LogLevel level = models::LogLevel::info) {
  state::AppLogger::instance().logAppMessage(QString::fromStdString(line), level);
}

}  // namespace

// The web address wins over the API base. Only the host counts, not scheme, port or path: host
// Panel.Example on port 8443 gives "xboard_panel.example".
std::string panelStorageScope(const ServiceConfig& config) {
  const std::string& base = config.webBaseUrl.empty() ? config.apiBaseUrl : config.webBaseUrl;
  // An empty text parses as a reference without a host.
  if (base.empty()) return "xboard_";
  const QUrl url(QString::fromStdString(base), QUrl::StrictMode);
  if (!url.isValid()) return "xboard_unconfigured";
  return "xboard_" + url.host().toLower().toStdString();
}

std::string sessionStorageKey(const ServiceConfig& config) {
  std::string key = kLegacyAuthKey;
  key += '_';
  key += panelStorageScope(config);
  return key;
}

std::string panelAccountKey(const ServiceConfig& config, const std::string& authValue) {
  // A JSON array keeps the two parts apart: joined bare, "ab" with "c" and "a" with "bc" would
  // hash alike.
  boost::json::array pair{boost::json::string(panelStorageScope(config)), boost::json::string(authValue)};
  const std::string text = boost::json::serialize(pair);
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string errorTypeName(const std::exception_ptr& error) {
  if (!error) return "Null";
  // Catch order matters: std::invalid_argument is a std::logic_error, and both are std::exception,
  // so a base listed earlier would hide the narrower name.
  try {
    std::rethrow_exception(error);
  } catch (const PanelApiError&) {
    return "PanelApiError";
  } catch (const SessionRestoreError&) {
    return "SessionRestoreError";
  } catch (const SecureStorageError&) {
    return "SecureStorageError";
  } catch (const std::invalid_argument&) {
    return "ArgumentError";
  } catch (const std::logic_error&) {
    return "StateError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "Object";
  }
}

PanelSessionStore::PanelSessionStore(std::shared_ptr<secret::SecureStore> storage)
    : storage_(std::move(storage)), tail_(state::Signal::make()) {
  // The first operation waits on this signal; left open, it would never get its turn.
  tail_->complete({});
}

std::shared_ptr<PanelSessionStore::Op> PanelSessionStore::runSessionStorageOp(const std::string& key,
                                                                              const std::string& name,
                                                                              Action action,
                                                                              std::function<void()> onDone) {
  auto op = Op::make();
  // Entered before the work starts, so a read called right after a write joins that write instead
  // of asking storage.
  cache_[key] = op;
  // The old tail is what this operation waits for, the new one what its successor will wait for.
  // Swapping them here fixes the order of calls.
  auto previous = std::exchange(tail_, state::Signal::make());
  auto next = tail_;
  // A coroutine keeps its parameters but not a lambda's captures, and this lambda is gone after
  // the statement, so everything is passed in. `self` keeps the store alive meanwhile, which needs
  // a store owned by a shared_ptr.
  [](std::shared_ptr<PanelSessionStore> self, std::shared_ptr<Op> op, std::string key, std::string name,
     Action action, std::function<void()> onDone, std::shared_ptr<state::Signal> previous,
     std::shared_ptr<state::Signal> next) -> QCoro::Task<void> {
    state::Signal::Awaiter turn(previous, nullptr, std::nullopt);
    co_await turn;
    std::optional<std::string> value;
    std::exception_ptr failure;
    try {
      if (!self->storage_) throw SecureStorageError("secure storage is not available");
      std::shared_ptr<secret::SecureStore> storage = self->storage_;
      std::function<void()> work = [&value, &action, storage] { value = action(*storage); };
      co_await state::runOffUiThread(std::move(work));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Dropping a failed operation makes the next read ask storage again. The comparison spares a
      // newer one: if write A fails after write B was queued for the key, the entry is B's and
      // stays.
      if (auto it = self->cache_.find(key); it != self->cache_.end() && it->second == op) self->cache_.erase(it);
      storeLog("Panel session secure storage " + name + " failed: " + errorTypeName(failure), models::LogLevel::warning);
      op->fail(failure);
    } else {
      if (onDone) onDone();
      storeLog("Panel session secure storage " + name + " completed");
      op->complete(std::move(value));
    }
    // Reached after success and failure alike; without it the operations behind would wait
    // forever.
    next->complete({});
  }(shared_from_this(), op, key, name, std::move(action), std::move(onDone), std::move(previous), std::move(next));
  return op;
}

QCoro::Task<std::optional<std::string>> PanelSessionStore::await(std::shared_ptr<Op> op) {
  Op::Awaiter wait(op, nullptr, std::nullopt);
  std::optional<std::optional<std::string>> out = co_await wait;
  co_return *out;
}

namespace {

// These helpers turn an error result into an exception, so an action of several steps stops at its
// first failure.
std::optional<std::string> mustRead(secret::SecureStore& s, const std::string& key) {
  auto r = s.Read(key);
  if (!r) throw SecureStorageError(r.error());
  return *r;
}
void mustWrite(secret::SecureStore& s, const std::string& key, const std::string& value) {
  if (auto r = s.Write(key, value); !r) throw SecureStorageError(r.error());
}
void mustDelete(secret::SecureStore& s, const std::string& key) {
  if (auto r = s.Delete(key); !r) throw SecureStorageError(r.error());
}

}  // namespace

QCoro::Task<std::optional<std::string>> PanelSessionStore::readStoredAuth(ServiceConfig config) {
  const std::string key = sessionStorageKey(config);
  if (auto it = cache_.find(key); it != cache_.end()) co_return co_await await(it->second);
  // Set on the worker, logged on the UI thread so the line keeps its place before the read's own.
  auto migrated = std::make_shared<bool>(false);
  auto op = runSessionStorageOp(
      key, "read",
      [key, migrated](secret::SecureStore& s) -> std::optional<std::string> {
        std::optional<std::string> scoped = mustRead(s, key);
        // An empty scoped text counts as absent, so the legacy key is tried.
        if (scoped && !scoped->empty()) return scoped;
        std::optional<std::string> legacy = mustRead(s, kLegacyAuthKey);
        if (legacy && !legacy->empty()) {
          // Write first, delete second: if the write fails, the legacy value is still there for
          // the next read. If only the delete fails, this read fails but the scoped value is
          // already in place.
          mustWrite(s, key, *legacy);
          mustDelete(s, kLegacyAuthKey);
          *migrated = true;
        }
        return legacy;
      },
      [migrated] {
        if (*migrated) storeLog("Panel legacy session migrated");
      });
  co_return co_await await(op);
}

QCoro::Task<void> PanelSessionStore::writeStoredAuth(ServiceConfig config, std::string value) {
  const std::string key = sessionStorageKey(config);
  auto op = runSessionStorageOp(key, "write", [key, value](secret::SecureStore& s) -> std::optional<std::string> {
    mustWrite(s, key, value);
    // Returned so that the finished operation serves later reads with the value just written.
    return value;
  });
  co_await await(op);
}

QCoro::Task<void> PanelSessionStore::clearStoredAuth(ServiceConfig config) {
  const std::string key = sessionStorageKey(config);
  auto op = runSessionStorageOp(key, "clear", [key](secret::SecureStore& s) -> std::optional<std::string> {
    mustDelete(s, key);
    return std::nullopt;
  });
  co_await await(op);
}

QCoro::Task<void> PanelSessionStore::recoverStoredAuth(ServiceConfig config) {
  const std::string key = sessionStorageKey(config);
  // The action touches nothing; queueing it is what replaces the remembered operation. It still
  // fails without storage, since that check comes before the action.
  auto op = runSessionStorageOp(key, "recover", [](secret::SecureStore&) -> std::optional<std::string> {
    return std::nullopt;
  });
  co_await await(op);
}

QCoro::Task<std::optional<std::string>> restoreStoredAuth(std::shared_ptr<PanelSessionStore> store,
                                                          ServiceConfig config) {
  try {
    co_return co_await store->readStoredAuth(std::move(config));
  } catch (...) {
    storeLog("Panel session restore failed type=" + errorTypeName(std::current_exception()), models::LogLevel::warning);
  }
  // The cause survives only as a type name in the log; the auth gate recognises this one type and
  // shows the recovery view.
  throw SessionRestoreError();
}

const state::NotifierProvider<state::DefaultNotifier<std::shared_ptr<secret::SecureStore>>> secureStorageProvider(
    "secureStorageProvider", state::Lifetime::kept);

const state::Provider<std::shared_ptr<PanelSessionStore>> panelSessionStoreProvider(
    "panelSessionStoreProvider", state::Lifetime::kept, [](state::Ref& ref) {
      return std::make_shared<PanelSessionStore>(ref.watch(secureStorageProvider));
    });

}  // namespace tarvolen::account
