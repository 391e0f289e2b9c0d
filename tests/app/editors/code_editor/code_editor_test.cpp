// The code editor's state on a document (Save rule, undo after content arrives, leave guard, find panel, menus),
// its highlighters, and its page loaded offscreen.
#include <memory>
#include <optional>
#include <string>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSyntaxHighlighter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/editors/code_editor/code_editor_state.h"
#include "app/editors/code_editor/syntax_highlighters.h"
#include "tests/support/quick_app.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_CodeEditorPlugin)

namespace tarvolen::editors {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

void drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class Handler final : public CodeEditorHandler {
 public:
  bool canSave() const override { return saving; }
  void save(const QString& title, const QString& text) override { saved.push_back({title, text}); }
  bool hasLeaveCheck() const override { return leaveCheck.has_value(); }
  QCoro::Task<bool> mayLeave(QString, QString) override {
    const bool answer = *leaveCheck;
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> importFromFile() override {
    auto out = imported;
    co_return out;
  }

  bool saving = true;
  std::optional<bool> leaveCheck;
  std::optional<QString> imported;
  std::vector<std::pair<QString, QString>> saved;
};

void type(QTextDocument& doc, const QString& text) {
  QTextCursor c(&doc);
  c.movePosition(QTextCursor::End);
  c.insertText(text);
}

void backspace(QTextDocument& doc) {
  QTextCursor c(&doc);
  c.movePosition(QTextCursor::End);
  c.deletePreviousChar();
}

class CodeEditorTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tarvolen::testing::quickApp("app_code_editor_test"); }
  // A page's state: content given after the document, as when the text arrives after opening.
  std::unique_ptr<CodeEditorState> editor(Handler* h, QVariant content = QStringLiteral("a: 1\n")) {
    auto s = std::make_unique<CodeEditorState>();
    s->setTitle(QStringLiteral("Profile"));
    s->setLanguages({QStringLiteral("yaml")});
    s->setHandler(h);
    s->setTextDocument(&doc);
    s->setContent(content);
    return s;
  }
  QTextDocument doc;
};

TEST_F(CodeEditorTest, SaveRuleTitleAndUndoAfterContent) {
  Handler h;
  auto s = editor(&h, QVariant());
  EXPECT_TRUE(s->loading());
  EXPECT_FALSE(s->canUndo());
  s->setContent(QStringLiteral("a: 1\n"));
  EXPECT_FALSE(s->loading());
  EXPECT_EQ(s->currentEditorText(), "a: 1\n");
  EXPECT_FALSE(s->canUndo());  // the content arrived without an undo step
  EXPECT_FALSE(s->canRedo());
  EXPECT_FALSE(s->saveEnabled());

  type(doc, "x");
  EXPECT_TRUE(s->saveEnabled());
  EXPECT_TRUE(s->canUndo());
  backspace(doc);
  EXPECT_FALSE(s->saveEnabled());  // typed and deleted: the same text
  s->setTitleEditable(true);
  s->setTitleText(QStringLiteral("Other"));
  EXPECT_TRUE(s->saveEnabled());
  s->save();
  ASSERT_EQ(h.saved.size(), 1u);
  EXPECT_EQ(h.saved[0], (std::pair<QString, QString>{"Other", "a: 1\n"}));

  // New content from the caller replaces the text and clears the history.
  s->setContent(QStringLiteral("b: 2\n"));
  EXPECT_EQ(s->currentEditorText(), "b: 2\n");
  EXPECT_FALSE(s->canUndo());
  // The same content again, or none, changes nothing.
  type(doc, "c");
  s->setContent(QStringLiteral("b: 2\n"));
  s->setContent(QVariant());
  EXPECT_EQ(s->currentEditorText(), "b: 2\nc");
}

