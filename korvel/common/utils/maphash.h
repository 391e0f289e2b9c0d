// A seeded 64-bit string hash, stable within one process run; the seed is drawn once from the OS random source.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace korvel::utils {

uint64_t MapHash(std::string_view s);
// MapHash of s as 8 little-endian bytes (the XUDP global id).
std::array<uint8_t, 8> GlobalID(std::string_view s);

}  // namespace korvel::utils
