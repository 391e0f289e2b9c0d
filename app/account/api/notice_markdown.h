// Panel notices for display: HTML turned into Markdown, the address of a notice's picture, and relative addresses
// resolved against the panel (only http(s) with a host, and image data URIs, are ever used).
#pragma once

#include <optional>

#include <QString>
#include <QUrl>

#include "app/account/panel_records.h"

namespace tarvolen::account {

// Markdown kept as it is (trimmed); an HTML fragment converted; "" for blank text.
QString noticeHtmlToMarkdown(const QString& text);
// The address a notice's relative images and links resolve against: the web base, else the API base.
QString noticeBaseAddress(const ServiceConfig& config);
// An absolute http(s) address with a host, or an image data URI; none otherwise.
std::optional<QUrl> resolveNoticeUrl(const QString& text, const QString& baseUrl);
// The notice's picture: its own image address, else the first image of its content; none when there is none or it
// is not http(s) or image data.
std::optional<QString> noticeImageAddress(const QString& content, const QString& baseAddress, const QString& imageUrl);

}  // namespace tarvolen::account
