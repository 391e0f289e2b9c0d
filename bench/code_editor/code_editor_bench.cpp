// A 2 MB YAML opened read-only in the editor's state until highlighted, against setPlainText alone.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QSyntaxHighlighter>
#include <QTextDocument>

#include "app/editors/code_editor/code_editor_state.h"
#include "app/editors/code_editor/syntax_highlighters.h"

namespace {

// Built on the first call and kept for the rest of the run, so both benchmarks work on the same
// text.
const QString& bigYaml() {
  static const QString text = [] {
    QString t = QStringLiteral("mixed-port: 7890\nallow-lan: false\nproxies:\n");
    for (int i = 0; t.size() < 2 * 1024 * 1024; ++i)
      t += QStringLiteral("  - {name: \"node %1 #x\", type: ss, server: 10.0.%2.%3, port: %4, cipher: aes-128-gcm, "
                          "password: 'p%1', udp: true} # n%1\n")
               .arg(i)
               .arg(i / 250 % 250)
               .arg(i % 250)
               .arg(10000 + i % 50000);
    return t;
  }();
  return text;
}

void SetPlainTextAlone(benchmark::State& state) {
  for (auto _ : state) {
    QTextDocument doc;
    doc.setPlainText(bigYaml());
    benchmark::DoNotOptimize(doc.blockCount());
  }
  // A QString holds two bytes per unit, hence the factor of 2.
  state.SetBytesProcessed(state.iterations() * bigYaml().size() * 2);
}
BENCHMARK(SetPlainTextAlone)->Unit(benchmark::kMillisecond);

void OpenReadOnlyUntilHighlighted(benchmark::State& state) {
  for (auto _ : state) {
    // Declared before the editor, so it is destroyed after the editor that was given its address.
    QTextDocument doc;
    tarvolen::editors::CodeEditorState editor;
    editor.setContent(bigYaml());
    editor.setTextDocument(&doc);
    // The highlighter's pass over the whole text, done here rather than from the event loop.
    auto h = tarvolen::editors::makeHighlighter(tarvolen::editors::EditorLanguage::yaml, &doc);
    h->rehighlight();
    // The highlighter leaves its result in each block's layout, so the first block's formats are
    // read here.
    benchmark::DoNotOptimize(doc.begin().layout()->formats().size());
  }
  state.SetBytesProcessed(state.iterations() * bigYaml().size() * 2);
}
BENCHMARK(OpenReadOnlyUntilHighlighted)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QGuiApplication, whose constructor picks the platform plugin; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
