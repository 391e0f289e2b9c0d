// The profile form's fields, refusal texts, file row, pending content and close hook, and the preview, with
// fake editing actions; the form's QML loaded offscreen and typed into.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/screens/profiles/profile_form_actions.h"
#include "app/screens/profiles/profile_form_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/one_shot.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

namespace tarvolen::screens::profiles {
namespace {

using models::Profile;
using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

// Checks the profile form and the preview at two levels: the state objects called directly, and
// the QML pages loaded in a window. The fake logs calls as strings and answers with what the test
// left in its fields, so a test sets an answer, drives the state, drains the events and then reads
// the log or the saves. State objects made in C++ get the fake through their constructor, while
// QML gets it through an application-wide pointer, which has to be set before the page is created
// and cleared once the page is gone.
class FakeFormActions final : public ProfileFormActions {
 public:
  QCoro::Task<std::optional<ui_kit::FileInfo>> loadProfileFileInfo(Profile) override {
    calls.push_back("fileInfo");
    auto out = fileInfo;  // g++ 12 moves a returned member
    co_return out;
  }
  QCoro::Task<void> saveProfileForm(ProfileFormSave s) override {
    // The text is logged before the next line moves `s` away; after the move the pending content
    // could no longer be read.
    calls.push_back(s.pendingContent ? "save:" + s.pendingContent->toStdString() : "save");
    saves.push_back(std::move(s));
    co_return;
  }
  QCoro::Task<std::optional<QByteArray>> pickProfileFile() override {
    calls.push_back("pick");
    auto out = picked;
    co_return out;
  }
  QCoro::Task<std::optional<QString>> editProfileContent(Profile, std::optional<QString> loaded) override {
    // The loaded text goes into the log, so a test can tell an editor opened with nothing from one
    // opened with earlier content.
    calls.push_back(loaded ? "edit:" + loaded->toStdString() : "edit");
    auto out = edited;
    co_return out;
  }
  QCoro::Task<bool> confirmSaveOnLeave() override {
    calls.push_back("confirmLeave");
    co_return confirmLeave;
  }
  QCoro::Task<QString> previewSetupConfig(Profile p) override {
    calls.push_back("preview:" + std::to_string(p.id));
    // The local copy of the pointer keeps the signal alive while the coroutine is suspended,
    // whatever happens to the field meanwhile.
    auto gate = previewGate;
    co_await gate->wait();
    co_return QStringLiteral("mixed-port: 7890\n");
  }

