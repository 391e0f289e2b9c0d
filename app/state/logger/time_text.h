// The short local time text of log entries and account screens: "YYYY-MM-DD HH:MM:SS".
#pragma once

#include <QDateTime>
#include <QString>

namespace tarvolen::state {

class Clock;

QString dateTimeText(const QDateTime& moment);
// The time text of now on `clock` (the application clock when none).
QString nowTimeText(const Clock* clock = nullptr);

}  // namespace tarvolen::state
