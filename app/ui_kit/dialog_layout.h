// The geometry of the standard dialog frame: its size limits from the view's height and the wrapping of its button
// row. Pure functions; DialogLayout hands them to the views.
#pragma once

#include <vector>

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::ui_kit {

struct CommonDialogLimits {
  static constexpr double kMaxWidth = 360;
  static constexpr double kMarginLeft = 22;
  static constexpr double kMarginRight = 22;
  static constexpr double kMarginTop = 20;
  static constexpr double kMarginBottom = 16;
  static constexpr double kTitleGap = 14;
  static constexpr double kActionsGap = 16;
  static constexpr double kButtonSpacing = 8;
  static constexpr double kRunSpacing = 8;

  // The view's height minus 40, at most 500, at least 160 (a view under 200 high still allows 160).
  static double maxHeight(double viewHeight);
};

// Splits buttons of the given widths into lines no wider than `available`, `spacing` apart, keeping their order;
// a button wider than the whole line gets a line of its own. Each line is the list of its buttons' indexes.
std::vector<std::vector<int>> wrapRows(const std::vector<double>& widths, double available, double spacing);

class DialogLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double maxWidth READ maxWidth CONSTANT)

 public:
  using QObject::QObject;
  double maxWidth() const { return CommonDialogLimits::kMaxWidth; }
  Q_INVOKABLE double maxHeight(double viewHeight) const { return CommonDialogLimits::maxHeight(viewHeight); }
  // wrapRows for the views: a list of lists of indexes.
  Q_INVOKABLE QVariantList wrapRows(const QVariantList& widths, double available, double spacing) const;
};

}  // namespace tarvolen::ui_kit