  std::vector<std::string> calls;
  std::vector<ProfileFormSave> saves;
  std::optional<ui_kit::FileInfo> fileInfo;
  std::optional<QByteArray> picked;
  std::optional<QString> edited;
  bool confirmLeave = false;
  // A preview stays pending until the test completes this signal, which makes the loading phase
  // last long enough to be checked.
  std::shared_ptr<state::Signal> previewGate = state::Signal::make();
};

TEST(ProfileFormChecks, RefusalTexts) {
  EXPECT_EQ(validateProfileName(""), "Please input the profile name");
  EXPECT_EQ(validateProfileName("  "), std::nullopt);  // blanks are a name; the card shows the id
  EXPECT_EQ(validateProfileUrl(""), "Please input the profile URL");
  EXPECT_EQ(validateProfileUrl("example.com/sub"), "Please input a valid profile URL");
  // The scheme is not limited to http: a scheme with a host passes, while the address without a
  // scheme above is refused.
  EXPECT_EQ(validateProfileUrl("ftp://host/x"), std::nullopt);
  EXPECT_EQ(validateProfileInterval(""), "Please enter the auto update interval time");
  EXPECT_EQ(validateProfileInterval("0"), std::nullopt);
  // Twenty nines do not fit a 64-bit integer, so a text of digits alone can still be refused when
  // it is read as a number.
  EXPECT_EQ(validateProfileInterval("99999999999999999999"), "Please input a valid interval time format");
  // This is the filter on typing, apart from the check on saving. An empty text passes here so
  // that the field can be cleared, though validateProfileInterval refuses it; ten digits is the
  // longest text taken.
  for (const char* ok : {"", "0", "1440", "9999999999"}) EXPECT_TRUE(intervalInputAccepted(ok)) << ok;
  // The texts with a newline guard against a pattern that matches just before a final line break
  // and would let "5\n" through.
  for (const char* no : {"12a", "-1", "1.5", "12345678901", " 1", "\n", "5\n"})
    EXPECT_FALSE(intervalInputAccepted(no)) << no;
}

Profile subscription() {
  Profile p;
  p.id = 7;
  p.label = "Sub";
  p.url = "https://sub.invalid/x";
  p.autoUpdate = true;
  // The odd 59 seconds are there to be lost: the form works in whole minutes and must show 1440,
  // not round up to 1441.
  p.autoUpdateDuration = std::chrono::minutes(1440) + std::chrono::seconds(59);
  return p;
}

class ProfileFormTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_screen_profiles_test");
    StateTest::SetUp();
    c = &startup();
  }
  // The window goes before the engine that made its objects, and the message handler is put back
  // after both, so warnings from their destruction are still collected. The container and the
  // actions are cleared when no QML can ask for them, and the last events run before the base
  // class takes the container down.
  void TearDown() override {
    window.reset();
    engine.reset();
    if (previous) qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    setAppProfileFormActions(nullptr);
    state::testing::drainEvents();
    StateTest::TearDown();
  }
  // Builds a form over the fake, the virtual clock and a callback that counts into `applied`.
  // Events are drained after setProfile, so the answer to the file info request is in place when
  // the form is returned.
  std::unique_ptr<ProfileFormState> form(const Profile& p) {
    auto f = std::make_unique<ProfileFormState>(*c, &fake, &clock, [this] { ++applied; });
    f->setProfile(p);
    state::testing::drainEvents();
    return f;
  }
  // Puts `body` inside a Window element, so it may declare properties on the window as well as a
  // page. The container and the fake are set first because a page made by the engine has no
  // constructor to receive them. A failed load is reported here and returns null, which callers
  // assert on.
  QQuickWindow* openQml(const QByteArray& body) {
    state::qml::setStateContainer(c);
    setAppProfileFormActions(&fake);
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Profiles\n"
                          "Window { id: w; visible: true; width: 600; height: 800\n") +
            body + "}",
        error));
    EXPECT_TRUE(window) << error;
    state::testing::drainEvents();
    return window.get();
  }
  // False both for an item that does not exist and for one hidden by itself or by a parent, as
  // isVisible gives the effective visibility.
  bool shown(const char* name) {
    auto* item = window->findChild<QQuickItem*>(QString::fromUtf8(name));
    return item && item->isVisible();
  }

  state::ProviderContainer* c = nullptr;
  FakeFormActions fake;
  state::VirtualClock clock;
  int applied = 0;
  // Null until openQml has run; TearDown uses that to tell whether there is a handler to restore.
  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  // Declared after the engine, so it is also destroyed first when the members go by themselves.
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(ProfileFormTest, FieldsStartFromTheProfileAndSaveAsEdited) {
  auto f = form(subscription());
  EXPECT_EQ(f->name(), "Sub");
  EXPECT_EQ(f->interval(), "1440");  // whole minutes, the rest dropped
  EXPECT_TRUE(f->autoUpdate());
  EXPECT_FALSE(f->hasFileInfo());

  f->setName("");
  f->setUrl("not a url");
  f->setInterval("");
  // The three fields are refused together: one save must fill all three error texts and reach no
  // action.
  f->save();
  state::testing::drainEvents();
  EXPECT_EQ(f->nameError(), "Please input the profile name");
  EXPECT_EQ(f->urlError(), "Please input a valid profile URL");
  EXPECT_EQ(f->intervalError(), "Please enter the auto update interval time");
  EXPECT_TRUE(fake.saves.empty());

  f->setUrl("");
  f->validate();
  EXPECT_EQ(f->urlError(), "Please input the profile URL");

  // Letters and an eleventh digit are not taken; 0 is.
  f->setInterval("12");
  // A refused text is dropped whole and the last accepted one stays; "12x" is not trimmed to its
  // digits.
  f->setInterval("12x");
  EXPECT_EQ(f->interval(), "12");
  f->setInterval("12345678901");
  EXPECT_EQ(f->interval(), "12");
  f->setInterval("0");
  f->setName("Renamed");
  f->setUrl("https://sub.invalid/new");
  // The spy starts after the refused save, so the count of 1 below belongs to the accepted save
  // alone.
  QSignalSpy closed(f.get(), &ProfileFormState::closeRequested);
  f->save();
  state::testing::drainEvents();
  ASSERT_EQ(fake.saves.size(), 1u);
  EXPECT_EQ(f->nameError(), "");
  EXPECT_EQ(fake.saves[0].edited.label, "Renamed");
  EXPECT_EQ(fake.saves[0].edited.url, "https://sub.invalid/new");
  EXPECT_EQ(fake.saves[0].edited.autoUpdateDuration, std::chrono::minutes(0));
  // A save carries the profile as it was opened next to the edited one, so both URLs are still
  // known to whoever stores it.
  EXPECT_EQ(fake.saves[0].original.url, "https://sub.invalid/x");
  EXPECT_FALSE(fake.saves[0].pendingContent);
  EXPECT_EQ(closed.count(), 1);

  // Auto update off: the interval is no longer checked but still read.
  f->setAutoUpdate(false);
  f->setInterval("30");
  EXPECT_TRUE(f->validate());
  EXPECT_EQ(f->editedProfile().autoUpdateDuration, std::chrono::minutes(30));
  EXPECT_FALSE(f->editedProfile().autoUpdate);
}

