// The application's client of the helper service: its loopback HTTP interface (start and stop the core) and the
// check that the installed service is the expected one and runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include "platform/service/helper_service.h"

class QObject;

namespace tarvolen::corelink {

inline constexpr quint16 kHelperPort = 47891;
inline constexpr char kHelperTokenHeader[] = "X-Dravo-Token";

// The access token: the "helper/accessToken" setting, else the "helper-token" file the helper's installation
// left beside the application; empty when neither is there.
QByteArray helperAccessToken();

class HelperClient {
 public:
  // `accessToken` is asked at each request; `port` is on 127.0.0.1.
  explicit HelperClient(std::function<QByteArray()> accessToken = helperAccessToken, quint16 port = kHelperPort);
  ~HelperClient();

  // The reply text of a POST (status 200), or none with lastError set. A JSON body when given.
  QCoro::Task<std::optional<QString>> request(QString path, std::optional<QByteArray> body = std::nullopt);
  // The helper accepted the start of `corePath` with `argument`.
  QCoro::Task<bool> startCore(QString corePath, QString argument);
  QCoro::Task<bool> stopCore();
  const std::optional<QString>& lastError() const { return lastError_; }

  // Each phase of a request has its own limit.
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds sendTimeout{2000};
  std::chrono::milliseconds startReceiveTimeout{15000};
  std::chrono::milliseconds receiveTimeout{2000};

 private:
  void setLastError(QString text);

  std::function<QByteArray()> accessToken_;
  quint16 port_;
  std::unique_ptr<QObject> sockets_;  // each request's socket; before alive_, whose end comes first
  std::optional<QString> lastError_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The helper's state against the expected executable; a failed query is logged and counts as none.
service::WindowsHelperServiceStatus queryHelperStatus(service::ServiceQuery& query, const QString& expectedPath);
// The same on a worker thread (the service manager's query blocks); `query` must outlive the wait.
QCoro::Task<service::WindowsHelperServiceStatus> queryHelperStatusOffThread(service::ServiceQuery& query,
                                                                           QString expectedPath);
// "tarvolenHelperService" beside the application's executable.
QString helperExecutablePath();

}  // namespace tarvolen::corelink
