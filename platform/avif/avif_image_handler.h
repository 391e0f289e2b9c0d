// Reading AVIF pictures (the first frame of a still or a sequence) on libavif, as a Qt image handler the
// application calls itself. Pictures larger than Qt's image allocation limit are refused before any pixel buffer
// is made.
#pragma once

#include <optional>

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>

namespace platform::avif {

class AvifImageHandler final : public QImageIOHandler {
 public:
  bool canRead() const override;
  bool read(QImage* image) override;
  // The device's next bytes carry an AVIF file type box.
  static bool canRead(QIODevice* device);
};

// The decoded picture as RGBA; none for bytes that are not a readable AVIF or whose picture is over the limit.
std::optional<QImage> decodeAvif(const QByteArray& bytes);
// The byte budget of one decoded picture: QImageReader's allocation limit (in MiB; 0 means none).
qint64 imageAllocationLimitBytes();

}  // namespace platform::avif
