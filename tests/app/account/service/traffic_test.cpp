// Traffic details: the totals and their saturation, the estimate before the node's rate, the rate texts, the tile
// grid, the day dividers and the rows of the lazy list over the stand-in panel's log.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/account/screens/traffic/traffic_details_state.h"
#include "tests/app/account/service/service_test_support.h"

namespace tarvolen::account::testing {
namespace {

// Tests the traffic rules twice: first as plain functions on hand-made entries, with no panel or
// session, then through the page state, which reads the same kind of records from JSON and turns
// them into tile and row texts. The second part reuses the numbers of the first, 1 GiB at rate 2
// and 512 MiB at rate 0.5, so a failure in both points to the rule and one in the page alone to
// parsing or formatting.
constexpr std::int64_t GiB = 1LL << 30;
constexpr std::int64_t MiB = 1LL << 20;

TrafficLogEntry entry(std::int64_t up, std::int64_t down, double rate, std::optional<QDateTime> at = std::nullopt) {
  return TrafficLogEntry{up, down, rate, std::move(at)};
}

TEST(TrafficRules, EstimatesRatesAndTotals) {
  struct Case {
    TrafficLogEntry record;
    std::optional<std::pair<std::int64_t, std::int64_t>> estimate;
    const char* rate;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The estimate divides each billed count by the rate, so 1 GiB at rate 2 gives 512 MiB and 10 at
  // 1.5 gives 6.67, rounded to 7. There is none at rate 1, for a rate that is not positive and
  // finite, for a negative count, or when the result leaves 64 bits, as the maximum divided by
  // 0.25 does. The rate text depends on the rate alone.
  const Case cases[] = {
      {entry(GiB, 0, 2), std::pair{512 * MiB, 0LL}, "Rate \u00D72.00"},
      {entry(0, 512 * MiB, 0.5), std::pair{0LL, GiB}, "Rate \u00D70.50"},
      {entry(5, 5, 1.0), std::nullopt, "Rate \u00D71.00"},
      {entry(5, 5, 0), std::nullopt, "Rate --"},
      {entry(5, 5, -2), std::nullopt, "Rate --"},
      {entry(5, 5, nan), std::nullopt, "Rate --"},
      {entry(5, 5, inf), std::nullopt, "Rate --"},
      {entry(-1, 5, 2), std::nullopt, "Rate \u00D72.00"},
      {entry(3, 5, 2), std::pair{2LL, 3LL}, "Rate \u00D72.00"},  // halves away from zero
      {entry(std::numeric_limits<std::int64_t>::max(), 0, 0.25), std::nullopt, "Rate \u00D70.25"},
      {entry(10, 0, 1.5), std::pair{7LL, 0LL}, "Rate \u00D71.50"},
  };
  for (const auto& c : cases) {
    // Several cases share the upload 5, so the estimate check also prints the rate to identify the
    // one that failed.
    SCOPED_TRACE(c.record.upload);
    EXPECT_EQ(originalTrafficEstimate(c.record), c.estimate) << c.record.serverRate;
    EXPECT_EQ(trafficRateText(c.record.serverRate).toStdString(), c.rate);
  }
  EXPECT_EQ(trafficTotals({entry(GiB, 0, 2), entry(0, 512 * MiB, 0.5)}), (TrafficTotals{GiB, 512 * MiB, GiB + 512 * MiB}));
  // Panel counts that add past 64 bits saturate instead of overflowing.
  const TrafficTotals big = trafficTotals({entry(1LL << 62, 1LL << 62, 1), entry(1LL << 62, 1, 1)});
  // Two uploads of 2^62 make 2^63, one past the largest value, so the sum stops at the maximum.
  // The download, 2^62 + 1, still fits and must stay exact.
  EXPECT_EQ(big.upload, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(big.download, (1LL << 62) + 1);
  EXPECT_EQ(big.billed, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturatingAdd(std::numeric_limits<std::int64_t>::min(), -1), std::numeric_limits<std::int64_t>::min());
}

TEST(TrafficRules, TileGridAndCalendarDays) {
  EXPECT_EQ(trafficTileColumns(719), 1);
  EXPECT_DOUBLE_EQ(trafficTileWidth(719), 719);
  // Three columns start at exactly 720 px, where each tile gets (720 - 24) / 3 = 232.
  EXPECT_EQ(trafficTileColumns(720), 3);
  EXPECT_DOUBLE_EQ(trafficTileWidth(720), 232);
  const QDateTime morning(QDate(2026, 5, 1), QTime(1, 0));
  const QDateTime evening(QDate(2026, 5, 1), QTime(23, 59));
  const QDateTime next(QDate(2026, 5, 2), QTime(0, 0));
  EXPECT_TRUE(isSameCalendarDay(morning, evening));
  EXPECT_FALSE(isSameCalendarDay(evening, next));
  // Two undated records count as the same day, so no divider comes between them; a dated and an
  // undated one differ.
  EXPECT_TRUE(isSameCalendarDay(std::nullopt, std::nullopt));
  EXPECT_FALSE(isSameCalendarDay(std::nullopt, next));
}

class TrafficTest : public ServiceSessionTest {};

TEST_F(TrafficTest, TilesRowsAndDividersFollowTheLog) {
  panel_.route("GET", "/api/v1/user/stat/getTrafficLog",
               ok(R"([{"u":1073741824,"d":0,"server_rate":2,"record_at":"2026-05-01 08:00:00"},
                      {"u":0,"d":536870912,"server_rate":0.5,"record_at":"2026-05-01 20:00:00"},
                      {"u":1024,"d":1024,"record_at":"2026-05-02 09:00:00"},
                      {"u":1,"d":1,"server_rate":0}])"));
  signIn();
  TrafficDetailsState page(*c);
  // The row count is awaited along with the body, because the rows are read by index right after.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page.body() == "list" && page.records()->rowCount() == 4; }));
  const auto tiles = page.tiles();
  ASSERT_EQ(tiles.size(), 3);
  // The two small records add 1025 bytes to each direction, which the rounded texts do not show.
  EXPECT_EQ(tiles[0].toMap()["value"].toString(), "1 GB");
  EXPECT_EQ(tiles[1].toMap()["value"].toString(), "512 MB");
  EXPECT_EQ(tiles[2].toMap()["value"].toString(), "1.5 GB");
  EXPECT_EQ(tiles[2].toMap()["label"].toString(), "Billed traffic");
  const QString dot = QStringLiteral("  \u00B7  ");
  const QVariantMap first = page.records()->row(0);
  EXPECT_EQ(first["title"].toString(), "2026-05-01");
  EXPECT_EQ(first["estimate"].toString(), "Original (est.)" + dot + "Upload 512 MB" + dot + "Download 0 B");
  EXPECT_EQ(first["billed"].toString(), "Billed upload 1 GB" + dot + "Billed download 0 B");
  EXPECT_EQ(first["total"].toString(), "Total 1 GB");
  EXPECT_EQ(first["rate"].toString(), QStringLiteral("Rate \u00D72.00"));
  EXPECT_FALSE(first["dividerAfter"].toBool());  // the same day follows
  const QVariantMap second = page.records()->row(1);
  EXPECT_EQ(second["estimate"].toString(), "Original (est.)" + dot + "Upload 0 B" + dot + "Download 1 GB");
  EXPECT_TRUE(second["dividerAfter"].toBool());
  const QVariantMap third = page.records()->row(2);
  // A record without server_rate is taken as rate 1, so its row shows that rate and no estimate.
  EXPECT_EQ(third["estimate"].toString(), "");
  EXPECT_EQ(third["rate"].toString(), QStringLiteral("Rate \u00D71.00"));
  EXPECT_TRUE(third["dividerAfter"].toBool());  // a record without a date is another day
  const QVariantMap last = page.records()->row(3);
  EXPECT_EQ(last["title"].toString(), "Unknown");
  EXPECT_EQ(last["rate"].toString(), "Rate --");
  // Nothing follows the last row, so it has no divider whatever its date.
  EXPECT_FALSE(last["dividerAfter"].toBool());

  // Pull to refresh asks again; an empty month keeps the tiles at 0 B.
  panel_.route("GET", "/api/v1/user/stat/getTrafficLog", ok("[]"));
  auto pulled = start(page.refreshTrafficLog());
  ASSERT_TRUE(finish(pulled));
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page.body() == "empty"; }));
  tarvolen::testing::pump(std::chrono::milliseconds(20));
  EXPECT_EQ(page.tiles()[2].toMap()["value"].toString(), "0 B");
  EXPECT_EQ(page.records()->rowCount(), 0);
}

}  // namespace
}  // namespace tarvolen::account::testing