TEST_F(ProfileFormTest, FileRowPendingContentAndLeaving) {
  // 2048 bytes are 2KB, and 180 seconds before the clock's time are 3 minutes; the row's text
  // below is made of these two.
  fake.fileInfo = ui_kit::FileInfo{2048, clock.now().addSecs(-180)};
  Profile local;
  local.id = 3;
  local.label = "Local";
  auto f = form(local);
  EXPECT_FALSE(f->subscription());
  ASSERT_TRUE(f->hasFileInfo());
  EXPECT_EQ(f->fileInfoText(), QStringLiteral("2KB  \u00b7  3 minutes ago"));
  // A file profile's checks are the name alone, whatever the hidden fields hold.
  f->setInterval("");
  EXPECT_TRUE(f->validate());

  QSignalSpy closed(f.get(), &ProfileFormState::closeRequested);
  f->requestLeave();  // nothing pending: closes without a question
  EXPECT_EQ(closed.count(), 1);

  fake.picked = std::nullopt;
  f->upload();  // cancelled: nothing changes
  state::testing::drainEvents();
  EXPECT_FALSE(f->hasPendingContent());

  fake.edited = QStringLiteral("proxies: []\n");
  f->editContent();
  state::testing::drainEvents();
  EXPECT_TRUE(f->hasPendingContent());
  // The row now describes the pending text instead of the stored file: "proxies: []\n" is 12
  // bytes, and its time is that of the edit on a clock that has not moved.
  EXPECT_EQ(f->fileInfoText(), QStringLiteral("12B  \u00b7  Just now"));
  f->editContent();  // the returned text is what the editor opens with next
  state::testing::drainEvents();
  EXPECT_EQ(fake.calls.back(), "edit:proxies: []\n");

  // Declining the question closes the form without a save. The closes are counted from the start
  // of the spy, hence 2 here and 3 after the next leave.
  fake.confirmLeave = false;
  f->requestLeave();
  state::testing::drainEvents();
  EXPECT_EQ(closed.count(), 2);
  EXPECT_TRUE(fake.saves.empty());

  // The content was kept after the declined leave, so the question comes again; agreeing this time
  // saves the pending text and then closes.
  fake.confirmLeave = true;
  f->requestLeave();
  state::testing::drainEvents();
  ASSERT_EQ(fake.saves.size(), 1u);
  EXPECT_EQ(fake.calls.back(), "save:proxies: []\n");
  EXPECT_EQ(fake.saves[0].pendingContent, QByteArray("proxies: []\n"));
  EXPECT_EQ(closed.count(), 3);
}

TEST_F(ProfileFormTest, ClosingAnUntouchedFormAppliesOnce) {
  auto f = form(subscription());
  EXPECT_EQ(applied, 0);
  // Destroying the form is what runs the callback: the count is 0 while it is open and must be
  // exactly 1 afterwards, even with no edit or save.
  f.reset();
  EXPECT_EQ(applied, 1);
}

TEST_F(ProfileFormTest, PreviewIsProducedOnceAfterOpening) {
  c->notifier(state::profilesProvider)->putProfile(subscription());
  ProfilePreviewState preview(*c, &fake);
  preview.setProfileId(7);
  // The title comes from the profile in the container and is there at once, while the text still
  // has to be loaded.
  EXPECT_EQ(preview.title(), "Sub");
  EXPECT_FALSE(preview.loaded());
  preview.opened();
  // The gate is still closed, so this second call comes while the first preview is unfinished; the
  // log must hold a single request at the end.
  preview.opened();
  fake.previewGate->complete({});
  state::testing::drainEvents();
  EXPECT_TRUE(preview.loaded());
  EXPECT_EQ(preview.text(), "mixed-port: 7890\n");
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "preview:7"), 1);
}

