// The profiles page against the real core under Xvfb, through the operations the page reads from the application:
// nginx serves a profile whose one node is a loopback microsocks, a python3 origin stands behind it. A tap on the add
// sheet's "URL" tile brings a current card labelled from content-disposition; with the connection started curl
// reaches the origin through the mixed port and microsocks; the preview shows the config.yaml the core was given;
// Delete removes the card and the profile's file. Each screen is drawn and kept for a look.
#include <chrono>
#include <functional>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app/core_link/core_client.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/screens/profiles/profile_form_actions.h"
#include "app/screens/profiles/profiles_page_actions.h"
#include "app/screens/profiles/profiles_page_state.h"
#include "app/state/qml/state_scope.h"
#include "platform/file_picker/file_picker.h"
#include "tests/support/loopback_peer.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/app/profiles/subscription/servers.h"
#include "tests/support/ports.h"
#include "tests/support/quick_app.h"
#include "tests/support/x_server.h"

// Follows one subscription profile through import, connection, preview and deletion, driven from
// QML windows and answered by real processes. The test first starts the servers, then the
// container with the core, then the profile actions, and last the engine and its windows. Later
// parts hold pointers or references to earlier ones, so the windows have to go first on the way
// down and the core link last. Results arrive from other processes, hence the steps that depend on
// them wait for a condition with a time limit before checking. The static plugins make the QML
// modules known to the engine.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_CodeEditorPlugin)

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;
using screens::profiles::ProfilesPageState;
using testsupport::lowFreePort;

// The server starts on the first call and is shared by everything in the process after that. SetUp
// makes this call before quickApp, so that the display exists when the application object is
// created.
tarvolen::testing::XServer& xServer() {
  static tarvolen::testing::XServer server(XVFB, nullptr);
  return server;
}

// Answers as if the user had cancelled every dialog. The file service needs a picker to be
// constructed, but the import by URL does not ask it for a file.
class NoPicker final : public platform::FilePicker {
 public:
  std::optional<QString> pickFile(const QString&) override { return std::nullopt; }
  std::optional<QString> pickImage(const QString&) override { return std::nullopt; }
  std::optional<QString> saveFile(const QString&, const QString&) override { return std::nullopt; }
  std::optional<QString> downloadsDir() override { return QStringLiteral("/downloads"); }
};

// The preview's call goes to the set-up notifier's preview, as the editing actions' does; the form is not opened.
class SetupPreview final : public screens::profiles::ProfileFormActions {
 public:
  explicit SetupPreview(ProviderContainer& c) : c_(c) {}
  QCoro::Task<std::optional<ui_kit::FileInfo>> loadProfileFileInfo(models::Profile) override { co_return std::nullopt; }
  QCoro::Task<void> saveProfileForm(screens::profiles::ProfileFormSave) override { co_return; }
  QCoro::Task<std::optional<QByteArray>> pickProfileFile() override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> editProfileContent(models::Profile, std::optional<QString>) override {
    co_return std::nullopt;
  }
  QCoro::Task<bool> confirmSaveOnLeave() override { co_return false; }
  QCoro::Task<QString> previewSetupConfig(models::Profile p) override {
    const std::string text = co_await c_.notifier(setupActionProvider)->previewSetupConfig(p.id);
    co_return QString::fromStdString(text);
  }

 private:
  // Held by reference, so this object must not outlive the container; TearDown resets it before
  // the core link is released.
  ProviderContainer& c_;
};

using Peer = ::tarvolen::testing::LoopbackPeer;

// Draws `window` and keeps the frame as `name`; whether it has more than one colour.
bool shoot(QQuickWindow& window, const char* name) {
  // The condition never holds, so this is simply a pause of 300 ms that gives the window time to
  // draw its current content.
  waitUntil([] { return false; }, 300ms);
  const QImage shot = window.grabWindow();
  if (shot.isNull()) return false;
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  shot.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
  // The corner pixel is compared with every fifth pixel in both directions. One difference is
  // enough, so a window with nothing drawn on it gives false; a detail narrower than the step can
  // be missed.
  const QRgb first = shot.pixel(0, 0);
  for (int y = 0; y < shot.height(); y += 5)
    for (int x = 0; x < shot.width(); x += 5)
      if (shot.pixel(x, y) != first) return true;
  return false;
}

