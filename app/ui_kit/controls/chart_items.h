// The kit's painters as Qt Quick items: each draws the geometry of chart_geometry.h for its current inputs;
// the animating hosts (the QML controls beside them) feed them lists and the animation value.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/ui_kit/charts/chart_geometry.h"

namespace tarvolen::ui_kit {

// The fine grid with its accent shape, under a page's content.
class GridBackground : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(Accent accent READ accent WRITE setAccent NOTIFY changed)
  Q_PROPERTY(QColor lineColor READ lineColor WRITE setLineColor NOTIFY changed)
  Q_PROPERTY(QColor accentColor READ accentColor WRITE setAccentColor NOTIFY changed)

 public:
  enum class Accent { Glow, Band };
  Q_ENUM(Accent)
  explicit GridBackground(QQuickItem* parent = nullptr);
  Accent accent() const { return accent_; }
  void setAccent(Accent a);
  QColor lineColor() const { return line_; }
  void setLineColor(QColor c);
  QColor accentColor() const { return accentColor_; }
  void setAccentColor(QColor c);
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  Accent accent_ = Accent::Band;
  QColor line_;
  QColor accentColor_;
};

// The ring of shares. Segments are objects {value, color}.
class DonutChartPainter : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList previousSegments READ previousSegments WRITE setPreviousSegments NOTIFY changed)
  Q_PROPERTY(QVariantList segments READ segments WRITE setSegments NOTIFY changed)
  Q_PROPERTY(double t READ t WRITE setT NOTIFY changed)
  Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY changed)
  Q_PROPERTY(int arcCount READ arcCount NOTIFY painted)

 public:
  explicit DonutChartPainter(QQuickItem* parent = nullptr);
  QVariantList previousSegments() const { return previousList_; }
  void setPreviousSegments(const QVariantList& list);
  QVariantList segments() const { return currentList_; }
  void setSegments(const QVariantList& list);
  double t() const { return t_; }
  void setT(double t);
  double textScale() const { return textScale_; }
  void setTextScale(double s);
  // Arcs drawn by the last paint (what tests and screens can read back).
  int arcCount() const { return arcCount_; }
  void paint(QPainter* painter) override;

 signals:
  void changed();
  void painted();

 private:
  QVariantList previousList_, currentList_;
  DonutSegments previous_, current_;
  double t_ = 1;
  double textScale_ = 1;
  int arcCount_ = 0;
};

// The smoothed line with its shaded area. Points are normalised objects {x, y}.
class LineChartPainter : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList previousPoints READ previousPoints WRITE setPreviousPoints NOTIFY changed)
  Q_PROPERTY(QVariantList points READ points WRITE setPoints NOTIFY changed)
  Q_PROPERTY(double t READ t WRITE setT NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

 public:
  explicit LineChartPainter(QQuickItem* parent = nullptr);
  QVariantList previousPoints() const { return previousList_; }
  void setPreviousPoints(const QVariantList& list);
  QVariantList points() const { return currentList_; }
  void setPoints(const QVariantList& list);
  double t() const { return t_; }
  void setT(double t);
  QColor color() const { return color_; }
  void setColor(QColor c);
  void paint(QPainter* painter) override;
  // Normalised to 0..1 per axis; all-equal coordinates give 0.
  Q_INVOKABLE static QVariantList normalize(const QVariantList& points);

 signals:
  void changed();

 private:
  QVariantList previousList_, currentList_;
  ChartPoints previous_, current_;
  double t_ = 1;
  QColor color_;
  std::optional<LineChartModel> last_;
};

// The rounded star of the busy indicator.
class StarShapeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double points READ points WRITE setPoints NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

 public:
  explicit StarShapeItem(QQuickItem* parent = nullptr);
  double points() const { return points_; }
  void setPoints(double p);
  QColor color() const { return color_; }
  void setColor(QColor c);
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  double points_ = 5;
  QColor color_;
};

}  // namespace tarvolen::ui_kit
