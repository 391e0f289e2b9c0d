// What the help tests share: the GUI application, and AVIF files made with libavif's encoder.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <avif/avif.h>

#include "tests/support/quick_app.h"

namespace tarvolen::testing {

// A still AVIF picture of one colour; empty when the encoder fails.
inline QByteArray avifFile(QSize size, QColor colour) {
  QImage image(size, QImage::Format_RGBA8888);
  image.fill(colour);
  avifImage* frame = avifImageCreate(static_cast<uint32_t>(size.width()), static_cast<uint32_t>(size.height()), 8,
                                     AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, frame);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.pixels = image.bits();
  rgb.rowBytes = static_cast<uint32_t>(image.bytesPerLine());
  QByteArray out;
  if (avifImageRGBToYUV(frame, &rgb) == AVIF_RESULT_OK) {
    avifEncoder* encoder = avifEncoderCreate();
    encoder->speed = AVIF_SPEED_FASTEST;
    encoder->maxThreads = 1;
    avifRWData data = AVIF_DATA_EMPTY;
    if (avifEncoderWrite(encoder, frame, &data) == AVIF_RESULT_OK)
      out = QByteArray(reinterpret_cast<const char*>(data.data), static_cast<qsizetype>(data.size));
    avifRWDataFree(&data);
    avifEncoderDestroy(encoder);
  }
  avifImageDestroy(frame);
  return out;
}

}  // namespace tarvolen::testing