// The texts shown under `root`.
QStringList textsUnder(QQuickItem* root) {
  QStringList out;
  // A std::function, because the lambda has to call itself by name. A hidden item ends the walk
  // for everything below it, so texts the user cannot see are left out.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    const QVariant t = item->property("text");
    if (t.isValid() && !t.toString().isEmpty()) out << t.toString();
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(root);
  return out;
}

// The item named `name` drawn under `root` (delegates are no QObject children of their view).
QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = itemNamed(child, name)) return found;
  return nullptr;
}

class ProfilesPageRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    xServer();
    ::tarvolen::testing::quickApp("app_screen_profiles_core_test");
    // A fatal failure here ends SetUp and keeps the test body from running, though TearDown still
    // follows and must cope with members that were never filled.
    ASSERT_TRUE(xServer().ok()) << "Xvfb did not start";
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_profiles"));
  }
  // Windows go before their engine, then the application-wide pointers, and remaining events are
  // drained while the actions still exist. The core is stopped next. The page actions are dropped
  // before the profile actions they were made from, and the core link that the callbacks use is
  // released last.
  void TearDown() override {
    windows_.clear();
    engine_.reset();
    screens::profiles::setAppProfilesPageActions(nullptr);
    screens::profiles::setAppProfileFormActions(nullptr);
    qml::setStateContainer(nullptr);
    drainEvents();
    stopCore();
    pageActions_.reset();
    actions_.reset();
    preview_.reset();
    releaseCoreLink();
  }

  // A window of `qml` in the test's engine, shown.
  QQuickWindow* show(const QByteArray& qml) {
    std::string error;
    windows_.emplace_back(::tarvolen::testing::createWindow(
        *engine_,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Screens.Profiles\n"
        "Window { id: w; visible: true; width: 900; height: 700; color: \"white\"\n " + qml + " }",
        error));
    EXPECT_TRUE(windows_.back()) << error;
    QQuickWindow* w = windows_.back().get();
    if (w) {
      EXPECT_TRUE(waitUntil([&] { return w->isExposed(); }, 5000ms));
    }
    return w;
  }

  std::unique_ptr<::tarvolen::profiles::testing::Nginx> nginx_;
  // Optional, like the content and file services below, because it can only be built in the middle
  // of the test, once the routes are known.
  std::optional<::tarvolen::profiles::SubscriptionService> subscriptions_;
  std::optional<::tarvolen::profiles::ProfileContent> content_;
  NoPicker picker_;
  std::optional<::tarvolen::profiles::FilePickerService> files_;
  std::unique_ptr<::tarvolen::profiles::ProfileActions> actions_;
  std::unique_ptr<screens::profiles::ProfilesPageActions> pageActions_;
  std::unique_ptr<SetupPreview> preview_;
  std::unique_ptr<QQmlEngine> engine_;
  // The windows stay here until TearDown, so the page, the sheet and the preview are open side by
  // side on one state; declared after the engine, they are also destroyed before it.
  std::vector<std::unique_ptr<QQuickWindow>> windows_;
  // What the prompt's own check said about the URL, kept so that the test body can look at it
  // after the import.
  std::optional<QString> promptRefusal_;
};

