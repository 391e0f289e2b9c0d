/*
 * Edits five port texts apart from the kernel patch and writes them back only on Submit. The
 * arrays texts_ and touched_, the list from labels() and the one from portMembers() share one
 * index, so their orders must stay the same. edit() filters and stores a text and marks its field;
 * errors() then works out the messages anew each time it is read. Reset goes straight to the patch
 * without using the texts.
 */
#include "app/settings/ports/ports_dialog_state.h"

#include "app/l10n/app_localizations.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::settings {

namespace {

const l10n::LocalizedMessages& messages() { return l10n::currentAppLocalizations(); }
constexpr std::int64_t kLowest = 1024;
constexpr std::int64_t kHighest = 49151;

// Reads base ten, so leading zeros do not matter: "07890" gives 7890. An empty text or one too
// large for 64 bits gives none.
std::optional<std::int64_t> parsed(const QString& text) {
  bool ok = false;
  const qlonglong v = text.trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return std::int64_t(v);
}

// The mixed port must stay first: shownCount() shows only index 0 at the start, and the reset
// gives its port to index 0.
std::array<std::int64_t models::PatchVexloConfig::*, kPortFieldCount> portMembers() {
  return {&models::PatchVexloConfig::mixedPort, &models::PatchVexloConfig::port, &models::PatchVexloConfig::socksPort,
          &models::PatchVexloConfig::redirPort, &models::PatchVexloConfig::tproxyPort};
}

}  // namespace

std::optional<QString> validatePortText(const std::array<QString, kPortFieldCount>& all, int field,
                                        const QString& label) {
  const QString& t = all[std::size_t(field)];
  if (t.isEmpty()) return messages().emptyTip(label);
  const auto value = parsed(t);
  if (!value) return messages().numberTip(label);
  // Both ends belong to the range: 1024 and 49151 pass, 1023 and 49152 do not.
  if (*value < kLowest || *value > kHighest) return messages().portTip(label);
  // Compared as numbers: "07890" and "7890" are one port.
  for (int i = 0; i < kPortFieldCount; ++i)
    if (i != field && parsed(all[std::size_t(i)]) == value) return messages().portConflictTip();
  return std::nullopt;
}

models::PatchVexloConfig withPortTexts(const models::PatchVexloConfig& patch,
                                       const std::array<QString, kPortFieldCount>& all) {
  const auto members = portMembers();
  return patch.copyWith([&](models::PatchVexloConfig& p) {
    for (int i = 0; i < kPortFieldCount; ++i)
      if (const auto v = parsed(all[std::size_t(i)])) p.*(members[std::size_t(i)]) = *v;
  });
}

QString portInputText(const QString& text) {
  QString out;
  // Only ASCII digits stay, and those after the fifth are dropped: "78a9 012" becomes "78901".
  // Five digits can still exceed the port range, so validatePortText() is needed as well.
  for (QChar c : text)
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9') && out.size() < 5) out.append(c);
  return out;
}

PortsDialogState::PortsDialogState(QObject* parent) : PortsDialogState(*state::qml::stateContainer(), parent) {}

PortsDialogState::PortsDialogState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {
  // Read once: a change made elsewhere does not reach an open dialog.
  const models::PatchVexloConfig patch = container.read(state::patchVexloConfigProvider);
  const auto members = portMembers();
  for (int i = 0; i < kPortFieldCount; ++i) texts_[std::size_t(i)] = QString::number(patch.*(members[std::size_t(i)]));
}

QStringList PortsDialogState::texts() const { return QStringList(texts_.begin(), texts_.end()); }

QStringList PortsDialogState::labels() const {
  const auto& t = messages();
  return {t.mixedPort(), t.port(), t.socksPort(), t.redirPort(), t.tproxyPort()};
}

QStringList PortsDialogState::errors() const {
  const QStringList names = labels();
  QStringList out;
  for (int i = 0; i < kPortFieldCount; ++i) {
    // A field hidden again keeps its touched mark but shows no message. The list still has an
    // entry for each field, so QML can index it like texts.
    const bool check = touched_[std::size_t(i)] && i < shownCount();
    out.push_back(check ? validatePortText(texts_, i, names[i]).value_or(QString()) : QString());
  }
  return out;
}

QString PortsDialogState::edit(int field, const QString& text) {
  // An index outside the five fields stores nothing and gives the text back as it came.
  if (field < 0 || field >= kPortFieldCount) return text;
  const QString kept = portInputText(text);
  texts_[std::size_t(field)] = kept;
  touched_[std::size_t(field)] = true;
  emit changed();
  return kept;
}

void PortsDialogState::toggleMorePorts() {
  showMore_ = !showMore_;
  emit changed();
}

bool PortsDialogState::submitPorts() {
  const QStringList names = labels();
  bool valid = true;
  for (int i = 0; i < shownCount(); ++i) {
    touched_[std::size_t(i)] = true;
    // Once one field fails, the later ones are no longer checked here, but the loop goes on to
    // mark them touched, so errors() gives the message of each shown field.
    valid = valid && !validatePortText(texts_, i, names[i]);
  }
  // Sent before the early return, or the messages of newly touched fields would not appear.
  emit changed();
  if (!valid) return false;
  // The ports go onto the patch as it is now, not as it was when the dialog opened, so changes
  // made meanwhile to its other fields are kept.
  container_->notifier(state::patchVexloConfigProvider)->updateStateIfChanged([&](const models::PatchVexloConfig& p) {
    return withPortTexts(p, texts_);
  });
  return true;
}

void PortsDialogState::resetConfirmed() {
  const auto members = portMembers();
  container_->notifier(state::patchVexloConfigProvider)->updateStateIfChanged([&](const models::PatchVexloConfig& p) {
    return p.copyWith([&](models::PatchVexloConfig& n) {
      for (int i = 0; i < kPortFieldCount; ++i) n.*(members[std::size_t(i)]) = i == 0 ? kResetMixedPort : 0;
    });
  });
}

}  // namespace tarvolen::settings
