// The profile form over its real operations, a real database and a virtual clock: what a save stores, when a
// changed URL downloads (from a loopback nginx), and what leaving asks; the content editor's check and its
// temporary file.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/editors/profile_form/profile_form_editing.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/screens/profiles/profile_form_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/utils/clock.h"
#include "platform/file_picker/file_picker.h"
#include "tests/app/profiles/subscription/servers.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::editors {
namespace {

using namespace std::chrono_literals;
using models::Profile;
using screens::profiles::ProfileFormState;

// Hands out `path` without a dialog; the upload test points it at a file it has written.
class OnePicker final : public platform::FilePicker {
 public:
  std::optional<QString> pickFile(const QString&) override { return path; }
  std::optional<QString> pickImage(const QString&) override { return std::nullopt; }
  std::optional<QString> saveFile(const QString&, const QString&) override { return std::nullopt; }
  std::optional<QString> downloadsDir() override { return QStringLiteral("/tmp"); }
  std::optional<QString> path;
};

// What the form's dialogs were asked and what they answer.
struct Dialogs {
  // Title and message of each question, in the order asked.
  std::vector<std::pair<QString, QString>> confirms;
  // What every question gets for an answer. A test sets it before the step that asks.
  bool answer = false;
  std::vector<QString> tips, notices, reported;
};

// Wires the real chain for a test: the form calls `editing_`, which works through `actions_` and
// `content_`, and downloads run through `subscriptions_` to nginx. The dialogs and the core's
// check are replaced by recorders, and delays follow `clock_`, so a test decides when they end.
class FormEditing : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    home_ = QDir(dir_.path()).filePath(QStringLiteral("home"));
    // The folder is made before `startup`.
    QDir().mkpath(home_);
    startup();
    // The two pages have different bodies, so the stored file shows which one was downloaded.
    nginx_ = std::make_unique<profiles::testing::Nginx>("", [](const std::string& www) {
      profiles::testing::writeText(www + "/a.yaml", "proxies: []\n");
      profiles::testing::writeText(www + "/b.yaml", kNewBody);
    });
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(nginx_->ready) << "nginx did not start";
    profiles::SubscriptionRoutes routes;
    // Together these answers say that no proxy is running, so a download goes straight to the
    // loopback server and port 0 is not used.
    routes.useProxyForAppRequests = [] { return false; };
    routes.connectionStarted = [] { return false; };
    routes.coreConnected = [] { return false; };
    routes.mixedPort = [] { return std::int64_t(0); };
    subscriptions_.emplace(routes, &clock_);
    // `subscriptions_` has to be filled before this line, because its address is taken here. The
    // optionals hold their values in place, so these pointers stay good as long as the optionals
    // are not filled again.
    content_.emplace(profiles::ProfileContentServices{
        [this] { return home_; }, [this](QString path) { return check(path); }, &*subscriptions_, &clock_});
    files_.emplace(picker_);
    profiles::ProfileActionServices s;
    s.content = &*content_;
    s.subscriptions = &*subscriptions_;
    s.files = &*files_;
    s.clock = &clock_;
    // There is no core to apply a profile to in this fixture, so both calls end at once.
    s.applyProfile = [](Profile) -> QCoro::Task<void> { co_return; };
    s.reapplyProfile = [](Profile) -> QCoro::Task<void> { co_return; };
    actions_ = std::make_unique<profiles::ProfileActions>(*container_, s);
    ProfileFormServices f;
    f.validateConfig = [this](QString path) { return check(path); };
    f.confirm = [this](QString title, QString message) -> QCoro::Task<bool> {
      dialogs_.confirms.emplace_back(title, message);
      co_return dialogs_.answer;
    };
    f.showTip = [this](QString message) -> QCoro::Task<void> {
      dialogs_.tips.push_back(message);
      co_return;
    };
    f.showNotice = [this](QString t) { dialogs_.notices.push_back(t); };
    // Stands in for the app's error report: an exception from the action is noted in `reported`
    // and becomes false, so a test can check that nothing was thrown.
    f.runWithErrorReport = [this](std::function<QCoro::Task<void>()> action, bool) -> QCoro::Task<bool> {
      try {
        co_await action();
        co_return true;
      } catch (const std::exception& e) {
        dialogs_.reported.push_back(QString::fromUtf8(e.what()));
      }
      co_return false;
    };
    editing_ = std::make_unique<ProfileFormEditing>(*container_, *actions_, *content_, &*files_, clock_, f);
  }
  void TearDown() override {
    // Users go before what they use: the form holds a pointer to `editing_`, which in turn refers
    // to `actions_`. The base class follows last.
    form_.reset();
    editing_.reset();
    actions_.reset();
    StateTest::TearDown();
  }

  // The core's stand-in: the verdict on the file's text, with every path it was shown.
  QCoro::Task<std::string> check(QString path) {
    // The path is noted before the file is opened, so the size of `checked_` is the number of
    // checks asked for. An empty answer means accepted; a text containing "broken" gets a fixed
    // error message.
    checked_.push_back(path);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << "the core was shown no file";
    const QByteArray text = f.readAll();
    co_return text.contains("broken") ? std::string("yaml: line 1: did not find expected key") : std::string();
  }

  // A stored profile and the form on it, its file information read.
  Profile store(Profile p) {
    // Draining the events lets the write reach the provider before the test reads it. The profile
    // returned is the one passed in, not one read back.
    container_->notifier(state::profilesProvider)->putProfile(p);
    state::testing::drainEvents();
    return p;
  }
  ProfileFormState& open(const Profile& p) {
    // Each call replaces the form, so a reference from an earlier call no longer holds.
    form_ = std::make_unique<ProfileFormState>(*container_, editing_.get(), &clock_, [] {});
    form_->setProfileId(p.id);
    // The file information arrives later than the id is set. EXPECT is used because ASSERT cannot
    // leave a function that returns a value.
    EXPECT_TRUE(state::testing::waitUntil([&] { return form_->hasFileInfo(); }));
    return *form_;
  }
  std::optional<Profile> stored(std::int64_t id) {
    // Gives a copy as of now; a test that waits for a change has to call it again.
    for (const auto& p : container_->read(state::profilesProvider))
      if (p.id == id) return p;
    return std::nullopt;
  }
  QByteArray fileOf(std::int64_t id) {
    QFile f(profiles::profileFilePath(home_, id));
    // The marker tells a file that is not there from one that is empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // Lists what is left in the temporary folder; a folder that does not exist gives an empty list.
  QStringList tempFiles() { return QDir(QDir(home_).filePath("temp")).entryList(QDir::Files); }

  static constexpr const char* kNewBody = "proxies:\n  - {name: n, type: ss, server: 127.0.0.1, port: 8388}\n";
  state::VirtualClock clock_;
  QString home_;
  std::unique_ptr<profiles::testing::Nginx> nginx_;
  std::optional<profiles::SubscriptionService> subscriptions_;
  std::optional<profiles::ProfileContent> content_;
  OnePicker picker_;
  std::optional<profiles::FilePickerService> files_;
  std::unique_ptr<profiles::ProfileActions> actions_;
  std::unique_ptr<ProfileFormEditing> editing_;
  std::unique_ptr<ProfileFormState> form_;
  Dialogs dialogs_;
  std::vector<QString> checked_;
};

