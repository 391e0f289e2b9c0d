// Reading a QR code from a still image file (zbar over the decoded picture).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <QString>

namespace tarvolen::platform {

// The raw text of the first QR code in the image; none when it holds no code; a text for an unreadable image.
std::expected<std::optional<std::string>, std::string> decodeQrCodeFile(const QString& path);

}  // namespace tarvolen::platform
