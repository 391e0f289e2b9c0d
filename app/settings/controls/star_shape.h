// The star behind an empty-state drawing, painted in one colour.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "app/settings/controls/card_style.h"

namespace tarvolen::settings {

// A QML item whose look is seven properties: six numbers kept together in star_ and a colour. The
// setters go through set(), which stores the value, emits the shared changed() and asks for a
// repaint. As the properties share one signal, a change to one makes QML read bindings on the
// others again too.
class StarShape : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int points READ points WRITE setPoints NOTIFY changed)
  Q_PROPERTY(double innerRatio READ innerRatio WRITE setInnerRatio NOTIFY changed)
  Q_PROPERTY(double pointRounding READ pointRounding WRITE setPointRounding NOTIFY changed)
  Q_PROPERTY(double valleyRounding READ valleyRounding WRITE setValleyRounding NOTIFY changed)
  Q_PROPERTY(double starRotation READ starRotation WRITE setStarRotation NOTIFY changed)
  Q_PROPERTY(double squash READ squash WRITE setSquash NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

 public:
  explicit StarShape(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  int points() const { return star_.points; }
  double innerRatio() const { return star_.innerRatio; }
  double pointRounding() const { return star_.pointRounding; }
  double valleyRounding() const { return star_.valleyRounding; }
  double starRotation() const { return star_.rotation; }
  double squash() const { return star_.squash; }
  QColor color() const { return color_; }
  void setPoints(int v) { set(star_.points, v); }
  void setInnerRatio(double v) { set(star_.innerRatio, v); }
  void setPointRounding(double v) { set(star_.pointRounding, v); }
  void setValleyRounding(double v) { set(star_.valleyRounding, v); }
  void setStarRotation(double v) { set(star_.rotation, v); }
  void setSquash(double v) { set(star_.squash, v); }
  void setColor(const QColor& c) { set(color_, c); }

 signals:
  void changed();

 private:
  template <class T>
  void set(T& field, const T& value) {
    // An equal value stops here, so a binding that writes the same number again causes neither a
    // signal nor a repaint. T is deduced from both arguments, so field and value must have the
    // same type.
    if (field == value) return;
    field = value;
    emit changed();
    update();
  }
  StarParams star_;
  // Nothing of the star can be seen until a colour is set.
  QColor color_ = Qt::transparent;
};

}  // namespace tarvolen::settings
