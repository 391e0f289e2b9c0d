#include "app/state/logger/app_logger.h"

#include <utility>

#include <QDebug>

#include "app/state/logger/redaction.h"
#include "app/state/logger/time_text.h"

namespace tarvolen::state {

AppLogger::AppLogger(const Clock* clock)
    : clock_(clock), console_([](const QString& line) { qDebug().noquote() << line; }) {}

AppLogger& AppLogger::instance() {
  static AppLogger logger;
  return logger;
}

void AppLogger::logAppMessage(const QString& message, LogLevel level) {
  const QString line = redactLogText(kPrefix.toString() + message);
  if (console_) console_(line);
  if (!captureOn_ || !append_ || !captureOn_()) return;
  append_(Log{level, line.toStdString(), nowTimeText(clock_).toStdString()});
}

void AppLogger::setConsole(std::function<void(const QString&)> console) { console_ = std::move(console); }

void AppLogger::attachLogList(std::function<bool()> captureOn, std::function<void(const Log&)> append) {
  captureOn_ = std::move(captureOn);
  append_ = std::move(append);
}

BoundedList<Log> withLogEntry(const BoundedList<Log>& list, Log entry) {
  entry.payload = redactLogText(QString::fromStdString(entry.payload)).toStdString();
  BoundedList<Log> next = list.copy();
  next.add(std::move(entry));
  return next;
}

}  // namespace tarvolen::state
