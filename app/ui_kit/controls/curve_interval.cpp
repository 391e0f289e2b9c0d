/*
 * Maps a parent animation's progress to an eased value: setBezier rebuilds the curve, and at()
 * rescales t to the interval before asking it.
 */
#include "app/ui_kit/controls/curve_interval.h"

#include <QPointF>

namespace tarvolen::ui_kit {

CurveInterval::CurveInterval(QObject* parent) : QObject(parent) { setBezier(bezier_); }

void CurveInterval::setBezier(const QList<double>& b) {
  if (b.size() != 4) return;
  bezier_ = b;
  curve_ = QEasingCurve(QEasingCurve::BezierSpline);
  curve_.addCubicBezierSegment(QPointF(b[0], b[1]), QPointF(b[2], b[3]), QPointF(1, 1));
  emit changed();
}

double CurveInterval::at(double t) const {
  if (t <= start_) return 0;
  if (t >= end_) return 1;
  // Both returns above leave start_ < t < end_ here, so the divisor is positive.
  return curve_.valueForProgress((t - start_) / (end_ - start_));
}

}  // namespace tarvolen::ui_kit
