/*
 * Feeds the connection, request and log pages: connections are polled, while requests and logs
 * arrive through container listeners and a throttler. Polling passes and throttled updates wait
 * for a frame. Data is stored whole and the visible list derived from it by keywords and query, so
 * a filter change needs no new fetch. The connection and request pages share this through their
 * base; the log page repeats the pattern and adds an export. Deferred work holds a QPointer,
 * because a page can be destroyed before it runs.
 */
#include "app/screens/connections/page_states.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "app/core_link/core_client.h"
#include "app/l10n/app_localizations.h"
#include "app/screens/connections/tracker_texts.h"
#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/state/providers/app_state.h"
#include "app/state/utils/app_paths.h"
#include "app/state/utils/keyed_throttler.h"
#include "app/ui_kit/app_routes.h"
#include "platform/file_picker/file_picker.h"

namespace tarvolen::screens::connections {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QVariantMap row(const QString& label, const QString& value) {
  return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

// An empty ip gives an empty text even when a port is set, which lets the caller drop the row.
QString address(const std::string& ip, const std::string& port) {
  if (ip.empty()) return {};
  return port.empty() ? qs(ip) : qs(ip) + u':' + qs(port);
}

}  // namespace

QVariantList connectionDetailRows(const models::TrackerInfo& info) {
  const auto& tr = l10n::currentAppLocalizations();
  const models::Metadata& m = info.metadata;
  auto traffic = [](std::int64_t bytes) {
    return qs(models::trafficShowText(models::trafficShowOf(double(bytes))));
  };
  QVariantList rows;
  auto optional = [&rows](const QString& label, const QString& value) {
    if (!value.isEmpty()) rows.push_back(row(label, value));
  };
  rows.push_back(row(tr.creationTime(), qs(models::localSecondsText(info.start))));
  QString process = qs(m.process);
  // With process "curl" and uid 1000 the row reads "curl(1000)"; with no process name it is
  // "(1000)" and still shown, while uid 0 adds nothing.
  if (m.uid != 0) process += u'(' + QString::number(m.uid) + u')';
  optional(tr.process(), process);
  rows.push_back(row(tr.networkType(), qs(m.network)));
  rows.push_back(row(tr.rule(), info.rulePayload.empty() ? qs(info.rule)
                                                         : qs(info.rule) + u'(' + qs(info.rulePayload) + u')'));
  optional(tr.host(), qs(m.host));
  optional(tr.source(), address(m.sourceIP, m.sourcePort));
  optional(tr.destination(), address(m.destinationIP, m.destinationPort));
  rows.push_back(row(tr.upload(), traffic(info.upload)));
  rows.push_back(row(tr.download(), traffic(info.download)));
  QStringList geo;
  for (const auto& g : m.destinationGeoIP) geo.push_back(qs(g));
  optional(tr.destinationGeoIP(), geo.join(u' '));
  optional(tr.destinationIPASN(), qs(m.destinationIPASN));
  if (m.dnsMode) {
    const auto name = models::valueName(*m.dnsMode);
    rows.push_back(row(tr.dnsMode(), QString::fromLatin1(name.data(), qsizetype(name.size()))));
  }
  optional(tr.specialProxy(), qs(m.specialProxy));
  optional(tr.specialRules(), qs(m.specialRules));
  return rows;
}

// TrackerPageBase

TrackerPageBase::TrackerPageBase(QObject* parent) : QObject(parent) {}

state::Clock& TrackerPageBase::clock() const { return clock_ ? *clock_ : state::appClock(); }

void TrackerPageBase::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  refilter();
  emit filterChanged();
}

void TrackerPageBase::setKeywords(const QStringList& keywords) {
  if (keywords == keywords_) return;
  keywords_ = keywords;
  refilter();
  emit filterChanged();
}

void TrackerPageBase::setAutoScrollToEnd(bool on) {
  if (on == autoScroll_) return;
  autoScroll_ = on;
  emit filterChanged();
}

void TrackerPageBase::setWindow(QQuickWindow* window) {
  if (window == window_) return;
  window_ = window;
  emit windowChanged();
}

void TrackerPageBase::setTrackerInfos(std::vector<models::TrackerInfo> infos) {
  all_ = std::move(infos);
  refilter();
}

