// What the application checks of the installed helper service: its configured command line, account and state,
// read from systemd here, and whether it is the expected program.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include <QString>

namespace tarvolen::service {

inline constexpr char kHelperServiceName[] = "tarvolenHelperService";
// The account the helper must run under on this system.
inline constexpr char kHelperAccount[] = "root";

// Service states as the service layer numbers them (running 4, start pending 2, stop pending 3, stopped 1).
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;

struct HelperServiceConfig {
  QString binaryPath;  // the command line; the executable quoted
  QString account;
  std::uint32_t state = 0;
  std::uint32_t exitCode = 0;
};

enum class WindowsHelperServiceStatus { none, mismatched, running, transitioning, stopped };
// "WindowsHelperServiceStatus." and the member name.
QString statusText(WindowsHelperServiceStatus status);

// A failed query of the service manager: what failed and the system's code.
struct ServiceQueryError {
  QString message;
  int code = 0;
};

// The executable of a service command line: the text in leading double quotes, else up to the first ".exe"
// followed by white space or the end; none without either.
std::optional<QString> parseServiceBinaryPath(const QString& commandLine);
WindowsHelperServiceStatus classifyHelperService(const std::optional<HelperServiceConfig>& config,
                                                 const QString& expectedPath,
                                                 const QString& expectedAccount = QString::fromLatin1(kHelperAccount));

// "Key=Value" lines of `systemctl show`; a line without "=" is skipped, the last of a repeated key holds.
std::map<QString, QString> parseSystemdProperties(const QString& text);
// The config of a unit's properties; none when the unit is not found. An ExecStart without a path is a
// command line that names no executable.
std::optional<HelperServiceConfig> helperConfigFromSystemd(const std::map<QString, QString>& properties);

class ServiceQuery {
 public:
  virtual ~ServiceQuery() = default;
  // The helper's config, none when it is not installed.
  virtual std::expected<std::optional<HelperServiceConfig>, ServiceQueryError> queryHelperServiceConfig() = 0;
};

// Asks systemd through `systemctl show` (path injectable); a short blocking call.
class SystemdServiceQuery final : public ServiceQuery {
 public:
  explicit SystemdServiceQuery(QString systemctl = QStringLiteral("systemctl"),
                               QString unit = QString::fromLatin1(kHelperServiceName) + QStringLiteral(".service"));
  std::expected<std::optional<HelperServiceConfig>, ServiceQueryError> queryHelperServiceConfig() override;

 private:
  QString systemctl_;
  QString unit_;
};

}  // namespace tarvolen::service
