/*
 * Pins down the small value helpers: the bounded list, traffic formatting, base64 data URIs, URL
 * checks, moments, UUIDs and the folder layout. Most checks feed literal input and compare the
 * exact result, with the weight on edges such as a limit of zero, a value just below the next unit
 * or an empty payload. Time comes from a VirtualClock, so "before now" can be tested to the
 * millisecond.
 */
#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "app/state/utils/app_paths.h"
#include "app/models/bounded_list.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/small_utils.h"
#include "app/state/utils/traffic_show.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;

TEST(BoundedList, KeepsTheNewestItems) {
  models::BoundedList<int> three(3);
  for (int i = 1; i <= 4; ++i) three.add(i);
  EXPECT_EQ(three.items().items(), std::vector<int>({2, 3, 4}));

  // A limit of 0 means no limit, not an empty list.
  models::BoundedList<int> unbounded(0);
  for (int i = 1; i <= 2000; ++i) unbounded.add(i);
  EXPECT_EQ(unbounded.size(), 2000u);

  // An initial list is trimmed at once, and a copy keeps the bound without sharing changes.
  models::BoundedList<int> seeded(2, {1, 2, 3, 4, 5});
  EXPECT_EQ(seeded.items().items(), std::vector<int>({4, 5}));
  // The copy starts as 4, 5 with a limit of 2, so adding 6 pushes out the 4 there while the seeded
  // list keeps it.
  models::BoundedList<int> next = seeded.copy();
  next.add(6);
  EXPECT_EQ(next.maxLength(), 2);
  EXPECT_EQ(next.items().items(), std::vector<int>({5, 6}));
  EXPECT_EQ(seeded.items().items(), std::vector<int>({4, 5}));
}

TEST(TrafficShow, UnitsAndRounding) {
  struct Case {
    double bytes;
    const char* value;
    const char* unit;
  };
  const double kb = 1024, mb = kb * 1024, gb = mb * 1024, tb = gb * 1024;
  // Values carry at most one decimal, and a zero decimal is dropped: 1536 / 1024 gives "1.5", 1024
  // / 1024 gives "1". The exact half 2.25 goes up to "2.3". TB is the last unit, so larger amounts
  // just grow in number.
  for (const Case& c : {
           Case{0, "0", "B"},
           Case{1023, "1023", "B"},
           Case{1024, "1", "KB"},
           Case{1536, "1.5", "KB"},
           Case{10 * kb, "10", "KB"},  // zeros of the integer part stay
           Case{1023.96 * kb, "1024", "KB"},  // rounds up without moving to the next unit
           Case{mb, "1", "MB"},
           Case{2.25 * gb, "2.3", "GB"},
           Case{1023 * tb, "1023", "TB"},
           Case{1024 * tb, "1024", "TB"},
           Case{5000 * tb, "5000", "TB"},
       }) {
    const TrafficShow show = trafficShowOf(c.bytes);
    EXPECT_EQ(show, (TrafficShow{c.value, c.unit})) << c.bytes;
  }
  EXPECT_EQ(trafficShowText(trafficShowOf(1536)), "1.5KB");
}

TEST(DecodeBase64DataUri, PayloadAfterMarkerToEndOfLine) {
  // The marker is "base64," and whatever precedes it on the way is ignored.
  EXPECT_EQ(decodeBase64DataUri("data:image/png;base64,aGVsbG8="), QByteArray("hello"));
  EXPECT_EQ(decodeBase64DataUri("x base64,aGk\nbase64,b3RoZXI="), QByteArray("hi"));  // first marker, one line
  EXPECT_EQ(decodeBase64DataUri("data:;base64,-_8="), QByteArray("\xfb\xff", 2));  // URL-safe alphabet
  EXPECT_EQ(decodeBase64DataUri("data:;base64,+/8="), QByteArray("\xfb\xff", 2));
  // In turn: no marker, nothing after it, the payload on the next line, characters outside the
  // alphabet, a marker in capitals, and no text at all. Each gives nullopt rather than an empty
  // array.
  for (const char* none : {"data:image/png,plain", "data:;base64,", "data:;base64,\naGk=",
                           "data:;base64,not base64!", "data:;BASE64,aGk=", ""}) {
    EXPECT_EQ(decodeBase64DataUri(QString::fromUtf8(none)), std::nullopt) << none;
  }
}

TEST(IsRemoteUrl, SchemesAndHosts) {
  for (const char* yes : {"http://example.org/sub", "https://a.b:8443/x?y", "ftp://files.local/f"}) {
    EXPECT_TRUE(isRemoteUrl(yes)) << yes;
  }
  // Rejected for an unsupported scheme, a missing host or scheme, or a space in the host.
  for (const char* no : {"file:///etc/passwd", "https://", "mailto:someone@example.org", "example.org",
                         "ws://example.org", "http://exa mple.org", ""}) {
    EXPECT_FALSE(isRemoteUrl(no)) << no;
  }
}

TEST(SmallUtils, MomentsAndUuids) {
  VirtualClock clock;
  const QDateTime now = clock.now();
  EXPECT_TRUE(isBeforeNow(now.addMSecs(-1), &clock));
  // The comparison is strict: the present moment is not before itself.
  EXPECT_FALSE(isBeforeNow(now, &clock));
  clock.advance(2ms);
  // The clock now stands 2 ms past the saved moment, so a point 1 ms after it has become the past.
  EXPECT_TRUE(isBeforeNow(now.addMSecs(1), &clock));

  // The fixed 4 is the version digit, and the group after it must begin with 8, 9, a or b, the
  // variant bits of a random UUID.
  static const QRegularExpression v4(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  QSet<QString> seen;
  for (int i = 0; i < 100; ++i) {
    const QString id = generateUuidV4();
    EXPECT_TRUE(v4.match(id).hasMatch()) << id.toStdString();
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100);
}

TEST(AppPaths, DerivedPathsLieUnderHome) {
  // The trailing slash is deliberate input: the home path comes back without it, and the derived
  // paths show no doubled separator.
  const AppPaths paths(QStringLiteral("/home/u/.local/share/tarvolen/"));
  const auto n = [](const char* p) { return QDir::toNativeSeparators(QString::fromUtf8(p)); };
  EXPECT_EQ(paths.getHomeDirPath(), n("/home/u/.local/share/tarvolen"));
  EXPECT_EQ(paths.getDatabasePath(), n("/home/u/.local/share/tarvolen/database.sqlite"));
  EXPECT_EQ(paths.profilesDirPath(), n("/home/u/.local/share/tarvolen/profiles"));
  EXPECT_EQ(paths.getProfilePath(17), n("/home/u/.local/share/tarvolen/profiles/17.yaml"));
  EXPECT_EQ(paths.providersDirPath(), n("/home/u/.local/share/tarvolen/profiles/providers"));
  EXPECT_EQ(paths.scriptsDirPath(), n("/home/u/.local/share/tarvolen/scripts"));
  EXPECT_EQ(paths.configYamlPath(), n("/home/u/.local/share/tarvolen/config.yaml"));
}

}  // namespace
}  // namespace tarvolen::state
