// Icon files through the caps: size, SVG pictures that reach outside themselves or declare entities, rasters
// that claim huge sizes; what passes draws.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>

#include "app/ui_kit/icons/icon_decode.h"

namespace tarvolen::ui_kit {
namespace {

// A GUI application for the SVG renderer, before any test (the database tests' would otherwise be a core one).
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char arg0[] = "icons_test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  }
};
const auto* const kGui = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

QByteArray png(QSize size, QColor color) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

quint32 crc32(const QByteArray& bytes) {
  quint32 c = 0xFFFFFFFFu;
  for (char ch : bytes) {
    c ^= static_cast<quint8>(ch);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

const QByteArray kRedSquare =
    "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='10' height='10'>"
    "<defs><linearGradient id='g'><stop offset='0' stop-color='red'/></linearGradient></defs>"
    "<rect id='r' width='10' height='10' fill='url(#g)'/><use xlink:href='#r'/></svg>";

TEST(IconDecodeTest, SelfContainedSvgDrawsAndRastersDecode) {
  const auto svg = decodeIconFile(kRedSquare, true, QSize(20, 20));
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->size(), QSize(20, 20));
  EXPECT_EQ(QColor(svg->pixel(10, 10)).red(), 255);
  const auto raster = decodeIconFile(png({8, 8}, Qt::blue), false, {});
  ASSERT_TRUE(raster);
  EXPECT_EQ(raster->size(), QSize(8, 8));
  // An SVG file under an address that does not end in ".svg" (".SVG") is read as a raster and fails.
  EXPECT_FALSE(decodeIconFile(kRedSquare, false, {}));
}

TEST(IconDecodeTest, RefusedFilesGiveThePlaceholder) {
  const QByteArray bomb =
      "<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]>"
      "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><text>&c;</text></svg>";
  struct Case {
    const char* what;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"entity bomb", bomb},
      {"doctype alone",
       "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd'>"
       "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>"},
      {"external image",
       "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='4' height='4'>"
       "<image xlink:href='file:///etc/passwd' width='4' height='4'/></svg>"},
      {"relative image",
       "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><image href='x.png' width='4'/></svg>"},
      {"external fill",
       "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'>"
       "<rect width='4' height='4' style='fill:url(http://evil/x.svg#g)'/></svg>"},
      {"style import",
       "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><style>@import 'http://evil/a.css';</style></svg>"},
      {"stylesheet instruction",
       "<?xml-stylesheet href='http://evil/a.css'?><svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>"},
      {"broken xml", "<svg xmlns='http://www.w3.org/2000/svg'><rect"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(isSelfContainedSvg(c.bytes) && !c.bytes.isEmpty()) << c.what;
    EXPECT_FALSE(decodeIconFile(c.bytes, true, QSize(8, 8))) << c.what;
  }
  // A data: image inside is allowed.
  EXPECT_TRUE(isSelfContainedSvg("<svg xmlns='http://www.w3.org/2000/svg'><image href='data:image/png;base64,AA=='/>"
                                 "</svg>"));
}

TEST(IconDecodeTest, FilesOverOneMebibyteAreDropped) {
  QByteArray atCap = png({4, 4}, Qt::green);
  atCap.append(QByteArray(kMaxIconFileBytes - atCap.size(), '\0'));  // trailing bytes after the PNG's end
  ASSERT_EQ(atCap.size(), kMaxIconFileBytes);
  EXPECT_TRUE(decodeIconFile(atCap, false, {}));
  atCap.append('\0');
  EXPECT_FALSE(decodeIconFile(atCap, false, {}));
  // A small file declaring a huge raster is refused before its pixels are allocated.
  QByteArray huge = png({4, 4}, Qt::green);
  // The IHDR width sits at bytes 16..19 of a PNG, its chunk's CRC (over type and data) at 29..32.
  huge[16] = 0x00;
  huge[17] = 0x01;
  huge[18] = 0x00;
  huge[19] = 0x00;
  const quint32 crc = crc32(huge.mid(12, 17));
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  QBuffer claimed(&huge);
  claimed.open(QIODevice::ReadOnly);
  ASSERT_EQ(QImageReader(&claimed).size(), QSize(65536, 4));
  EXPECT_FALSE(decodeIconFile(huge, false, {}));
}

TEST(IconDecodeTest, OnlyHttpAddressesAreFetched) {
  struct Case {
    const char* url;
    bool fetch;
  };
  for (const Case& c : {Case{"https://a.example/x.png", true}, Case{"HTTP://a.example/x.svg", true},
                        Case{"file:///etc/passwd", false}, Case{"ftp://a.example/x.png", false},
                        Case{"data:image/png;base64,AA==", false}, Case{"http:///x.png", false}, Case{"", false}}) {
    EXPECT_EQ(isFetchableIconUrl(QUrl(QString::fromUtf8(c.url))), c.fetch) << c.url;
  }
}

}  // namespace
}  // namespace tarvolen::ui_kit
