/*
 * Builds the texts shown for connections and log entries, decides which entries a filter keeps,
 * and writes logs out as text. The list filters run a single-entry test over the input and copy
 * what passes, in the input's order. Nothing is kept between calls, and the current time comes in
 * as an argument, so the pages decide which clock counts.
 */
#include "app/screens/connections/tracker_texts.h"

#include <algorithm>

#include "app/ui_kit/format_time_ago.h"

namespace tarvolen::screens::connections {

namespace {

QString trackerQs(const std::string& s) { return QString::fromStdString(s); }

QString traffic(std::int64_t bytes) {
  return QString::fromStdString(models::trafficShowText(models::trafficShowOf(double(bytes))));
}

}  // namespace

// Keywords must all match, exactly and with their case, while the search text needs only one of
// the fields and ignores case. An empty search text is contained in every string, so it keeps
// whatever the keywords keep.
bool trackerInfoShown(const models::TrackerInfo& info, const QStringList& keywords, const QString& query) {
  const models::Metadata& m = info.metadata;
  const QString process = trackerQs(m.process);
  for (const QString& k : keywords) {
    const bool inChains = std::any_of(info.chains.begin(), info.chains.end(), [&](const std::string& c) { return trackerQs(c) == k; });
    if (!inChains && k != process) return false;
  }
  const QString typed = query.toLower();
  const QString q = typed.trimmed();
  QString chains;
  for (const std::string& c : info.chains) chains += trackerQs(c);
  return trackerQs(m.network).toLower().contains(q) || trackerQs(m.host).toLower().contains(q) ||
         trackerQs(m.destinationIP).toLower().contains(typed) || process.toLower().contains(q) ||
         chains.toLower().contains(q);
}

std::vector<models::TrackerInfo> shownTrackerInfos(const std::vector<models::TrackerInfo>& all,
                                                   const QStringList& keywords, const QString& query) {
  std::vector<models::TrackerInfo> out;
  for (const auto& info : all)
    if (trackerInfoShown(info, keywords, query)) out.push_back(info);
  return out;
}

QString trackerInfoTitle(const models::TrackerInfo& info) {
  const models::Metadata& m = info.metadata;
  QStringList where;
  if (!m.host.empty()) where.push_back(trackerQs(m.host));
  if (!m.destinationIP.empty()) where.push_back(trackerQs(m.destinationIP));
  return trackerQs(m.network) + QStringLiteral("://") + where.join(u'/') + u':' + trackerQs(m.destinationPort);
}

// A process that is empty with uid 1000 gives "(1000)"; empty with uid 0 gives an empty text,
// which the subtitle leaves out.
QString trackerProcessText(const models::Metadata& metadata) {
  QString text = trackerQs(metadata.process);
  if (metadata.uid != 0) text += u'(' + QString::number(metadata.uid) + u')';
  return text.trimmed();
}

// The start is held in microseconds and Qt wants milliseconds: 1500999 becomes 1500, the rest is
// cut off.
QDateTime startTime(const models::TrackerInfo& info) {
  return QDateTime::fromMSecsSinceEpoch(info.start.microsecondsSinceEpoch / 1000);
}

QString trackerInfoSubtitle(const models::TrackerInfo& info, const QDateTime& now) {
  QString text = ui_kit::formatTimeAgo(startTime(info), now) + QStringLiteral(" \u00b7 ");
  const QString process = trackerProcessText(info.metadata);
  // The separator is added along with the process, so a missing process does not leave two dots in
  // a row.
  if (!process.isEmpty()) text += process + QStringLiteral(" \u00b7 ");
  return text + traffic(info.upload) + QStringLiteral(" \u2191 ") + traffic(info.download) + QStringLiteral(" \u2193");
}

QString logLevelName(models::LogLevel level) {
  const auto name = models::valueName(level);
  return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

bool logShown(const models::Log& log, const QStringList& keywords, const QString& query) {
  const QString level = logLevelName(log.logLevel);
  // An entry has one level, so two different keywords keep nothing, and no keywords keep every
  // level.
  for (const QString& k : keywords)
    if (k != level) return false;
  const QString q = query.toLower();
  return trackerQs(log.payload).toLower().contains(q) || level.contains(q);
}

std::vector<models::Log> shownLogs(const std::vector<models::Log>& all, const QStringList& keywords,
                                   const QString& query) {
  std::vector<models::Log> out;
  for (const auto& log : all)
    if (logShown(log, keywords, query)) out.push_back(log);
  return out;
}

// The payload goes in unescaped, so line breaks inside it spread one entry over several lines of
// the export.
QString logExportLine(const models::Log& log) {
  return QStringLiteral("Log(logLevel: LogLevel.") + logLevelName(log.logLevel) + QStringLiteral(", payload: ") +
         trackerQs(log.payload) + QStringLiteral(", dateTime: ") + trackerQs(log.dateTime) + u')';
}

QByteArray logsExportText(const std::vector<models::Log>& logs) {
  QStringList lines;
  lines.reserve(qsizetype(logs.size()));
  for (const auto& log : logs) lines.push_back(logExportLine(log));
  // The separator stands only between entries: the last line has no newline, and no logs give
  // empty bytes.
  return lines.join(u'\n').toUtf8();
}

QString logsExportFileName(const QDateTime& now) {
  // The first ten characters of the ISO form are the date, so exports on the same local day
  // suggest the same name.
  return QStringLiteral("tarvolen_") + now.toLocalTime().toString(Qt::ISODate).left(10) + QStringLiteral(".log");
}

}  // namespace tarvolen::screens::connections
