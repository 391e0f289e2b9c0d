// The application's HTTP service as the start-up fills it: the application version and the description of the
// operating system that its User-Agent carries. The description is resolved once per service; later calls share
// the first one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkProxyFactory;

namespace platform::os {
struct DeviceInfo;
}  // namespace platform::os

namespace tarvolen::state {

class Clock;
template <class T>
class OneShot;

struct SystemDescription {
  QString name;
  QString detail;  // always empty here
  QString architecture;
  friend bool operator==(const SystemDescription&, const SystemDescription&) = default;
};

inline constexpr std::chrono::milliseconds kSystemDescriptionLimit{2000};

// The part of an ABI name after its last "_" ("linux_x64" gives "x64").
QString architectureOf(std::string_view abiName);
// "linux " and the kernel's release text as the system reports it; no detail; the build's architecture.
SystemDescription fallbackOsInfo(const QString& kernelRelease, std::string_view abiName);
SystemDescription fallbackOsInfo();
// A device report that names its distribution: "<distribution> Kernel <major>.<minor>.<patch>"; any other report
// gives the fallback.
SystemDescription describeLinuxSystem(const ::platform::os::DeviceInfo& info, const SystemDescription& fallback);

// A text fetched for the user's editors (an import into the code editor): https only, certificates checked,
// redirects only to https, at most 20971520 bytes; the body as UTF-8 text ("" for none). Fails otherwise.
inline constexpr std::int64_t kFetchTextLimit = 20971520;
QCoro::Task<QString> fetchText(QNetworkAccessManager& client, QString url);

class AppHttpService {
 public:
  using DeviceQuery = std::function<QCoro::Task<std::expected<::platform::os::DeviceInfo, std::string>>()>;

  // `query` asks the device information (default: the platform's, on a worker thread); `fallback` is what stands
  // until it answers.
  explicit AppHttpService(Clock& clock, DeviceQuery query = {}, std::optional<SystemDescription> fallback = {});
  ~AppHttpService();
  AppHttpService(const AppHttpService&) = delete;
  AppHttpService& operator=(const AppHttpService&) = delete;

  void setAppVersion(QString version) { appVersion_ = std::move(version); }
  const QString& appVersion() const { return appVersion_; }
  // None until resolveSystemDescription first runs.
  const std::optional<SystemDescription>& systemDescription() const { return description_; }

  // Stores the fallback at once, then the device report when it answers within 2 s; a slower or failing query
  // keeps the fallback. The query runs once: every call waits for the first one's end.
  QCoro::Task<void> resolveSystemDescription();

  // The application's HTTP clients, each made here on first use and owned here. The app's own chooses its proxy
  // per request by findProxyForUrl. A client with a routing rule of its own (the subscriptions' "use proxy"
  // setting) is one per rule name, made with the factory `makeRule` gives (owned by the client); the rule's
  // owner outlives the requests it routes.
  QNetworkAccessManager& appClient();
  // fetchText on the app's own client.
  QCoro::Task<QString> fetchText(QString url);
  // The public-IP lookups' client: a browser's User-Agent, routed by the application's global proxy choice.
  QNetworkAccessManager& ipLookupClient();
  // The panel client's: routed as the app's own, but untimed, since the panel keeps its own phase time-outs on
  // the application clock (a second, real-time limit would end its requests under a virtual one).
  QNetworkAccessManager& panelClient();
  QNetworkAccessManager& routedClient(const QString& rule, const std::function<QNetworkProxyFactory*()>& makeRule);

 private:
  static QCoro::Task<void> runQuery(AppHttpService* self, std::weak_ptr<bool> alive,
                                    std::shared_ptr<OneShot<bool>> done);

  Clock& clock_;
  DeviceQuery query_;
  SystemDescription fallback_;
  QString appVersion_;
  std::optional<SystemDescription> description_;
  std::shared_ptr<OneShot<bool>> resolved_;
  std::unique_ptr<QNetworkAccessManager> ipLookupClient_;
  std::unique_ptr<QNetworkAccessManager> appClient_;
  std::unique_ptr<QNetworkAccessManager> panelClient_;
  std::map<QString, std::unique_ptr<QNetworkAccessManager>> routedClients_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::state
