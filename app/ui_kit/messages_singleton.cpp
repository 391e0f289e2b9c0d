/*
 * Looks a key up in the English table first, formats that entry with the arguments, and passes the
 * result as the default to the current locale's lookup; without an entry the key itself is the
 * default.
 */
#include "app/ui_kit/messages_singleton.h"

#include "app/l10n/messages.h"

namespace tarvolen::ui_kit {

QString uiText(const QString& key, const QStringList& arguments) {
  QString english = key;
  if (const l10n::LocaleMessageSet* en = l10n::findMessageSet(QStringLiteral("en"))) {
    if (const l10n::MessageEntry* entry = en->entry(key)) english = (*entry)(arguments);
  }
  return l10n::messageFor(english, key, arguments);
}

QString MessagesSingleton::text(const QString& key, const QStringList& arguments) const {
  return uiText(key, arguments);
}

quint64 MessagesSingleton::revision() const { return l10n::localeRevision(); }

}  // namespace tarvolen::ui_kit
