// messageFor on the current locale (a hit and a key the table lacks) against a bare QHash lookup of the same key,
// and a Russian plural getter (its form chosen by the count) against a plain Russian getter.
#include <benchmark/benchmark.h>

#include <QHash>

#include "app/l10n/app_localizations.h"
#include "app/l10n/messages.h"

namespace {

using namespace tarvolen::l10n;

void loadEnglish() { loadLocalizedMessages(LocaleTag{QStringLiteral("en"), std::nullopt, QStringLiteral("US")}); }

void BM_MessageForHit(benchmark::State& state) {
  loadEnglish();
  const QString text = QStringLiteral("Retry"), key = QStringLiteral("retry");
  for (auto _ : state) benchmark::DoNotOptimize(messageFor(text, key));
}
BENCHMARK(BM_MessageForHit);

void BM_MessageForMiss(benchmark::State& state) {
  loadEnglish();
  const QString text = QStringLiteral("action_fly");
  for (auto _ : state) benchmark::DoNotOptimize(messageFor(text));
}
BENCHMARK(BM_MessageForMiss);

void BM_GetterHit(benchmark::State& state) {
  const LocalizedMessages& m = currentLocalizedMessages();
  loadEnglish();
  for (auto _ : state) benchmark::DoNotOptimize(m.retry());
}
BENCHMARK(BM_GetterHit);

void loadRussian() { loadLocalizedMessages(LocaleTag{QStringLiteral("ru"), std::nullopt, QStringLiteral("RU")}); }

void BM_RussianPluralGetter(benchmark::State& state) {
  loadRussian();
  const LocalizedMessages& m = currentLocalizedMessages();
  qint64 n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.yearsAgo(n++ % 128));
}
BENCHMARK(BM_RussianPluralGetter);

void BM_RussianPlainGetter(benchmark::State& state) {
  loadRussian();
  const LocalizedMessages& m = currentLocalizedMessages();
  for (auto _ : state) benchmark::DoNotOptimize(m.retry());
}
BENCHMARK(BM_RussianPlainGetter);

void BM_QHashLookup(benchmark::State& state) {
  QHash<QString, QString> table;
  const LocaleMessageSet* en = findMessageSet(QStringLiteral("en"));
  for (const QString& k : en->keys()) table.insert(k, (*en->entry(k))());
  const QString key = QStringLiteral("retry");
  for (auto _ : state) benchmark::DoNotOptimize(table.value(key));
}
BENCHMARK(BM_QHashLookup);

}  // namespace

BENCHMARK_MAIN();
