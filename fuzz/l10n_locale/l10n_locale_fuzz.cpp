// Any bytes as a locale name through the matching and a load: the name matched is one of the four table names or
// none, and the texts then shown are those of one of the four tables or the call-site default.
#include <cstdint>

#include <QString>

#include "app/l10n/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::l10n;
  const QString name = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  const QStringList& names = localeLoaderNames();
  const auto matched = matchLocaleName(name, [&](const QString& n) { return names.contains(n); });
  if (matched && !names.contains(*matched)) __builtin_trap();
  if (installLocale(name) != matched.has_value()) __builtin_trap();

  const QString half = name.left(name.size() / 2);
  loadLocalizedMessages(LocaleTag{half, std::nullopt, name.mid(half.size())});
  const QString shown = messageFor(QStringLiteral("call site"), QStringLiteral("retry"));
  bool known = shown == u"call site";
  for (const QString& table : names) known = known || shown == (*findMessageSet(table)->entry(QStringLiteral("retry")))();
  if (!known) __builtin_trap();
  (void)canonicalLocaleName(name);
  (void)shortLocaleName(name);
  (void)pluralCategory(name, double(size));
  resetLocalisationForTests();
  return 0;
}
