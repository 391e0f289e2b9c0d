// Icon files as they come from profile data: only http(s) addresses are fetched, files are capped, and SVG
// pictures that could pull anything in (a document type with its entities, a reference outside the file) are
// refused; what is refused or cannot be decoded shows the placeholder.
#pragma once

#include <optional>

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QUrl>

namespace tarvolen::ui_kit {

inline constexpr qint64 kMaxIconFileBytes = 1 << 20;
// Decoded rasters larger than this on a side are refused before their pixels are allocated.
inline constexpr int kMaxIconPixels = 4096;

// True when the text ends in exactly ".svg" (case-sensitive, nothing trimmed or decoded).
bool isSvgUrl(const QString& text);
// An address the icon cache may download: http or https with a host.
bool isFetchableIconUrl(const QUrl& url);
// No DOCTYPE, and every reference (href, src, url(...), @import) either "data:" or a fragment of the file itself.
bool isSelfContainedSvg(const QByteArray& bytes);

// The file drawn at `size` as an SVG picture or decoded as a raster image (its own size, `size` unused); none
// when the file is over the cap, refused or undecodable.
std::optional<QImage> decodeIconFile(const QByteArray& bytes, bool svg, QSize size);

}  // namespace tarvolen::ui_kit