// A profile with a fixed id, so that its file can be found, and 60 minutes between updates as the
// starting value.
Profile subscription(std::int64_t id, std::string url) {
  Profile p = profiles::newProfile(std::move(url), "sub");
  p.id = id;
  p.autoUpdateDuration = std::chrono::minutes(60);
  return p;
}

TEST_F(FormEditing, FieldsAreStoredAsTheFormHoldsThem) {
  const Profile p = store(subscription(11, nginx_->url("/a.yaml")));
  // The cases build on one another, since each save changes the same stored profile. The third
  // expects 5 minutes because the second stored 5; the 60 it began with is gone by then.
  struct Case {
    const char* what;
    QString name, interval;
    bool autoUpdate;
    std::string label;
    std::chrono::minutes duration;
  } cases[] = {
      {"interval 0", "sub", "0", true, "sub", std::chrono::minutes(0)},
      {"hidden interval still read", "sub", "5", false, "sub", std::chrono::minutes(5)},
      {"hidden empty interval keeps the old one", "sub", "", false, "sub", std::chrono::minutes(5)},
      {"blanks are a name", "   ", "60", true, "   ", std::chrono::minutes(60)},
  };
  for (const auto& c : cases) {
    ProfileFormState& form = open(*stored(p.id));
    QSignalSpy closed(&form, &ProfileFormState::closeRequested);
    form.setName(c.name);
    // Switching auto update off hides the interval field, yet a number set afterwards is still
    // stored.
    form.setAutoUpdate(c.autoUpdate);
    form.setInterval(c.interval);
    form.save();
    ASSERT_TRUE(state::testing::waitUntil([&] { return closed.count() == 1; })) << c.what;
    // The list is read again after the write; the stored values show once it has been.
    state::testing::waitUntil([&] {
      const auto now = stored(p.id);
      return now && now->label == c.label && now->autoUpdate == c.autoUpdate;
    });
    const auto s = stored(p.id);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->label, c.label) << c.what;
    EXPECT_EQ(s->autoUpdate, c.autoUpdate) << c.what;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(s->autoUpdateDuration), c.duration) << c.what;
  }
  // The last case stored three blanks as the label, so the display name falls back to the id, 11.
  EXPECT_EQ(profiles::profileDisplayName(*stored(p.id)), "11") << "a blank label shows the id";
  EXPECT_TRUE(dialogs_.confirms.empty());
  EXPECT_EQ(nginx_->requests("/a.yaml"), 0) << "an unchanged URL downloads nothing";
}