TEST_F(CodeEditorTest, ReadOnlyWithoutSave) {
  auto s = editor(nullptr);
  EXPECT_TRUE(s->readOnly());
  EXPECT_FALSE(s->saveEnabled());
  s->setAllowImport(true);
  QStringList keys;
  for (const auto& e : s->menuEntries()) keys << e.toMap().value("key").toString();
  EXPECT_EQ(keys, (QStringList{"search", "undo", "redo"}));  // no External fetch when read-only
  // Context menu: only Copy and Select all, and only with a selection.
  EXPECT_EQ(s->contextMenuEntries(0, 2), (QStringList{"copy", "selectAll"}));
  EXPECT_EQ(s->contextMenuEntries(0, 5), (QStringList{"copy"}));  // all selected already
  EXPECT_TRUE(s->contextMenuEntries(3, 3).isEmpty());

  Handler h;
  auto e = editor(&h);
  EXPECT_EQ(e->contextMenuEntries(1, 2), (QStringList{"copy", "paste", "cut", "selectAll"}));
  EXPECT_EQ(e->contextMenuEntries(2, 2), (QStringList{"paste"}));
  auto entryKeys = [](const QVariantList& entries) {
    QStringList out;
    for (const auto& v : entries) out << v.toMap().value("key").toString();
    return out;
  };
  EXPECT_EQ(entryKeys(e->menuEntries()), (QStringList{"search", "undo", "redo"}));  // no imports for profiles
  e->setAllowImport(true);
  EXPECT_EQ(entryKeys(e->menuEntries()), (QStringList{"search", "undo", "redo", "externalFetch"}));

  // An import replaces the whole text as one edit.
  h.imported = QStringLiteral("const main = (config) => config;");
  e->importFrom(QStringLiteral("importFile"));
  drain();
  EXPECT_EQ(e->currentEditorText(), "const main = (config) => config;");
  EXPECT_TRUE(e->saveEnabled());
}

TEST_F(CodeEditorTest, LeaveGuard) {
  Handler h;
  auto s = editor(&h);
  QSignalSpy closed(s.get(), &CodeEditorState::closeRequested);
  s->requestLeave();  // no leave check: closes at once
  EXPECT_EQ(closed.count(), 1);
  h.leaveCheck = false;
  s->requestLeave();
  drain();
  EXPECT_EQ(closed.count(), 1);
  h.leaveCheck = true;
  s->requestLeave();
  drain();
  EXPECT_EQ(closed.count(), 2);
}

TEST_F(CodeEditorTest, FindPanel) {
  Handler h;
  QString text;
  for (int i = 0; i < 17; ++i) text += QStringLiteral("proxy-%1: Node\n").arg(i);
  auto s = editor(&h, text);
  QSignalSpy selected(s.get(), &CodeEditorState::matchSelected);
  s->openFind();
  EXPECT_TRUE(s->findOpen());
  EXPECT_EQ(s->findResultText(), "none");
  EXPECT_FALSE(s->hasFindResult());
  s->setFindText(QStringLiteral("zzz"));
  EXPECT_EQ(s->findResultText(), "none");
  s->submitFind();  // nothing without a result
  EXPECT_EQ(s->findResultText(), "none");

  s->setFindText(QStringLiteral("node"));
  EXPECT_EQ(s->findResultText(), "1/17");
  s->findNext();
  s->findNext();
  EXPECT_EQ(s->findResultText(), "3/17");
  s->setCaseSensitive(true);
  EXPECT_EQ(s->findResultText(), "none");
  s->setCaseSensitive(false);
  s->findPrevious();  // before the first: the last
  EXPECT_EQ(s->findResultText(), "17/17");
  s->findNext();  // after the last: the first
  EXPECT_EQ(s->findResultText(), "1/17");
  ASSERT_FALSE(selected.isEmpty());
  EXPECT_EQ(selected.last().at(0).toInt(), int(text.indexOf("Node")));

  s->setRegularExpression(true);
  s->setFindText(QStringLiteral("proxy-1\\d"));
  EXPECT_EQ(s->findResultText(), "1/7");
  s->setFindText(QStringLiteral("(("));  // not a pattern: no result, no failure
  EXPECT_EQ(s->findResultText(), "none");

  s->setFindText(QString(300, QLatin1Char('x')));
  EXPECT_EQ(s->findText().size(), 256);
  s->closeFind();
  EXPECT_FALSE(s->findOpen());
}

// The colour the highlighter gave the character `pos` of block `block`, or "".
QString formatAt(QTextDocument& d, int block, int pos) {
  const auto formats = d.findBlockByNumber(block).layout()->formats();
  for (const auto& r : formats)
    if (pos >= r.start && pos < r.start + r.length) return r.format.foreground().color().name();
  return QString();
}

