// What the connections, requests and logs pages show of an entry, and which entries their keywords and search
// text keep.
#pragma once

#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "app/models/core_data.h"

namespace tarvolen::screens::connections {

// Every keyword is one of the entry's chains or its process, and the search text (lower case, trimmed; the
// destination IP is compared untrimmed) is in its network, host, destination IP, process or chains.
bool trackerInfoShown(const models::TrackerInfo& info, const QStringList& keywords, const QString& query);
std::vector<models::TrackerInfo> shownTrackerInfos(const std::vector<models::TrackerInfo>& all,
                                                   const QStringList& keywords, const QString& query);

// "tcp://example.com/93.184.216.34:443": host and IP each only when known.
QString trackerInfoTitle(const models::TrackerInfo& info);
// The process, with "(uid)" unless the uid is 0, trimmed.
QString trackerProcessText(const models::Metadata& metadata);
// "3 minutes ago · curl(1000) · 1.5KB ↑ 20MB ↓".
QString trackerInfoSubtitle(const models::TrackerInfo& info, const QDateTime& now);
QDateTime startTime(const models::TrackerInfo& info);

// Every keyword is the entry's level name, and the search text (lower case, untrimmed) is in its payload or
// level name.
bool logShown(const models::Log& log, const QStringList& keywords, const QString& query);
std::vector<models::Log> shownLogs(const std::vector<models::Log>& all, const QStringList& keywords,
                                   const QString& query);
QString logLevelName(models::LogLevel level);
// "Log(logLevel: LogLevel.info, payload: …, dateTime: 2026-12-14 10:00:00)".
QString logExportLine(const models::Log& log);
// The lines joined by "\n", as UTF-8.
QByteArray logsExportText(const std::vector<models::Log>& logs);
// "tarvolen_2026-12-14.log" for the local date of `now`.
QString logsExportFileName(const QDateTime& now);

}  // namespace tarvolen::screens::connections
