/*
 * Feeds the dashboard-like cards for traffic, network speed, memory use and the proxy switches.
 * The memory card polls: start() begins a chain in which each step() adds the process's own memory
 * to the core's and then sets the timer for the next step. The traffic and switch cards follow the
 * provider container instead, signalling changed() when a provider reports a change; the traffic
 * card keeps copies of the values, the switch card reads them afresh in each getter. Without a
 * container both stay inert.
 */
#include "app/screens/connections/value_cards.h"

#include <unistd.h>

#include <algorithm>

#include <QFile>

#include "app/core_link/core_client.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/state/providers/app_state.h"
#include "app/state/listeners/quick_actions.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::screens::connections {

namespace {

QString amount(double bytes) { return QString::fromStdString(models::trafficShowText(models::trafficShowOf(bytes))); }

}  // namespace

// One is added to each side so that the ring has something to draw before any traffic: 0 and 0
// give two equal parts, 0 and 99 give 1 and 100.
std::pair<double, double> trafficRingValues(const models::Traffic& total) {
  return {double(total.up) + 1, double(total.down) + 1};
}

// The wider label decides, and an exact fit counts: labels of 50 and 70 need 94.
bool trafficLegendShown(double available, double uploadLabelWidth, double downloadLabelWidth) {
  return available >= std::max(uploadLabelWidth, downloadLabelWidth) + 24;
}

// Only the newest sample counts; with no samples a default Traffic takes its place.
QString networkSpeedText(const std::vector<models::Traffic>& samples) {
  const models::Traffic last = samples.empty() ? models::Traffic{} : samples.back();
  return QStringLiteral("\u2191 ") + amount(double(last.up)) + QStringLiteral("/s   \u2193 ") +
         amount(double(last.down)) + QStringLiteral("/s");
}

// Two points at height 0 lead the curve, so there is a line to draw even without samples. One
// sample with up 3 and down 4 gives (0,0), (1,0), (2,7).
std::vector<QPointF> networkSpeedPoints(const std::vector<models::Traffic>& samples) {
  std::vector<QPointF> points{{0, 0}, {1, 0}};
  points.reserve(samples.size() + 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    points.emplace_back(double(i + 2), double(samples[i].up) + double(samples[i].down));
  return points;
}

// Takes the second field of statm, the resident pages, times the page size: 2560 pages of 4096
// bytes are 10485760 bytes. A file that cannot be opened or parsed counts as 0.
std::int64_t ownResidentBytes() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  // "size resident shared ...", in pages.
  const QList<QByteArray> fields = statm.readAll().split(' ');
  if (fields.size() < 2) return 0;
  bool ok = false;
  const qint64 pages = fields[1].toLongLong(&ok);
  return ok ? std::int64_t(pages) * std::int64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

MemoryCardState::MemoryCardState(QObject* parent) : QObject(parent) {}

// A timer_ of 0 means that no wait is pending.
MemoryCardState::~MemoryCardState() {
  if (timer_) clock().cancelTimer(timer_);
}

state::Clock& MemoryCardState::clock() { return services().clock ? *services_.clock : state::appClock(); }

// Fills in only the services still unset, so those set beforehand stay. Code that uses services_
// directly relies on this having run first.
MemoryServices& MemoryCardState::services() {
  if (!services_.ownBytes) services_.ownBytes = ownResidentBytes;
  if (!services_.coreConnected) {
    services_.coreConnected = [] {
      // Without a container the core counts as not connected, and its memory is not asked for.
      state::ProviderContainer* c = state::qml::stateContainer();
      return c && c->read(state::coreStatusProvider) == models::CoreStatus::connected;
    };
  }
  if (!services_.coreMemory) services_.coreMemory = [] { return corelink::CoreClient::instance().getMemory(); };
  if (!services_.forceGc) services_.forceGc = [] { auto gc = corelink::CoreClient::instance().forceCoreGc(); };
  if (!services_.afterFrame) {
    // A zero-length timer stands in for the next frame. Its id is not kept, so the destructor
    // cannot cancel it, and `then` must check for itself that the card still exists.
    services_.afterFrame = [this](std::function<void()> then) {
      clock().startTimer(std::chrono::milliseconds(0), std::move(then));
    };
  }
  return services_;
}

// value() and unit() split the same conversion of bytes_, so number and unit belong together.
QString MemoryCardState::value() const { return QString::fromStdString(models::trafficShowOf(double(bytes_)).value); }
QString MemoryCardState::unit() const { return QString::fromStdString(models::trafficShowOf(double(bytes_)).unit); }

void MemoryCardState::start() {
  // A second call would begin a second chain of steps beside the first, and timer_ can hold only
  // one id.
  if (started_) return;
  started_ = true;
  QPointer<MemoryCardState> self(this);
  services().afterFrame([self] {
    if (self) {
      auto run = self->step();
    }
  });
}

// One pass of the poll. The next is scheduled only at the end of this one, so a slow answer from
// the core delays the following pass and does not overlap with it.
QCoro::Task<void> MemoryCardState::step() {
  QPointer<MemoryCardState> self(this);
  std::int64_t total = services().ownBytes();
  if (services_.coreConnected()) {
    try {
      auto call = services_.coreMemory();
      total += co_await std::move(call);
    } catch (...) {
      // No answer from the core: its part counts as 0.
    }
  }
  // The card may have been destroyed during the wait for the core. Members may be touched only
  // after this check, and leaving here also ends the chain.
  if (!self) co_return;
  // An unchanged total sends no signal, so the bindings are not evaluated again for nothing.
  if (total != bytes_) {
    bytes_ = total;
    emit bytesChanged();
  }
  timer_ = clock().startTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kInterval), [self] {
    if (!self) return;
    // The timer has fired, so its id is cleared before the wait for the frame; the destructor then
    // has nothing to cancel.
    self->timer_ = 0;
    self->services_.afterFrame([self] {
      if (self) {
      auto run = self->step();
    }
    });
  });
}

