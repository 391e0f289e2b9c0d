// Hex helpers of the QUIC tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::quic::testhex {

// Converts hex text to bytes and back; decoding drops spaces and newlines first, then reads pairs,
// so an odd last digit is ignored: "0a 1" gives 0x0a alone.
inline std::vector<uint8_t> Unhex(std::string_view in) {
  std::string s;
  for (char c : in)
    if (c != ' ' && c != '\n') s += c;
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

template <class C>
std::string Hex(const C& c) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : c) out += {d[b >> 4], d[b & 15]};
  return out;
}

}  // namespace korvel::quic::testhex
