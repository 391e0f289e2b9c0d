// Splitting and marking up 10,000 node names with flags, against the same names without emoji; and the layout of
// their rich text against plain text.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QTextDocument>

#include "app/settings/controls/emoji_runs.h"

namespace {

using namespace tarvolen::settings;

// The text after the flag is the same in both modes, so a difference between two runs comes from
// the flag and its space. With flags, i = 5 takes kFlags[1] and gives "Node 5 | premium | x3".
QStringList names(bool flags) {
  static const char16_t* kFlags[] = {u"\U0001F1EF\U0001F1F5", u"\U0001F1FA\U0001F1F8", u"\U0001F1E9\U0001F1EA",
                                     u"\U0001F1F8\U0001F1EC"};
  QStringList out;
  for (int i = 0; i < 10000; ++i) {
    const QString flag = flags ? QString::fromStdU16String(kFlags[i % 4]) + QLatin1Char(' ') : QString();
    out << flag + QStringLiteral("Node %1 | premium | x%2").arg(i).arg(i % 3 + 1);
  }
  return out;
}

void splitRuns(benchmark::State& state) {
  const QStringList list = names(state.range(0) != 0);
  // Calling instance() here keeps any set-up of its first call out of the timed loop.
  state.counters["sequences"] = static_cast<double>(EmojiMatcher::instance().sequenceCount());
  for (auto _ : state)
    for (const QString& n : list) benchmark::DoNotOptimize(splitEmojiRuns(n));
  state.SetItemsProcessed(state.iterations() * list.size());
}
BENCHMARK(splitRuns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void layoutNames(benchmark::State& state) {
  static int argc = 1;
  static char arg0[] = "settings_emoji_bench";
  static char* argv[] = {arg0, nullptr};
  // Static because the library may enter this function several times, and a process can hold one
  // application only. The platform variable must be set before the constructor reads it, and argc
  // must outlive the object, which keeps a reference to it.
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
  registerEmojiFont();
  const bool rich = state.range(0) != 0;
  const QStringList list = names(rich);
  for (auto _ : state) {
    for (const QString& n : list) {
      QTextDocument doc;
      if (rich)
        doc.setHtml(emojiRichText(n));
      else
        doc.setPlainText(n);
      // The width gives the text a line to wrap at; asking for size() then forces the layout.
      doc.setTextWidth(240);
      benchmark::DoNotOptimize(doc.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * list.size());
}
BENCHMARK(layoutNames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