// The save hands the download to a delay that outlives the page. Time is virtual for the delay and
// real for the server, so the test moves the clock and then polls.
TEST_F(FormEditing, NewUrlClosesThePageAndDownloads300msLater) {
  const Profile p = store(subscription(12, nginx_->url("/a.yaml")));
  ProfileFormState& form = open(p);
  QSignalSpy closed(&form, &ProfileFormState::closeRequested);
  const std::string url = nginx_->url("/b.yaml");
  form.setUrl(QString::fromStdString(url));
  form.save();
  // The page closes although the clock has not moved, so closing does not wait for the download.
  ASSERT_TRUE(state::testing::waitUntil([&] { return closed.count() == 1; }));
  // Destroying the form here shows that the pending update does not need it.
  form_.reset();
  clock_.advance(299ms);
  // 299 ms of virtual time have passed, one short of the delay. The 300 ms here are real time, in
  // which a request sent too early could still reach nginx.
  EXPECT_FALSE(state::testing::waitUntil([&] { return nginx_->requests("/b.yaml") > 0; }, 300ms));
  EXPECT_EQ(stored(p.id)->url, p.url) << "nothing is stored before the update starts";
  // 299 + 1 = 300 ms, and the update may start.
  clock_.advance(1ms);
  ASSERT_TRUE(state::testing::waitUntil([&] { return fileOf(p.id) == QByteArray(kNewBody); }, 10000ms))
      << fileOf(p.id).toStdString() << " " << dialogs_.reported.size();
  // Polled apart from the file, as the new URL need not show in the provider at the moment the
  // file is written.
  ASSERT_TRUE(state::testing::waitUntil([&] { return stored(p.id)->url == url; }));
  EXPECT_TRUE(dialogs_.reported.empty());
}

TEST_F(FormEditing, LeavingAsksOnlyAfterNewContent) {
  const Profile p = store(subscription(13, nginx_->url("/a.yaml")));
  {
    // Name and URL are changed but no content is: leaving drops both without a question.
    ProfileFormState& form = open(p);
    QSignalSpy closed(&form, &ProfileFormState::closeRequested);
    form.setName("renamed");
    form.setUrl(QString::fromStdString(nginx_->url("/b.yaml")));
    form.requestLeave();
    ASSERT_TRUE(state::testing::waitUntil([&] { return closed.count() == 1; }));
    EXPECT_TRUE(dialogs_.confirms.empty());
    // Gives a write made by mistake the chance to show before the stored values are compared.
    state::testing::drainEvents();
    EXPECT_EQ(stored(p.id)->label, "sub");
    EXPECT_EQ(stored(p.id)->url, p.url);
  }
  const QString upload = QDir(dir_.path()).filePath("upload.yaml");
  {
    QFile f(upload);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kNewBody);
  }
  picker_.path = upload;
  ProfileFormState& form = open(p);
  QSignalSpy closed(&form, &ProfileFormState::closeRequested);
  form.upload();
  // The picked bytes have to be held by the form before leaving, or there would be nothing to ask
  // about.
  ASSERT_TRUE(state::testing::waitUntil([&] { return form.hasPendingContent(); }));
  dialogs_.answer = false;
  form.requestLeave();
  // Answering "no" declines the save, not the leaving: the page closes all the same.
  ASSERT_TRUE(state::testing::waitUntil([&] { return closed.count() == 1; }));
  ASSERT_EQ(dialogs_.confirms.size(), 1u);
  EXPECT_EQ(dialogs_.confirms[0].first, "tip");
  EXPECT_EQ(dialogs_.confirms[0].second, "The file has been modified. Do you want to save the changes?");
  // An empty file is expected here, not the "<missing>" marker, so the file exists and has taken
  // in none of the upload.
  EXPECT_EQ(fileOf(p.id), QByteArray()) << "refusing to save keeps the file";
  EXPECT_TRUE(checked_.empty()) << "the core sees uploaded bytes only at save";
}

