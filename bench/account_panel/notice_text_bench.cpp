// A 1 MB notice: its picture address and its plain text, against one plain regular-expression search of the same
// text (the floor any scan of it pays).
#include <benchmark/benchmark.h>

#include <QRegularExpression>
#include <QString>

#include "app/account/api/html_text.h"
#include "app/account/api/notice_markdown.h"

namespace {

// Paragraphs with emphasis, links and entities, the picture near the end: the address search scans nearly all.
QString megabyteNotice() {
  QString text;
  const QString paragraph = QStringLiteral(
      "<p>Maintenance <b>tonight</b> &amp; tomorrow: see <a href=\"/status\">status</a> for the nodes in "
      "<em>Tokyo</em>, <code>Frankfurt</code> and the rest.<br>Thanks &#39;all&#39;.</p>\n");
  while (text.size() < 1024 * 1024) text += paragraph;
  text += QStringLiteral("<img src=\"/img/banner.png?v=1&amp;w=2\" alt=\"banner\">");
  return text;
}

const QString& notice() {
  static const QString text = megabyteNotice();
  return text;
}

void BM_NoticeImageAddress(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tarvolen::account::noticeImageAddress(notice(), QStringLiteral("https://panel.test/"), QString()));
  state.SetBytesProcessed(state.iterations() * notice().size() * 2);
}
BENCHMARK(BM_NoticeImageAddress)->Unit(benchmark::kMillisecond);

void BM_HtmlToPlainText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarvolen::account::htmlToPlainText(notice()));
  state.SetBytesProcessed(state.iterations() * notice().size() * 2);
}
BENCHMARK(BM_HtmlToPlainText)->Unit(benchmark::kMillisecond);

void BM_PlainRegexSearch(benchmark::State& state) {
  static const QRegularExpression re(QStringLiteral("banner\\.png"));
  for (auto _ : state) benchmark::DoNotOptimize(re.match(notice()).capturedStart());
  state.SetBytesProcessed(state.iterations() * notice().size() * 2);
}
BENCHMARK(BM_PlainRegexSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
