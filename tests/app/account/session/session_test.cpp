// The panel session against a stand-in panel: sign-in kept across a restart, the secure storage's keys, legacy
// move and recovery, section loads with delayed and failing answers, and the subscription snapshot.
#include <fstream>
#include <iterator>

#include "app/account/session/panel_data_providers.h"
#include "tests/app/account/session/session_test_support.h"

namespace tarvolen::account::testing {
namespace {

using secret::FakeSecureStore;
using Op = FakeSecureStore::Op;

// Runs the session notifier, its token store and the snapshot codec against scripted panel
// answers, and judges them by session state, request counts, log lines and what is left in
// storage. A typical test shapes the routes, makes a container, waits for the restore or sign-in
// to settle, and then acts. Since loads and preference writes finish later than the call that
// caused them, results are polled for, and a fixed pause is used only to show that nothing more
// happens. Delayed routes hold a request in flight while the test changes something underneath it.
ServiceConfig panelAt(const std::string& base) {
  ServiceConfig c = defaultServiceConfig();
  c.apiBaseUrl = base;
  return c;
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(SessionTest, ASignInLastsAcrossARestartAndItsTokenIsStoredNowhereInTheClear) {
  // Each call opens a new store on the same file, so the second container shares nothing with the
  // first but the disk.
  auto storage = [&] {
    return std::shared_ptr<secret::SecureStore>(
        secret::OpenFileSecureStore(homePath() / std::string(secret::kSecureStoreFile), *protector_));
  };
  {
    auto c = container(storage());
    ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.configured && !s.authenticated; }));
    auto signIn = start(notifier(*c)->signInToPanel("a@b.test", "pw"));
    ASSERT_TRUE(finish(signIn));
    ASSERT_FALSE(signIn->error);
    ASSERT_TRUE(sessionWhere(*c, sectionsLoaded));
    EXPECT_EQ(linesWith("Panel authentication saved; loading account sections"), 1u);
  }
  // Emptied so that the line counts below cover the second run alone.
  lines_.clear();
  auto c = container(storage());
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return sectionsLoaded(s) && s.subscription && s.user; }));
  // The panel's log spans both runs; one login in total means the second was restored from
  // storage.
  EXPECT_EQ(panel_.count("POST", "/api/v1/passport/auth/login"), 1u);
  EXPECT_EQ(session(*c).valueOrNull()->plans.size(), 1u);
  for (const char* section : {"user", "subscription", "plans"})
    EXPECT_EQ(linesWith(std::string("Panel ") + section + " loaded elapsedMs="), 1u) << section;
  // The restored value went out as the Authorization header of the section requests.
  std::size_t authorised = 0;
  for (const auto& r : panel_.log())
    if (r.path == "/api/v1/user/info" && r.headers.contains("authorization"))
      authorised += r.headers.at("authorization") == kToken;
  // One user request from each run, both carrying the stored value unchanged.
  EXPECT_EQ(authorised, 2u);
  // The snapshot is written some time after the subscription loads. Waiting for it puts the
  // preference file's final content within reach of the scan below.
  ASSERT_TRUE(tarvolen::testing::waitFor(
      [&] { return storedPreference(kSnapshotKeyPrefix + panelAccountKey(config_, kToken)).has_value(); }));

  // This is kToken without its \"Bearer \" prefix, so a copy stored without the prefix is found as
  // well.
  const std::string secretPart = "tok-7f3a9c-SECRET";
  for (const auto& e : std::filesystem::recursive_directory_iterator(homePath())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(fileText(e.path()).find(secretPart), std::string::npos) << e.path();
  }
  const auto secureFile = homePath() / std::string(secret::kSecureStoreFile);
  ASSERT_TRUE(std::filesystem::exists(secureFile));
  EXPECT_EQ(std::filesystem::status(secureFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& l : lines_) EXPECT_EQ(l.find(secretPart), std::string::npos) << l;
}