void TrackerPageBase::refilter() { model_.update(shownTrackerInfos(all_, keywords_, query_), clock().now()); }

// Runs `then` once, by the first route that applies: the afterFrame_ hook, the window's
// frameSwapped signal, or a zero-length timer when there is no window. The closure is wrapped
// first, so on each route it does nothing once the page is gone.
void TrackerPageBase::afterFrame(std::function<void()> then) {
  QPointer<TrackerPageBase> self(this);
  auto guarded = [self, then = std::move(then)] {
    if (self) then();
  };
  if (afterFrame_) {
    afterFrame_(std::move(guarded));
    return;
  }
  if (window_) {
    // The handler has to disconnect itself, but the connection exists only after connect returns,
    // so a shared handle is filled then and read when the signal arrives. frameSwapped can be
    // emitted on the render thread; the queued connection brings the call to the page's thread.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(window_, &QQuickWindow::frameSwapped, this, [once, guarded] {
      QObject::disconnect(*once);
      guarded();
    }, Qt::QueuedConnection);
    // An idle scene may draw no frames, so one is requested; otherwise `then` could wait
    // indefinitely.
    window_->update();
    return;
  }
  clock().startTimer(std::chrono::milliseconds(0), std::move(guarded));
}

QVariantMap TrackerPageBase::details(int index) const {
  const auto& infos = model_.infos();
  // The index counts in the filtered model, not in all_. A negative one, or 3 in a list of 3,
  // gives an empty map.
  if (index < 0 || std::size_t(index) >= infos.size()) return {};
  const models::TrackerInfo& info = infos[std::size_t(index)];
  QStringList chains;
  for (const auto& c : info.chains) chains.push_back(qs(c));
  return {{QStringLiteral("rows"), connectionDetailRows(info)}, {QStringLiteral("chains"), chains},
          {QStringLiteral("proxyChainsLabel"), l10n::currentAppLocalizations().proxyChains()}};
}

// ConnectionsPageState

ConnectionsPageState::ConnectionsPageState(QObject* parent) : TrackerPageBase(parent) {}

ConnectionsPageState::~ConnectionsPageState() {
  if (timer_) clock().cancelTimer(timer_);
}

ConnectionsServices& ConnectionsPageState::services() {
  // Defaults are installed on first use and only getConnections is tested: a replacement set must
  // fill that one, or all three are overwritten.
  if (!services_.getConnections) {
    services_.getConnections = [] { return corelink::CoreClient::instance().getConnections(); };
    services_.closeConnections = [] { return corelink::CoreClient::instance().closeConnections(); };
    services_.closeConnection = [](std::string id) { return corelink::CoreClient::instance().closeConnection(id); };
  }
  return services_;
}

void ConnectionsPageState::start() {
  // A second call would start another polling loop beside the first.
  if (started_) return;
  started_ = true;
  afterFrame([this] { auto run = pass(); });
}

// Fetches once and replaces the list. An exception leaves `result` without a value, and the old
// rows stay. The page may be destroyed during the await, so self is tested before a member is
// touched.
QCoro::Task<void> ConnectionsPageState::refreshConnections() {
  QPointer<ConnectionsPageState> self(this);
  std::optional<std::vector<models::TrackerInfo>> result;
  try {
    auto call = services().getConnections();
    result = co_await std::move(call);
  } catch (...) {
    // No readable reply: the list stays as it is.
  }
  if (!self || !result) co_return;
  setTrackerInfos(std::move(*result));
}

// One round of the polling loop. The timer starts only after the refresh has ended, so a slow
// reply stretches the interval instead of letting rounds overlap. A failed fetch does not stop the
// loop, since refreshConnections swallows the exception.
QCoro::Task<void> ConnectionsPageState::pass() {
  QPointer<ConnectionsPageState> self(this);
  co_await refreshConnections();
  if (!self) co_return;
  timer_ = clock().startTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshInterval), [self] {
    if (!self) return;
    // Cleared once the timer has fired, so the destructor cancels only a timer that is still
    // pending.
    self->timer_ = 0;
    self->afterFrame([self] { auto run = self->pass(); });
  });
}

// Starts both tasks and waits for neither; unlike in closeOne, the refresh goes out without
// waiting for the close to be answered.
void ConnectionsPageState::closeAll() {
  auto close = services().closeConnections();
  auto refresh = refreshConnections();
}

