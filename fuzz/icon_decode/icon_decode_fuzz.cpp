// Any bytes through the icon decoders with their caps: the first byte picks the SVG or the raster path and the
// drawn size; nothing crashes, and whatever decodes stays within the pixel cap.
#include <cstdint>

#include <QGuiApplication>

#include "app/ui_kit/icons/icon_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "fuzz_icon_decode";
    static char* argv[] = {arg0, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
  if (size == 0) return 0;
  using namespace tarvolen::ui_kit;
  const bool svg = data[0] & 1;
  const int side = 1 + (data[0] >> 1);
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  if (const auto image = decodeIconFile(bytes, svg, QSize(side, side))) {
    if (image->width() > kMaxIconPixels || image->height() > kMaxIconPixels) __builtin_trap();
  }
  (void)isSelfContainedSvg(bytes);
  return 0;
}
