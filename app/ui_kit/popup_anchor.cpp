/*
 * Places a popup against its anchor and moves an action menu between its main list and a sub-list.
 * press swaps in the children of an entry that has them, or asks for closing and then runs a
 * leaf's action. back and reset both return to the main list, but only reset drops the sub-list's
 * contents.
 */
#include "app/ui_kit/popup_anchor.h"

#include <algorithm>

namespace tarvolen::ui_kit {

namespace {
// The value held to [0, upper]; an upper bound below 0 (no room) gives 0.
double keepInside(double v, double upper) { return std::max(0.0, std::min(v, upper)); }
}  // namespace

// In an 800x600 window, a 200x100 popup anchored at (700, 580) gets the reference (748, 572): x is
// 548, within its limit of 584, and y is cut from 572 to 484.
QPointF PopupPlacement::place(QPointF anchorPosition, QSizeF popup, QSizeF window) {
  const QPointF ref = anchorPosition + kReferenceShift;
  return {keepInside(ref.x() - popup.width(), window.width() - kMargin - popup.width()),
          keepInside(ref.y(), window.height() - kMargin - popup.height())};
}

void ActionMenuLevel::setItems(const QJSValue& items) {
  items_ = items;
  emit itemsChanged();
}

bool ActionMenuLevel::isEnabled(const QJSValue& entry) {
  const QJSValue children = entry.property(QStringLiteral("children"));
  const bool hasChildren = children.isArray() && children.property(QStringLiteral("length")).toInt() > 0;
  return hasChildren || entry.property(QStringLiteral("onPressed")).isCallable();
}

void ActionMenuLevel::press(const QJSValue& entry) {
  const QJSValue children = entry.property(QStringLiteral("children"));
  // The same test as in isEnabled: an empty array counts as no children, and children win over
  // onPressed.
  if (children.isArray() && children.property(QStringLiteral("length")).toInt() > 0) {
    subItems_ = children;
    subTitle_ = entry.property(QStringLiteral("label")).toString();
    showSub_ = true;
    emit subChanged();
    return;
  }
  QJSValue action = entry.property(QStringLiteral("onPressed"));
  if (!action.isCallable()) return;
  emit closeRequested();
  action.call();
}

void ActionMenuLevel::back() {
  if (!showSub_) return;
  showSub_ = false;
  emit subChanged();
}

void ActionMenuLevel::reset() {
  showSub_ = false;
  subItems_ = QJSValue();
  subTitle_.clear();
  emit subChanged();
}

}  // namespace tarvolen::ui_kit