TEST_F(ProfileFormTest, FileProfileFormShowsOnlyNameAndFileRow) {
  Profile local;
  local.id = 3;
  local.label = "Local";
  c->notifier(state::profilesProvider)->putProfile(local);
  fake.fileInfo = ui_kit::FileInfo{10, clock.now()};
  ASSERT_TRUE(openQml("ProfileFormPage { anchors.fill: parent; profileId: 3 }"));
  state::testing::drainEvents();
  EXPECT_TRUE(shown("nameField"));
  EXPECT_FALSE(shown("subscriptionFields"));
  EXPECT_FALSE(shown("urlField"));
  EXPECT_FALSE(shown("intervalField"));
  EXPECT_TRUE(shown("fileRow"));
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

TEST_F(ProfileFormTest, TypedIntervalTakesDigitsOnlyAndRefusalsShowUnderTheirFields) {
  c->notifier(state::profilesProvider)->putProfile(subscription());
  ASSERT_TRUE(openQml("ProfileFormPage { id: p; anchors.fill: parent; profileId: 7 }\n"
                      "property alias page: p\n"));
  auto* page = window->property("page").value<QObject*>();
  ASSERT_TRUE(page);
  auto* form = page->property("form").value<ProfileFormState*>();
  ASSERT_TRUE(form);
  EXPECT_TRUE(shown("urlField"));
  EXPECT_TRUE(shown("intervalField"));
  auto* interval = window->findChild<QQuickItem*>("intervalField");
  ASSERT_TRUE(interval);
  window->requestActivate();
  // Key events sent to the window go to the item with active focus, so the field has to hold it
  // before anything is typed.
  interval->forceActiveFocus();
  // The field opens with the profile's 1440; it is emptied first so that the ten-digit limit
  // applies to the typed characters alone.
  QMetaObject::invokeMethod(interval, "selectAll");
  QTest::keyClick(window.get(), Qt::Key_Backspace);
  // The two letters are dropped and eleven digits remain, of which the last is refused: 1234567890
  // is left.
  for (char ch : std::string("12ab345678901")) QTest::keyClick(window.get(), ch);
  state::testing::drainEvents();
  EXPECT_EQ(interval->property("text").toString(), "1234567890");
  // Field and form state are compared separately, as a refused key must not leave them holding
  // different texts.
  EXPECT_EQ(form->interval(), "1234567890");

  form->setName("");
  form->setUrl("");
  form->setInterval("");
  form->save();
  state::testing::drainEvents();
  // Gives an empty text for a missing or hidden item, so an error that is set but not displayed
  // fails the comparison.
  auto textOf = [&](const char* name) {
    auto* item = window->findChild<QQuickItem*>(name);
    return item && item->isVisible() ? item->property("text").toString() : QString();
  };
  EXPECT_EQ(textOf("nameError"), "Please input the profile name");
  EXPECT_EQ(textOf("urlError"), "Please input the profile URL");
  EXPECT_EQ(textOf("intervalError"), "Please enter the auto update interval time");

  form->setAutoUpdate(false);
  state::testing::drainEvents();
  EXPECT_FALSE(shown("intervalField"));
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

TEST_F(ProfileFormTest, PreviewPageShowsTheConfigurationReadOnly) {
  c->notifier(state::profilesProvider)->putProfile(subscription());
  ASSERT_TRUE(openQml("ProfilePreviewPage { anchors.fill: parent; profileId: 7 }"));
  // The gate has not been completed yet, so the page is certain to be still waiting for its text
  // here.
  EXPECT_TRUE(shown("loadingIndicator"));
  fake.previewGate->complete({});
  state::testing::drainEvents();
  EXPECT_FALSE(shown("loadingIndicator"));
  auto* area = window->findChild<QQuickItem*>("codeArea");
  ASSERT_TRUE(area);
  EXPECT_EQ(area->property("text").toString(), "mixed-port: 7890\n");
  EXPECT_TRUE(area->property("readOnly").toBool());
  EXPECT_FALSE(shown("saveButton"));
  auto* title = window->findChild<QQuickItem*>("titleField");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->property("text").toString(), "Sub");
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

}  // namespace
}  // namespace tarvolen::screens::profiles
