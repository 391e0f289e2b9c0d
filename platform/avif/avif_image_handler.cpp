#include "platform/avif/avif_image_handler.h"

#include <limits>
#include <memory>

#include <QIODevice>
#include <QImageReader>
#include <avif/avif.h>

namespace platform::avif {

namespace {

using Decoder = std::unique_ptr<avifDecoder, void (*)(avifDecoder*)>;

// A file type box is 4 bytes of size, "ftyp" and a brand; libavif needs the whole box to tell.
constexpr qint64 kPeekBytes = 64;

}  // namespace

qint64 imageAllocationLimitBytes() {
  const int mib = QImageReader::allocationLimit();
  if (mib <= 0) return std::numeric_limits<qint64>::max();
  return static_cast<qint64>(mib) * 1024 * 1024;
}

std::optional<QImage> decodeAvif(const QByteArray& bytes) {
  if (bytes.isEmpty()) return std::nullopt;
  Decoder decoder(avifDecoderCreate(), avifDecoderDestroy);
  if (!decoder) return std::nullopt;
  const qint64 budget = imageAllocationLimitBytes();
  // Four bytes a pixel in the picture we hand out; libavif checks this before it allocates its planes.
  const qint64 pixels = budget / 4;
  if (pixels < std::numeric_limits<std::uint32_t>::max())
    decoder->imageSizeLimit = std::min<std::uint32_t>(decoder->imageSizeLimit, static_cast<std::uint32_t>(pixels));
  decoder->maxThreads = 1;
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  if (avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const uint8_t*>(bytes.constData()),
                             static_cast<size_t>(bytes.size())) != AVIF_RESULT_OK)
    return std::nullopt;
  if (avifDecoderParse(decoder.get()) != AVIF_RESULT_OK) return std::nullopt;
  if (avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK) return std::nullopt;
  const avifImage* frame = decoder->image;
  if (!frame || frame->width == 0 || frame->height == 0 || frame->width > 65535 || frame->height > 65535)
    return std::nullopt;
  if (static_cast<qint64>(frame->width) * frame->height * 4 > budget) return std::nullopt;
  QImage image(static_cast<int>(frame->width), static_cast<int>(frame->height), QImage::Format_RGBA8888);
  if (image.isNull()) return std::nullopt;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, frame);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.pixels = image.bits();
  rgb.rowBytes = static_cast<uint32_t>(image.bytesPerLine());
  if (avifImageYUVToRGB(frame, &rgb) != AVIF_RESULT_OK) return std::nullopt;
  return image;
}

bool AvifImageHandler::canRead(QIODevice* device) {
  if (!device) return false;
  const QByteArray head = device->peek(kPeekBytes);
  const avifROData data{reinterpret_cast<const uint8_t*>(head.constData()), static_cast<size_t>(head.size())};
  return avifPeekCompatibleFileType(&data) == AVIF_TRUE;
}

bool AvifImageHandler::canRead() const {
  if (!canRead(device())) return false;
  setFormat("avif");
  return true;
}

bool AvifImageHandler::read(QImage* image) {
  QIODevice* in = device();
  if (!in || !image) return false;
  // The file is compressed: more bytes than a decoded picture may take are not a picture we would show.
  const QByteArray bytes = in->read(imageAllocationLimitBytes() > (qint64{1} << 30) ? (qint64{1} << 30)
                                                                                     : imageAllocationLimitBytes());
  auto decoded = decodeAvif(bytes);
  if (!decoded) return false;
  *image = std::move(*decoded);
  return true;
}

}  // namespace platform::avif
