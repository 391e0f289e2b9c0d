// The knowledge page's search, one keystroke over 500 articles of 20 KB each: the page's index (texts lowered once
// per list) against a plain scan of already lowered texts (the floor) and against lowering every text again per
// keystroke; the HTML test and the flattening on a 1 MB body.
#include <benchmark/benchmark.h>

#include <vector>

#include <QBuffer>
#include <QGuiApplication>
#include <QString>

#include "app/account/api/html_text.h"
#include "app/account/screens/knowledge/knowledge_text.h"
#include "app/account/views/article_image.h"
#include "tests/app/account/help/help_test_support.h"

namespace ac = tarvolen::account;

namespace {

// Compares ways of answering a knowledge search and times the text and picture work behind an
// article. The three search runs look for the same word in the same 500 generated articles and
// differ in where the lowering happens: inside the index, once before the loop, or again in each
// iteration. BuildIndex gives the cost that SearchIndex leaves out. The remaining runs prepare a
// large body or an encoded picture before the loop and time a single call on it.
std::vector<ac::ArticleSearchText> articles() {
  std::vector<ac::ArticleSearchText> out;
  const QString paragraph = QStringLiteral(
      "<p>Open the <b>Settings</b> page, choose Network and turn on the System Proxy switch. Restart when asked. "
      "Clients on other devices use the same subscription address.</p>\n");
  // A body grows by whole paragraphs until it has at least 20,480 UTF-16 units, so it ends less
  // than one paragraph above that.
  for (int i = 0; i < 500; ++i) {
    ac::ArticleSearchText a;
    a.title = QStringLiteral("Article %1 Setup Guide").arg(i);
    a.category = QStringLiteral("Category %1").arg(i % 7);
    while (a.body.size() < 20 * 1024) a.body += paragraph;
    out.push_back(std::move(a));
  }
  // The word searched for sits near the end of the last article only.
  out.back().body += QStringLiteral("Troubleshooting");
  return out;
}

// Upper case on purpose: it matches the "Troubleshooting" of the last article only if case is
// ignored, and no other article contains the word, so a search has to go through all the texts to
// find its one hit.
const QString kQuery = QStringLiteral("TROUBLESHOOT");

void SearchIndex(benchmark::State& state) {
  // Built outside the loop, so an iteration pays for the lookup alone.
  const ac::KnowledgeSearchIndex index(articles());
  for (auto _ : state) {
    auto hits = index.matching(kQuery);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(SearchIndex)->Unit(benchmark::kMicrosecond);

void PlainScanOfLoweredTexts(benchmark::State& state) {
  std::vector<QString> lowered;
  for (const auto& a : articles()) lowered.push_back(ac::articleSearchText(a));
  // The query must be lowered like the texts, since contains() is case-sensitive by default.
  const QString q = kQuery.toLower();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& t : lowered) hits += t.contains(q) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(PlainScanOfLoweredTexts)->Unit(benchmark::kMicrosecond);

void LoweringPerKeystroke(benchmark::State& state) {
  const auto list = articles();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& a : list) hits += ac::articleTextMatches(ac::articleSearchText(a), kQuery) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(LoweringPerKeystroke)->Unit(benchmark::kMicrosecond);

void BuildIndex(benchmark::State& state) {
  const auto list = articles();
  for (auto _ : state) {
    // Built and destroyed within the iteration, so both are part of the time.
    ac::KnowledgeSearchIndex index(list);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BuildIndex)->Unit(benchmark::kMillisecond);

QString megabyte(bool html) {
  QString text;
  // The Markdown variant has angle brackets in each line too, so a check cannot settle the matter
  // by finding no "<" at all.
  const QString p = html ? QStringLiteral("<p>Step: open <a href=\"/x\">the page</a> &amp; press <b>Save</b>.</p>\n")
                         : QStringLiteral("Step: open [the page](/x) & press **Save**. <not a tag>\n");
  while (text.size() < 1024 * 1024) text += p;
  return text;
}

void LooksLikeHtmlMarkdown(benchmark::State& state) {
  const QString body = megabyte(false);
  for (auto _ : state) benchmark::DoNotOptimize(ac::looksLikeHtml(body));
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(LooksLikeHtmlMarkdown)->Unit(benchmark::kMillisecond);

void LooksLikeHtmlFlattened(benchmark::State& state) {
  const QString body = megabyte(true);
  for (auto _ : state) benchmark::DoNotOptimize(ac::looksLikeHtml(body));
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(LooksLikeHtmlFlattened)->Unit(benchmark::kMillisecond);

void FlattenOnly(benchmark::State& state) {
  const QString body = megabyte(true);
  for (auto _ : state) benchmark::DoNotOptimize(ac::htmlToPlainText(body));
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(FlattenOnly)->Unit(benchmark::kMillisecond);

QImage picture() {
  QImage image(1200, 1000, QImage::Format_RGBA8888);
  // The channels wrap at 256: the pixel at x = 300, y = 10 gets red 44, green 10 and blue 54. The
  // varied content keeps the PNG from shrinking to that of a flat colour.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixelColor(x, y, QColor(x % 256, y % 256, (x + y) % 256));
  return image;
}

void DecodeAvifPicture(benchmark::State& state) {
  const QByteArray file = tarvolen::testing::avifFile(QSize(1200, 1000), QColor(40, 120, 200));
  for (auto _ : state) benchmark::DoNotOptimize(ac::decodeArticleImage(file, true));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(DecodeAvifPicture)->Unit(benchmark::kMillisecond);

void DecodePngPicture(benchmark::State& state) {
  QByteArray file;
  // The buffer writes straight into the byte array, so it holds the encoded picture once save()
  // returns; encoding stays outside the timing.
  QBuffer b(&file);
  b.open(QIODevice::WriteOnly);
  picture().save(&b, "PNG");
  for (auto _ : state) benchmark::DoNotOptimize(ac::decodeArticleImage(file, false));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(DecodePngPicture)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Made first because QGuiApplication takes the options it knows, such as -platform, out of argc
  // and argv before the benchmark library parses the rest.
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