TEST_F(ProfilesPageRealCore, UrlImportConnectsThroughItsNodePreviewsItsConfigAndDeletes) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  Peer web;
  ASSERT_TRUE(::tarvolen::testing::startOrigin(web, www)) << "python3 http.server did not start";
  Peer socks;
  // This log is the later proof that the request really travelled through the proxy.
  const QString socksLog = QDir(dir_.path()).filePath(QStringLiteral("socks.log"));
  ASSERT_TRUE(socks.start(QStringLiteral("microsocks"),
                          {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                           QString::number(socks.port)},
                          socksLog))
      << "microsocks did not start";
  // The last rule sends all traffic to the group "pick", whose single member is the proxy S on the
  // microsocks port, so a request through the core has no direct way out. The name servers point
  // at the loopback address, which keeps lookups on this machine. The mixed port 7890 is
  // deliberately not the one the test will use.
  const std::string body =
      "mixed-port: 7890\n"
      "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n  default-nameserver: [127.0.0.1]\n"
      "proxies:\n  - {name: S, type: socks5, server: 127.0.0.1, port: " + std::to_string(socks.port) + "}\n"
      "proxy-groups:\n  - {name: pick, type: select, proxies: [S]}\n"
      "rules:\n  - MATCH,pick\n";
  // The header gives the file name in its percent-encoded form: "loopback%20sub.yaml" has to be
  // decoded to the "loopback sub.yaml" expected on the card.
  nginx_ = std::make_unique<::tarvolen::profiles::testing::Nginx>(
      "    location = /sub.yaml {\n"
      "      add_header content-disposition \"attachment; filename*=UTF-8''loopback%20sub.yaml\";\n    }\n",
      [&](const std::string& root) { ::tarvolen::profiles::testing::writeText(root + "/sub.yaml", body); });
  ASSERT_TRUE(nginx_->ready) << "nginx did not start";
  const int mixed = lowFreePort();
  const int dns = lowFreePort();
  // A port of 0 means that no free one was found.
  ASSERT_TRUE(mixed && dns);

  // Start-up with no profile yet.
  models::Config config = loopbackConfig(0, mixed, dns);
  // No profile is current at the start, so a selected card later on can only be the work of the
  // import.
  config.currentProfileId.reset();
  container_ = makeStartupContainer(models::initialAppState(3, models::Brightness::light), config);
  GlobalAppState::instance().setLoadingTarget(container_.get(), &clock_);
  keep_.push_back(container_->listen<models::Config>(configProvider, [](const auto&, const auto&) {}));
  container_->notifier(viewSizeProvider)->setState(models::ViewSize{900, 700});
  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  // The wait has a time limit, and only a finished task is passed to run(), which then cannot
  // block and brings out any exception the task ended with.
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(run(init)) << trace();

  // The profile actions as the shell makes them, over this test's core client and a direct subscription route.
  ::tarvolen::profiles::SubscriptionRoutes routes;
  // With these three answers the download goes straight to nginx and does not depend on the proxy
  // that the profile itself is going to set up.
  routes.useProxyForAppRequests = [] { return false; };
  routes.connectionStarted = [] { return false; };
  routes.coreConnected = [] { return false; };
  routes.mixedPort = [this] { return container_->read(patchVexloConfigProvider).mixedPort; };
  subscriptions_.emplace(routes, &clock_);
  content_.emplace(::tarvolen::profiles::ProfileContentServices{
      [this] { return home_; }, [this](QString p) { return client_->validateConfig(p); }, &*subscriptions_, &clock_});
  files_.emplace(picker_);
  ::tarvolen::profiles::ProfileActionServices s;
  // The services are passed as plain pointers into this fixture's members, so those have to stay
  // in place for as long as `actions_` lives.
  s.content = &*content_;
  s.subscriptions = &*subscriptions_;
  s.files = &*files_;
  s.clock = &clock_;
  s.deleteCoreFile = [this](QString path) { return client_->deleteFile(path); };
  // Answers yes to every question, which lets the deletion at the end go through without a dialog.
  s.confirm = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
  // Takes the place of the URL dialog: it runs the caller's check on the address as the dialog
  // would, records the refusal if there is one, and returns the nginx address either way.
  s.textInput = [this](QString, QString, int, ::tarvolen::profiles::ProfileActionServices::TextCheck check)
      -> QCoro::Task<std::optional<QString>> {
    const QString url = QString::fromStdString(nginx_->url("/sub.yaml"));
    promptRefusal_ = check ? check(url) : std::nullopt;
    co_return url;
  };
  actions_ = std::make_unique<::tarvolen::profiles::ProfileActions>(*container_, std::move(s));
  pageActions_ = screens::profiles::makeProfilesPageActions(*actions_);
  screens::profiles::setAppProfilesPageActions(pageActions_.get());
  preview_ = std::make_unique<SetupPreview>(*container_);
  screens::profiles::setAppProfileFormActions(preview_.get());
  qml::setStateContainer(container_.get());

  // The page and, in a window of its own, its add sheet over the page's state.
  engine_ = std::make_unique<QQmlEngine>();
  QQuickWindow* pageWindow = show("property alias page: p\n ProfilesPage { id: p; anchors.fill: parent }");
  ASSERT_TRUE(pageWindow);
  auto* page = pageWindow->property("page").value<QQuickItem*>();
  ASSERT_TRUE(page);
  auto* state = page->property("pageState").value<ProfilesPageState*>();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->hasProfiles());
  EXPECT_TRUE(shoot(*pageWindow, "core_profiles_page_empty")) << "the empty page is one colour";
  // The sheet sits in a separate QML document and cannot name the page's objects. Its window
  // therefore declares an empty property that the sheet is bound to, and the state is put into it
  // from C++ afterwards.
  QQuickWindow* sheetWindow =
      show("property var pageState\n AddProfileSheet { anchors.fill: parent; pageState: w.pageState }");
  ASSERT_TRUE(sheetWindow);
  sheetWindow->setProperty("pageState", QVariant::fromValue(static_cast<QObject*>(state)));
  EXPECT_TRUE(shoot(*sheetWindow, "core_add_profile_sheet")) << "the add sheet is one colour";

  // A click on the "URL" tile.
  auto* tile = itemNamed(sheetWindow->contentItem(), QStringLiteral("addTile_url"));
  ASSERT_TRUE(tile);
  // The mouse event needs a position in the window, so the tile's centre is converted from its own
  // coordinates to those of the scene.
  const QPointF centre = tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2));
  QTest::mouseClick(sheetWindow, Qt::LeftButton, {}, centre.toPoint());
  // The limit is generous because one click covers the prompt, the download, the core's check of
  // the file and the storing of the profile.
  ASSERT_TRUE(waitUntil([&] { return state->cards()->count() == 1; }, 30000ms)) << trace();
  EXPECT_EQ(promptRefusal_, std::nullopt);
  // A copy of the card, as its id is still needed after the deletion has emptied the list.
  const auto card = state->cards()->cards()[0];
  EXPECT_EQ(card.title, "loopback sub.yaml");
  EXPECT_TRUE(card.subscription);
  EXPECT_TRUE(card.selected);
  EXPECT_EQ(container_->read(currentProfileIdProvider), std::optional<std::int64_t>(card.id));
  const QString file = ::tarvolen::profiles::profileFilePath(home_, card.id);
  EXPECT_TRUE(QFile::exists(file));
  const QString cardName = QStringLiteral("profileCard_") + QString::number(card.id);
  QQuickItem* shownCard = nullptr;
  // The view may create its delegate some time after the model has the row. If it never appears,
  // the message lists the names of the items in the window and marks the hidden ones.
  ASSERT_TRUE(waitUntil([&] {
    shownCard = itemNamed(pageWindow->contentItem(), cardName);
    return shownCard != nullptr;
  })) << [&] {
    QStringList names;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (!i->objectName().isEmpty()) names << i->objectName() + (i->isVisible() ? "" : "(hidden)");
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(pageWindow->contentItem());
    return names.join(' ').toStdString();
  }() << " want " << cardName.toStdString();
  EXPECT_TRUE(textsUnder(shownCard).contains(QStringLiteral("loopback sub.yaml")))
      << textsUnder(shownCard).join("|").toStdString();
  EXPECT_TRUE(shoot(*pageWindow, "core_profiles_page")) << "the page with its card is one colour";

  // The import's apply gave the core the profile; the connection started opens the mixed port, and the origin is
  // reached through microsocks.
  ASSERT_TRUE(waitUntil([&] { return server_.count("setupConfig") > 0; }, 20000ms)) << trace();
  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms)) << trace();
  ASSERT_NO_THROW(run(on)) << trace();
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << "nothing accepts on " << mixed << ", " << trace();
  // curl is pointed at the mixed port as its proxy and asks for the origin's page.
  EXPECT_EQ(curlPage("http://127.0.0.1:" + std::to_string(mixed), web.port, 10), "origin page\n") << trace();
  {
    QFile log(socksLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The right page alone would not show which way it came; the origin's address in the
    // microsocks log shows that the core used the profile's node.
    EXPECT_TRUE(log.readAll().contains(QByteArray("127.0.0.1:") + QByteArray::number(web.port)))
        << "microsocks did not carry the request";
  }

  // The preview shows what the core was given.
  QByteArray given;
  {
    // Read before the preview is opened, so the text to compare with is the file as the connection
    // left it.
    QFile yaml(QDir(home_).filePath(QStringLiteral("config.yaml")));
    ASSERT_TRUE(yaml.open(QIODevice::ReadOnly));
    given = yaml.readAll();
  }
  ASSERT_FALSE(given.isEmpty());
  // The id as the card hands it on: its decimal text.
  QQuickWindow* previewWindow = show("ProfilePreviewPage { anchors.fill: parent; profileId: \"" +
                                     QByteArray::number(static_cast<qlonglong>(card.id)) + "\" }");
  ASSERT_TRUE(previewWindow);
  auto* area = itemNamed(previewWindow->contentItem(), QStringLiteral("codeArea"));
  ASSERT_TRUE(area);
  ASSERT_TRUE(waitUntil([&] { return !area->property("text").toString().isEmpty(); }, 20000ms)) << trace();
  EXPECT_EQ(area->property("text").toString(), QString::fromUtf8(given));
  // The served profile says 7890, so finding the chosen port here shows that the settings replaced
  // the profile's own value.
  EXPECT_TRUE(area->property("text").toString().contains(QString::number(mixed)))
      << "the settings' mixed port is not in what the core was given";
  EXPECT_TRUE(shoot(*previewWindow, "core_profile_preview")) << "the preview is one colour";

  // The editor on the profile's own file, drawn.
  QByteArray stored;
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    stored = f.readAll();
  }
  // The profile's file is the served text byte for byte; changes such as the port go into
  // config.yaml and not into the stored profile.
  EXPECT_EQ(stored, QByteArray::fromStdString(body));
  // Built by hand because show() imports the profiles module only. The content is set as a
  // property after loading, so the YAML's quotes and line breaks need no escaping in QML source.
  QQuickWindow* editorWindow = [&] {
    std::string error;
    windows_.emplace_back(::tarvolen::testing::createWindow(
        *engine_,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Editors.CodeEditor\n"
        "Window { id: w; visible: true; width: 900; height: 700; color: \"white\"\n property var body: null\n"
        " CodeEditorPage { anchors.fill: parent; title: \"loopback sub.yaml\"; languages: [\"yaml\"]; content: w.body } }",
        error));
    EXPECT_TRUE(windows_.back()) << error;
    return windows_.back().get();
  }();
  ASSERT_TRUE(editorWindow);
  editorWindow->setProperty("body", QString::fromUtf8(stored));
  ASSERT_TRUE(waitUntil([&] { return editorWindow->isExposed(); }, 5000ms));
  EXPECT_TRUE(shoot(*editorWindow, "core_profile_editor")) << "the editor is one colour";

  // Delete from the card's menu, with the id the card holds in QML (past what a QML number keeps exactly).
  ASSERT_GT(card.id, qint64(1) << 53);
  // Evaluated in the card's own context, so `pageState` and `profileId` are the values that its
  // menu would use.
  QQmlExpression menuDelete(qmlContext(shownCard), shownCard,
                            QStringLiteral("pageState.runMenuEntry(profileId, \"delete\")"));
  menuDelete.evaluate();
  ASSERT_FALSE(menuDelete.hasError()) << menuDelete.error().toString().toStdString();
  ASSERT_TRUE(waitUntil([&] { return state->cards()->count() == 0; }, 20000ms)) << trace();
  EXPECT_FALSE(state->hasProfiles());
  // The file is waited for separately, since the card can vanish from the list before the core has
  // removed the file.
  EXPECT_TRUE(waitUntil([&] { return !QFile::exists(file); }, 10000ms));
  // The deleted profile was the current one and no other is left, so the current id must be empty
  // and not keep pointing at it.
  EXPECT_EQ(container_->read(currentProfileIdProvider), std::nullopt);
  // The delegate can outlast its row in the model for a moment, so its disappearance is waited for
  // as well.
  EXPECT_TRUE(waitUntil([&] {
    return !itemNamed(pageWindow->contentItem(), cardName);
  }));
  // Covers the whole run: no step from the import to the deletion may have raised a notice to the
  // user.
  EXPECT_TRUE(notices_.notices.empty()) << trace();
}

}  // namespace
}  // namespace tarvolen::state::testing
