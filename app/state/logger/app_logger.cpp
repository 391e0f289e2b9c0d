/*
 * Builds one marked, redacted line from a message and gives it to the console callback, then, if
 * capture is on, to the append callback as a timed entry. logAppMessage only chooses the thread;
 * logHere does the work on the owner's thread, so the callbacks need no lock as long as they are
 * set there too.
 */
#include "app/state/logger/app_logger.h"

#include <utility>

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "app/state/logger/redaction.h"
#include "app/state/logger/time_text.h"

namespace tarvolen::state {

AppLogger::AppLogger(const Clock* clock)
    : clock_(clock), owner_(new QObject()), console_([](const QString& line) { qDebug().noquote() << line; }) {
  // The singleton may first be used on a worker thread: its lines still belong to the main thread.
  if (QCoreApplication* app = QCoreApplication::instance(); app && app->thread() != owner_->thread())
    owner_->moveToThread(app->thread());
}

AppLogger::~AppLogger() { delete owner_; }  // drops lines still on their way

AppLogger& AppLogger::instance() {
  static AppLogger logger;
  return logger;
}

void AppLogger::logAppMessage(const QString& message, LogLevel level) {
  if (QThread::currentThread() == owner_->thread()) {
    logHere(message, level);
    return;
  }
  // The message is captured by value because the caller's string may be gone when the event loop
  // runs this. With owner_ as the context, deleting it also cancels the call.
  QMetaObject::invokeMethod(owner_, [this, message, level] { logHere(message, level); }, Qt::QueuedConnection);
}

void AppLogger::logHere(const QString& message, LogLevel level) {
  const QString line = redactLogText(kPrefix.toString() + message);
  if (console_) console_(line);
  // Both callbacks are tested before captureOn_ is called, since calling an empty std::function
  // throws.
  if (!captureOn_ || !append_ || !captureOn_()) return;
  append_(Log{level, line.toStdString(), nowTimeText(clock_).toStdString()});
}

void AppLogger::setConsole(std::function<void(const QString&)> console) { console_ = std::move(console); }

void AppLogger::attachLogList(std::function<bool()> captureOn, std::function<void(const Log&)> append) {
  captureOn_ = std::move(captureOn);
  append_ = std::move(append);
}

models::BoundedList<Log> withLogEntry(const models::BoundedList<Log>& list, Log entry) {
  entry.payload = redactLogText(QString::fromStdString(entry.payload)).toStdString();
  return list.added(std::move(entry));
}

}  // namespace tarvolen::state
