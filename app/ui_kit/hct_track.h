// The painted track of the picker's hue and chroma sliders: a rounded bar of HCT gradient stops with a light
// inner outline and a faint line along its foot.
#pragma once

#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::ui_kit {

class HctTrack : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // "hue": HCT(h, 100, 60) over h = 0..360; "chroma": HCT(hue, c, 60) over c = 0..150.
  Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY changed)
  Q_PROPERTY(double hue READ hue WRITE setHue NOTIFY changed)
  // The bar's height, centred in the item (24 when not set).
  Q_PROPERTY(double trackHeight READ trackHeight WRITE setTrackHeight NOTIFY changed)

 public:
  explicit HctTrack(QQuickItem* parent = nullptr);
  QString kind() const { return kind_; }
  void setKind(const QString& k);
  double hue() const { return hue_; }
  void setHue(double h);
  double trackHeight() const { return trackHeight_; }
  void setTrackHeight(double h);
  // The gradient's colours, left to right.
  Q_INVOKABLE QVariantList stops() const;
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  QString kind_ = QStringLiteral("hue");
  double hue_ = 0;
  double trackHeight_ = 24;
};

}  // namespace tarvolen::ui_kit