TEST_F(FormEditing, ContentEditorChecksTheTextThroughATemporaryFile) {
  const Profile p = store(subscription(14, ""));
  // The editor's page: the test plays the user on the handler it was given.
  std::vector<QVariantMap> pushed;
  // Holds what the "user" does in the editor. `pushPage` looks it up at each call, so the test can
  // swap it between two edits without building a second ProfileFormEditing.
  auto session = std::make_shared<std::function<QCoro::Task<void>(ProfileContentEditor&)>>();
  ProfileFormServices f;
  f.validateConfig = [this](QString path) { return check(path); };
  f.showTip = [this](QString message) -> QCoro::Task<void> {
    dialogs_.tips.push_back(message);
    co_return;
  };
  f.confirm = [this](QString title, QString message) -> QCoro::Task<bool> {
    dialogs_.confirms.emplace_back(title, message);
    co_return dialogs_.answer;
  };
  // Unlike the fixture's version this one lets exceptions through, so they surface in the test.
  f.runWithErrorReport = [](std::function<QCoro::Task<void>()> action, bool) -> QCoro::Task<bool> {
    co_await action();
    co_return true;
  };
  // Plays the editor's page: takes the handler out of the properties, runs the session on it to
  // the end, then returns nullopt as the page's result. The edited text can therefore reach the
  // caller only through the handler.
  f.pushPage = [&](QUrl, QVariantMap props) -> QCoro::Task<std::optional<QVariant>> {
    pushed.push_back(props);
    auto* h = qobject_cast<ProfileContentEditor*>(props.value("handler").value<QObject*>());
    // A coroutine cannot use ASSERT, so a wrong type is reported here and the session is skipped.
    EXPECT_TRUE(h);
    if (h) co_await (*session)(*h);
    co_return std::nullopt;
  };
  ProfileFormEditing editing(*container_, *actions_, *content_, &*files_, clock_, f);

  // A broken text: the core's answer in a tip, the editor stays; then a good one closes it with the text.
  *session = [&](ProfileContentEditor& h) -> QCoro::Task<void> {
    QSignalSpy closed(&h, &CodeEditorHandler::closeRequested);
    co_await h.submitEditedProfileText(QStringLiteral("broken: [\n"));
    // The refused text leaves the same editor open, which the second submission relies on.
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(dialogs_.tips, std::vector<QString>{"yaml: line 1: did not find expected key"});
    co_await h.submitEditedProfileText(QStringLiteral("proxies: []\n"));
    EXPECT_EQ(closed.count(), 1);
  };
  auto edit = editing.editProfileContent(stored(p.id).value(), std::nullopt);
  ASSERT_TRUE(state::testing::waitUntil([&] { return edit.isReady(); }));
  // The result is the text of the accepted submission; the refused one leaves no trace in it.
  EXPECT_EQ(QCoro::waitFor(std::move(edit)), std::optional<QString>("proxies: []\n"));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].value("title").toString(), "sub");
  EXPECT_FALSE(pushed[0].value("titleEditable").toBool());
  EXPECT_FALSE(pushed[0].value("allowImport").toBool());
  EXPECT_EQ(pushed[0].value("languages").toStringList(), QStringList{"yaml"});
  // One check for each submission.
  EXPECT_EQ(checked_.size(), 2u);
  // The temporary file is removed after a refusal as well as after an accepted text.
  EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(",").toStdString();

  // Leaving: the opening text leaves at once; an edit asks, and "no" drops it.
  *session = [&](ProfileContentEditor& h) -> QCoro::Task<void> {
    // The text equals the one the editor was opened with, so there is nothing to ask.
    EXPECT_TRUE(co_await h.mayLeave("sub", "opening\n"));
    EXPECT_TRUE(dialogs_.confirms.empty());
    dialogs_.answer = false;
    // The answer is "no" and leaving is still allowed; "no" refers to keeping the change.
    EXPECT_TRUE(co_await h.mayLeave("sub", "changed\n"));
    EXPECT_EQ(dialogs_.confirms,
              (std::vector<std::pair<QString, QString>>{{"sub", "Do you want to cache the changes?"}}));
  };
  auto leave = editing.editProfileContent(stored(p.id).value(), QStringLiteral("opening\n"));
  ASSERT_TRUE(state::testing::waitUntil([&] { return leave.isReady(); }));
  // Nothing was submitted, so the caller gets no text, not even the one it opened with.
  EXPECT_EQ(QCoro::waitFor(std::move(leave)), std::nullopt);
  EXPECT_TRUE(tempFiles().isEmpty());
}

}  // namespace
}  // namespace tarvolen::editors
