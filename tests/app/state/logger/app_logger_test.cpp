#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/logger/app_logger.h"
#include "app/state/logger/time_text.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;

TEST(AppLogger, PrefixesRedactsPrintsAndKeepsOnlyOnceCaptureIsOn) {
  VirtualClock clock(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 250), Qt::LocalTime));
  AppLogger logger(&clock);
  std::vector<QString> printed;
  std::vector<Log> kept;
  bool capture = false;
  logger.setConsole([&](const QString& line) { printed.push_back(line); });
  logger.attachLogList([&] { return capture; }, [&](const Log& e) { kept.push_back(e); });

  logger.logAppMessage("connect to 10.0.0.1:7890");
  EXPECT_EQ(printed, std::vector<QString>({"[APP] connect to ***"}));
  EXPECT_TRUE(kept.empty());

  capture = true;
  clock.advance(1s);
  logger.logAppMessage("sync failed for https://panel.example.org/api", LogLevel::warning);
  logger.logAppMessage("");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (Log{LogLevel::warning, "[APP] sync failed for https://***", "2024-03-05 14:07:10"}));
  EXPECT_EQ(kept[1], (Log{LogLevel::info, "[APP] ", "2024-03-05 14:07:10"}));
  EXPECT_EQ(printed.back(), "[APP] ");
}

TEST(AppLogger, LinesFromOtherThreadsRunOnTheOwnersThreadEachOnceInOrder) {
  if (!QCoreApplication::instance()) {
    static int argc = 1;
    static char name[] = "app_state_logger_test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
  }
  AppLogger logger;
  std::vector<QString> printed;
  std::vector<Log> kept;
  bool elsewhere = false;
  logger.setConsole([&](const QString& line) {
    elsewhere = elsewhere || QThread::currentThread() != QCoreApplication::instance()->thread();
    printed.push_back(line);
  });
  logger.attachLogList([] { return true; }, [&](const Log& e) { kept.push_back(e); });

  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger.logAppMessage(QStringLiteral("t%1 %2").arg(t).arg(i));
    });
  for (auto& th : threads) th.join();
  QElapsedTimer waited;
  waited.start();
  while (printed.size() < kThreads * kLines && waited.elapsed() < 10000) QCoreApplication::processEvents();

  ASSERT_EQ(printed.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(kept.size(), printed.size());
  EXPECT_FALSE(elsewhere);
  std::map<int, int> next;  // per thread, the line expected next
  for (const QString& line : printed) {
    const QStringList parts = line.mid(AppLogger::kPrefix.size() + 1).split(u' ');
    ASSERT_EQ(parts.size(), 2) << line.toStdString();
    const int t = parts[0].toInt(), i = parts[1].toInt();
    EXPECT_EQ(i, next[t]) << line.toStdString();
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST(AppLogger, AppendingRedactsAgainAndKeepsTheNewest) {
  models::BoundedList<Log> list(1000);
  const models::BoundedList<Log> first = withLogEntry(list, Log{LogLevel::error, "core at 127.0.0.1:9090", "t"});
  EXPECT_TRUE(list.isEmpty());  // the old state is left as it was
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.items()[0].payload, "core at ***");
  EXPECT_EQ(first.items()[0].logLevel, LogLevel::error);

  models::BoundedList<Log> full = first;
  for (int i = 0; i < 1000; ++i) full = withLogEntry(full, Log{LogLevel::info, std::to_string(i), "t"});
  EXPECT_EQ(full.maxLength(), 1000);
  EXPECT_EQ(full.size(), 1000u);
  EXPECT_EQ(full.items().items().front().payload, "0");
  EXPECT_EQ(full.items().items().back().payload, "999");
}

TEST(TimeText, NineteenCharactersLocalWithoutFraction) {
  EXPECT_EQ(dateTimeText(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 999), Qt::LocalTime)),
            "2024-03-05 14:07:09");
  EXPECT_EQ(dateTimeText(QDateTime(QDate(987, 12, 31), QTime(0, 0, 0), Qt::LocalTime)),
            "0987-12-31 00:00:00");
  const QDateTime utc(QDate(2024, 1, 1), QTime(12, 0), Qt::UTC);
  EXPECT_EQ(dateTimeText(utc), utc.toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
  VirtualClock clock(QDateTime(QDate(2030, 6, 7), QTime(8, 9, 10), Qt::LocalTime));
  EXPECT_EQ(nowTimeText(&clock), "2030-06-07 08:09:10");
}

}  // namespace
}  // namespace tarvolen::state
