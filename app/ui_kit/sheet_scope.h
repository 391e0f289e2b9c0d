// How a secondary view is shown (page, bottom sheet, side sheet) and how it closes itself: SheetScope wraps the
// content and is found from any item inside it; the sheet frame's title-bar choices and the side sheet's slide
// are pure functions here.
#pragma once

#include <QJSValue>
#include <QPointF>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::ui_kit {

class SheetType : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("an enumeration")

 public:
  enum Value { Page, BottomSheet, SideSheet };
  Q_ENUM(Value)
  static QString text(Value v);
};

class SheetScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tarvolen::ui_kit::SheetType::Value type READ type WRITE setType NOTIFY scopeChanged)
  // The close function taking the result; undefined for none.
  Q_PROPERTY(QJSValue closeHandler READ closeHandler WRITE setCloseHandler NOTIFY scopeChanged)
  Q_PROPERTY(bool hasCloseHandler READ hasCloseHandler NOTIFY scopeChanged)
  // Raised when dependents must follow the scope (see replace).
  Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

 public:
  explicit SheetScope(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

  SheetType::Value type() const { return type_; }
  void setType(SheetType::Value t);
  QJSValue closeHandler() const { return closeHandler_; }
  void setCloseHandler(const QJSValue& h);
  bool hasCloseHandler() const { return closeHandler_.isCallable(); }
  int revision() const { return revision_; }

  // A new scope in place of this one: dependents are told only when both the type and the close function differ.
  Q_INVOKABLE void replace(tarvolen::ui_kit::SheetType::Value type, const QJSValue& closeHandler);
  // Runs the close function with the result; false when there is none.
  bool close(const QVariant& result);

  // The nearest scope around `item` (the item itself included), or null: a page shown normally has none.
  static SheetScope* of(const QQuickItem* item);

 signals:
  void scopeChanged();
  void revisionChanged();

 private:
  SheetType::Value type_ = SheetType::Page;
  QJSValue closeHandler_;
  int revision_ = 0;
};

// The title bar of the sheet frame.
struct SheetTitleBar {
  // page: false; a sheet: true without a close function, or with one when there is nothing to go back to.
  static bool closeMode(SheetType::Value type, bool hasCloseHandler, bool canGoBack);
  // Where the sheet button sits: leading in back mode and in close mode with actions; trailing (the only action)
  // in close mode without actions. Pages have none.
  enum class ButtonPlace { None, Leading, Trailing };
  static ButtonPlace buttonPlace(SheetType::Value type, bool closeMode, bool hasActions);
  // The bottom sheet's header turns translucent and blurred once the body scrolled more than 6 under it.
  static bool scrolledUnder(double offset) { return offset > 6; }
};

// The side sheet's panel: as wide as its content up to the constraint, sliding from the right edge.
struct SideSheetLayout {
  static double panelWidth(double contentWidth, double maxWidth);
  static double panelX(double windowWidth, double panelWidth, double animation);
};

class SheetLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE static tarvolen::ui_kit::SheetScope* scopeOf(QQuickItem* item) { return SheetScope::of(item); }
  Q_INVOKABLE static bool closeMode(int type, bool hasCloseHandler, bool canGoBack);
  // "none", "leading" or "trailing".
  Q_INVOKABLE static QString buttonPlace(int type, bool closeMode, bool hasActions);
  Q_INVOKABLE static bool scrolledUnder(double offset) { return SheetTitleBar::scrolledUnder(offset); }
  Q_INVOKABLE static double panelWidth(double contentWidth, double maxWidth) {
    return SideSheetLayout::panelWidth(contentWidth, maxWidth);
  }
  // The cubic Bezier easing (x1, y1, x2, y2) at progress t.
  Q_INVOKABLE static double bezier(double x1, double y1, double x2, double y2, double t);
  Q_INVOKABLE static double panelX(double windowWidth, double panelWidth, double animation) {
    return SideSheetLayout::panelX(windowWidth, panelWidth, animation);
  }
};

}  // namespace tarvolen::ui_kit