TEST(Highlighters, ColourKeysStringsAndComments) {
  ::tarvolen::testing::quickApp("app_code_editor_test");
  // Each document has a layout, as a view's has: a document without one reports no changes to its highlighter.
  QTextDocument yaml;
  yaml.documentLayout();
  auto hy = makeHighlighter(EditorLanguage::yaml, &yaml);
  yaml.setPlainText(QStringLiteral("mixed-port: 7890 # local\nname: \"a#b\"\n  - {name: n1, port: 1}\n"));
  drain();
  EXPECT_EQ(formatAt(yaml, 0, 0), "#e45649");   // key
  EXPECT_EQ(formatAt(yaml, 0, 12), "#986801");  // number
  EXPECT_EQ(formatAt(yaml, 0, 19), "#a0a1a7");  // comment
  EXPECT_EQ(formatAt(yaml, 1, 8), "#50a14f");   // a '#' inside a string is no comment
  EXPECT_EQ(formatAt(yaml, 2, 4), "");          // the flow mapping's brace
  EXPECT_EQ(formatAt(yaml, 2, 5), "#e45649");   // and its keys
  EXPECT_EQ(formatAt(yaml, 2, 15), "#e45649");

  QTextDocument js;
  js.documentLayout();
  auto hj = makeHighlighter(EditorLanguage::javaScript, &js);
  js.setPlainText(QStringLiteral("const a = 1; /* open\nstill */ return `x\ny`;\n"));
  drain();
  EXPECT_EQ(formatAt(js, 0, 0), "#a626a4");
  EXPECT_EQ(formatAt(js, 1, 2), "#a0a1a7");  // the comment goes on in the next block
  EXPECT_EQ(formatAt(js, 1, 9), "#a626a4");  // return, after it closed
  EXPECT_EQ(formatAt(js, 2, 0), "#50a14f");  // template string across lines

  // Text that arrives after the highlighter attached and the event loop ran is coloured as it lands.
  QTextDocument later;
  later.documentLayout();
  auto hl = makeHighlighter(EditorLanguage::yaml, &later);
  drain();
  later.setPlainText(QStringLiteral("a: 1\n"));
  EXPECT_EQ(formatAt(later, 0, 0), "#e45649");
  EXPECT_EQ(formatAt(later, 0, 3), "#986801");

  QTextDocument json;
  json.documentLayout();
  auto hn = makeHighlighter(EditorLanguage::json, &json);
  json.setPlainText(QStringLiteral("{\"k\": true}"));
  drain();
  EXPECT_EQ(formatAt(json, 0, 1), "#e45649");
  EXPECT_EQ(formatAt(json, 0, 6), "#0184bc");
  EXPECT_FALSE(editorLanguageOf("python"));
}

class CodeEditorPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_code_editor_test");
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
  }
  void TearDown() override {
    window.reset();
    engine.reset();
    qInstallMessageHandler(previous);
  }
  QQuickWindow* open(const QByteArray& props) {
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Editors.CodeEditor\n"
        "Window { visible: true; width: 800; height: 600\n property alias page: p\n"
        " CodeEditorPage { id: p; anchors.fill: parent; " + props + " } }",
        error));
    EXPECT_TRUE(window) << error;
    drain();
    return window.get();
  }
  bool shown(const char* name) {
    auto* item = window->findChild<QQuickItem*>(QString::fromUtf8(name));
    return item && item->isVisible();
  }
  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(CodeEditorPageTest, ReadOnlyPreviewPage) {
  ASSERT_TRUE(open("title: \"Sub\"; languages: [\"yaml\"]; content: \"a: 1\\nb: 2\\n\""));
  auto* area = window->findChild<QQuickItem*>("codeArea");
  ASSERT_TRUE(area);
  EXPECT_TRUE(area->property("readOnly").toBool());
  EXPECT_EQ(area->property("text").toString(), "a: 1\nb: 2\n");
  EXPECT_FALSE(shown("saveButton"));
  EXPECT_FALSE(shown("loadingIndicator"));
  EXPECT_FALSE(shown("findPanel"));
  auto* page = window->property("page").value<QObject*>();
  auto* state = page->property("editor").value<CodeEditorState*>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->lineCount(), 3);
  state->openFind();
  drain();
  EXPECT_TRUE(shown("findPanel"));
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

TEST_F(CodeEditorPageTest, LoadingUntilContentArrives) {
  ASSERT_TRUE(open("title: \"Sub\"; languages: [\"yaml\"]"));
  EXPECT_TRUE(shown("loadingIndicator"));
  auto* page = window->property("page").value<QObject*>();
  page->setProperty("content", QStringLiteral("x: 1\n"));
  drain();
  EXPECT_FALSE(shown("loadingIndicator"));
  // Coloured on arrival, with no further step.
  auto* area = window->findChild<QQuickItem*>("codeArea");
  ASSERT_TRUE(area);
  auto* doc = area->property("textDocument").value<QQuickTextDocument*>();
  ASSERT_TRUE(doc);
  EXPECT_EQ(formatAt(*doc->textDocument(), 0, 0), "#e45649");
  EXPECT_EQ(formatAt(*doc->textDocument(), 0, 3), "#986801");
  auto* state = page->property("editor").value<CodeEditorState*>();
  EXPECT_FALSE(state->canUndo());
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}

}  // namespace
}  // namespace tarvolen::editors
