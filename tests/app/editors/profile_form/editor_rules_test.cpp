// The code editor's imports and page push: strict UTF-8 for a picked file, a URL's text only over https with a
// trusted certificate (openssl s_server with a test CA), and the route style read at the moment of the push.
#include <memory>
#include <optional>
#include <string>

#include <QDir>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtQml/qqmlextensionplugin.h>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include "app/editors/code_editor/code_editor_state.h"
#include "app/editors/profile_form/code_editor_rules.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/state/global/global_app_state.h"
#include "app/state/http/app_http_service.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/navigation.h"
#include "app/state/utils/clock.h"
#include "platform/file_picker/file_picker.h"
#include "tests/app/state/container/container_test_support.h"
#include "tests/support/fake_panel.h"
#include "tests/support/quick_app.h"
#include "tests/support/test_certs.h"

// Links the static QML plugin into this binary, so that the engine can find its module. It stands
// outside the namespaces because the macro declares a symbol of the global scope.
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)

namespace tarvolen::editors {
namespace {

using namespace std::chrono_literals;

// Answers at once with `path`. Until a test sets it, the answer is nullopt, as when nothing was
// picked.
class RulePicker final : public platform::FilePicker {
 public:
  std::optional<QString> pickFile(const QString&) override { return path; }
  std::optional<QString> pickImage(const QString&) override { return std::nullopt; }
  std::optional<QString> saveFile(const QString&, const QString&) override { return std::nullopt; }
  std::optional<QString> downloadsDir() override { return QStringLiteral("/tmp"); }
  std::optional<QString> path;
};

// An editor whose imports are the rules under test.
class ImportingEditor final : public CodeEditorHandler {
 public:
  // Keeps the handler from being the reason for a disabled save, so `saveEnabled` in the file test
  // depends on the editor's own state.
  bool canSave() const override { return true; }
  QCoro::Task<std::optional<QString>> importFromUrl() override {
    // The first callback stands for the URL dialog, the second does the real fetch. The dialog
    // notes what it was asked with, for the test to compare.
    auto import = importEditorTextFromUrl(
        [this](QString title, QString label, int maxLength,
               std::function<std::optional<QString>(const QString&)> check) -> QCoro::Task<std::optional<QString>> {
          asked = title + "|" + label + "|" + QString::number(maxLength);
          // The verdict is only recorded; the URL is handed on even when the check refuses it.
          // That lets a test see the dialog's rule and the later refusal apart.
          refusal = check(url);
          co_return url;
        },
        [this](QString u) { return http.fetchText(std::move(u)); });
    co_return co_await std::move(import);
  }
  QCoro::Task<std::optional<QString>> importFromFile() override {
    auto import = importEditorTextFromFile(files);
    co_return co_await std::move(import);
  }
  // The order of these members matters: `files` is built from `picker` and `http` from `clock`,
  // and members are initialised in the order they are declared.
  RulePicker picker;
  profiles::FilePickerService files{picker};
  state::QtClock clock;
  state::AppHttpService http{clock};
  QString url, asked;
  std::optional<QString> refusal;
};

// A whole editor on a plain document. `state` is declared last and so destroyed first, while the
// document and the handler it points to still exist.
struct Editor {
  QTextDocument doc;
  ImportingEditor handler;
  CodeEditorState state;
  Editor() {
    state.setTextDocument(&doc);
    state.setAllowImport(true);
    state.setHandler(&handler);
    // Set after the document is attached, so that the text lands in `doc`, where `importFrom`
    // looks for a change.
    state.setContent(QStringLiteral("old text"));
  }
  // The editor's text once the import has had its time.
  QString importFrom(const QString& kind, std::chrono::milliseconds settle) {
    // Starts the import and polls until the text differs from "old text" or `settle` has passed.
    // Running out of time is no failure here: a refused import uses the full wait, which gives a
    // wrongly accepted text the chance to appear.
    state.importFrom(kind);
    state::testing::waitUntil([&] { return doc.toPlainText() != "old text"; }, settle);
    return doc.toPlainText();
  }
};

// Bad bytes must give nullopt and not a text with replacement characters. An empty input is a
// valid, empty text.
TEST(CodeEditorRules, StrictUtf8) {
  // Worked through: c3 a9 is (3 << 6) | 0x29 = 0xe9, the é. c0 af would give 0x2f, a slash, which
  // must be written in one byte. ed a0 80 gives 0xd800, a surrogate. e2 announces three bytes, but
  // only two are there.
  struct Case {
    QByteArray bytes;
    std::optional<QString> text;
  } cases[] = {
      {"main = 1", QStringLiteral("main = 1")},
      {"caf\xc3\xa9", QStringLiteral("caf\u00e9")},
      {"", QString()},
      {"\xff", std::nullopt},
      {"\xc0\xaf", std::nullopt},      // overlong
      {"\xed\xa0\x80", std::nullopt},  // a surrogate
      {"ok\xe2\x82", std::nullopt},    // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(decodeStrictUtf8(c.bytes), c.text) << c.bytes.toHex().toStdString();
}

TEST(CodeEditorRules, FileImportKeepsTheTextUnlessItIsUtf8) {
  // The application object has to exist before Editor creates its QTextDocument.
  tarvolen::testing::quickApp("app_profile_editing_test");
  QTemporaryDir dir;
  const QString bad = dir.filePath("bad.js"), good = dir.filePath("good.js");
  {
    // Both files live in a block of their own, so they are flushed and closed before an import
    // reads them.
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("const s = '\xff\xfe';");
    QFile g(good);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.write("const s = 'caf\xc3\xa9';");
  }
  Editor e;
  // The refused imports come first. After a successful one the document no longer holds "old
  // text", and `importFrom` would return without waiting.
  e.handler.picker.path = bad;
  EXPECT_EQ(e.importFrom("importFile", 300ms), "old text");
  e.handler.picker.path = dir.filePath("missing.js");
  EXPECT_EQ(e.importFrom("importFile", 300ms), "old text");
  e.handler.picker.path = good;
  EXPECT_EQ(e.importFrom("importFile", 2000ms), QStringLiteral("const s = 'caf\u00e9';"));
  EXPECT_TRUE(e.state.saveEnabled()) << "an import is an edit";
}

TEST(CodeEditorRules, UrlImportOnlyOverTrustedHttps) {
  tarvolen::testing::quickApp("app_profile_editing_test");
  // `leaf` is issued by `root`, `stranger` has no issuer of its own. Both carry the same names,
  // including the address the test connects to, so the only difference left is whether the chain
  // ends at the test CA.
  testsupport::TestCert root = testsupport::MakeCert("Editor Test Root", nullptr, true, -10, 3650);
  testsupport::TestCert leaf = testsupport::MakeCert("127.0.0.1", &root, false, -1, 365, "DNS:localhost,IP:127.0.0.1");
  testsupport::TestCert stranger =
      testsupport::MakeCert("127.0.0.1", nullptr, false, -1, 365, "DNS:localhost,IP:127.0.0.1");
  // The test CA is trusted by this process only.
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.addCaCertificate(QSslCertificate(QByteArray::fromStdString(root.CertPEM())));
  // Done before any connection is opened, since the default configuration applies to sockets made
  // later. It stays in force for the rest of the process.
  QSslConfiguration::setDefaultConfiguration(ssl);

  const std::string script = "const main = (config) => config;\n";
  tarvolen::testing::FakePanel trusted(leaf.CertPEM() + root.CertPEM(), leaf.KeyPEM());
  tarvolen::testing::FakePanel untrusted(stranger.CertPEM(), stranger.KeyPEM());
  tarvolen::testing::FakePanel plain;
  // All three servers give the same answer for the script, so a refused import can only come from
  // how it was reached.
  for (auto* server : {&trusted, &untrusted, &plain})
    server->route("GET", "/script.js", tarvolen::testing::answerWith(200, script, "text/plain"));
  // 20971521 is 20 × 1024 × 1024 + 1, one byte past 20 MiB. The filler is plain ASCII over the
  // trusted server, which leaves the size as the only ground for refusal.
  trusted.route("GET", "/big.js", tarvolen::testing::answerWith(200, std::string(20971521, 'a'), "text/plain"));
  const QString at = QString::fromStdString(trusted.base());

  Editor e;
  e.handler.url = QString::fromStdString(untrusted.base()) + "/script.js";
  EXPECT_EQ(e.importFrom("importUrl", 3000ms), "old text") << "an untrusted certificate";
  EXPECT_EQ(e.handler.asked, "Import|URL|2048");
  e.handler.url = QString::fromStdString(plain.base()) + "/script.js";
  EXPECT_EQ(e.importFrom("importUrl", 1000ms), "old text") << "plain http";
  // The unchanged text alone would not show this: the refusal has to come before a request is
  // sent.
  EXPECT_EQ(plain.count("GET", "/script.js"), 0u) << "nothing is asked over plain http";
  EXPECT_EQ(e.handler.refusal, std::nullopt) << "the dialog takes any remote URL; the fetch refuses";
  e.handler.url = "";
  EXPECT_EQ(e.importFrom("importUrl", 300ms), "old text");
  EXPECT_EQ(e.handler.refusal, std::optional<QString>("Value cannot be empty"));
  e.handler.url = at + "/big.js";
  EXPECT_EQ(e.importFrom("importUrl", 5000ms), "old text") << "over the size cap";
  e.handler.url = at + "/script.js";
  EXPECT_EQ(e.importFrom("importUrl", 10000ms), QString::fromStdString(script));
  EXPECT_EQ(validateImportEditorUrl("script.js"), std::optional<QString>("Value must be a url"));
}

// The separator goes between items only: three items become 2 × 3 − 1 = 5, while one item or none
// stays as it is.
TEST(CodeEditorRules, Intersperse) {
  EXPECT_EQ(intersperse<int>({}, 0), std::vector<int>{});
  EXPECT_EQ(intersperse<int>({1}, 0), std::vector<int>{1});
  // The extra parentheses keep the macro from splitting its arguments at the commas in the braces.
  EXPECT_EQ(intersperse<int>({1, 2, 3}, 0), (std::vector<int>{1, 0, 2, 0, 3}));
}

TEST(CodeEditorRules, PushPageTakesTheModeAtPushTime) {
  tarvolen::testing::quickApp("app_profile_editing_test");
  auto& global = state::GlobalAppState::instance();
  // The global state is shared by the tests of this process, so a container that already exists is
  // kept.
  if (!global.container())
    global.createContainer(models::initialAppState(3, models::Brightness::light), models::Config{});
  // Declared before the window, so the engine outlives it.
  QQmlEngine engine;
  std::string error;
  std::unique_ptr<QQuickWindow> window(tarvolen::testing::createWindow(
      engine, "import QtQuick\nimport QtQuick.Window\nWindow { visible: true; width: 400; height: 300\n"
              " property alias nav: n\n Item { id: n; anchors.fill: parent } }",
      error));
  ASSERT_TRUE(window) << error;
  auto* nav = window->property("nav").value<QQuickItem*>();
  ASSERT_TRUE(nav);
  QTemporaryDir dir;
  const QString page = dir.filePath("Page.qml");
  {
    QFile f(page);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("import QtQuick\nItem {}\n");
  }
  // Sets the view's width, pushes a page, reads whether the new route is a mobile one, and closes
  // it again. It gives nullopt when no route turned up.
  auto routeMode = [&](double width) -> std::optional<bool> {
    // The width has to be set before the push, because the mode is taken at that moment.
    global.container()->notifier(state::viewSizeProvider)->setState(models::ViewSize{width, 700});
    auto push = pushPage(QUrl::fromLocalFile(page), {}, nav);
    QObject* route = nullptr;
    // An earlier route may still be a child of `nav` after it was closed. The mark set below tells
    // it apart: a property that was not set reads as an invalid value.
    state::testing::waitUntil([&] {
      for (QObject* child : nav->children())
        if (child->objectName() == "pageRoute" && !child->property("pushedMode").isValid()) route = child;
      return route != nullptr;
    });
    if (!route) return std::nullopt;
    route->setProperty("pushedMode", true);
    const bool mobile = route->property("mobileRoute").toBool();
    QMetaObject::invokeMethod(route, "close");
    // The push ends once its route has closed; waiting for that keeps the next call from
    // overlapping with this one.
    state::testing::waitUntil([&] { return push.isReady(); });
    return mobile;
  };
  EXPECT_EQ(routeMode(400), std::optional<bool>(true));
  EXPECT_EQ(routeMode(1200), std::optional<bool>(false));
  // Going back to a narrow view shows that the mode is not held over from the wide one.
  EXPECT_EQ(routeMode(500), std::optional<bool>(true));
}

}  // namespace
}  // namespace tarvolen::editors
