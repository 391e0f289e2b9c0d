// The start-up: the bootstrap screen's status line while the native bridge comes up, the messages of the system's
// language are loaded, the preference file is checked and the local state is loaded; then the root frame, or an
// error page (with Retry for a storage failure). ShellState is what the one window's QML shows.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "app/l10n/messages.h"

namespace tarvolen::models {
struct AppState;
struct Config;
struct WindowProps;
}  // namespace tarvolen::models
namespace tarvolen::database {
struct MigrationData;
}
namespace tarvolen::state {
class Clock;
class PreferencesService;
}  // namespace tarvolen::state
namespace tarvolen::ui_kit {
class NoticeOverlayState;
}
namespace tarvolen::secret {
class Protector;
}

namespace tarvolen::shell {

inline constexpr const char* kStatusStarting = "正在启动Tarvolen...";
inline constexpr const char* kStatusCore = "正在初始化核心...";
inline constexpr const char* kStatusServiceConfig = "正在读取服务配置...";
inline constexpr const char* kStatusLocalData = "正在加载本地数据...";
inline constexpr const char* kStatusFailed = "启动失败";
inline constexpr std::chrono::milliseconds kBridgeLimit{8000};
inline constexpr quint32 kDefaultAccentColor = 0xFF356FF6;

// A stored language: one part is a language, two are language and country, three add the script in the middle.
// Any other count, or an empty part, gives none.
std::optional<l10n::LocaleTag> parseLocaleTag(const std::optional<std::string>& text);

// The start-up's text form of a failure, and whether it is a storage failure (which offers Retry).
struct StartupFailure {
  bool storage = false;
  std::string error;
  std::string trace;
};

// "=== ERROR ===\n<error>\n\n=== STACK TRACE ===\n<trace>", both passed through the host redaction.
QString errorDetailsText(const StartupFailure& failure);

class ShellState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_PROPERTY(QString view READ view NOTIFY viewChanged)
  Q_PROPERTY(QString bootstrapStatus READ bootstrapStatus NOTIFY bootstrapStatusChanged)
  Q_PROPERTY(bool storageFailure READ storageFailure NOTIFY viewChanged)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY viewChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
  Q_PROPERTY(QString stackTrace READ stackTrace NOTIFY viewChanged)
  Q_PROPERTY(QObject* notices READ notices CONSTANT)
  // The root's window manager (title bar, hover, Ctrl+W); null until the root comes up.
  Q_PROPERTY(QObject* windowManager READ windowManager NOTIFY windowManagerChanged)

 public:
  ShellState(state::Clock& clock, QObject* parent = nullptr);
  ~ShellState() override;

  // "bootstrap", "error" or "root".
  QString view() const { return view_; }
  QString bootstrapStatus() const { return status_; }
  bool storageFailure() const { return failure_ && failure_->storage; }
  bool canRetry() const { return storageFailure() && static_cast<bool>(retry_); }
  QString errorText() const;
  QString stackTrace() const;
  QObject* notices() const;
  ui_kit::NoticeOverlayState& noticeState() const { return *notices_; }
  const std::optional<StartupFailure>& failure() const { return failure_; }
  // Every status line set, in order (the bootstrap screen shows the last).
  const std::vector<QString>& statusHistory() const { return statusHistory_; }

  QObject* windowManager() const { return windowManager_; }
  void setWindowManager(QObject* manager) {
    windowManager_ = manager;
    emit windowManagerChanged();
  }

  void setBootstrapStatus(const QString& status);
  void showBootstrap();
  void showRoot();
  void showFailure(StartupFailure failure, std::function<void()> retry);

  Q_INVOKABLE void retry();
  // Puts the error details on the clipboard; the page then says "Error details copied to clipboard".
  Q_INVOKABLE void copyErrorDetails();
  void setClipboard(std::function<void(const QString&)> clipboard) { clipboard_ = std::move(clipboard); }

 signals:
  void viewChanged();
  void bootstrapStatusChanged();
  void detailsCopied();
  void windowManagerChanged();

 private:
  void setView(const QString& view);
  QObject* windowManager_ = nullptr;
  QString view_ = QStringLiteral("bootstrap");
  QString status_;
  std::vector<QString> statusHistory_;
  std::optional<StartupFailure> failure_;
  std::function<void()> retry_;
  std::function<void(const QString&)> clipboard_;
  ui_kit::NoticeOverlayState* notices_;
};

// What the start-up needs of the process around it.
class StartupHost {
 public:
  virtual ~StartupHost() = default;
  // Loads the native bridge; a text on failure.
  virtual QCoro::Task<std::expected<void, std::string>> initNativeBridge() = 0;
  virtual l10n::LocaleTag systemLocale() = 0;
  virtual state::PreferencesService& preferences() = 0;
  virtual const secret::Protector& protector() = 0;
  // The legacy rows, in one batch (a failure writes nothing).
  virtual QCoro::Task<std::expected<void, std::string>> importMigrationData(database::MigrationData data) = 0;
  // Makes the provider container (once per run) and loads the profiles into it.
  virtual QCoro::Task<std::expected<void, std::string>> installState(const models::AppState& appState,
                                                                     const models::Config& config) = 0;
  // The operating system's major version, or a text when it cannot be read.
  virtual std::expected<int, std::string> osMajorVersion() = 0;
  virtual bool showBootstrapWindow() = 0;
  // Places the main window (the saved placement first) and gives its actual placement; a text on failure.
  virtual std::expected<std::optional<models::WindowProps>, std::string> bringUpMainWindow(
      const models::WindowProps& saved) = 0;
  virtual void prepareErrorWindow() = 0;
  virtual void logInfo(const QString& line) = 0;
  virtual void logWarning(const QString& line) = 0;
  // The cached or built-in service configuration applied, its remote refresh started; a text on failure.
  virtual QCoro::Task<std::expected<void, std::string>> resolveServiceConfig() { co_return std::expected<void, std::string>(); }
};

class StartupSequence {
 public:
  StartupSequence(ShellState& shell, StartupHost& host, state::Clock& clock);
  ~StartupSequence();

  // The whole sequence; never fails: every failure ends on the error page. Also the storage page's Retry.
  QCoro::Task<void> runStartup();
  // The failure shown when the instance lock could not be made (no start-up ran).
  void showLockFailure(const std::string& error);

 private:
  struct Bridge;
  QCoro::Task<std::expected<void, StartupFailure>> steps();
  QCoro::Task<std::expected<models::Config, StartupFailure>> loadConfig();
  QCoro::Task<std::expected<models::Config, std::string>> migrateStoredData(database::MigrationData data);
  int windowsMajorVersion();

  ShellState& shell_;
  StartupHost& host_;
  state::Clock& clock_;
  std::shared_ptr<Bridge> bridge_;
  bool running_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace tarvolen::shell
