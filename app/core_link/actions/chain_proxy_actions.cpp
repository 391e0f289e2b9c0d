/*
 * Edits the list of saved exit proxies and carries each edit through to the running core. Every
 * public edit takes a turn, reads the normalised settings, builds the new ones and passes them to
 * applyChainProxySettings(), which stores them and decides whether the core must be told. The turn
 * is what makes it sound to read, change and store across suspension points, so
 * applyChainProxySettings() itself takes none. One ChainProxyActions per container, kept by the
 * notifier, gives all callers the same queue.
 */
#include "app/core_link/actions/chain_proxy_actions.h"

#include <exception>
#include <utility>

#include <QUuid>

#include "app/core_link/actions/action_context.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/core_client.h"
#include "app/l10n/app_localizations.h"
#include "app/models/proxy_selection.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/one_shot.h"

namespace tarvolen::state {

using models::ChainProxyProfile;
using models::ChainProxyProps;
using models::List;
using models::NetworkProps;

const NotifierProvider<ChainProxyActionNotifier> chainProxyActionProvider("chainProxyActionProvider", Lifetime::kept);

ChainProxyInvalid::ChainProxyInvalid()
    : std::runtime_error(l10n::AppLocalizations().chainProxyInvalid().toStdString()) {}

std::string newChainProxyId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

namespace {

ChainProxyCore applicationCore(ProviderContainer& container) {
  ChainProxyCore core;
  // The container is captured by reference and must outlive the returned functions. A selected
  // profile goes through the set-up with recovery; without one, the plain apply runs forced and
  // silent, with errors passed on so that applyChainProxySettings() can roll back.
  core.reapplyCoreConfig = [&container]() -> QCoro::Task<void> {
    auto setup = container.notifier(setupActionProvider);
    if (auto profile = container.read(currentProfileProvider)) {
      const ContextAction none;
      co_await setup->setupProfileWithRecovery(true, profile, none, true);
    } else {
      ApplyOptions all;
      all.force = true;
      all.silent = true;
      all.propagateErrors = true;
      co_await setup->applyProfile(all);
    }
  };
  core.dropConnections = []() -> QCoro::Task<void> {
    corelink::CoreClient* client = connectServices().core ? connectServices().core : &corelink::CoreClient::instance();
    (void)co_await client->closeConnections();
    (void)co_await client->resetCoreConnections();
  };
  return core;
}

// The three chain fields of `from` in `into`, every other field kept.
NetworkProps withChainFields(const NetworkProps& into, const NetworkProps& from) {
  return into.copyWith([&](NetworkProps& n) {
    n.chainProxy = from.chainProxy;
    n.chainProxyProfiles = from.chainProxyProfiles;
    n.selectedChainProxyId = from.selectedChainProxyId;
  });
}

}  // namespace

ChainProxyActions::ChainProxyActions(ProviderContainer& container, ChainProxyCore core)
    : container_(container), core_(std::move(core)) {}

ChainProxyActions::~ChainProxyActions() = default;

// Each caller swaps in its own signal as the tail before it first suspends, so turns follow call
// order: with A, B and C started together, B waits for A's signal and C for B's.
QCoro::Task<std::shared_ptr<void>> ChainProxyActions::takeTurn() {
  auto before = std::exchange(tail_, OneShot<bool>::make());
  auto mine = tail_;
  // Released when the change ends, however it ends.
  std::shared_ptr<void> token(nullptr, [mine](void*) { mine->complete(true); });
  if (before) (void)co_await before->wait();
  co_return token;
}

NetworkProps ChainProxyActions::settings() const {
  return models::normalizeChainProxySettings(container_.read(networkSettingProvider));
}

QCoro::Task<void> ChainProxyActions::saveChainProxyProfile(ChainProxyProfile profile) {
  auto turn = co_await takeTurn();
  // Refusal comes before anything is stored, and leaving by the throw still releases the turn.
  if (profile.id.empty() || !models::isChainProxyValid(profile.proxy)) throw ChainProxyInvalid();
  const NetworkProps s = settings();
  // Saved entries are kept switched off; whether chaining is on lives in the settings' own
  // chainProxy.enabled.
  const ChainProxyProfile stored = profile.copyWith([](ChainProxyProfile& p) { p.proxy.enabled = false; });
  std::vector<ChainProxyProfile> list;
  bool replaced = false;
  for (const auto& p : s.chainProxyProfiles) {
    if (p.id == stored.id) {
      list.push_back(stored);
      replaced = true;
    } else {
      list.push_back(p);
    }
  }
  // An edited entry keeps its place in the list, while an unknown id is added at the end.
  if (!replaced) list.push_back(stored);
  co_await applyChainProxySettings(
      models::selectChainProxyProfile(s, s.chainProxy.enabled, List<ChainProxyProfile>(std::move(list)),
                                      s.selectedChainProxyId));
}

QCoro::Task<void> ChainProxyActions::selectChainProxy(std::string id) {
  auto turn = co_await takeTurn();
  const NetworkProps s = settings();
  bool usable = false;
  // The id must name a saved entry whose proxy is valid, so an unknown id is refused just like an
  // unusable exit.
  for (const auto& p : s.chainProxyProfiles)
    if (p.id == id && models::isChainProxyValid(p.proxy)) usable = true;
  if (!usable) throw ChainProxyInvalid();
  // Selecting passes true as the switch, whereas saving and removing pass the current one.
  co_await applyChainProxySettings(models::selectChainProxyProfile(s, true, s.chainProxyProfiles, id));
}

QCoro::Task<void> ChainProxyActions::removeChainProxy(std::string id) {
  auto turn = co_await takeTurn();
  const NetworkProps s = settings();
  std::vector<ChainProxyProfile> list;
  // An id that is not in the list leaves it as it was. The old selected id is still handed on,
  // even when it is the one removed, and selectChainProxyProfile() settles the selection.
  for (const auto& p : s.chainProxyProfiles)
    if (p.id != id) list.push_back(p);
  co_await applyChainProxySettings(models::selectChainProxyProfile(
      s, s.chainProxy.enabled, List<ChainProxyProfile>(std::move(list)), s.selectedChainProxyId));
}

QCoro::Task<void> ChainProxyActions::updateChainProxy(ChainProxyProps props) {
  auto turn = co_await takeTurn();
  // Incomplete props are accepted while switched off; only an enabled exit must be valid.
  if (props.enabled && !models::isChainProxyValid(props)) throw ChainProxyInvalid();
  const NetworkProps s = settings();
  const ChainProxyProps saved = props.copyWith(&ChainProxyProps::enabled, false);
  std::vector<ChainProxyProfile> list;
  // The edit is also copied into the selected entry, switched off like the other saved ones. With
  // nothing selected the list stays the same and only chainProxy changes.
  for (const auto& p : s.chainProxyProfiles)
    list.push_back(s.selectedChainProxyId && p.id == *s.selectedChainProxyId
                       ? p.copyWith([&](ChainProxyProfile& c) { c.proxy = saved; })
                       : p);
  const NetworkProps candidate = s.copyWith([&](NetworkProps& n) {
    n.chainProxy = props;
    n.chainProxyProfiles = List<ChainProxyProfile>(std::move(list));
  });
  co_await applyChainProxySettings(models::normalizeChainProxySettings(candidate));
}

QCoro::Task<void> ChainProxyActions::applyChainProxySettings(NetworkProps next) {
  auto store = [this](const NetworkProps& from) {
    // Merging the chain fields into the current state, not writing back a whole snapshot, keeps
    // other network settings that changed while the core was being configured.
    container_.notifier(networkSettingProvider)->updateStateIfChanged([&](const NetworkProps& current) {
      return withChainFields(current, from);
    });
  };
  const NetworkProps previous = container_.read(networkSettingProvider);
  store(next);
  // The core is left alone when the exit is the same or chaining is off on both sides. Turning it
  // off still goes on, because previous was enabled.
  if (previous.chainProxy == next.chainProxy || (!previous.chainProxy.enabled && !next.chainProxy.enabled)) co_return;
  // co_await is not allowed inside a catch handler, so the exception is kept and the rollback runs
  // after it.
  std::exception_ptr failure;
  try {
    co_await reapplyCoreConfig();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    store(previous);
    // A failure of the second re-apply is swallowed so that the caller gets the first one, the
    // reason the change was refused.
    try {
      co_await reapplyCoreConfig();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  // Reached only after a successful re-apply, so a rolled-back change leaves open connections
  // alone.
  co_await dropCoreConnections();
}

QCoro::Task<void> ChainProxyActions::reapplyCoreConfig() {
  if (core_.reapplyCoreConfig) co_await core_.reapplyCoreConfig();
}

QCoro::Task<void> ChainProxyActions::dropCoreConnections() {
  if (core_.dropConnections) co_await core_.dropConnections();
  // Raising the counter by one gives its provider a new value after each drop, even when no
  // dropConnections function is set.
  container_.notifier(checkIpNumProvider)->setState(container_.read(checkIpNumProvider) + 1);
}

ChainProxyActionNotifier::~ChainProxyActionNotifier() = default;

ChainProxyActions& ChainProxyActionNotifier::actions(ProviderContainer& container) {
  // Built on first use and then kept; later calls return the same object, and with it the same
  // queue.
  if (!actions_) actions_ = std::make_unique<ChainProxyActions>(container, applicationCore(container));
  return *actions_;
}

void ChainProxyActionNotifier::useCore(ProviderContainer& container, ChainProxyCore core) {
  // This destroys the earlier actions object, so it belongs before anyone holds a reference from
  // actions() or has a change running.
  actions_ = std::make_unique<ChainProxyActions>(container, std::move(core));
}

ChainProxyActions& chainProxyActions(ProviderContainer& container) {
  return container.notifier(chainProxyActionProvider)->actions(container);
}

}  // namespace tarvolen::state