TEST_F(SessionTest, StorageKeysFollowThePanelHostAndTheLegacyValueMovesOnce) {
  struct Case {
    const char* base;
    const char* scope;
  };
  for (const Case& k : {Case{"https://Panel.Example.test/x", "xboard_panel.example.test"},
                        Case{"", "xboard_"}, Case{"http://[::1", "xboard_unconfigured"}}) {
    EXPECT_EQ(panelStorageScope(panelAt(k.base)), k.scope) << k.base;
  }
  ServiceConfig web = panelAt("https://api.test");
  // When a web address is set, its host names the key and the API host plays no part.
  web.webBaseUrl = "https://WEB.test";
  EXPECT_EQ(sessionStorageKey(web), "xboard_auth_data_xboard_web.test");
  const std::string key = panelAccountKey(panelAt("https://a.test"), "t");
  // The account key is 64 lower-case hex digits. It changes with the host but not with the host's
  // letter case or the path, so a.test and A.TEST/other give the same key for one token.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, panelAccountKey(panelAt("https://b.test"), "t"));
  EXPECT_EQ(key, panelAccountKey(panelAt("https://A.TEST/other"), "t"));

  auto fake = std::make_shared<FakeSecureStore>();
  fake->Put(kLegacyAuthKey, "legacy-value");
  auto store = std::make_shared<PanelSessionStore>(fake);
  auto first = start(store->readStoredAuth(panelAt("https://a.test")));
  ASSERT_TRUE(finish(first));
  // The outer optional says the task delivered a result, the inner one whether a value was stored.
  EXPECT_EQ(first->value, std::optional<std::optional<std::string>>(std::string("legacy-value")));
  // Comparing the whole map shows a move and not a copy: the legacy key is gone and the host's key
  // holds its value.
  EXPECT_EQ(fake->Entries(), (std::map<std::string, std::string>{{"xboard_auth_data_xboard_a.test", "legacy-value"}}));
  EXPECT_EQ(linesWith("Panel legacy session migrated"), 1u);
  const int reads = fake->Calls(Op::read);
  auto again = start(store->readStoredAuth(panelAt("https://A.test")));
  ASSERT_TRUE(finish(again));
  EXPECT_EQ(again->value, first->value);
  // A.test and a.test share a scope, so the second read is answered from the store's memory and
  // the storage sees no further call.
  EXPECT_EQ(fake->Calls(Op::read), reads);

  // Two hosts keep two values; an empty legacy value stays where it is.
  auto w = start(store->writeStoredAuth(panelAt("https://b.test"), "b-value"));
  ASSERT_TRUE(finish(w));
  // A new PanelSessionStore remembers nothing, so both values have to come out of the storage
  // below it.
  auto fresh = std::make_shared<PanelSessionStore>(fake);
  auto a = start(fresh->readStoredAuth(panelAt("https://a.TEST")));
  auto b = start(fresh->readStoredAuth(panelAt("https://b.test")));
  ASSERT_TRUE(finish(a) && finish(b));
  EXPECT_EQ(*a->value, std::optional<std::string>("legacy-value"));
  EXPECT_EQ(*b->value, std::optional<std::string>("b-value"));
  auto empty = std::make_shared<FakeSecureStore>();
  empty->Put(kLegacyAuthKey, "");
  auto e = start(std::make_shared<PanelSessionStore>(empty)->readStoredAuth(panelAt("https://a.test")));
  ASSERT_TRUE(finish(e));
  EXPECT_EQ(*e->value, std::optional<std::string>(""));
  EXPECT_EQ(empty->Entries(), (std::map<std::string, std::string>{{kLegacyAuthKey, ""}}));
}

