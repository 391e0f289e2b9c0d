// The hotkey list: the five actions in their order with the binding of each as text; a tap opens the recorder.
// Also which status view a selection row shows.
#pragma once

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/settings.h"
#include "app/state/container/container.h"

namespace tarvolen::screens::connections {

// The binding stored for `action`, or one with no key and no modifiers.
models::HotKeyAction hotKeyActionFor(const models::List<models::HotKeyAction>& stored, models::HotAction action);

class HotkeyListState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // [{action, title, binding}] for start, view, mode, proxy, tun.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)

 public:
  explicit HotkeyListState(QObject* parent = nullptr);
  HotkeyListState(state::ProviderContainer& container, QObject* parent = nullptr);
  QVariantList rows() const { return rows_; }
  Q_INVOKABLE void edit(const QString& action);

 signals:
  void rowsChanged();

 private:
  void bind();
  void rebuild(const models::List<models::HotKeyAction>& stored);

  state::ProviderContainer* container_ = nullptr;
  state::Subscription subscription_;
  QVariantList rows_;
};

// The status slot of a selection row: the info tip while the selection is not valid, else the success mark
// while it includes everything, else the count badge.
enum class StatusMark { infoTip, success, count };
StatusMark statusMarkFor(bool selectionValid, bool includesAll);

class StatusMarks : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // "infoTip", "success" or "count".
  Q_INVOKABLE QString pick(bool selectionValid, bool includesAll) const;
};

}  // namespace tarvolen::screens::connections
