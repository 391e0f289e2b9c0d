// The profiles page, its add sheet, the preview and the code editor drawn by a real X server: each frame has
// more than one colour, and the frames are kept for a look.
#include <memory>
#include <string>

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/screens/profiles/profile_form_actions.h"
#include "app/screens/profiles/profiles_page_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"
#include "tests/support/x_server.h"

// Draws four QML scenes in real windows and saves each frame as a PNG, failing when a frame is
// empty or all one colour. SetUp fills a state container with a profile and installs the stub form
// actions. Then shoot wraps a piece of QML in a Window, waits until it is exposed, grabs it, saves
// it and samples its pixels. The container and the actions are global to the QML side, so they are
// set before an engine exists and cleared after the last one is gone.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_CodeEditorPlugin)

namespace tarvolen::screens::profiles {
namespace {

// Built on the first call and shared by later tests in this process, since a function-local static
// lives until the program ends.
tarvolen::testing::XServer& xServer() {
  static tarvolen::testing::XServer server(XVFB, nullptr);
  return server;
}

// Answers each request at once with nothing, except previewSetupConfig, whose short YAML text
// gives the preview page something to draw.
class PreviewOnly final : public ProfileFormActions {
 public:
  QCoro::Task<std::optional<ui_kit::FileInfo>> loadProfileFileInfo(models::Profile) override { co_return std::nullopt; }
  QCoro::Task<void> saveProfileForm(ProfileFormSave) override { co_return; }
  QCoro::Task<std::optional<QByteArray>> pickProfileFile() override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> editProfileContent(models::Profile, std::optional<QString>) override {
    co_return std::nullopt;
  }
  QCoro::Task<bool> confirmSaveOnLeave() override { co_return false; }
  QCoro::Task<QString> previewSetupConfig(models::Profile) override {
    co_return QStringLiteral("mixed-port: 7890\nproxies:\n  - {name: n1, type: ss, server: 127.0.0.1, port: 8388}\n");
  }
};

class ProfilesScreens : public state::testing::StateTest {
 protected:
  void SetUp() override {
    // The server object has to exist before quickApp makes the application that will draw on it.
    xServer();
    ::tarvolen::testing::quickApp("app_screen_profiles_xvfb_test");
    ASSERT_TRUE(xServer().ok()) << "Xvfb did not start";
    StateTest::SetUp();
    c = &startup();
    c->notifier(state::viewSizeProvider)->setState(models::ViewSize{900, 700});
    models::Profile p;
    p.id = 7;
    p.label = "My subscription";
    p.url = "https://sub.invalid/x";
    // 1 << 30 is 1,073,741,824 and still fits an int. The third value is 10,737,418,240, which
    // does not, hence the LL.
    p.subscriptionInfo = models::SubscriptionInfo{1 << 30, 1 << 29, 10LL << 30, 0};
    p.lastUpdateDate = models::DateTime::now();
    c->notifier(state::profilesProvider)->putProfile(p);
    state::qml::setStateContainer(c);
    setAppProfileFormActions(&preview);
  }
  void TearDown() override {
    // The engine goes first, while the state and the actions that its objects may use are still
    // installed.
    engine.reset();
    setAppProfileFormActions(nullptr);
    state::qml::setStateContainer(nullptr);
    state::testing::drainEvents();
    StateTest::TearDown();
  }
  // Draws `item` in its own window and checks the frame.
  void shoot(const char* name, const QByteArray& item) {
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    // The window is local and the engine a member, so the window is destroyed before its engine.
    // The item text is pasted into the Window body and may therefore hold several objects.
    std::unique_ptr<QQuickWindow> window(::tarvolen::testing::createWindow(
        *engine,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Profiles\nimport Tarvolen.Editors.CodeEditor\n"
        "Window { visible: true; width: 900; height: 700; color: \"white\"\n " + item + " }",
        error));
    // A failed ASSERT leaves shoot but not the test body, so the remaining scenes are still drawn.
    ASSERT_TRUE(window) << error;
    ASSERT_TRUE(state::testing::waitUntil([&] { return window->isExposed(); }));
    // The condition is never true, so this spends the full 300 ms letting the scene settle.
    state::testing::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull()) << name;
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    // Saved before the colour check, so a blank frame is kept as well.
    shot.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
    bool varied = false;
    const QRgb first = shot.pixel(0, 0);
    // Every fifth pixel in both directions is compared with the corner one, and both loops stop at
    // the first difference.
    for (int y = 0; y < shot.height() && !varied; y += 5)
      for (int x = 0; x < shot.width() && !varied; x += 5) varied = shot.pixel(x, y) != first;
    EXPECT_TRUE(varied) << name << " is one colour";
  }

  state::ProviderContainer* c = nullptr;
  PreviewOnly preview;
  std::unique_ptr<QQmlEngine> engine;
};

TEST_F(ProfilesScreens, PageSheetPreviewAndEditorAreDrawn) {
  shoot("profiles_page", "ProfilesPage { anchors.fill: parent }");
  shoot("add_profile_sheet", "ProfilesPageState { id: st }\n AddProfileSheet { anchors.fill: parent; pageState: st }");
  // Id 7 is the profile stored in SetUp.
  shoot("profile_preview", "ProfilePreviewPage { anchors.fill: parent; profileId: 7 }");
  shoot("code_editor",
        "CodeEditorPage { anchors.fill: parent; title: \"script\"; languages: [\"javascript\"]; "
        "content: \"const main = (config) => {\\n  return config;\\n}\" }");
}

}  // namespace
}  // namespace tarvolen::screens::profiles
