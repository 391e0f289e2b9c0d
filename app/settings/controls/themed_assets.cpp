/*
 * Turns text into what QML can show: a drawing into a recoloured data URL, an icon text into a
 * picture source. themedSvgUrl() gets the drawing from assetText(), whose cache keeps it
 * uncoloured, so another scheme needs no second read. iconViewSource() and registerIconFont() work
 * apart from that path.
 */
#include "app/settings/controls/themed_assets.h"

#include <QBuffer>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QImage>

#include "app/settings/controls/card_style.h"
#include "app/state/utils/small_utils.h"
#include "app/ui_kit/icons/icon_decode.h"

namespace tarvolen::settings {
namespace {

// The mask drops the alpha byte and the padding keeps six digits: 0xFF000AFF gives "#000aff". The
// digits come out in lower case, so recolorSvg(), which matches upper-case placeholders, does not
// replace an inserted colour again.
QString hexOf(const QColor& c) { return QStringLiteral("#%1").arg(c.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0')); }

}  // namespace

QString recolorSvg(QString svg, const QVariantMap& scheme) {
  const std::pair<const char*, const char*> kPlaceholders[] = {
      {"#E8DEF8", "secondaryContainer"}, {"#6750A4", "primary"}, {"#FDF7FF", "surface"}, {"#C4C7C5", "outlineVariant"}};
  for (const auto& [placeholder, role] : kPlaceholders)
    svg.replace(QLatin1String(placeholder), hexOf(schemeRole(scheme, QLatin1String(role))), Qt::CaseSensitive);
  return svg;
}

std::optional<QString> assetText(const QString& path) {
  static QHash<QString, std::optional<QString>> cache;
  const auto it = cache.constFind(path);
  // A failed read is kept as well: the path is then found with no text and is not tried again.
  if (it != cache.constEnd()) return *it;
  std::optional<QString> text;
  QFile f(path);
  if (f.open(QIODevice::ReadOnly)) text = QString::fromUtf8(f.readAll());
  cache.insert(path, text);
  return text;
}

QString themedSvgUrl(const QString& path, const QVariantMap& scheme) {
  const std::optional<QString> text = assetText(path);
  if (!text) return {};
  return QStringLiteral("data:image/svg+xml;base64,") +
         QString::fromLatin1(recolorSvg(*text, scheme).toUtf8().toBase64());
}

IconViewSource iconViewSource(const QString& text) {
  if (text.isEmpty()) return {};
  // Once the text is a data URI, each failing step gives the default glyph; only other texts go on
  // to be an address.
  if (const std::optional<QByteArray> bytes = state::decodeBase64DataUri(text)) {
    // The decoder refuses files over 1 MiB and rasters past its side limit before allocating their pixels.
    if (bytes->size() > ui_kit::kMaxIconFileBytes) return {};
    const std::optional<QImage> image = ui_kit::decodeIconFile(*bytes, false, QSize());
    if (!image || image->isNull()) return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image->save(&buffer, "PNG")) return {};
    return {IconViewSource::image, QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64())};
  }
  return {IconViewSource::address, text};
}

bool registerIconFont() {
  // The first call's result is kept, a failure included. The family name is checked too, because a
  // font that loads under another name would not be found by kIconFamily.
  static const bool registered = [] {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/Icons.ttf"));
    return id >= 0 && QFontDatabase::applicationFontFamilies(id).contains(QLatin1String(kIconFamily));
  }();
  return registered;
}

}  // namespace tarvolen::settings