TEST_F(SessionTest, AFailedRestoreIsNotRetriedAndRecoveryForgetsTheValueForThisRunOnly) {
  auto fake = std::make_shared<FakeSecureStore>();
  fake->Put(sessionStorageKey(config_), kToken);
  // Fails the next read only. Further down, -1 makes reads fail until a call with 0 ends it.
  fake->FailNext(Op::read);
  auto c = container(fake);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return session(*c).hasError(); }));
  // The session wraps the cause in its own error type, while the two log lines name the underlying
  // SecureStorageError.
  EXPECT_THROW(std::rethrow_exception(session(*c).error()), SessionRestoreError);
  EXPECT_EQ(linesWith("Panel session secure storage read failed: SecureStorageError"), 1u);
  EXPECT_EQ(linesWith("Panel session restore failed type=SecureStorageError"), 1u);
  // Well past the default policy's first wait: still one read.
  tarvolen::testing::pump(std::chrono::milliseconds(600));
  EXPECT_EQ(fake->Calls(Op::read), 1);
  EXPECT_TRUE(session(*c).hasError());

  // Retry reads storage again (failing still here); the session stays failed.
  fake->FailNext(Op::read, -1);
  auto retry = start(retryPanelSession(*c));
  ASSERT_TRUE(finish(retry));
  EXPECT_TRUE(retry->error);
  EXPECT_GE(fake->Calls(Op::read), 2);
  ASSERT_TRUE(session(*c).hasError());
  fake->FailNext(Op::read, 0);
  // Taken after the retry, so that any storage read caused by the recovery or by what follows it
  // shows up as a difference.
  const int readsBeforeRecovery = fake->Calls(Op::read);

  auto recover = start(notifier(*c)->recoverPanelSession());
  ASSERT_TRUE(finish(recover));
  ASSERT_FALSE(recover->error);
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.configured && !s.authenticated; }));
  EXPECT_EQ(linesWith("Panel session recovery ready for explicit login"), 1u);
  auto stored = start(state::settledValue<bool>(*c, hasPanelSessionProvider));
  ASSERT_TRUE(finish(stored));
  // The provider answers false although the value is still in the storage, as the entry check
  // below shows: the recovery hides it and does not delete it.
  EXPECT_EQ(stored->value, std::optional<bool>(false));
  EXPECT_EQ(fake->Calls(Op::read), readsBeforeRecovery) << "after a recovery reads answer from memory";
  EXPECT_EQ(fake->Entries().at(sessionStorageKey(config_)), kToken);
  // The next run reads the kept value again and is signed in.
  auto nextRun = container(fake);
  ASSERT_TRUE(sessionWhere(*nextRun, [](const PanelState& s) { return s.authenticated; }));

  // A recover step queued behind a failing read runs once that read has failed.
  auto queue = std::make_shared<FakeSecureStore>();
  queue->FailNext(Op::read);
  auto store = std::make_shared<PanelSessionStore>(queue);
  // The read is started first and the recovery is issued behind it on the same store, which is the
  // order the check depends on.
  auto read = start(store->readStoredAuth(config_));
  auto readFailedFirst = std::make_shared<std::optional<bool>>();
  // The coroutine takes everything as parameters because they are kept in its frame. Captures
  // would live in the lambda object, which is gone at the end of this statement while the
  // coroutine may still be suspended.
  auto rec = start([](QCoro::Task<void> recover, std::shared_ptr<Outcome<std::optional<std::string>>> r,
                      std::shared_ptr<std::optional<bool>> seen) -> QCoro::Task<void> {
    // On resuming, it notes whether the read had already ended with an error. Looking after
    // finish(rec) instead could not tell which of the two ended first.
    co_await std::move(recover);
    *seen = r->done && r->error;
  }(store->recoverStoredAuth(config_), read, readFailedFirst));
  ASSERT_TRUE(finish(rec));
  EXPECT_FALSE(rec->error);
  EXPECT_EQ(*readFailedFirst, std::optional<bool>(true));
  auto later = start(store->readStoredAuth(config_));
  ASSERT_TRUE(finish(later));
  EXPECT_EQ(*later->value, std::nullopt);
  // Still the one failed read: after the recovery the store answers \"no value\" without asking
  // the storage.
  EXPECT_EQ(queue->Calls(Op::read), 1);
}

// A signed-in session from a stored value, with the stand-in's answers shaped by the test first.
class RestoredSession : public SessionTest {
 protected:
  std::unique_ptr<state::ProviderContainer> restored() {
    // Stored before the container exists, so the session's first read finds it. Tests shape their
    // routes before calling this, because the section loads follow from the restore.
    fake_->Put(sessionStorageKey(config_), kToken);
    return container(fake_);
  }
  std::shared_ptr<FakeSecureStore> fake_ = std::make_shared<FakeSecureStore>();
};

