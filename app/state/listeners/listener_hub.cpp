/*
 * Subscribes to application providers and turns their changes into calls on ListenerActions. IP
 * checks, group refreshes and suspend changes pass through the shared debouncer under separate
 * tags. Suspend changes are also queued on a chain of Link objects, so one stop or restart ends
 * before the next begins. generation_ marks the newest suspend request and lets older ones give
 * up, while alive_ tells timers and coroutines whether the hub still exists. The hotkey and
 * launch-at-login listeners are independent of the hub, each with its own subscription.
 */
#include "app/state/listeners/listener_hub.h"

#include <coroutine>

#include "app/models/proxy_selection.h"
#include "app/state/listeners/tray_and_hotkeys.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/node_actions.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"

namespace tarvolen::state {

using namespace std::chrono_literals;

namespace {
constexpr std::chrono::milliseconds kIpCheckDebounce{300};
// The request list a profile switch starts afresh.
constexpr std::int64_t kSwitchRequestsLimit = 500;
}  // namespace

// One on-demand transition: done once it has ended; a failure is kept for the next one to report.
struct ListenerHub::Link {
  bool done = false;
  std::optional<std::string> error;
  std::vector<std::coroutine_handle<>> waiters;
  // done is set first so that a later wait() does not suspend. The waiters are moved out before
  // they are resumed, because a resumed coroutine runs at once and must not disturb the list being
  // walked.
  void finish() {
    done = true;
    auto w = std::move(waiters);
    for (auto h : w) h.resume();
  }
  struct Awaiter {
    Link& l;
    bool await_ready() const noexcept { return l.done; }
    void await_suspend(std::coroutine_handle<> h) { l.waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{*this}; }
};

LiveUpdate liveUpdateFor(const std::optional<models::UpdateParams>& previous, const models::UpdateParams& next,
                         const models::NetworkProps& network) {
  if (previous) {
    // Giving the old parameters the new TUN switch leaves any other difference visible in the
    // comparison; two identical sets also end in none.
    const auto sameButTun = previous->copyWith([&](models::UpdateParams& p) { p.tun.enable = next.tun.enable; });
    if (sameButTun == next) return LiveUpdate::none;
  }
  // Without previous parameters there is no mode change to detect, so the first call gives update.
  // A mode change with the chain proxy disabled or invalid gives update as well.
  const bool restart = previous && previous->mode != next.mode && network.chainProxy.enabled &&
                       models::isChainProxyValid(network.chainProxy);
  return restart ? LiveUpdate::restart : LiveUpdate::update;
}

ListenerHub::ListenerHub(ProviderContainer& container, ListenerActions& actions, KeyedDebouncer& debouncer,
                         Clock& clock, AppLogger& logger)
    : container_(container), actions_(actions), debouncer_(debouncer), clock_(clock), logger_(logger),
      alive_(std::make_shared<bool>(true)), lastTransition_(std::make_shared<Link>()) {
  // The first transition has no predecessor, so it is given a finished link and passes its wait
  // without suspending.
  lastTransition_->done = true;
  subscriptions_.push_back(container_.listen<models::Config>(
      configProvider, [this](const models::Config& before, const models::Config& after) {
        if (before != after) actions_.scheduleSavePreferences();
      }));
  subscriptions_.push_back(
      container_.listen<CheckIpState>(checkIpProvider, [this](const CheckIpState&, const CheckIpState& next) {
        if (!std::get<0>(next) || !std::get<2>(next)) return;
        debouncer_.call(models::FunctionTag::checkIp, [this] { actions_.runIpCheck(); }, kIpCheckDebounce);
      }));
  subscriptions_.push_back(container_.listen<NeedUpdateGroupsState>(
      needUpdateGroupsProvider, [this](const NeedUpdateGroupsState&, const NeedUpdateGroupsState&) {
        debounceUpdateGroups(container_, debouncer_);
      }));
  subscriptions_.push_back(
      container_.listen<bool>(suspendProvider, [this](const bool&, const bool&) { onSuspendChanged(); }));
  subscriptions_.push_back(container_.listen<std::optional<std::int64_t>>(
      currentProfileIdProvider, [this](const std::optional<std::int64_t>& before, const std::optional<std::int64_t>& after) {
        if (before != after) onProfileSwitched();
      }));
  subscriptions_.push_back(container_.listen<models::UpdateParams>(
      updateParamsProvider,
      [this](const models::UpdateParams& before, const models::UpdateParams& after) { onUpdateParams(before, after); }));
  subscriptions_.push_back(container_.listen<bool>(isStartProvider, [this](const bool&, const bool& running) {
    if (!running) actions_.cancelAutoReconnect();
  }));
}

ListenerHub::~ListenerHub() {
  *alive_ = false;
  // The pending calls capture this, so they are withdrawn before the members go away. A transition
  // that is already running is stopped by alive_ instead.
  debouncer_.cancel(models::FunctionTag::suspend);
  debouncer_.cancel(models::FunctionTag::checkIp);
  debouncer_.cancel(models::FunctionTag::updateGroups);
}

void ListenerHub::onProfileSwitched() {
  // After the next frame: the screens have taken the new profile by then.
  std::weak_ptr<bool> alive = alive_;
  clock_.startTimer(std::chrono::milliseconds(0), [this, alive] {
    if (alive.expired() || !*alive.lock() || !container_.read(initProvider)) return;
    // The old profile's delays are cleared before the new profile is applied, so they are not
    // shown for its proxies.
    container_.notifier(delayDataSourceProvider)->setState(models::DelayMap{});
    container_.invalidate(chainDelaySessionProvider);
    actions_.applyCurrentProfile();
    container_.notifier(requestsProvider)->setState(models::BoundedList<models::TrackerInfo>(kSwitchRequestsLimit));
  });
}

HotKeyListener::HotKeyListener(ProviderContainer& container, HotKeyService& service,
                               std::function<void(models::HotAction)> run)
    : service_(service), run_(std::move(run)) {
  // The subscription below reacts to later changes, so the actions already stored are registered
  // here.
  applyHotKeys(service_, container.read(hotKeyActionsProvider), run_);
  subscription_ = container.listen<models::List<models::HotKeyAction>>(
      hotKeyActionsProvider,
      [this](const models::List<models::HotKeyAction>& before, const models::List<models::HotKeyAction>& after) {
        if (before != after) applyHotKeys(service_, after, run_);
      });
}

AutoLaunchListener::AutoLaunchListener(ProviderContainer& container, KeyedDebouncer& debouncer,
                                       std::function<void(bool enabled)> setAutoLaunch)
    : debouncer_(debouncer), setAutoLaunch_(std::move(setAutoLaunch)),
      applied_(container.read(appSettingProvider).autoLaunch) {
  subscription_ = container.listen<models::AppSettingProps, bool>(
      appSettingProvider.select([](const models::AppSettingProps& a) { return a.autoLaunch; }),
      [this](const bool&, const bool& enabled) {
        // A burst that ends where it began (on and off again) leaves launch at login alone.
        debouncer_.call(models::FunctionTag::autoLaunch, [this, enabled] {
          if (enabled == applied_) return;
          applied_ = enabled;
          setAutoLaunch_(enabled);
        });
      });
}

// The pending call captures this and must not run after the listener is gone; a change still
// waiting at that point is not applied.
AutoLaunchListener::~AutoLaunchListener() { debouncer_.cancel(models::FunctionTag::autoLaunch); }

void ListenerHub::onUpdateParams(const std::optional<models::UpdateParams>& previous, const models::UpdateParams& next) {
  const LiveUpdate kind = liveUpdateFor(previous, next, container_.read(networkSettingProvider));
  if (kind != LiveUpdate::none) actions_.updateRunningCore(kind == LiveUpdate::restart);
}

void ListenerHub::onSuspendChanged() {
  if (!actions_.isConnectionStarted()) return;
  // Raised before the debounce, not inside it, so a transition that is already running sees at its
  // next check that it is outdated and stops retrying.
  const std::uint64_t g = ++generation_;
  std::weak_ptr<bool> alive = alive_;
  debouncer_.call(models::FunctionTag::suspend, [this, g, alive] {
    if (alive.expired() || !*alive.lock()) return;
    // Each transition takes the last link as its predecessor and leaves its own in its place: with
    // A running, B waits for A and C waits for B.
    auto previous = lastTransition_;
    auto mine = std::make_shared<Link>();
    lastTransition_ = mine;
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    runTransition(g, std::move(previous), std::move(mine));
  });
}

QCoro::Task<void> ListenerHub::runTransition(std::uint64_t g, std::shared_ptr<Link> previous,
                                             std::shared_ptr<Link> mine) {
  std::shared_ptr<bool> alive = alive_;
  co_await previous->wait();
  // The link is finished even when the hub is gone, otherwise the transitions queued behind it
  // would stay suspended forever. finish() touches only the link, which the coroutine itself keeps
  // alive.
  if (!*alive) co_return mine->finish();
  if (previous->error)
    logger_.logAppMessage(QString::fromStdString("Previous on-demand transition failed: " + *previous->error + "\n"),
                          models::LogLevel::warning);
  // The error is stored before finish(), because finish() resumes the next transition, which reads
  // it straight away.
  mine->error = co_await transition(g);
  mine->finish();
}

QCoro::Task<std::optional<std::string>> ListenerHub::transition(std::uint64_t g) {
  std::shared_ptr<bool> alive = alive_;
  // alive must be tested first: generation_ belongs to the hub and cannot be read once that is
  // destroyed.
  auto current = [&] { return *alive && g == generation_; };
  if (!current() || !actions_.isConnectionStarted()) co_return std::nullopt;
  // The suspend state is read now, not when the change arrived, so a transition that waited in the
  // queue acts on the latest value.
  if (container_.read(suspendProvider)) {
    const bool stopped = co_await actions_.stopListener();
    if (!*alive) co_return std::nullopt;
    if (!stopped) logger_.logAppMessage("On-demand VPN stop did not complete", models::LogLevel::warning);
  } else {
    bool started = false;
    // Up to three attempts with 400 ms after the first and the second, so at most 800 ms of
    // pauses. The conditions are read again before each attempt, since they may have changed
    // during a pause.
    for (int attempt = 1; attempt <= 3 && !started; ++attempt) {
      if (!current() || container_.read(suspendProvider) || !actions_.isConnectionStarted()) break;
      auto result = co_await actions_.startListener();
      if (!*alive) co_return std::nullopt;
      // A raised failure is not retried. It goes into this transition's link, and the next
      // transition logs it.
      if (!result) co_return result.error();
      started = *result;
      if (!started && attempt < 3) co_await clock_.sleep(400ms);
    }
    if (!*alive) co_return std::nullopt;
    if (!started) logger_.logAppMessage("On-demand VPN restart failed", models::LogLevel::warning);
  }
  // Only the newest transition asks for an IP check, so a run of quick changes does not ask once
  // for each.
  if (current()) container_.notifier(checkIpNumProvider)->updateStateIfChanged([](std::int64_t n) { return n + 1; });
  co_return std::nullopt;
}

}  // namespace tarvolen::state
