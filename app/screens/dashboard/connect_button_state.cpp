/*
 * Turns provider values into the connection card's flags and texts and runs the button's toggle.
 * Provider changes ask rebuildSoon_ for a rebuild, which reads the providers afresh, fills the
 * cached fields and emits changed() once. The press itself is tracked by button_, whose flags are
 * read live, so label, status and second line combine cached fields with button_'s pending state.
 * A press goes from toggle() through button_ back into runSwitch(), which calls the switch given
 * at construction or else the installed one. button_ must exist before any getter that asks
 * pending() is used.
 */
#include "app/screens/dashboard/connect_button_state.h"

#include <cmath>

#include <qcoro/qcorotimer.h>

#include "app/core_link/core_failure.h"
#include "app/core_link/core_notices.h"
#include "app/l10n/app_localizations.h"
#include "app/models/core_data.h"
#include "app/models/proxy_selection.h"
#include "app/screens/dashboard/node_display.h"
#include "app/state/global/global_app_state.h"
#include "app/state/listeners/quick_actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"

namespace tarvolen::screens::dashboard {

using models::CoreStatus;

namespace {

// The function-local static is built on first use, so installing a switch does not depend on the
// initialisation order of other source files. It stays an empty function until one is installed.
ConnectionSwitch& installedSwitch() {
  static ConnectionSwitch fn;
  return fn;
}

// Prefixes a zero and keeps the last two characters: 7 gives "07", 42 gives "042" and then "42". A
// third digit would be cut off, which is why the hours are capped before they get here.
QString twoDigits(std::int64_t v) { return (QStringLiteral("0") + QString::number(v)).right(2); }

QString bytesText(std::int64_t bytes) {
  return QString::fromStdString(models::trafficShowText(models::trafficShowOf(static_cast<double>(bytes))));
}

}  // namespace

void setConnectionSwitch(ConnectionSwitch fn) { installedSwitch() = std::move(fn); }
const ConnectionSwitch& connectionSwitch() { return installedSwitch(); }

// Works from fractional seconds and floors each part: 3,725,000 ms is 3725 s, giving 1 hour, 2
// minutes (62.08 mod 60) and 5 seconds, so "01:02:05".
QString elapsedTimeText(std::optional<std::int64_t> ms) {
  if (!ms) return QStringLiteral("00:00:00");
  const double s = static_cast<double>(*ms) / 1000.0;
  const auto hours = static_cast<std::int64_t>(std::floor(s / 3600));
  // From 360,000,000 ms (100 hours) on the text stands still, which keeps it eight characters
  // wide.
  if (hours > 99) return QStringLiteral("99:59:59");
  const auto minutes = static_cast<std::int64_t>(std::floor(std::fmod(s / 60, 60)));
  const auto seconds = static_cast<std::int64_t>(std::floor(std::fmod(s, 60)));
  return twoDigits(hours) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':') + twoDigits(seconds);
}

ConnectButtonState::ConnectButtonState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  clock_ = &state::appClock();
  // The clock has to be set first, since makeButton() dereferences it. The button is made even
  // without a container, because pending() and spinner() dereference button_ unconditionally.
  makeButton();
  bind();
}

ConnectButtonState::ConnectButtonState(state::ProviderContainer& container, ConnectionSwitch toggle,
                                       state::Clock& clock, QObject* parent)
    : QObject(parent), container_(&container), toggle_(std::move(toggle)), clock_(&clock) {
  makeButton();
  bind();
}

ConnectButtonState::~ConnectButtonState() { *alive_ = false; }

// Connects the button logic to this card through hooks. Two of them capture this, so they may only
// be called while this object lives; the failure and notice hooks use nothing of the card.
void ConnectButtonState::makeButton() {
  state::DashboardControlHooks hooks;
  hooks.applyQuickConnection = [this](bool enable) { return runSwitch(enable); };
  hooks.frameDrawn = [this] { return waitForFrame(); };
  hooks.showCoreFailure = [](const corelink::CoreFailure& failure) { corelink::showCoreFailure(failure); };
  hooks.showNotice = [](const QString& text) { state::GlobalAppState::instance().showNotice(text); };
  button_ = std::make_unique<state::ConnectionButtonState>(*clock_, std::move(hooks));
  // A change of the button's flags needs no rebuild: the getters read them from button_ directly,
  // so the signal alone refreshes QML.
  button_->setOnChanged([this] { emit changed(); });
}