void ConnectionsPageState::close(const QString& id) { auto run = closeOne(id.toStdString()); }

// `id` is taken by value, since the coroutine can outlive the call in close and a reference would
// dangle. The refresh follows even when closing threw.
QCoro::Task<void> ConnectionsPageState::closeOne(std::string id) {
  QPointer<ConnectionsPageState> self(this);
  try {
    auto call = services().closeConnection(std::move(id));
    (void)co_await std::move(call);
  } catch (...) {
    // The next pass shows the true state.
  }
  if (!self) co_return;
  co_await refreshConnections();
}

// RequestsPageState

RequestsPageState::RequestsPageState(QObject* parent) : TrackerPageBase(parent) {
  container_ = state::qml::stateContainer();
  throttler_ = &state::KeyedThrottler::instance();
  bind();
}

RequestsPageState::RequestsPageState(state::ProviderContainer& container, state::KeyedThrottler& throttler,
                                     QObject* parent)
    : TrackerPageBase(parent), container_(&container), throttler_(&throttler) {
  bind();
}

RequestsPageState::~RequestsPageState() = default;

// The current list is shown at once, without throttle or frame delay; later ones are only recorded
// in last_ and wait for throttled.
void RequestsPageState::bind() {
  if (!container_) return;
  last_ = container_->read(state::requestsProvider).items().items();
  setTrackerInfos(last_);
  subscription_ = container_->listen<models::BoundedList<models::TrackerInfo>>(
      state::requestsProvider, [this](const auto&, const models::BoundedList<models::TrackerInfo>& now) {
        // Stored outside the throttled closure, so whichever call the throttler runs picks up the
        // newest list rather than the one it was queued with.
        last_ = now.items().items();
        QPointer<RequestsPageState> self(this);
        throttler_->call(models::FunctionTag::requests, [self] {
          if (self) self->throttled();
        }, false, kThrottle);
      });
}

void RequestsPageState::throttled() {
  if (last_ == trackerInfos()) return;
  afterFrame([this] {
    ++updates_;
    // last_ is read here, after the frame, so changes that arrived meanwhile are included.
    setTrackerInfos(last_);
  });
}

// LogsPageState

LogsPageState::LogsPageState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  throttler_ = &state::KeyedThrottler::instance();
  bind();
}

LogsPageState::LogsPageState(state::ProviderContainer& container, state::KeyedThrottler& throttler, QObject* parent)
    : QObject(parent), container_(&container), throttler_(&throttler) {
  bind();
}

LogsPageState::~LogsPageState() = default;

void LogsPageState::bind() {
  if (!container_) return;
  last_ = container_->read(state::logsProvider).items().items();
  logs_ = last_;
  refilter();
  subscription_ = container_->listen<models::BoundedList<models::Log>>(
      state::logsProvider, [this](const auto&, const models::BoundedList<models::Log>& now) {
        std::vector<models::Log> items = now.items().items();
        if (items == last_) return;
        last_ = std::move(items);
        QPointer<LogsPageState> self(this);
        throttler_->call(models::FunctionTag::logs, [self] {
          if (self) self->throttled();
        }, false, kThrottle);
      });
}

// Moves last_, the newest entries, into logs_, the ones on display. The routes are those of
// TrackerPageBase::afterFrame; apply carries its own guard and copies last_ when it runs, not when
// it is scheduled.
void LogsPageState::throttled() {
  if (last_ == logs_) return;
  QPointer<LogsPageState> self(this);
  auto apply = [self] {
    if (!self) return;
    ++self->updates_;
    self->logs_ = self->last_;
    self->refilter();
  };
  if (afterFrame_) {
    afterFrame_(apply);
  } else if (window_) {
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(window_, &QQuickWindow::frameSwapped, this, [once, apply] {
      QObject::disconnect(*once);
      apply();
    }, Qt::QueuedConnection);
    window_->update();
  } else {
    (clock_ ? *clock_ : state::appClock()).startTimer(std::chrono::milliseconds(0), apply);
  }
}

void LogsPageState::refilter() {
  QVariantList shown;
  for (const models::Log& log : shownLogs(logs_, keywords_, query_)) {
    shown.push_back(QVariantMap{{QStringLiteral("level"), logLevelName(log.logLevel)},
                                {QStringLiteral("payload"), qs(log.payload)},
                                {QStringLiteral("dateTime"), qs(log.dateTime)}});
  }
  shown_ = std::move(shown);
  emit logsChanged();
}

