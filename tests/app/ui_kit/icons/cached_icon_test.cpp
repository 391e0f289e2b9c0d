// Cached icons against loopback nginx with the real database: the first download is recorded once, a stored
// copy is not, a changed address never shows the old file, oversized files and non-http addresses give no file.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include "app/database/icon_records_dao.h"
#include "app/state/logger/app_logger.h"
#include "app/ui_kit/icons/cached_icon.h"
#include "tests/app/database/db_test_support.h"
#include "tests/app/profiles/subscription/servers.h"

namespace tarvolen::ui_kit {
namespace {

using database::testing::await;
using database::testing::waitUntil;
using namespace std::chrono_literals;

// Runs icon states against a web server on loopback, a file cache in a temporary directory and the
// database. The states built by icon() share cache_, and their callback starts record(), which
// writes the address to the database asynchronously. A test therefore reads the table through
// rows(), which first waits for pending_ to fall to zero. The app clock and the log console are
// shared settings, installed in SetUp and withdrawn in TearDown.
class CachedIconTest : public database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    state::setAppClock(&clock_);
    ASSERT_TRUE(nginx_.ready);
    ASSERT_TRUE(cacheDir_.isValid());
    state::AppLogger::instance().setConsole([this](const QString& line) { lines_.push_back(line); });
  }
  // The console callback captures this fixture and the app clock points at its member, so both are
  // withdrawn before the members are destroyed.
  void TearDown() override {
    state::AppLogger::instance().setConsole({});
    state::setAppClock(nullptr);
    DatabaseTest::TearDown();
  }

  std::unique_ptr<CachedIconState> icon() {
    return std::make_unique<CachedIconState>(cache_, [this](const QString& url) { record(url.toStdString()); });
  }
  // The address is taken by value because the coroutine can outlive the callback's temporary
  // string. The callback drops the returned task, yet the coroutine runs to its end. pending_ is
  // raised before the first suspension, so rows() sees a write as soon as it has begun.
  QCoro::Task<void> record(std::string url) {
    ++pending_;
    co_await db().iconRecordsDao().touchIconRecord(std::move(url));
    --pending_;
  }
  // Rows as the sqlite3 tool sees them once the records written so far are in.
  std::string rows() {
    EXPECT_TRUE(waitUntil([&] { return pending_ == 0; }));
    return cli(QStringLiteral("SELECT url FROM icon_records ORDER BY url"));
  }
  QString url(const std::string& path) const { return QString::fromStdString(nginx_.url(path)); }
  // The address itself is redacted from the log.
  int recordedLines() const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const QString& l) {
      return l.startsWith(QStringLiteral("[APP] The icon has been recorded: "));
    }));
  }

  state::VirtualClock clock_{QDateTime::currentDateTime()};
  // At 20k a second the 400000 bytes of old.png need about twenty seconds, so a test can change
  // the address while they are still arriving. big.png has 1048577 bytes, one over 1 MiB, and
  // cap.png exactly 1048576, one on each side of the limit.
  profiles::testing::Nginx nginx_{"    location /slow/ { limit_rate 20k; }\n", [](const std::string& www) {
                                    profiles::testing::writeText(www + "/a.png", "PNG bytes a");
                                    profiles::testing::writeText(www + "/q'uote\".png", "PNG bytes q");
                                    profiles::testing::writeText(www + "/b.png", "PNG bytes b");
                                    std::filesystem::create_directories(www + "/slow");
                                    profiles::testing::writeText(www + "/slow/old.png", std::string(400000, 'o'));
                                    profiles::testing::writeText(www + "/big.png",
                                                                 std::string((1 << 20) + 1, 'x'));
                                    profiles::testing::writeText(www + "/cap.png", std::string(1 << 20, 'x'));
                                  }};
  QTemporaryDir cacheDir_;
  QNetworkAccessManager http_;
  // Built from http_, clock_ and cacheDir_, so it must stay declared after them; it is then also
  // destroyed before them.
  IconFileCache cache_{http_, clock_, cacheDir_.path()};
  std::vector<QString> lines_;
  int pending_ = 0;
};

