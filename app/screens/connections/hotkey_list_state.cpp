/*
 * Turns the stored hotkey bindings into rows for QML and keeps them current. Both constructors
 * settle on a container and call bind, which builds the rows once and rebuilds them on each change
 * the container reports. A tap goes the other way, through edit to the recorder dialog. The status
 * mark choice at the end is separate and keeps no state.
 */
#include "app/screens/connections/hotkey_list_state.h"

#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/state/providers/settings.h"
#include "app/ui_kit/hotkey_keys.h"
#include "app/ui_kit/hotkey_recorder_state.h"

namespace tarvolen::screens::connections {

// The first match wins, so a later entry for the same action has no effect.
models::HotKeyAction hotKeyActionFor(const models::List<models::HotKeyAction>& stored, models::HotAction action) {
  for (const auto& b : stored)
    if (b.action == action) return b;
  models::HotKeyAction none;
  none.action = action;
  return none;
}

HotkeyListState::HotkeyListState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()) {
  bind();
}

HotkeyListState::HotkeyListState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {
  bind();
}

void HotkeyListState::bind() {
  // Without a container the rows stay empty and nothing is listened to.
  if (!container_) return;
  rebuild(container_->read(state::hotKeyActionsProvider));
  subscription_ = container_->listen<models::List<models::HotKeyAction>>(
      state::hotKeyActionsProvider,
      [this](const auto&, const models::List<models::HotKeyAction>& now) { rebuild(now); });
}

void HotkeyListState::rebuild(const models::List<models::HotKeyAction>& stored) {
  QVariantList rows;
  // Walking the enum rather than the stored list gives unbound actions a row too and fixes the
  // order.
  for (models::HotAction action : models::enumValues<models::HotAction>()) {
    const auto name = models::valueName(action);
    rows.push_back(QVariantMap{{QStringLiteral("action"), QString::fromLatin1(name.data(), qsizetype(name.size()))},
                               {QStringLiteral("title"), ui_kit::hotkeyActionLabel(action)},
                               {QStringLiteral("binding"), ui_kit::hotkeyBindingText(hotKeyActionFor(stored, action))}});
  }
  // Equal rows end here, so QML is not told to re-read an unchanged list.
  if (rows == rows_) return;
  rows_ = std::move(rows);
  emit rowsChanged();
}

void HotkeyListState::edit(const QString& action) {
  const auto parsed = models::enumFromJsonText<models::HotAction>(action.toStdString());
  if (!parsed) return;
  auto shown = ui_kit::showHotkeyRecorderDialog(*parsed);
}

// Validity is tested first: (false, true) gives infoTip, not success.
StatusMark statusMarkFor(bool selectionValid, bool includesAll) {
  if (!selectionValid) return StatusMark::infoTip;
  return includesAll ? StatusMark::success : StatusMark::count;
}

QString StatusMarks::pick(bool selectionValid, bool includesAll) const {
  switch (statusMarkFor(selectionValid, includesAll)) {
    case StatusMark::infoTip: return QStringLiteral("infoTip");
    case StatusMark::success: return QStringLiteral("success");
    case StatusMark::count: return QStringLiteral("count");
  }
  return {};
}

}  // namespace tarvolen::screens::connections