TEST_F(RestoredSession, RefreshesShareOneRequestAndA401OnPlansEndsTheSession) {
  PanelRoute slow = ok(R"([{"id":3,"name":"Pro"}])");
  // The delay keeps the first load in flight long enough for both refreshes below to meet it.
  slow.delay = std::chrono::milliseconds(400);
  // Statuses are used up in order: the first 200 serves the restore's load and the two refreshes
  // that join it, the second 200 the next refresh, and the 401 the last one.
  slow.statuses = {200, 200, 401};
  panel_.route("GET", "/api/v1/user/plan/fetch", slow);
  auto c = restored();
  // The session counts as signed in before its sections have loaded, so the plans request is still
  // open here.
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.authenticated; }));
  auto n = notifier(*c);
  auto one = start(n->refreshPanelSection(PanelAccountData::plans));
  auto two = start(n->refreshPanelSection(PanelAccountData::plans));
  ASSERT_TRUE(finish(one) && finish(two));
  // Three askers, one request: the restore's own load and both refreshes.
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/plan/fetch"), 1u);
  ASSERT_TRUE(sessionWhere(*c, sectionsLoaded));

  auto second = start(n->refreshPanelSection(PanelAccountData::plans));
  ASSERT_TRUE(finish(second));
  auto third = start(n->refreshPanelSection(PanelAccountData::plans));
  ASSERT_TRUE(finish(third));
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.configured && !s.authenticated; }));
  std::size_t failed = 0, ended = 0;
  // Positions are stored as index + 1 so that 0 can mean \"not seen\"; a line at index 0 gives 1.
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].find("Panel plans failed type=PanelApiError status=401 elapsedMs=") != std::string::npos) failed = i + 1;
    if (lines_[i].find("Panel session secure storage clear completed") != std::string::npos) ended = i + 1;
  }
  ASSERT_GT(failed, 0u);
  // The failure must be logged before the clearing of the storage that it brings about.
  EXPECT_GT(ended, failed);
  EXPECT_FALSE(fake_->Entries().contains(sessionStorageKey(config_)));
  EXPECT_FALSE(notifier(*c)->accountKey());
  // The sign-out also removes the account's snapshot. The removal reaches the file later, hence
  // the wait on the disk content.
  ASSERT_TRUE(tarvolen::testing::waitFor(
      [&] { return !storedPreference(kSnapshotKeyPrefix + panelAccountKey(config_, kToken)).has_value(); }));
}

TEST_F(RestoredSession, LateAnswersAreDroppedAndAFailedSectionFailsWithoutARequest) {
  PanelRoute slowUser = ok(R"({"email":"late@b.test"})");
  slowUser.delay = std::chrono::milliseconds(500);
  panel_.route("GET", "/api/v1/user/info", slowUser);
  panel_.route("GET", "/api/v1/user/getSubscribe", answerWith(500, R"({"message":"down"})"));
  auto c = restored();
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.authenticated; }));
  auto n = notifier(*c);
  auto ensure = start(n->ensurePanelSection(PanelAccountData::subscription));
  ASSERT_TRUE(finish(ensure));
  const PanelApiError first = ensure->panelError();
  EXPECT_EQ(first.statusCode(), std::optional<int>(500));
  // The count is taken once the first failure is in, so any new request by the second call would
  // show.
  const std::size_t asked = panel_.count("GET", "/api/v1/user/getSubscribe");
  auto again = start(n->ensurePanelSection(PanelAccountData::subscription));
  ASSERT_TRUE(finish(again));
  const PanelApiError second = again->panelError();
  // The second call fails with the first one's status, answered from the recorded failure.
  EXPECT_EQ(second.statusCode(), std::optional<int>(500));
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/getSubscribe"), asked);

  // The user answer arrives after the sign-out: no state change, no line.
  auto out = start(n->endPanelSession());
  ASSERT_TRUE(finish(out));
  // Makes sure a user request did reach the panel; without one, the missing log line below would
  // prove nothing.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return panel_.count("GET", "/api/v1/user/info") >= 1; }));
  // Longer than the 500 ms delay, so the late answer has had time to arrive.
  tarvolen::testing::pump(std::chrono::milliseconds(800));
  EXPECT_EQ(linesWith("Panel user loaded"), 0u);
  // session() returns by value; the named copy keeps the state in place while `now` points to it.
  const auto held = session(*c);
  const PanelState* now = held.valueOrNull();
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->authenticated);
  EXPECT_FALSE(now->user);
}

// A rebuild (here: a new service configuration) drops the answer of the load it replaced.
TEST_F(RestoredSession, AnAnswerFromBeforeARebuildIsDropped) {
  PanelRoute slowUser = ok(R"({"email":"a@b.test"})");
  slowUser.delay = std::chrono::milliseconds(400);
  panel_.route("GET", "/api/v1/user/info", slowUser);
  auto c = restored();
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.authenticated; }));
  // The first request must be out before the configuration changes, or there would be no old
  // answer to drop.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return panel_.count("GET", "/api/v1/user/info") >= 1; }));
  config_.appName = "Renamed";
  publishServiceConfig(config_);
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.user.has_value(); }));
  // Outlasts the 400 ms delay, so the replaced load's answer would have come in by now.
  tarvolen::testing::pump(std::chrono::milliseconds(600));
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/info"), 2u);
  // Two requests but a single \"loaded\" line: only the load of the rebuilt session was taken up.
  EXPECT_EQ(linesWith("Panel user loaded"), 1u);
}

