// The announcements' read marks and mute in a real preference file: one state per user and panel whatever the
// e-mail's case, lenient loading (and the mended wrong-type values), which operations write, the mute on the app
// clock, and nothing stored while signed out.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/account/session/notice_state.h"
#include "app/state/preferences/preference_store.h"
#include "tests/app/account/service/service_test_support.h"

namespace tarvolen::account::testing {
namespace {

class NoticeStateTest : public ServiceSessionTest {
 protected:
  void TearDown() override {
    ServiceSessionTest::TearDown();
    state::setAppClock(nullptr);
  }
  std::string key(const std::string& email = "a@b.test") const { return noticeStateKey(config_, email); }
  // The value under `key` in the file on disk, null when absent.
  boost::json::value stored(const std::string& name) {
    QFile f(prefs_->getPreferencesFilePath());
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    boost::json::error_code ec;
    const auto root = boost::json::parse(f.readAll().toStdString(), ec);
    if (ec || !root.is_object()) return nullptr;
    const auto* v = root.as_object().if_contains(name);
    return v ? *v : boost::json::value(nullptr);
  }
  // A key put into the file behind the store's back: the store's next write, made from its own copy, drops it.
  void plantProbe() {
    // Whatever the session still has queued on the chain is written first.
    preset([](state::PreferenceStore&) { return true; });
    QFile f(prefs_->getPreferencesFilePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    auto root = boost::json::parse(f.readAll().toStdString()).as_object();
    f.close();
    root["probe"] = "untouched";
    ASSERT_TRUE(state::writeFileAtomically(f.fileName().toStdString(), boost::json::serialize(root)));
  }
  bool probeStays() { return stored("probe") == boost::json::value("untouched"); }
  void preset(std::function<bool(state::PreferenceStore&)> write) {
    auto done = start(prefs_->enqueuePreferencesTask<bool>(std::move(write)));
    ASSERT_TRUE(finish(done));
    ASSERT_TRUE(done->value && *done->value && **done->value);
  }
  // Set as the app clock by the tests that move time (outlives TearDown).
  state::VirtualClock clock{QDateTime::fromMSecsSinceEpoch(1'800'000'000'123)};
  std::shared_ptr<NoticeStateNotifier> marks() { return c->notifier(noticeStateProvider); }
  NoticeState current() {
    auto s = settle<NoticeState>(noticeStateProvider);
    EXPECT_TRUE(finish(s));
    if (s->error) ADD_FAILURE() << "the notice state failed";
    return s->value.value_or(NoticeState{});
  }
  void run(QCoro::Task<void> task) {
    auto r = start(std::move(task));
    ASSERT_TRUE(finish(r));
    ASSERT_FALSE(r->error);
  }
  static PanelNotice notice(std::int64_t id, bool popup = true) {
    PanelNotice n;
    n.id = id;
    n.popup = popup;
    return n;
  }
};

TEST_F(NoticeStateTest, EmailsDifferingInCaseShareOneStoredState) {
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"Ann@Example.TEST"})"));
  signIn("Ann@Example.TEST");
  run(marks()->markNoticeRead(4));
  EXPECT_EQ(marks()->key(), key("ann@example.test"));
  EXPECT_EQ(stored(noticeReadIdsKey(key("ann@example.test"))), boost::json::parse(R"(["4"])"));
  c.reset();
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"ann@EXAMPLE.test"})"));
  signIn("ann@EXAMPLE.test");
  EXPECT_EQ(current().readIds, std::set<std::int64_t>{4});
}

TEST_F(NoticeStateTest, StoredTextsLoadLenientlyAndOnlyChangingMarksWrite) {
  preset([k = key()](state::PreferenceStore& p) { return p.setStringList(noticeReadIdsKey(k), {"12", "x", "5"}); });
  signIn();
  EXPECT_EQ(current().readIds, (std::set<std::int64_t>{5, 12}));
  plantProbe();
  run(marks()->markNoticeRead(0));
  run(marks()->markNoticeRead(-3));
  run(marks()->markNoticeRead(5));
  EXPECT_TRUE(probeStays());
  EXPECT_EQ(current().readIds, (std::set<std::int64_t>{5, 12}));
  // An empty list still writes, and the dropped text is gone.
  run(marks()->markNoticesRead({}));
  EXPECT_FALSE(probeStays());
  EXPECT_EQ(stored(noticeReadIdsKey(key())), boost::json::parse(R"(["5","12"])"));
  EXPECT_TRUE(stored(noticePopupMutedUntilKey(key())).is_null());
  // A list marks its positive ids; the new state is published before the write ends.
  auto both = start(marks()->markNoticesRead({notice(0), notice(-1), notice(100), notice(7)}));
  EXPECT_EQ(c->read(noticeStateProvider).valueOrNull()->readIds, (std::set<std::int64_t>{5, 7, 12, 100}));
  ASSERT_TRUE(finish(both));
  EXPECT_EQ(stored(noticeReadIdsKey(key())), boost::json::parse(R"(["5","7","12","100"])"));
}

