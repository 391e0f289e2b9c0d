/*
 * Computes the dialog's height limit and breaks its button row into lines. The member wrapRows
 * converts the QML list, calls the free function and converts the index rows back.
 */
#include "app/ui_kit/dialog_layout.h"

#include <algorithm>

namespace tarvolen::ui_kit {

double CommonDialogLimits::maxHeight(double viewHeight) {
  // Not std::clamp: in a low view the upper bound (h - 40) falls below the lower one and 160 wins.
  return std::max(std::min(viewHeight - 40, 500.0), 160.0);
}

std::vector<std::vector<int>> wrapRows(const std::vector<double>& widths, double available, double spacing) {
  std::vector<std::vector<int>> rows;
  double used = 0;
  for (int i = 0; i < static_cast<int>(widths.size()); ++i) {
    const double w = widths[static_cast<std::size_t>(i)];
    // The empty test makes the first button open a row, so back() is valid below. Widths 100, 100,
    // 100 with 210 available and spacing 8 reach 208, then 316, so the third starts a new row.
    if (rows.empty() || used + spacing + w > available) {
      rows.push_back({i});
      used = w;
    } else {
      rows.back().push_back(i);
      used += spacing + w;
    }
  }
  return rows;
}

QVariantList DialogLayout::wrapRows(const QVariantList& widths, double available, double spacing) const {
  std::vector<double> ws;
  ws.reserve(static_cast<std::size_t>(widths.size()));
  for (const QVariant& w : widths) ws.push_back(w.toDouble());
  QVariantList out;
  for (const auto& row : ui_kit::wrapRows(ws, available, spacing)) {
    QVariantList r;
    for (int i : row) r.push_back(i);
    out.push_back(QVariant(r));
  }
  return out;
}

}  // namespace tarvolen::ui_kit
