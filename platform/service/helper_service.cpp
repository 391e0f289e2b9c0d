/*
 * Reads the helper service's setup from systemd and judges whether it is the expected program.
 * SystemdServiceQuery runs `systemctl show`, parseSystemdProperties makes a map of the output, and
 * helperConfigFromSystemd builds a quoted command line, an account and a state number from it.
 * classifyHelperService takes the executable back out of that command line, so the quoting and
 * parseServiceBinaryPath must stay in step. A failed query is an error, while a unit that is not
 * found is an empty config and classifies as none.
 */
#include "platform/service/helper_service.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>

namespace tarvolen::service {

QString statusText(WindowsHelperServiceStatus status) {
  // Indexed by the enum's number, so the order must follow the enum; the assert checks only the
  // count (stopped is 4, so 5 names).
  static const char* const names[] = {"none", "mismatched", "running", "transitioning", "stopped"};
  static_assert(std::size(names) == static_cast<std::size_t>(WindowsHelperServiceStatus::stopped) + 1);
  return QStringLiteral("WindowsHelperServiceStatus.") + QString::fromLatin1(names[static_cast<int>(status)]);
}

std::optional<QString> parseServiceBinaryPath(const QString& commandLine) {
  const QString text = commandLine.trimmed();
  if (text.startsWith(u'"')) {
    const auto close = text.indexOf(u'"', 1);
    // A close of 1 means empty quotes and -1 that they never end; neither gives a path.
    if (close > 1) return text.mid(1, close - 1);
    return std::nullopt;
  }
  // The lookahead passes over an ".exe" inside a name: `C:\a.exe.d\h.exe -x` gives
  // `C:\a.exe.d\h.exe`.
  static const QRegularExpression exe(QStringLiteral("\\.exe(?=\\s|$)"), QRegularExpression::CaseInsensitiveOption);
  const auto m = exe.match(text);
  if (!m.hasMatch()) return std::nullopt;
  return text.left(m.capturedEnd());
}

namespace {

QString normalisedPath(QString path) {
  // Must come before cleanPath, which outside Windows takes a backslash for an ordinary character
  // and would not resolve `a\..\h`.
  path.replace(u'\\', u'/');
  return QDir::cleanPath(path).toLower();
}

}  // namespace

WindowsHelperServiceStatus classifyHelperService(const std::optional<HelperServiceConfig>& config,
                                                 const QString& expectedPath, const QString& expectedAccount) {
  using S = WindowsHelperServiceStatus;
  if (!config) return S::none;
  const auto path = parseServiceBinaryPath(config->binaryPath);
  // Path and account are checked before the state, so a running service with another program is
  // mismatched, not running.
  if (!path || normalisedPath(*path) != normalisedPath(expectedPath)) return S::mismatched;
  if (config->account.toLower() != expectedAccount.toLower()) return S::mismatched;
  switch (config->state) {
    case kStateRunning: return S::running;
    case kStateStartPending:
    case kStateStopPending: return S::transitioning;
    default: return S::stopped;
  }
}

std::map<QString, QString> parseSystemdProperties(const QString& text) {
  std::map<QString, QString> out;
  for (const QString& line : text.split(u'\n')) {
    // Only the first "=" splits the line, as an ExecStart value holds more of them.
    const auto eq = line.indexOf(u'=');
    if (eq <= 0) continue;
    QString value = line.mid(eq + 1);
    if (value.endsWith(u'\r')) value.chop(1);
    out[line.left(eq).trimmed()] = value;
  }
  return out;
}

namespace {

QString property(const std::map<QString, QString>& p, const char* key) {
  auto it = p.find(QString::fromLatin1(key));
  return it == p.end() ? QString() : it->second;
}

// A field "name=value" of systemd's ExecStart record "{ path=... ; argv[]=... ; ... }" (fields end at " ; ").
QString execField(const QString& record, const QString& name) {
  const QString marker = name + u'=';
  qsizetype at = 0;
  while ((at = record.indexOf(marker, at)) >= 0) {
    // Skips a match inside a longer word, such as the "path=" in "xpath=", and searches on behind
    // it.
    const bool fieldStart = at == 0 || record[at - 1] == u' ' || record[at - 1] == u'{';
    if (fieldStart) break;
    at += marker.size();
  }
  if (at < 0) return {};
  at += marker.size();
  auto end = record.indexOf(QStringLiteral(" ; "), at);
  if (end < 0) end = record.indexOf(QStringLiteral(" }"), at);
  return (end < 0 ? record.mid(at) : record.mid(at, end - at)).trimmed();
}

}  // namespace

std::optional<HelperServiceConfig> helperConfigFromSystemd(const std::map<QString, QString>& properties) {
  const QString load = property(properties, "LoadState");
  if (load.isEmpty() || load == QStringLiteral("not-found")) return std::nullopt;
  HelperServiceConfig config;
  const QString exec = property(properties, "ExecStart");
  const QString path = execField(exec, QStringLiteral("path"));
  if (!path.isEmpty() && !path.contains(u'"')) {
    // The executable quoted and its arguments after it, so that any file name survives the parse.
    // argv[] begins with argv[0], normally the path itself (which may hold spaces).
    QString args = execField(exec, QStringLiteral("argv[]"));
    if (args.startsWith(path)) {
      // Path `/opt/my app/h` with argv[] `/opt/my app/h -d` leaves ` -d`, so binaryPath becomes
      // `"/opt/my app/h" -d`.
      args = args.mid(path.size());
    } else {
      const auto firstSpace = args.indexOf(u' ');
      args = firstSpace < 0 ? QString() : args.mid(firstSpace);
    }
    config.binaryPath = u'"' + path + u'"' + args;
  } else {
    config.binaryPath = exec;
  }
  const QString user = property(properties, "User");
  // User is empty for a unit that sets none; a system service then runs as root.
  config.account = user.isEmpty() ? QString::fromLatin1(kHelperAccount) : user;
  const QString active = property(properties, "ActiveState");
  if (active == QStringLiteral("active")) config.state = kStateRunning;
  else if (active == QStringLiteral("activating")) config.state = kStateStartPending;
  else if (active == QStringLiteral("deactivating")) config.state = kStateStopPending;
  else config.state = kStateStopped;
  config.exitCode = property(properties, "ExecMainStatus").toUInt();
  return config;
}

SystemdServiceQuery::SystemdServiceQuery(QString systemctl, QString unit)
    : systemctl_(std::move(systemctl)), unit_(std::move(unit)) {}

std::expected<std::optional<HelperServiceConfig>, ServiceQueryError> SystemdServiceQuery::queryHelperServiceConfig() {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.start(systemctl_, {QStringLiteral("show"), unit_, QStringLiteral("--no-pager"),
                       QStringLiteral("-p"), QStringLiteral("LoadState,ActiveState,ExecStart,User,ExecMainStatus")});
  if (!p.waitForStarted(2000))
    return std::unexpected(ServiceQueryError{QStringLiteral("systemctl show failed: ") + p.errorString(), 2});
  if (!p.waitForFinished(2000)) {
    p.kill();
    p.waitForFinished(1000);
    return std::unexpected(ServiceQueryError{QStringLiteral("systemctl show timed out"), 1460});
  }
  // An unknown unit does not end up here: `systemctl show` still exits with 0 and reports
  // LoadState=not-found, which helperConfigFromSystemd turns into none.
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
    return std::unexpected(ServiceQueryError{QStringLiteral("systemctl show failed"), p.exitCode()});
  return helperConfigFromSystemd(parseSystemdProperties(QString::fromUtf8(p.readAllStandardOutput())));
}

}  // namespace tarvolen::service
