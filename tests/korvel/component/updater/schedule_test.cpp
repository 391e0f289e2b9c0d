/*
 * Checks when the periodic geo update runs, using a virtual clock in place of real waiting. A test
 * sets a file age and an interval in hours, registers the updater and reads the delays it asks
 * for, numbered from 0. Release lets the current delay end, so a whole day passes at once. The
 * updater and its clock are global, which is why the clock is set before registering and the
 * updater is stopped before the test's folder goes.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/component/updater/updater.h"
#include "korvel/constant/path/path.h"
#include "tests/korvel/component/geodata/dat_fixture.h"
#include "tests/korvel/component/geodata/log_lines.h"
#include "tests/support/virtual_clock.h"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sys = std::chrono::system_clock;


class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("schedule-test-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    constant::SetHomeDir(home_.string());
    SetScheduleClock(clock_.Get<ScheduleClock>());
  }
  void TearDown() override {
    StopGeoUpdater();
    // Gives the stopped task time to finish before its home folder is removed.
    std::this_thread::sleep_for(50ms);
    fs::remove_all(home_);
  }
  // A GeoIP.dat last modified `age` before the virtual now.
  void fileAged(std::chrono::hours age) {
    std::string p = (home_ / "GeoIP.dat").string();
    geotest::WriteAll(p, "x");
    auto t = clock_.now - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // utimensat takes seconds and nanoseconds apart, first for access and then for modification:
    // 1500000000 ns becomes 1 s and 500000000 ns.
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }

  fs::path home_;
  testing::VirtualClock clock_;
};

TEST_F(ScheduleTest, FirstDelayFollowsTheFileAge) {
  // A zero last update lies far more than 24 hours back, so the update is due and gets the short
  // delay of 30 s.
  EXPECT_EQ(nextGeoUpdateDelay(sys::now(), sys::time_point{}, 24), 30s);
  // With an interval of 24 hours, a file 30 hours old is overdue and waits 30 s, a file 1 hour old
  // waits the remaining 24 - 1 = 23 hours, and no file at all counts as due.
  struct row {
    std::optional<std::chrono::hours> age;
    std::chrono::nanoseconds first;
  } rows[] = {{30h, 30s}, {1h, 23h}, {std::nullopt, 30s}};
  for (const auto& r : rows) {
    geotest::LogLines logs;
    fs::remove(home_ / "GeoIP.dat");
    if (r.age) fileAged(*r.age);
    // A clock for each row, so that Wait(0) is this row's first delay. It takes over the time that
    // fileAged measured from, and the updater is stopped before the clock is destroyed at the end
    // of the loop.
    testing::VirtualClock vc;
    vc.now = clock_.now;
    SetScheduleClock(vc.Get<ScheduleClock>());
    SetGeoUpdateInterval(24);
    RegisterGeoUpdaterWithCancel();
    auto first = vc.Wait(0);
    ASSERT_TRUE(first.has_value());
    EXPECT_NEAR(std::chrono::duration<double>(*first).count(), std::chrono::duration<double>(r.first).count(), 1.0);
    if (!r.age) {
      EXPECT_TRUE(logs.Has("[GEO] Get GEO database update time error: stat " + (home_ / "GeoSite.dat").string() +
                           ": No such file or directory"));
    }
    StopGeoUpdater();
    EXPECT_TRUE(logs.Has("[GEO] Geo updater stopped"));
  }
}

TEST_F(ScheduleTest, RunsThenEveryIntervalAndRestartsOnlyOnAnotherInterval) {
  geotest::LogLines logs;
  fileAged(30h);
  SetGeoUpdateInterval(24);
  RegisterGeoUpdaterWithCancel();
  ASSERT_EQ(clock_.Wait(0), std::optional<std::chrono::nanoseconds>(30s));
  clock_.Release();
  EXPECT_TRUE(logs.Has("[GEO] updating database after scheduled check"));
  // After a run the next delay is the full interval.
  ASSERT_EQ(clock_.Wait(1), std::optional<std::chrono::nanoseconds>(24h));
  clock_.Release();
  EXPECT_TRUE(logs.Has("[GEO] updating database every 24 hours"));
  ASSERT_EQ(clock_.Wait(2), std::optional<std::chrono::nanoseconds>(24h));

  // The same interval keeps the running task.
  RegisterGeoUpdaterWithCancel();
  // Leaves time for an unwanted restart to show itself as a fourth delay or a "stopped" line.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock_.Count(), 3u);
  EXPECT_EQ(logs.Count("[GEO] Geo updater stopped"), 0);

  // Another one replaces it: the file is older than 12 hours by now.
  SetGeoUpdateInterval(12);
  RegisterGeoUpdaterWithCancel();
  EXPECT_TRUE(logs.Has("[GEO] Geo updater stopped"));
  ASSERT_EQ(clock_.Wait(3), std::optional<std::chrono::nanoseconds>(30s));

  // An interval of 0 starts nothing but still ends the running task, hence the second "stopped"
  // line below.
  SetGeoUpdateInterval(0);
  RegisterGeoUpdaterWithCancel();
  EXPECT_TRUE(logs.Has("[GEO] Invalid update interval: 0"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logs.Count("[GEO] Geo updater stopped"), 2);
}

}  // namespace
}  // namespace korvel::updater
