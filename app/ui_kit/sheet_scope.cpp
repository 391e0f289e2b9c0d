/*
 * Tells content inside a sheet what kind of sheet it is in and how to close it, and computes the
 * title bar's and side panel's layout. Content finds its SheetScope by walking up the item tree
 * with of, then calls close, which runs the stored handler. The layout functions depend on their
 * arguments alone; SheetLayout repeats two of them with int types and string results.
 */
#include "app/ui_kit/sheet_scope.h"

#include <algorithm>

#include <QEasingCurve>
#include <QJSEngine>
#include <QQmlEngine>

namespace tarvolen::ui_kit {

QString SheetType::text(Value v) {
  switch (v) {
    case Page: return QStringLiteral("SheetType.page");
    case BottomSheet: return QStringLiteral("SheetType.bottomSheet");
    case SideSheet: return QStringLiteral("SheetType.sideSheet");
  }
  return {};
}

void SheetScope::setType(SheetType::Value t) {
  if (t == type_) return;
  type_ = t;
  emit scopeChanged();
}

void SheetScope::setCloseHandler(const QJSValue& h) {
  closeHandler_ = h;
  emit scopeChanged();
}

void SheetScope::replace(SheetType::Value type, const QJSValue& closeHandler) {
  // Worked out before the fields are overwritten. The revision moves on only when type and handler
  // both differ; scopeChanged goes out in either case.
  const bool notify = type != type_ && !closeHandler.strictlyEquals(closeHandler_);
  type_ = type;
  closeHandler_ = closeHandler;
  emit scopeChanged();
  if (notify) {
    ++revision_;
    emit revisionChanged();
  }
}

// True means that a handler was called, not that the sheet has closed; without a callable one
// nothing happens.
bool SheetScope::close(const QVariant& result) {
  if (!closeHandler_.isCallable()) return false;
  // A local copy, so the function stays referenced even if the call replaces the stored handler.
  QJSValue h = closeHandler_;
  QJSEngine* engine = qjsEngine(this);
  h.call({engine ? engine->toScriptValue(result) : QJSValue()});
  return true;
}

// The search starts at the item itself and the nearest scope wins, so nested sheets each find
// their own. A null item gives null.
SheetScope* SheetScope::of(const QQuickItem* item) {
  for (const QQuickItem* i = item; i; i = i->parentItem()) {
    if (auto* scope = qobject_cast<SheetScope*>(const_cast<QQuickItem*>(i))) return scope;
  }
  return nullptr;
}

bool SheetTitleBar::closeMode(SheetType::Value type, bool hasCloseHandler, bool canGoBack) {
  if (type == SheetType::Page) return false;
  // On a sheet, the button goes back only when there is both a handler and somewhere to go back
  // to.
  return !hasCloseHandler || !canGoBack;
}

SheetTitleBar::ButtonPlace SheetTitleBar::buttonPlace(SheetType::Value type, bool closeMode, bool hasActions) {
  if (type == SheetType::Page) return ButtonPlace::None;
  if (closeMode && !hasActions) return ButtonPlace::Trailing;
  return ButtonPlace::Leading;
}

double SideSheetLayout::panelWidth(double contentWidth, double maxWidth) {
  // Content laid out by anchors or layouts reports no implicit width: it fills the whole allowance.
  if (!(contentWidth > 0)) return std::max(0.0, maxWidth);
  // Content 500 wide under a limit of 360 gives 360; content 200 wide stays at 200.
  return std::min(contentWidth, maxWidth);
}

// At animation 0 the panel lies just past the right edge, at 1 it is fully in. A 360 panel in a
// 1000 window is at 820 halfway.
double SideSheetLayout::panelX(double windowWidth, double panelWidth, double animation) {
  return windowWidth - panelWidth * animation;
}

double SheetLayout::bezier(double x1, double y1, double x2, double y2, double t) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  // The segment has to end at (1, 1) for the curve to cover the whole progress from 0 to 1.
  curve.addCubicBezierSegment({x1, y1}, {x2, y2}, {1, 1});
  return curve.valueForProgress(t);
}

bool SheetLayout::closeMode(int type, bool hasCloseHandler, bool canGoBack) {
  return SheetTitleBar::closeMode(static_cast<SheetType::Value>(type), hasCloseHandler, canGoBack);
}

QString SheetLayout::buttonPlace(int type, bool closeMode, bool hasActions) {
  switch (SheetTitleBar::buttonPlace(static_cast<SheetType::Value>(type), closeMode, hasActions)) {
    case SheetTitleBar::ButtonPlace::None: return QStringLiteral("none");
    case SheetTitleBar::ButtonPlace::Leading: return QStringLiteral("leading");
    case SheetTitleBar::ButtonPlace::Trailing: return QStringLiteral("trailing");
  }
  return {};
}

}  // namespace tarvolen::ui_kit
