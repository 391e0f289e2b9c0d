// The hotkey recorder's state: the binding being recorded from the keys pressed while the dialog is open,
// checked and stored on Confirm, cleared by Remove. The view (HotkeyRecorderDialog) only forwards key events.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

#include "app/models/settings.h"

namespace tarvolen::state {
class ProviderContainer;
}

namespace tarvolen::ui_kit {

class HotkeyRecorderState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The action's name ("start", "view", ...): setting it opens the recorder on that action's stored binding.
  Q_PROPERTY(QString actionName READ actionName WRITE setActionName NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool hasKey READ hasKey NOTIFY changed)
  // One label per modifier in the set's order (its first physical key), then the key's.
  Q_PROPERTY(QStringList modifierLabels READ modifierLabels NOTIFY changed)
  Q_PROPERTY(QString keyLabel READ keyLabel NOTIFY changed)

 public:
  explicit HotkeyRecorderState(QObject* parent = nullptr);

  // The bindings' home (the global container unless a test sets one) and where a refusal is shown (the
  // standard confirmation dialog titled "tip" unless set).
  void setContainer(state::ProviderContainer* container) { container_ = container; }
  void setTipSink(std::function<void(const QString&)> sink) { tip_ = std::move(sink); }
  void open(const models::HotKeyAction& binding);
  const models::HotKeyAction& value() const { return value_; }

  QString actionName() const;
  void setActionName(const QString& name);
  QString title() const;
  bool hasKey() const { return value_.key.has_value(); }
  QStringList modifierLabels() const;
  QString keyLabel() const;

  // A key went down or up (its USB HID usage code); a press records a new value.
  void keyEvent(std::int64_t usage, bool pressed);
  // The same from a view's key event (X11 native scan code); unknown keys are ignored.
  Q_INVOKABLE void keyPressed(int nativeScanCode);
  Q_INVOKABLE void keyReleased(int nativeScanCode);
  // True when the value was stored (the dialog closes). Otherwise the refusal ("Please enter the correct
  // hotkey" or "Hotkey conflict") is shown and the value stays for another try.
  Q_INVOKABLE bool confirm();
  // Stores the action with no key and no modifiers.
  Q_INVOKABLE void remove();

 signals:
  void changed();

 private:
  state::ProviderContainer* container() const;
  void store(const models::HotKeyAction& binding);
  void showTip(const QString& message);

  state::ProviderContainer* container_ = nullptr;
  std::function<void(const QString&)> tip_;
  models::HotKeyAction value_;
  std::set<std::int64_t> held_;
};

// Opens the recorder for `binding` as a modal dialog.
QCoro::Task<void> showHotkeyRecorderDialog(models::HotAction action);

}  // namespace tarvolen::ui_kit
