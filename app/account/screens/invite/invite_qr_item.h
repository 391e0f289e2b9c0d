// The invitation QR code as drawn in the QR dialog: the link's code on a white square with a white margin, black
// square modules, error correction level L.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::account {

class InviteQrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int margin READ margin WRITE setMargin NOTIFY textChanged)

 public:
  explicit InviteQrCodeItem(QQuickItem* parent = nullptr);
  const QString& text() const { return text_; }
  void setText(const QString& text);
  int margin() const { return margin_; }
  void setMargin(int margin);
  // What paint draws at the item's size.
  QImage image() const;
  void paint(QPainter* painter) override;

 signals:
  void textChanged();

 private:
  QString text_;
  int margin_ = 10;
};

}  // namespace tarvolen::account
