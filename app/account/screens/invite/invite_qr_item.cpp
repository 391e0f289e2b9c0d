/*
 * Paints a QR code of the text, centred in the item, encoding it anew on each paint.
 */
#include "app/account/screens/invite/invite_qr_item.h"

#include <QPainter>

#include "platform/qr/qr_encoder.h"

namespace tarvolen::account {

InviteQrCodeItem::InviteQrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // Modules stay sharp.
  setAntialiasing(false);
}

void InviteQrCodeItem::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  emit textChanged();
  update();
}

void InviteQrCodeItem::setMargin(int margin) {
  if (margin == margin_) return;
  margin_ = margin;
  emit textChanged();
  update();
}

QImage InviteQrCodeItem::image() const {
  // The shorter side sets the code's size: 300 by 200 asks for 200. An item without size falls
  // back to 232.
  const int side = static_cast<int>(std::min(width(), height()));
  return ::tarvolen::platform::qrCodeImage(text_.toUtf8(), side > 0 ? side : 232, margin_);
}

void InviteQrCodeItem::paint(QPainter* painter) {
  const QImage code = image();
  // A 200 pixel code in a 300 by 200 item starts at (50, 0).
  painter->drawImage(QPointF((width() - code.width()) / 2, (height() - code.height()) / 2), code);
}

}  // namespace tarvolen::account