TEST_F(CachedIconTest, FirstDownloadIsRecordedOnceAndAStoredCopyIsNot) {
  // nginx decodes %22 to find the file, while the row must keep the address as given, apostrophe
  // and encoded quote included.
  const QString quoted = url("/q'uote%22.png");
  auto view = icon();
  view->setUrl(quoted);
  ASSERT_TRUE(waitUntil([&] { return !view->file().isEmpty() && !view->loading(); }));
  EXPECT_EQ(rows(), quoted.toStdString());
  EXPECT_EQ(recordedLines(), 1);
  QFile f(view->file());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "PNG bytes q");

  // Another view of the same address: the stored copy at once, no download, no record, no line.
  auto again = icon();
  again->setUrl(quoted);
  // No events are processed after setUrl(), so the stored file has to be in place when that call
  // returns.
  EXPECT_FALSE(again->file().isEmpty());
  EXPECT_FALSE(again->loading());
  EXPECT_EQ(nginx_.requests("/q'uote%22.png"), 1);
  EXPECT_EQ(recordedLines(), 1);
  EXPECT_EQ(rows(), quoted.toStdString());

  // Past its validity the copy shows first and is downloaded again, still without a new record.
  clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(IconFileCache::kDefaultValidity) + 1s);
  auto later = icon();
  later->setUrl(quoted);
  EXPECT_FALSE(later->file().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return !later->loading(); }));
  EXPECT_EQ(nginx_.requests("/q'uote%22.png"), 2);
  EXPECT_EQ(recordedLines(), 1);
  EXPECT_EQ(rows(), quoted.toStdString());
}

TEST_F(CachedIconTest, ChangedAddressNeverShowsTheOldFile) {
  auto view = icon();
  std::vector<QString> shown;
  // Collects the file at each change, so that even a brief appearance of the old one is caught.
  QObject::connect(view.get(), &CachedIconState::fileChanged, [&] { shown.push_back(view->file()); });
  view->setUrl(url("/slow/old.png"));
  ASSERT_TRUE(waitUntil([&] { return nginx_.port && view->loading(); }));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  view->setUrl(url("/b.png"));
  EXPECT_TRUE(view->file().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return !view->file().isEmpty(); }));
  const QString fresh = view->file();
  EXPECT_EQ(fresh, cache_.filePathFor(url("/b.png")));
  // Long enough for the old download to have ended had it gone on.
  waitUntil([] { return false; }, 1500ms);
  EXPECT_EQ(view->file(), fresh);
  for (const QString& f : shown) EXPECT_NE(f, cache_.filePathFor(url("/slow/old.png")));
  EXPECT_FALSE(QFileInfo::exists(cache_.filePathFor(url("/slow/old.png"))));
}

TEST_F(CachedIconTest, OversizedAndNonHttpGiveNoFileAndNoRecord) {
  struct Case {
    QString url;
    bool file;
  };
  for (const Case& c : {Case{url("/big.png"), false}, Case{url("/cap.png"), true}, Case{url("/missing.png"), false},
                        Case{QStringLiteral("file:///etc/hostname"), false}, Case{QString(), false}}) {
    auto view = icon();
    view->setUrl(c.url);
    // Waits for loading to end and not for a file, because four of the five cases end without one.
    ASSERT_TRUE(waitUntil([&] { return !view->loading(); })) << c.url.toStdString();
    EXPECT_EQ(!view->file().isEmpty(), c.file) << c.url.toStdString();
  }
  // These totals cover all five cases: cap.png alone leaves a log line and a row.
  EXPECT_EQ(recordedLines(), 1);
  EXPECT_EQ(rows(), url("/cap.png").toStdString());
}

}  // namespace
}  // namespace tarvolen::ui_kit
