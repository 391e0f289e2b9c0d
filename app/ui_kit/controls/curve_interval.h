// A cubic Bézier easing run over part [start, end] of a parent animation (0 before, 1 after), for the QML
// controls whose several animations share one controller.
#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::ui_kit {

class CurveInterval : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double start MEMBER start_ NOTIFY changed)
  Q_PROPERTY(double end MEMBER end_ NOTIFY changed)
  // The two control points of the curve from (0, 0) to (1, 1): x1, y1, x2, y2.
  Q_PROPERTY(QList<double> bezier READ bezier WRITE setBezier NOTIFY changed)

 public:
  explicit CurveInterval(QObject* parent = nullptr);
  QList<double> bezier() const { return bezier_; }
  void setBezier(const QList<double>& b);
  Q_INVOKABLE double at(double t) const;

 signals:
  void changed();

 private:
  double start_ = 0;
  double end_ = 1;
  QList<double> bezier_{0, 0, 1, 1};
  QEasingCurve curve_;
};

}  // namespace tarvolen::ui_kit
