// The floating menu next to its control: where the popup goes against its anchor (pure), and the levels of an
// action menu (an entry with children opens its sub-list in place; a leaf closes the popup before its action).
#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::ui_kit {

struct PopupPlacement {
  static constexpr double kMargin = 16;
  static constexpr QPointF kReferenceShift{48, -8};
  // The popup's top-left corner: its right edge at the anchor position moved 48 right and 8 up, its top there,
  // then kept 16 inside the window's right and bottom edges; a popup wider or taller than that room has the edge
  // at 0.
  static QPointF place(QPointF anchorPosition, QSizeF popup, QSizeF window);
};

// One level of an action menu. Entries are objects {label, onPressed, icon, danger, children}.
class ActionMenuLevel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QJSValue items READ items WRITE setItems NOTIFY itemsChanged)
  Q_PROPERTY(bool showSub READ showSub NOTIFY subChanged)
  Q_PROPERTY(QJSValue subItems READ subItems NOTIFY subChanged)
  Q_PROPERTY(QString subTitle READ subTitle NOTIFY subChanged)

 public:
  explicit ActionMenuLevel(QObject* parent = nullptr) : QObject(parent) {}
  QJSValue items() const { return items_; }
  void setItems(const QJSValue& items);
  bool showSub() const { return showSub_; }
  QJSValue subItems() const { return subItems_; }
  QString subTitle() const { return subTitle_; }

  // Enabled: it has an action or children.
  Q_INVOKABLE static bool isEnabled(const QJSValue& entry);
  // With children: their sub-list opens (the menu stays). A leaf: closeRequested first, then its action. A
  // disabled entry does nothing.
  Q_INVOKABLE void press(const QJSValue& entry);
  Q_INVOKABLE void back();
  // Each opening starts on the main list.
  Q_INVOKABLE void reset();

 signals:
  void itemsChanged();
  void subChanged();
  void closeRequested();

 private:
  QJSValue items_;
  bool showSub_ = false;
  QJSValue subItems_;
  QString subTitle_;
};

class PopupLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE static QPointF place(QPointF anchorPosition, QSizeF popup, QSizeF window) {
    return PopupPlacement::place(anchorPosition, popup, window);
  }
  Q_INVOKABLE static bool isEnabled(const QJSValue& entry) { return ActionMenuLevel::isEnabled(entry); }
};

}  // namespace tarvolen::ui_kit
