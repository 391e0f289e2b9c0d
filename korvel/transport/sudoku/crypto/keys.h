// Public points of Ed25519-style private keys given in hexadecimal: whole (32 bytes) or as two additive halves
// (64 bytes).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::sudoku::crypto {

using Point = std::array<uint8_t, 32>;  // the standard point encoding

Result<Point> RecoverPublicKey(std::string_view keyHex);
// 64 lower-case hexadecimal characters.
std::string EncodePoint(const Point& p);

}  // namespace korvel::sudoku::crypto