// Does not measure by itself: the shown number follows with a later step().
void MemoryCardState::tap() { services().forceGc(); }

TrafficCardsState::TrafficCardsState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()) {
  bind();
}

TrafficCardsState::TrafficCardsState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {
  bind();
}

// Both constructors end here. The current values are read before listening, so the cards have
// something to show before the first change arrives.
void TrafficCardsState::bind() {
  if (!container_) return;
  total_ = container_->read(state::totalTrafficProvider);
  samples_ = container_->read(state::trafficsProvider).items().items();
  subscriptions_.push_back(container_->listen<models::Traffic>(
      state::totalTrafficProvider, [this](const models::Traffic&, const models::Traffic& now) {
        total_ = now;
        emit changed();
      }));
  subscriptions_.push_back(container_->listen<models::BoundedList<models::Traffic>>(
      state::trafficsProvider, [this](const auto&, const models::BoundedList<models::Traffic>& now) {
        samples_ = now.items().items();
        emit changed();
      }));
}

QString TrafficCardsState::uploadValue() const {
  return QString::fromStdString(models::trafficShowOf(double(total_.up)).value);
}
QString TrafficCardsState::uploadUnit() const {
  return QString::fromStdString(models::trafficShowOf(double(total_.up)).unit);
}
QString TrafficCardsState::downloadValue() const {
  return QString::fromStdString(models::trafficShowOf(double(total_.down)).value);
}
QString TrafficCardsState::downloadUnit() const {
  return QString::fromStdString(models::trafficShowOf(double(total_.down)).unit);
}

// Each point becomes a map with x and y, a form QML can read without a registered type.
QVariantList TrafficCardsState::speedPoints() const {
  QVariantList out;
  for (const QPointF& p : networkSpeedPoints(samples_))
    out.push_back(QVariantMap{{QStringLiteral("x"), p.x()}, {QStringLiteral("y"), p.y()}});
  return out;
}

SwitchCardsState::SwitchCardsState(QObject* parent) : QObject(parent), container_(state::qml::stateContainer()) {
  bind();
}

SwitchCardsState::SwitchCardsState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {
  bind();
}

// The listeners ignore the values they are handed: one changed() covers all the switches, whose
// getters then read the container again.
void SwitchCardsState::bind() {
  if (!container_) return;
  subscriptions_.push_back(container_->listen<models::NetworkProps>(
      state::networkSettingProvider, [this](const auto&, const auto&) { emit changed(); }));
  subscriptions_.push_back(
      container_->listen<bool>(state::realTunEnableProvider, [this](const bool&, const bool&) { emit changed(); }));
  subscriptions_.push_back(container_->listen<models::VpnProps>(
      state::vpnSettingProvider, [this](const auto&, const auto&) { emit changed(); }));
  subscriptions_.push_back(container_->listen<models::PatchVexloConfig>(
      state::patchVexloConfigProvider, [this](const auto&, const auto&) { emit changed(); }));
}

bool SwitchCardsState::vpnEnabled() const { return container_ && container_->read(state::vpnSettingProvider).enable; }

void SwitchCardsState::setVpn(bool enable) {
  if (!container_) return;
  // Only `enable` is replaced, on a copy of the present settings, so the other VPN settings carry
  // over.
  container_->notifier(state::vpnSettingProvider)->updateStateIfChanged([enable](const models::VpnProps& v) {
    return v.copyWith([enable](models::VpnProps& n) { n.enable = enable; });
  });
}

QString SwitchCardsState::mode() const {
  if (!container_) return {};
  const auto name = models::valueName(container_->read(state::patchVexloConfigProvider).mode);
  return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

void SwitchCardsState::setMode(const QString& mode) {
  // Text that names no mode gives no value, and the call then changes nothing.
  const auto parsed = models::enumFromJsonText<models::Mode>(mode.toStdString());
  if (!container_ || !parsed) return;
  state::changeOutboundMode(*container_, *parsed);
}

bool SwitchCardsState::systemProxy() const {
  return container_ && container_->read(state::networkSettingProvider).systemProxy;
}

// Reads the provider rather than the last request, so the switch shows a setTun() only once
// realTunEnableProvider has changed.
bool SwitchCardsState::tunEnabled() const { return container_ && container_->read(state::realTunEnableProvider); }

void SwitchCardsState::setSystemProxy(bool enable) {
  if (!container_) return;
  // The system-proxy switch's own action: a failure is shown as a connection failure there.
  auto change = container_->notifier(state::setupActionProvider)->switchSystemProxy(enable);
}

// Starts the switch and returns without looking at the result.
void SwitchCardsState::setTun(bool enable) {
  if (!container_) return;
  auto change = container_->notifier(state::setupActionProvider)->switchTun(enable);
}

}  // namespace tarvolen::screens::connections