void LogsPageState::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  refilter();
  emit filterChanged();
}

void LogsPageState::setKeywords(const QStringList& keywords) {
  if (keywords == keywords_) return;
  keywords_ = keywords;
  refilter();
  emit filterChanged();
}

void LogsPageState::setAutoScrollToEnd(bool on) {
  if (on == autoScroll_) return;
  autoScroll_ = on;
  emit filterChanged();
}

void LogsPageState::setWindow(QQuickWindow* window) {
  if (window == window_) return;
  window_ = window;
  emit windowChanged();
}

// Exports the container's whole log list, whatever the filter or a pending throttle shows. Returns
// true when a target was chosen and false when none was; file errors are thrown. The text is built
// on a pool thread from a copy, so the page stays responsive.
QCoro::Task<bool> LogsPageState::exportLogs() {
  const std::vector<models::Log> all =
      container_ ? container_->read(state::logsProvider).items().items() : std::vector<models::Log>{};
  // Named first: g++ 12 destroys a copying closure inside a co_await twice.
  QFuture<QByteArray> building = QtConcurrent::run([all] { return logsExportText(all); });
  QByteArray text = co_await std::move(building);
  const QString dir = !export_.tempDir.isEmpty() ? export_.tempDir
                                                 : QDir(state::AppPaths::instance().getHomeDirPath()).filePath(
                                                       QStringLiteral("temp"));
  if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create the temporary folder");
  // Milliseconds plus the page's address in hex keep names apart when two pages export in the same
  // millisecond; NewOnly refuses an existing file.
  const QString path = QDir(dir).filePath(QStringLiteral("logs-export-") +
                                          QString::number(QDateTime::currentMSecsSinceEpoch()) + u'-' +
                                          QString::number(quintptr(this), 16));
  // Deletes the temporary file on success, on no choice and on a throw alike. It is declared
  // outside the block that holds the QFile, so the file is closed before removal.
  struct Remove {
    QString path;
    ~Remove() { QFile::remove(path); }
  } remove{path};
  QByteArray bytes;
  {
    QFile file(path);
    // A short write counts as a failure, and flush brings out errors still held in the buffer
    // before the file is read back.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(text) != text.size() || !file.flush())
      throw std::runtime_error(file.errorString().toStdString());
    file.close();
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
    bytes = file.readAll();
  }
  const QString name = logsExportFileName((clock_ ? *clock_ : state::appClock()).now());
  std::optional<QString> chosen;
  // The hook gets the bytes and the suggested name; the picker only returns a path, so the bytes
  // are written here.
  if (export_.save) {
    chosen = export_.save(bytes, name);
  } else {
    platform::DialogFilePicker picker;
    const QString start = picker.downloadsDir().value_or(QDir::homePath());
    chosen = picker.saveFile(start, name);
    if (chosen) {
      QFile out(*chosen);
      if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size())
        throw std::runtime_error(out.errorString().toStdString());
    }
  }
  co_return chosen.has_value();
}

// Runs exportLogs under the global error report and confirms success in a dialog. `exported` is
// shared because the job returns nothing and its outcome is needed after the wait.
void LogsPageState::exportFromPage() {
  QPointer<LogsPageState> self(this);
  auto run = [self]() -> QCoro::Task<void> {
    auto& global = state::GlobalAppState::instance();
    auto exported = std::make_shared<bool>(false);
    state::ErrorReport report;
    report.title = l10n::currentAppLocalizations().exportLogs();
    report.showAsNotice = false;
    auto job = [self, exported]() -> QCoro::Task<void> {
      if (!self) co_return;
      *exported = co_await self->exportLogs();
    };
    const bool ok = co_await global.runWithErrorReport(job, report);
    // Choosing no target is not an error but leaves `exported` false, so no success dialog
    // follows.
    if (!ok || !*exported) co_return;
    const auto& tr = l10n::currentAppLocalizations();
    auto shown = ui_kit::showConfirmDialog(tr.exportSuccess(), tr.tip(), false);
  };
  auto task = run();
}

}  // namespace tarvolen::screens::connections