TEST_F(RestoredSession, SignedOutTheDataProvidersSendNothingAndASignInAsksAgain) {
  panel_.route("GET", "/api/v1/user/getActiveSession", ok(R"([{"id":"s1"}])"));
  // Made directly and not through restored(), so the storage is empty and the session starts
  // signed out.
  auto c = container(fake_);
  // The listener is held to the end of the test, so the provider is still being listened to when
  // the sign-in changes the session.
  auto sub = c->listen<state::AsyncValue<std::vector<LoginDevice>>>(loginDevicesProvider, [](const auto&, const auto&) {});
  auto devices = start(state::settledValue<std::vector<LoginDevice>>(*c, loginDevicesProvider));
  ASSERT_TRUE(finish(devices));
  // Signed out, the provider settles on an empty list, which is data and not an error.
  EXPECT_EQ(devices->value, std::optional<std::vector<LoginDevice>>(std::vector<LoginDevice>{}));
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/getActiveSession"), 0u);
  auto signIn = start(notifier(*c)->signInToPanel("a@b.test", "pw"));
  ASSERT_TRUE(finish(signIn));
  // Nothing refreshes the provider by hand; the sign-in alone has to make it ask the panel.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] {
    const auto v = c->read(loginDevicesProvider);
    return v.hasData() && !v.valueOrNull()->empty();
  }));
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/getActiveSession"), 1u);
}

TEST(SnapshotText, WritesEveryKeyInOrderAndReadsOnlyWellFormedValues) {
  PanelSubscription s;
  s.upload = 1;
  s.download = 2;
  s.transferEnable = 3;
  s.enabled = true;
  // Compared as text, which fixes the key order and shows that absent dates and an absent plan are
  // written as null and not left out.
  EXPECT_EQ(encodeSubscriptionSnapshot(s),
            R"({"version":1,"upload":1,"download":2,"transferEnable":3,"expiredAt":null,"resetAt":null,)"
            R"("enabled":true,"plan":null})");
  // The trailing 123 checks that milliseconds survive the round trip.
  s.expiredAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123);
  s.plan = PanelPlan{};
  s.plan->id = 9;
  s.plan->name = "Pro";
  const auto back = decodeSubscriptionSnapshot(encodeSubscriptionSnapshot(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->expiredAt, s.expiredAt);
  EXPECT_FALSE(back->nextResetAt);
  ASSERT_TRUE(back->plan);
  EXPECT_EQ(back->plan->id, 9);
  EXPECT_EQ(back->plan->name, "Pro");

  // The fields shared by most of the cases, so that each text differs from a readable one in the
  // part under test.
  const std::string ok = R"("upload":1,"download":2,"transferEnable":3,"enabled":true)";
  struct Case {
    std::string text;
    bool read;
    bool plan;
  };
  // A missing key, a negative or fractional counter, or an expiry of 8640000000000001 rejects the
  // whole text, while 8640000000000000 and a reset time of 0 are still read. A plan with a string
  // id costs only the plan: the rest is returned without it.
  const Case cases[] = {
      {R"({"version":1,"expiredAt":null,"resetAt":null,)" + ok + R"(,"plan":{"id":1,"name":"a"}})", true, true},
      {R"({"version":2,"expiredAt":null,"resetAt":null,)" + ok + "}", false, false},
      {R"({"version":1,"expiredAt":null,)" + ok + "}", false, false},
      {R"({"version":1,"expiredAt":null,"resetAt":null,"upload":-1,"download":2,"transferEnable":3,"enabled":true})",
       false, false},
      {R"({"version":1,"expiredAt":8640000000000001,"resetAt":null,)" + ok + "}", false, false},
      {R"({"version":1,"expiredAt":8640000000000000,"resetAt":0,)" + ok + "}", true, false},
      {R"({"version":1,"expiredAt":null,"resetAt":null,)" + ok + R"(,"plan":{"id":"1","name":"a"}})", true, false},
      {R"({"version":1,"expiredAt":null,"resetAt":null,"upload":1.5,"download":2,"transferEnable":3,"enabled":true})",
       false, false},
      {"not json", false, false},
      {"[1]", false, false},
  };
  for (const auto& k : cases) {
    const auto r = decodeSubscriptionSnapshot(k.text);
    EXPECT_EQ(r.has_value(), k.read) << k.text;
    if (r) {
      EXPECT_EQ(r->plan.has_value(), k.plan) << k.text;
    }
  }
  // The writer refuses what the reader would not take back, by throwing instead of cutting the
  // value down.
  s.upload = kMaxSnapshotCounter + 1;
  EXPECT_THROW(encodeSubscriptionSnapshot(s), std::invalid_argument);
  // Set back to a valid value, so that only the reset time of -1 can cause the second throw.
  s.upload = 0;
  s.nextResetAt = QDateTime::fromMSecsSinceEpoch(-1);
  EXPECT_THROW(encodeSubscriptionSnapshot(s), std::invalid_argument);
}

