// The states of the connections, requests and logs pages: their entries, the keyword and search filter, and how
// each follows its source (the core asked once a second, the request and log lists throttled to one update per
// 300 ms). Work that outlives a page finds it gone and does nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

#include "app/models/core_data.h"
#include "app/screens/connections/tracker_list_model.h"
#include "app/state/container/container.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {
class KeyedThrottler;
}

namespace tarvolen::screens::connections {

// The details view's rows of one connection, [{label, value}] in their order; rows with nothing to say are left
// out (the proxy chains are shown apart).
QVariantList connectionDetailRows(const models::TrackerInfo& info);

// Runs `then` after the next frame of the page (a test runs it when it likes).
using AfterFrame = std::function<void(std::function<void()> then)>;

// The keyword and search filter both list pages share, applied to `all` into `model`.
class TrackerPageBase : public QObject {
  Q_OBJECT
  Q_PROPERTY(TrackerListModel* model READ model CONSTANT)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filterChanged)
  Q_PROPERTY(QStringList keywords READ keywords WRITE setKeywords NOTIFY filterChanged)
  Q_PROPERTY(bool autoScrollToEnd READ autoScrollToEnd WRITE setAutoScrollToEnd NOTIFY filterChanged)
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)

 public:
  explicit TrackerPageBase(QObject* parent = nullptr);

  TrackerListModel* model() { return &model_; }
  const std::vector<models::TrackerInfo>& trackerInfos() const { return all_; }
  QString query() const { return query_; }
  void setQuery(const QString& query);
  QStringList keywords() const { return keywords_; }
  void setKeywords(const QStringList& keywords);
  bool autoScrollToEnd() const { return autoScroll_; }
  void setAutoScrollToEnd(bool on);
  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);

  void setAfterFrame(AfterFrame afterFrame) { afterFrame_ = std::move(afterFrame); }
  void setClock(state::Clock* clock) { clock_ = clock; }
  // The details of the shown row `row`: {title, rows: [{label, value}], chains}.
  Q_INVOKABLE QVariantMap details(int row) const;

 signals:
  void filterChanged();
  void windowChanged();

 protected:
  void setTrackerInfos(std::vector<models::TrackerInfo> infos);
  void afterFrame(std::function<void()> then);
  state::Clock& clock() const;
  void refilter();

 private:
  TrackerListModel model_;
  std::vector<models::TrackerInfo> all_;
  QString query_;
  QStringList keywords_;
  bool autoScroll_ = true;
  QPointer<QQuickWindow> window_;
  AfterFrame afterFrame_;
  state::Clock* clock_ = nullptr;
};

struct ConnectionsServices {
  // The open connections; a throw is no readable reply.
  std::function<QCoro::Task<std::vector<models::TrackerInfo>>()> getConnections;
  std::function<QCoro::Task<bool>()> closeConnections;
  std::function<QCoro::Task<bool>(std::string id)> closeConnection;
};

class ConnectionsPageState : public TrackerPageBase {
  Q_OBJECT
  QML_ELEMENT

 public:
  static constexpr std::chrono::seconds kRefreshInterval{1};
  explicit ConnectionsPageState(QObject* parent = nullptr);
  ~ConnectionsPageState() override;

  // The core client's calls unless a test sets others.
  void setServices(ConnectionsServices services) { services_ = std::move(services); }
  // After the page's first frame: the refresh loop, one pass in flight, the next 1 s after a pass ends.
  Q_INVOKABLE void start();
  // The core's open connections replace the list; no readable reply leaves it as it is.
  QCoro::Task<void> refreshConnections();
  // Sends closeConnections and refreshes at once, not waiting for the answer.
  Q_INVOKABLE void closeAll();
  // Closes the connection and refreshes once the core has answered.
  Q_INVOKABLE void close(const QString& id);

 private:
  QCoro::Task<void> pass();
  QCoro::Task<void> closeOne(std::string id);
  ConnectionsServices& services();

  ConnectionsServices services_;
  bool started_ = false;
  state::Clock::TimerId timer_ = 0;
};

// Mirrors requestsProvider: each change is kept and, throttled to one per 300 ms, shown after the next frame
// unless the list is unchanged.
class RequestsPageState : public TrackerPageBase {
  Q_OBJECT
  QML_ELEMENT

 public:
  static constexpr std::chrono::milliseconds kThrottle{300};
  explicit RequestsPageState(QObject* parent = nullptr);
  // A test's container and throttler.
  RequestsPageState(state::ProviderContainer& container, state::KeyedThrottler& throttler, QObject* parent = nullptr);
  ~RequestsPageState() override;

  int listUpdates() const { return updates_; }

 private:
  void bind();
  void throttled();

  state::ProviderContainer* container_ = nullptr;
  state::KeyedThrottler* throttler_ = nullptr;
  state::Subscription subscription_;
  std::vector<models::TrackerInfo> last_;
  int updates_ = 0;
};

struct LogsExportServices {
  // The chosen path, or none when the user cancels; handed the bytes and the suggested name.
  std::function<std::optional<QString>(const QByteArray& bytes, const QString& suggestedName)> save;
  // Where the temporary file goes.
  QString tempDir;
};

class LogsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList logs READ logs NOTIFY logsChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filterChanged)
  Q_PROPERTY(QStringList keywords READ keywords WRITE setKeywords NOTIFY filterChanged)
  Q_PROPERTY(bool autoScrollToEnd READ autoScrollToEnd WRITE setAutoScrollToEnd NOTIFY filterChanged)
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)

 public:
  static constexpr std::chrono::milliseconds kThrottle{300};
  explicit LogsPageState(QObject* parent = nullptr);
  LogsPageState(state::ProviderContainer& container, state::KeyedThrottler& throttler, QObject* parent = nullptr);
  ~LogsPageState() override;

  // The shown entries: [{level, payload, dateTime}].
  QVariantList logs() const { return shown_; }
  const std::vector<models::Log>& entries() const { return logs_; }
  QString query() const { return query_; }
  void setQuery(const QString& query);
  QStringList keywords() const { return keywords_; }
  void setKeywords(const QStringList& keywords);
  bool autoScrollToEnd() const { return autoScroll_; }
  void setAutoScrollToEnd(bool on);
  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);
  void setAfterFrame(AfterFrame afterFrame) { afterFrame_ = std::move(afterFrame); }
  void setExportServices(LogsExportServices services) { export_ = std::move(services); }
  void setClock(state::Clock* clock) { clock_ = clock; }
  int listUpdates() const { return updates_; }

  // Every kept entry (not only the shown ones) into a file the user places; true when saved, false when
  // cancelled, a throw for a failure. The temporary file is gone afterwards either way.
  QCoro::Task<bool> exportLogs();
  // The save-as action: the export through the guarded runner, then "Export Success".
  Q_INVOKABLE void exportFromPage();

 signals:
  void logsChanged();
  void filterChanged();
  void windowChanged();

 private:
  void bind();
  void throttled();
  void refilter();

  state::ProviderContainer* container_ = nullptr;
  state::KeyedThrottler* throttler_ = nullptr;
  state::Subscription subscription_;
  std::vector<models::Log> last_;
  std::vector<models::Log> logs_;
  QVariantList shown_;
  QString query_;
  QStringList keywords_;
  bool autoScroll_ = true;
  QPointer<QQuickWindow> window_;
  AfterFrame afterFrame_;
  LogsExportServices export_;
  state::Clock* clock_ = nullptr;
  int updates_ = 0;
};

}  // namespace tarvolen::screens::connections
