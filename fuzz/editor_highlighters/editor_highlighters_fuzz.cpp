// Any bytes as an editor text under each highlighter: every coloured range stays inside its block and the
// JavaScript block states are the three it knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "app/editors/code_editor/syntax_highlighters.h"

namespace ed = tarvolen::editors;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "fuzz_editor_highlighters";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  for (auto lang : {ed::EditorLanguage::yaml, ed::EditorLanguage::javaScript, ed::EditorLanguage::json}) {
    QTextDocument doc;
    doc.setPlainText(text);
    auto h = ed::makeHighlighter(lang, &doc);
    h->rehighlight();
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
      for (const auto& r : b.layout()->formats())
        if (r.start < 0 || r.length < 0 || r.start + r.length > b.length()) std::abort();
      if (lang == ed::EditorLanguage::javaScript && (b.userState() < 0 || b.userState() > 2)) std::abort();
    }
  }
  return 0;
}
