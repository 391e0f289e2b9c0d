// One instance per user: an exclusive, non-blocking lock on "tarvolen.lock" in the home directory, and the
// activation channel through which a second start brings the first one's window forward (with a link to open).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;

namespace tarvolen::instance {

inline constexpr const char* kLockFileName = "tarvolen.lock";
// A link handed over by a second start is at most this long (UTF-8 bytes).
inline constexpr qsizetype kMaxActivationLink = 8192;

enum class LockResult {
  acquired,
  heldElsewhere,  // another process holds the lock: another instance runs
  failed,         // the lock file could not be made or locked for any other reason
};

struct LockAttempt {
  LockResult result = LockResult::failed;
  std::string error;  // for failed: what went wrong
};

// The lock for the process's life. The handle stays open once taken; the system drops the lock when the process ends.
class SingleInstanceLock {
 public:
  static SingleInstanceLock& instance();
  // One attempt: creates the file if needed, opens it for writing (truncating) and locks it whole without waiting.
  LockAttempt tryLockInstanceFile(const QString& path);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

QString instanceLockPath(const QString& homeDir);

// The link a second start may pass: a "vexlo:", "vexlokalvo:" or "kestvane:" URL, valid UTF-8, at most 8 KiB, no
// control characters. Anything else gives none.
std::optional<QString> checkActivationLink(const QByteArray& bytes);

// The wire form of one activation request: a 4-byte little-endian length, then the link's UTF-8 bytes (maybe none).
QByteArray encodeActivationMessage(const QString& link);
enum class DecodeState { incomplete, complete, invalid };
struct DecodedActivation {
  DecodeState state = DecodeState::incomplete;
  QByteArray link;  // raw bytes; checkActivationLink decides whether they are used
};
DecodedActivation decodeActivationMessage(const QByteArray& buffer);

// The activation socket of a home directory, in the core link's 0700 runtime directory, named from a hash of the
// home so that two homes of one user do not meet.
QString activationSocketPath(const QString& homeDir);

using ActivationLog = std::function<void(const QString&)>;

// The first instance's end. Peers of another user are dropped; every accepted request calls `onActivate` once with
// the checked link (none when there was no link or it was refused, which is logged).
class ActivationServer : public QObject {
  Q_OBJECT

 public:
  ActivationServer(QString homeDir, ActivationLog log, QObject* parent = nullptr);
  ~ActivationServer() override;
  // Listens; the error text when the socket could not be made.
  std::optional<QString> listen();

 signals:
  void activationRequested(const std::optional<QString>& link);

 private:
  void accept();
  QString homeDir_;
  ActivationLog log_;
  QLocalServer* server_ = nullptr;
};

// The second instance's end: asks the running one to show its window, handing over `link` (may be empty). True when
// the running instance answered within `timeoutMs`. Never throws.
bool requestWindowActivation(const QString& homeDir, const QString& link, int timeoutMs = 2000);

}  // namespace tarvolen::instance