TEST_F(NoticeStateTest, TheMuteRunsOnTheAppClockAndIsStoredInMilliseconds) {
  signIn();
  state::setAppClock(&clock);
  run(marks()->muteNoticePopups());
  const std::int64_t until = 1'800'000'000'123 + 259'200'000;
  EXPECT_EQ(stored(noticePopupMutedUntilKey(key())), boost::json::value(until));
  const std::vector<PanelNotice> list{notice(1, false), notice(2)};
  const NoticeState s = current();
  clock.advance(std::chrono::milliseconds(259'200'000 - 1));
  EXPECT_FALSE(nextPopupNotice(list, {}, s));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(nextPopupNotice(list, {}, s)->id, 2);
  // A later mute replaces the earlier one, counted from its own moment; the read ids stay.
  run(marks()->markNoticeRead(9));
  run(marks()->muteNoticePopups());
  EXPECT_EQ(stored(noticePopupMutedUntilKey(key())), boost::json::value(until + 259'200'000));
  EXPECT_EQ(stored(noticeReadIdsKey(key())), boost::json::parse(R"(["9"])"));
}

TEST_F(NoticeStateTest, SignedOutMarksStayInMemoryAndGoAtTheNextRebuild) {
  makeContainer();
  EXPECT_EQ(current(), NoticeState{});
  EXPECT_FALSE(marks()->key());
  run(marks()->markNoticeRead(3));
  run(marks()->muteNoticePopups());
  EXPECT_EQ(current().readIds, std::set<std::int64_t>{3});
  EXPECT_TRUE(stored(noticeReadIdsKey(key())).is_null());
  EXPECT_TRUE(stored(noticeReadIdsKey(noticeStateKey(config_, ""))).is_null());
  signIn();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return marks()->key() == key(); }));
  EXPECT_EQ(current(), NoticeState{});
}

// Once a value of the wrong type, or a mute time past the date range, failed the load and every later mark.
TEST_F(NoticeStateTest, UnreadableStoredValuesLoadAsAbsentAndTheNextSaveReplacesThem) {
  struct Case {
    std::function<bool(state::PreferenceStore&, const std::string&)> write;
    NoticeState loaded;
  };
  const Case cases[] = {
      {[](state::PreferenceStore& p, const std::string& k) { return p.setString(noticeReadIdsKey(k), "5"); }, {}},
      {[](state::PreferenceStore& p, const std::string& k) {
         return p.setStringList(noticeReadIdsKey(k), {"1"}) && p.setString(noticePopupMutedUntilKey(k), "soon");
       },
       {{1}, std::nullopt}},
      {[](state::PreferenceStore& p, const std::string& k) {
         return p.setInt(noticePopupMutedUntilKey(k), 8'640'000'000'000'001);
       },
       {}},
      {[](state::PreferenceStore& p, const std::string& k) {
         return p.setInt(noticePopupMutedUntilKey(k), -8'640'000'000'000'001);
       },
       {}},
  };
  int i = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(i++);
    c.reset();
    lines_.clear();
    preset([k = key(), &cs](state::PreferenceStore& p) {
      return p.remove(noticeReadIdsKey(k)) && p.remove(noticePopupMutedUntilKey(k)) && cs.write(p, k);
    });
    signIn();
    EXPECT_EQ(current(), cs.loaded);
    EXPECT_EQ(linesWith("Panel notice state unreadable, loaded as absent: FormatException"), 1u);
    EXPECT_EQ(linesWith("a@b.test"), 0u);
    run(marks()->markNoticeRead(2));
    auto ids = cs.loaded.readIds;
    ids.insert(2);
    EXPECT_EQ(current().readIds, ids);
    EXPECT_TRUE(stored(noticeReadIdsKey(key())).is_array());
    EXPECT_TRUE(stored(noticePopupMutedUntilKey(key())).is_null());
  }
  // The edge of the range still loads.
  c.reset();
  preset([k = key()](state::PreferenceStore& p) {
    return p.setInt(noticePopupMutedUntilKey(k), 8'640'000'000'000'000);
  });
  signIn();
  EXPECT_TRUE(current().popupMutedUntil);
}

}  // namespace
}  // namespace tarvolen::account::testing
