// Pictures the shared controls draw from text: the empty-state drawings recoloured to the scheme, and the image
// an icon text stands for (the default glyph, a decoded data URI, or an address for the icon cache).
#pragma once

#include <optional>

#include <QString>
#include <QVariantMap>

namespace tarvolen::settings {

// The drawings' four placeholder colours, each replaced at every occurrence, in this order, by a scheme role.
QString recolorSvg(QString svg, const QVariantMap& scheme);

// The text of a bundled asset (a resource path such as ":/assets/images/empty/log.svg"), read once and kept;
// none when it cannot be read.
std::optional<QString> assetText(const QString& path);

// The recoloured drawing as a data URL for an image; empty when the asset cannot be read.
QString themedSvgUrl(const QString& path, const QVariantMap& scheme);

// What an icon text shows.
struct IconViewSource {
  enum Kind { defaultGlyph, image, address } kind = defaultGlyph;
  QString url;  // a PNG data URL for image, the address for address
};
// An empty text, a data URI over 1 MiB, past the decoder's pixel limit or not an image: the default glyph.
IconViewSource iconViewSource(const QString& text);

// The application's own icon font, built from the drawings under assets/icons, and its glyphs: the default icon
// (U+E900), a forward arrow, a tick and a cross.
inline constexpr char kIconFamily[] = "Icons";
inline constexpr char16_t kDefaultIconGlyph = 0xE900;
inline constexpr char16_t kForwardIconGlyph = 0xE901;
inline constexpr char16_t kCheckIconGlyph = 0xE902;
inline constexpr char16_t kCloseIconGlyph = 0xE903;

// Adds the icon font from the resources once; false when it is missing or not a font.
bool registerIconFont();

}  // namespace tarvolen::settings
