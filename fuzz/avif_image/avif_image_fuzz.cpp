// Any bytes as an AVIF file: the handler answers or refuses without a fault, and a picture it gives is never over
// Qt's image allocation limit.
#include <cstdint>

#include <QBuffer>
#include <QImageReader>

#include "platform/avif/avif_image_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small limit keeps each run's pictures small.
  static const bool limited = [] {
    QImageReader::setAllocationLimit(16);
    return true;
  }();
  (void)limited;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (const auto image = ::platform::avif::decodeAvif(bytes)) {
    if (image->isNull() || image->sizeInBytes() > 16 * 1024 * 1024) __builtin_trap();
  }
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  ::platform::avif::AvifImageHandler handler;
  handler.setDevice(&buffer);
  if (handler.canRead()) {
    QImage image;
    (void)handler.read(&image);
  }
  return 0;
}