// Without a container nothing is subscribed and the fields keep their defaults. With one, each
// provider shares the same callback, which ignores the values it is handed because rebuild() reads
// everything again. A provider that rebuild() starts to depend on needs its own listen line here,
// or its changes won't prompt an update.
void ConnectButtonState::bind() {
  if (!container_) return;
  auto& c = *container_;
  auto again = [this](const auto&, const auto&) { rebuildSoon_.request(); };
  subscriptions_.push_back(c.listen<bool>(state::activeConnectionProvider, again));
  subscriptions_.push_back(c.listen<bool>(state::systemProxyDisplayEnabledProvider, again));
  subscriptions_.push_back(c.listen<std::optional<std::int64_t>>(state::runTimeProvider, again));
  subscriptions_.push_back(c.listen<CoreStatus>(state::coreStatusProvider, again));
  subscriptions_.push_back(c.listen<state::ProfileList>(state::profilesProvider, again));
  subscriptions_.push_back(c.listen<models::GroupsState>(state::currentGroupsStateProvider, again));
  subscriptions_.push_back(c.listen<models::List<models::Group>>(state::groupsProvider, again));
  subscriptions_.push_back(c.listen<std::optional<models::Profile>>(state::currentProfileProvider, again));
  subscriptions_.push_back(c.listen<models::DelayMap>(state::activeDelayMapProvider, again));
  subscriptions_.push_back(c.listen<models::PatchVexloConfig>(state::patchVexloConfigProvider, again));
  subscriptions_.push_back(c.listen<models::NetworkProps>(state::networkSettingProvider, again));
  subscriptions_.push_back(c.listen<std::string>(state::selectedChainProxyNameProvider, again));
  subscriptions_.push_back(c.listen<models::BoundedList<models::Traffic>>(state::trafficsProvider, again));
  subscriptions_.push_back(c.listen<models::Traffic>(state::totalTrafficProvider, again));
  // Fills the fields at once, so that they do not wait for a first provider change.
  rebuild();
}

void ConnectButtonState::rebuild() {
  auto& c = *container_;
  const l10n::AppLocalizations m;
  // Both must hold: an active connection with the system-proxy setting off counts as not running,
  // and the button then offers to connect.
  running_ = c.read(state::activeConnectionProvider) && c.read(state::systemProxyDisplayEnabledProvider);
  const CoreStatus core = c.read(state::coreStatusProvider);
  coreStatus_ = static_cast<int>(core);
  const auto visible = c.read(state::currentGroupsStateProvider).value;
  bool members = false;
  // One visible group with a member is enough; groups that are all empty count as having no nodes,
  // even when a profile exists.
  for (const auto& g : visible) members = members || !g.all.isEmpty();
  hasNodes_ = !c.read(state::profilesProvider).isEmpty() && members;
  elapsed_ = elapsedTimeText(c.read(state::runTimeProvider));

  // The node summary.
  const auto mode = c.read(state::patchVexloConfigProvider).mode;
  globalMode_ = mode == models::Mode::global;
  const auto group = models::selectCurrentGroup(visible, std::nullopt, mode);
  std::string node;
  if (group) node = c.read(state::selectedProxyNameProvider(group->name)).value_or("");
  QString text;
  if (!node.empty()) {
    const std::string real = c.read(state::realSelectedProxyStateProvider(node)).proxyName;
    text = QString::fromStdString(node);
    // The arrow appears only when the selection resolves to a different node: "Auto" resolving to
    // "Node 7" reads "Auto → Node 7", while a node that resolves to itself is shown once.
    if (!real.empty() && real != node) text += QStringLiteral(" → ") + QString::fromStdString(real);
    const auto chain = c.read(state::networkSettingProvider).chainProxy;
    const bool chainOn = chain.enabled && models::isChainProxyValid(chain);
    text = appendChainProxyName(chainOn, QString::fromStdString(c.read(state::selectedChainProxyNameProvider)), text);
  }
  // Reset first, so that a delay from the previously selected node does not linger. Only values of
  // 1 or more are taken: 85 stays 85, while a missing, zero or negative delay leaves 0. The lookup
  // key includes the group's test URL.
  nodeDelay_ = 0;
  if (group && !node.empty()) {
    const auto delay = c.read(state::delayProvider(state::DelayKey{node, group->testUrl}));
    if (delay && *delay >= 1) nodeDelay_ = static_cast<int>(*delay);
  }
  // A selected node's text wins even while the core is down. Without one, having no nodes is
  // explained by the core's state, and the last case means nodes exist but none is selected.
  if (!text.isEmpty()) nodeText_ = text;
  else if (!hasNodes_)
    nodeText_ = core == CoreStatus::disconnected ? m.coreConnectionFailedPrompt() : m.syncNodesPrompt();
  else nodeText_ = m.noAvailableNodes();

  // The traffic row.
  const auto traffics = c.read(state::trafficsProvider);
  // The newest sample is the last one. An empty list gives a default Traffic, which also avoids
  // indexing at size minus one.
  const models::Traffic last = traffics.size() ? traffics[traffics.size() - 1] : models::Traffic{};
  speedText_ = QStringLiteral("↑ ") + bytesText(last.up) + QStringLiteral("/s   ↓ ") + bytesText(last.down) +
               QStringLiteral("/s");
  const auto total = c.read(state::totalTrafficProvider);
  sessionText_ = bytesText(total.up + total.down);
  emit changed();
}

