/*
 * Records a hotkey from key presses and writes it to the list of stored bindings. Opening loads a
 * binding into value_, each press then replaces its key and modifiers, and confirming checks the
 * result against the other actions' bindings before storing it. held_ tracks the keys now down,
 * which is how a press learns its modifiers. Nothing reaches the provider before a confirm or a
 * remove.
 */
#include "app/ui_kit/hotkey_recorder_state.h"

#include <algorithm>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/settings.h"
#include "app/ui_kit/app_routes.h"
#include "app/ui_kit/hotkey_keys.h"

namespace tarvolen::ui_kit {

namespace {

std::vector<models::KeyboardModifier> sorted(const models::Set<models::KeyboardModifier>& set) {
  std::vector<models::KeyboardModifier> v(set.begin(), set.end());
  std::sort(v.begin(), v.end());
  return v;
}

// The modifiers are compared as sorted copies, so two bindings are equal whatever order their sets
// iterate in.
bool sameKeys(const models::HotKeyAction& a, const models::HotKeyAction& b) {
  return a.key == b.key && sorted(a.modifiers) == sorted(b.modifiers);
}

}  // namespace

HotkeyRecorderState::HotkeyRecorderState(QObject* parent) : QObject(parent) {}

state::ProviderContainer* HotkeyRecorderState::container() const {
  return container_ ? container_ : state::GlobalAppState::instance().container();
}

void HotkeyRecorderState::open(const models::HotKeyAction& binding) {
  value_ = binding;
  // A key whose release was not seen in an earlier recording would otherwise still count as a held
  // modifier.
  held_.clear();
  emit changed();
}

QString HotkeyRecorderState::actionName() const {
  return QString::fromUtf8(models::valueName(value_.action).data(), qsizetype(models::valueName(value_.action).size()));
}

void HotkeyRecorderState::setActionName(const QString& name) {
  const auto action = models::enumFromJsonText<models::HotAction>(name.toStdString());
  // An unknown name leaves the present binding and the held keys untouched.
  if (!action) return;
  models::HotKeyAction binding;
  // Without a container or a stored entry the recorder opens on this binding, which has the action
  // but no key.
  binding.action = *action;
  if (state::ProviderContainer* c = container()) {
    for (const auto& b : c->read(state::hotKeyActionsProvider))
      if (b.action == *action) binding = b;
  }
  open(binding);
}

QString HotkeyRecorderState::title() const { return hotkeyActionLabel(value_.action); }

QStringList HotkeyRecorderState::modifierLabels() const {
  QStringList out;
  for (models::KeyboardModifier m : value_.modifiers) out.push_back(hotkeyKeyLabel(modifierKeys(m).front()));
  return out;
}

QString HotkeyRecorderState::keyLabel() const { return value_.key ? hotkeyKeyLabel(*value_.key) : QString(); }

// Every press rebuilds the value from the new key and the modifiers held at that moment. Pressing
// 0x700e0 and then 0x70004 first records CTRL as the key with no modifiers, then A as the key with
// control as its modifier.
void HotkeyRecorderState::keyEvent(std::int64_t usage, bool pressed) {
  if (!pressed) {
    // A release only updates held_. The recorded value stays, so the user can let go of the keys
    // and then confirm.
    held_.erase(usage);
    return;
  }
  held_.insert(usage);
  std::vector<models::KeyboardModifier> mods;
  for (models::KeyboardModifier m : models::enumValues<models::KeyboardModifier>()) {
    const auto& keys = modifierKeys(m);
    // A key is not a modifier of itself. The whole group is skipped, so pressing the right CTRL
    // while the left one is held records no control modifier either.
    if (std::find(keys.begin(), keys.end(), usage) != keys.end()) continue;
    if (std::any_of(keys.begin(), keys.end(), [&](std::int64_t k) { return held_.contains(k); })) mods.push_back(m);
  }
  models::HotKeyAction next;
  next.action = value_.action;
  next.key = usage;
  next.modifiers = models::Set<models::KeyboardModifier>(std::move(mods));
  value_ = next;
  emit changed();
}

void HotkeyRecorderState::keyPressed(int nativeScanCode) {
  if (auto usage = usageFromNativeScanCode(std::uint32_t(nativeScanCode))) keyEvent(*usage, true);
}

void HotkeyRecorderState::keyReleased(int nativeScanCode) {
  if (auto usage = usageFromNativeScanCode(std::uint32_t(nativeScanCode))) keyEvent(*usage, false);
}

bool HotkeyRecorderState::confirm() {
  const auto& m = l10n::currentAppLocalizations();
  // A bare key is refused, and so is a modifier pressed alone, because it is recorded as a key
  // without modifiers.
  if (!value_.key || value_.modifiers.isEmpty()) {
    showTip(m.inputCorrectHotkey());
    return false;
  }
  state::ProviderContainer* c = container();
  if (!c) return false;
  // The action's own stored binding is no conflict: confirming it unchanged stores it again.
  for (const auto& b : c->read(state::hotKeyActionsProvider)) {
    // A cleared binding cannot conflict here: it has no key, while value_ is known to have one by
    // now.
    if (b.action != value_.action && sameKeys(b, value_)) {
      showTip(m.hotkeyConflict());
      return false;
    }
  }
  store(value_);
  return true;
}

// Only the stored binding is cleared; value_ keeps what was recorded and changed() is not emitted.
void HotkeyRecorderState::remove() {
  models::HotKeyAction cleared;
  cleared.action = value_.action;
  store(cleared);
}

// Builds a new list and hands it to the notifier in one go. The action's entry is replaced in
// place, so the order of the others holds, and an action without an entry is added at the end.
// Without a container nothing is stored.
void HotkeyRecorderState::store(const models::HotKeyAction& binding) {
  state::ProviderContainer* c = container();
  if (!c) return;
  std::vector<models::HotKeyAction> list;
  bool replaced = false;
  for (const auto& b : c->read(state::hotKeyActionsProvider)) {
    if (b.action == binding.action) {
      list.push_back(binding);
      replaced = true;
    } else {
      list.push_back(b);
    }
  }
  if (!replaced) list.push_back(binding);
  c->notifier(state::hotKeyActionsProvider)->setState(models::List<models::HotKeyAction>(std::move(list)));
}

void HotkeyRecorderState::showTip(const QString& message) {
  if (tip_) {
    tip_(message);
    return;
  }
  // The answer is not awaited, so confirm() can return false without waiting for the user to close
  // the tip.
  auto shown = showConfirmDialog(message, l10n::currentAppLocalizations().tip(), false);
}

QCoro::Task<void> showHotkeyRecorderDialog(models::HotAction action) {
  const auto name = models::valueName(action);
  QVariantMap p{{QStringLiteral("actionName"), QString::fromUtf8(name.data(), qsizetype(name.size()))}};
  auto shown = showAppDialog(uiKitView(QStringLiteral("HotkeyRecorderDialog")), std::move(p));
  (void)co_await std::move(shown);
}

}  // namespace tarvolen::ui_kit
