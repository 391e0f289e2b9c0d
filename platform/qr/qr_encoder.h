// Drawing a text as a QR code (libqrencode, 8-bit data, lowest error correction, version chosen by the length).
#pragma once

#include <optional>

#include <QByteArray>
#include <QImage>

namespace tarvolen::platform {

// One pixel a module, black on white, no quiet zone; none when the text cannot be encoded (an empty text, or one
// longer than the largest symbol holds).
std::optional<QImage> qrCodeModules(const QByteArray& text);
// The code drawn on a white square `side` pixels wide with `margin` pixels of white around it, modules as black
// squares; a plain white square when the text has no code.
QImage qrCodeImage(const QByteArray& text, int side, int margin);

}  // namespace tarvolen::platform
