/*
 * Decides which icon addresses may be fetched and turns downloaded bytes into an image. SVG data
 * is first scanned for references that lead outside the file and drawn only if there are none,
 * while other data goes through Qt's raster readers. Both paths limit the file's size and the
 * picture's dimensions, and a refusal is an empty optional.
 */
#include "app/ui_kit/icons/icon_decode.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QXmlStreamReader>

namespace tarvolen::ui_kit {

namespace {

// Removes one pair of matching quotes before looking at the start, so '#a' in quotes counts as #a.
// Relative paths and other schemes are refused.
bool isInnerReference(QStringView ref) {
  ref = ref.trimmed();
  if (ref.size() >= 2 && (ref.front() == u'\'' || ref.front() == u'"') && ref.back() == ref.front()) {
    ref = ref.sliced(1, ref.size() - 2).trimmed();
  }
  return ref.startsWith(u'#') || ref.startsWith(QLatin1String("data:"), Qt::CaseInsensitive);
}

// Every url(...) and @import in a style text points inside the file.
bool styleIsSelfContained(const QString& text) {
  if (text.contains(QLatin1String("@import"), Qt::CaseInsensitive)) return false;
  static const QRegularExpression kUrl(QStringLiteral(R"(url\s*\(([^)]*)\))"),
                                       QRegularExpression::CaseInsensitiveOption);
  auto it = kUrl.globalMatch(text);
  while (it.hasNext()) {
    if (!isInnerReference(it.next().capturedView(1))) return false;
  }
  // An unclosed url( could still be read by a lenient parser.
  static const QRegularExpression kOpen(QStringLiteral(R"(url\s*\()"), QRegularExpression::CaseInsensitiveOption);
  // For "url(#a) url(b" there are two openings but one complete match, so the text is refused.
  return text.count(kOpen) == text.count(kUrl);
}

}  // namespace

// Neither "a.SVG" nor "a.svg?x=1" counts as SVG here.
bool isSvgUrl(const QString& text) { return text.endsWith(QLatin1String(".svg"), Qt::CaseSensitive); }

bool isFetchableIconUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

// Reads the whole document and stops at the first thing that points outside it. Document type
// declarations and unresolved entity references are refused outright, whatever they contain.
bool isSelfContainedSvg(const QByteArray& bytes) {
  QXmlStreamReader xml(bytes);
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        return false;
      case QXmlStreamReader::StartElement:
        for (const QXmlStreamAttribute& a : xml.attributes()) {
          // This is the name without its namespace prefix, so xlink:href is checked as href too.
          const QStringView name = a.name();
          if (name == u"href" || name == u"src") {
            if (!isInnerReference(a.value())) return false;
          } else if (!styleIsSelfContained(a.value().toString())) {
            return false;
          }
        }
        break;
      case QXmlStreamReader::Characters:
        // Applies to the text of any element, not just style, so a title containing url(x) is
        // refused too.
        if (!styleIsSelfContained(xml.text().toString())) return false;
        break;
      case QXmlStreamReader::ProcessingInstruction:
        // A stylesheet instruction names a file outside.
        if (xml.processingInstructionTarget().compare(QLatin1String("xml-stylesheet"), Qt::CaseInsensitive) == 0) {
          return false;
        }
        break;
      default:
        break;
    }
  }
  // Malformed XML also ends the loop, so a document counts only if it was read through without an
  // error.
  return !xml.hasError();
}

std::optional<QImage> decodeIconFile(const QByteArray& bytes, bool svg, QSize size) {
  if (bytes.isEmpty() || bytes.size() > kMaxIconFileBytes) return std::nullopt;
  if (svg) {
    if (!isSelfContainedSvg(bytes)) return std::nullopt;
    QSvgRenderer renderer(bytes);
    if (!renderer.isValid()) return std::nullopt;
    // An empty size means the SVG's own. Raster pictures ignore the parameter and keep their
    // stored size.
    if (size.isEmpty()) size = renderer.defaultSize();
    if (size.isEmpty() || size.width() > kMaxIconPixels || size.height() > kMaxIconPixels) return std::nullopt;
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, which would show wherever the drawing leaves gaps.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
  }
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The SVG image plugin would draw a picture past the checks above: rasters only here.
  const QByteArray format = reader.format().toLower();
  if (format.isEmpty() || format.startsWith("svg")) return std::nullopt;
  // The declared size is checked before read(), so an oversized picture is turned away without
  // decoding its pixels. A format that cannot report its size is refused as well.
  const QSize declared = reader.size();
  if (!declared.isValid() || declared.isEmpty() || declared.width() > kMaxIconPixels ||
      declared.height() > kMaxIconPixels) {
    return std::nullopt;
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

}  // namespace tarvolen::ui_kit
