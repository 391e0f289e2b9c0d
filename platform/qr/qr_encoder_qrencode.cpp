/*
 * Encodes bytes with libqrencode into an image of one pixel a module, then scales that up with
 * QPainter. qrCodeImage uses qrCodeModules for the pattern and only adds size and margin.
 */
#include "platform/qr/qr_encoder.h"

#include <memory>

#include <QPainter>
#include <qrencode.h>

namespace tarvolen::platform {

std::optional<QImage> qrCodeModules(const QByteArray& text) {
  if (text.isEmpty()) return std::nullopt;
  // Version 0 lets the library pick the smallest symbol that fits; code frees it on every return.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.constData()), 0,
                        QR_ECLEVEL_L),
      QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  const int width = code->width;
  QImage image(width, width, QImage::Format_Grayscale8);
  for (int y = 0; y < width; ++y) {
    uchar* row = image.scanLine(y);
    // Bit 0 of each byte: the module is dark.
    for (int x = 0; x < width; ++x) row[x] = (code->data[y * width + x] & 1) ? 0 : 255;
  }
  return image;
}

QImage qrCodeImage(const QByteArray& text, int side, int margin) {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  const auto modules = qrCodeModules(text);
  const int inner = side - 2 * margin;
  if (!modules || inner <= 0) return image;
  const int n = modules->width();
  // Kept fractional so the code fills the inner square: side 200, margin 10 and 25 modules give
  // 180 / 25 = 7.2 pixels each.
  const double module = static_cast<double>(inner) / n;
  QPainter painter(&image);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  for (int y = 0; y < n; ++y) {
    const uchar* row = modules->constScanLine(y);
    for (int x = 0; x < n; ++x) {
      if (row[x] != 0) continue;
      painter.drawRect(QRectF(margin + x * module, margin + y * module, module, module));
    }
  }
  return image;
}

}  // namespace tarvolen::platform
