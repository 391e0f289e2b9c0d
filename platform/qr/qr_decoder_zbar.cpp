/*
 * Loads a picture through Qt, reduces it to tightly packed 8-bit grey and lets zbar search it for
 * QR codes. A picture that does not load is an error, while one without a code is a successful
 * empty result.
 */
#include "platform/qr/qr_decoder.h"

#include <memory>

#include <QImage>
#include <zbar.h>

namespace tarvolen::platform {

std::expected<std::optional<std::string>, std::string> decodeQrCodeFile(const QString& path) {
  QImage image(path);
  if (image.isNull()) return std::unexpected(std::string("the image cannot be read"));
  // One byte a pixel is what the row copy and the Y800 format below both rely on.
  image = image.convertToFormat(QImage::Format_Grayscale8);
  const int width = image.width();
  const int height = image.height();
  // zbar wants the rows packed, without the scan-line padding QImage may keep.
  std::string pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), '\0');
  for (int y = 0; y < height; ++y)
    std::copy_n(image.constScanLine(y), width, pixels.data() + static_cast<std::size_t>(y) * width);

  std::unique_ptr<zbar::zbar_image_scanner_t, void (*)(zbar::zbar_image_scanner_t*)> scanner(
      zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
  // Only QR codes.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  // Must follow the call above, which switches every symbology off.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  std::unique_ptr<zbar::zbar_image_t, void (*)(zbar::zbar_image_t*)> zimage(zbar::zbar_image_create(),
                                                                             zbar::zbar_image_destroy);
  zbar::zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(zimage.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
  // The null cleanup handler leaves the buffer with pixels, which is declared before zimage and so
  // outlives it.
  zbar::zbar_image_set_data(zimage.get(), pixels.data(), pixels.size(), nullptr);
  if (zbar::zbar_scan_image(scanner.get(), zimage.get()) <= 0) return std::optional<std::string>();
  for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(zimage.get()); s;
       s = zbar::zbar_symbol_next(s)) {
    if (zbar::zbar_symbol_get_type(s) != zbar::ZBAR_QRCODE) continue;
    const char* data = zbar::zbar_symbol_get_data(s);
    // Taking the length from zbar keeps zero bytes inside the data.
    return std::optional<std::string>(std::string(data, zbar::zbar_symbol_get_data_length(s)));
  }
  return std::optional<std::string>();
}

}  // namespace tarvolen::platform