int ConnectButtonState::nodeShownDelay() const { return static_cast<int>(displayDelay(nodeDelay_)); }

// A running connection stays switchable without nodes, so it can still be turned off. A pending
// toggle or a connecting core blocks the button in either direction.
bool ConnectButtonState::enabled() const {
  return !((!hasNodes_ && !running_) || pending() || coreStatus_ == static_cast<int>(CoreStatus::connecting));
}

QString ConnectButtonState::label() const {
  const l10n::AppLocalizations m;
  if (pending()) return displayTarget() ? m.connecting() : m.disconnecting();
  return running_ ? m.disconnect() : m.startQuickConnection();
}

QString ConnectButtonState::secondLine() const {
  const l10n::AppLocalizations m;
  if (running_ && !pending()) return elapsed_;
  // Past this line the button is disabled with no toggle pending, so either the core is connecting
  // or there are no nodes; the remaining lines tell these apart.
  if (pending() || enabled()) return {};
  if (coreStatus_ == static_cast<int>(CoreStatus::connecting)) return m.connecting();
  if (!hasNodes_ && coreStatus_ == static_cast<int>(CoreStatus::disconnected)) return m.coreConnectionFailedPrompt();
  return m.syncNodesPrompt();
}

// The order sets the priority. A pending toggle hides everything else, and a disconnected core
// without nodes ranks above a running connection.
QString ConnectButtonState::statusKind() const {
  if (pending()) return QStringLiteral("pending");
  if (!hasNodes_ && coreStatus_ == static_cast<int>(CoreStatus::disconnected)) return QStringLiteral("coreFailed");
  if (running_) return QStringLiteral("connected");
  if (!hasNodes_) return QStringLiteral("sync");
  return QStringLiteral("notConnected");
}

QString ConnectButtonState::statusText() const {
  const l10n::AppLocalizations m;
  const QString kind = statusKind();
  if (kind == QLatin1String("pending")) return displayTarget() ? m.connecting() : m.disconnecting();
  if (kind == QLatin1String("coreFailed")) return m.coreConnectionFailedPrompt();
  if (kind == QLatin1String("connected")) return m.networkConnected();
  if (kind == QLatin1String("sync")) return m.syncNodesPrompt();
  return m.notConnected();
}

void ConnectButtonState::toggle() {
  // A QCoro task starts at once and runs on after its handle is dropped, so the press returns
  // without waiting for the switch.
  auto running = toggleConnection(running_);
  (void)running;
}

void ConnectButtonState::chooseMode(const QString& mode) {
  if (!container_) return;
  // Any string other than "global" selects rule mode.
  state::changeOutboundMode(*container_, mode == QLatin1String("global") ? models::Mode::global : models::Mode::rule);
}

// A zero-length timer still suspends, so the caller resumes on a later pass of the event loop.
QCoro::Task<void> ConnectButtonState::waitForFrame() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

QCoro::Task<void> ConnectButtonState::toggleConnection(bool running) {
  if (!container_) co_return;
  co_await button_->toggleConnection(running);
}

QCoro::Task<void> ConnectButtonState::runSwitch(bool target) {
  // Copied into the coroutine's frame, so the callable outlives the await even if another switch
  // is installed meanwhile. With neither switch set, the exception travels through the awaited
  // task to button_.
  const ConnectionSwitch fn = toggle_ ? toggle_ : connectionSwitch();
  if (!fn) throw std::runtime_error("no connection switch");
  co_await fn(target);
}

}  // namespace tarvolen::screens::dashboard