TEST_F(RestoredSession, TheSnapshotShowsBeforeALateSubscriptionAndFollowsTheAccount) {
  const std::string key = kSnapshotKeyPrefix + panelAccountKey(config_, kToken);
  PanelSubscription old;
  old.upload = 42;
  old.transferEnable = 100;
  old.enabled = true;
  // Seeds the entry under the key the restored session will work out from the same configuration
  // and token.
  auto seeded = start(SubscriptionSnapshotStore(prefs_.get()).writeSubscriptionSnapshot(
      panelAccountKey(config_, kToken), old));
  ASSERT_TRUE(finish(seeded));
  ASSERT_FALSE(seeded->error);
  // The answer is a valid subscription for the session but its counter is one too large for a
  // snapshot. The two-second delay leaves time to see the seeded snapshot first.
  PanelRoute late = ok(subscriptionJson(kMaxSnapshotCounter + 1));
  late.delay = std::chrono::milliseconds(2000);
  panel_.route("GET", "/api/v1/user/getSubscribe", late);
  auto c = restored();
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.subscriptionSnapshot.has_value(); }));
  EXPECT_FALSE(session(*c).valueOrNull()->subscription);
  // 42 is the seeded upload, so the state came from the preference store and not from the panel.
  EXPECT_EQ(session(*c).valueOrNull()->subscriptionSnapshot->upload, 42);
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.subscription.has_value(); }));
  // Once the live subscription is in, the snapshot is dropped from the state; the two are not kept
  // side by side.
  EXPECT_FALSE(session(*c).valueOrNull()->subscriptionSnapshot);
  // The live counter is past 2^53 - 1: the write fails and the old entry stays.
  ASSERT_TRUE(tarvolen::testing::waitFor(
      [&] { return linesWith("Panel subscription snapshot write failed type=ArgumentError") == 1; }));
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(decodeSubscriptionSnapshot(*storedPreference(key))->upload, 42);

  // Signing in again as this account keeps the entry; another account's sign-in clears it.
  panel_.route("GET", "/api/v1/user/getSubscribe", ok(subscriptionJson(5)));
  auto same = start(notifier(*c)->signInToPanel("a@b.test", "pw"));
  ASSERT_TRUE(finish(same));
  ASSERT_TRUE(sessionWhere(*c, sectionsLoaded));
  // The file still holds 42 until the new write lands, so the test polls until 5 has replaced it.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] {
    const auto stored = storedPreference(key);
    return stored && decodeSubscriptionSnapshot(*stored) && decodeSubscriptionSnapshot(*stored)->upload == 5;
  }));
  // A different auth_data gives a different account key, while `key` still names the first
  // account's entry.
  panel_.route("POST", "/api/v1/passport/auth/login", ok(R"({"auth_data":"other-account"})"));
  auto other = start(notifier(*c)->signInToPanel("b@b.test", "pw"));
  ASSERT_TRUE(finish(other));
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !storedPreference(key).has_value(); }));
  // The token's key depends on the panel and not on the account, so the new sign-in overwrites the
  // old value in place.
  EXPECT_EQ(fake_->Entries().at(sessionStorageKey(config_)), "other-account");
}

}  // namespace
}  // namespace tarvolen::account::testing
