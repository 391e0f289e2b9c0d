/*
 * Converts between bytes and base64 text, using lookup tables built at compile time for both
 * alphabets. The encoder turns each three bytes into four characters and then handles a tail of
 * one or two bytes. The decoder gathers six-bit values in an accumulator, writes three bytes per
 * full group, and leaves its loop at the end of the input or at the first "=" of a padded variant.
 * What follows the loop settles the partial group, and a failure keeps the bytes decoded so far.
 */
#include "korvel/common/base/base64.h"

#include <array>

namespace korvel {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its value 0 to 63, or to -1 outside the alphabet. The unsigned cast keeps
// bytes above 127 from becoming negative indexes.
constexpr std::array<int8_t, 256> table(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStd = table(kStdAlphabet);
constexpr auto kURL = table(kURLAlphabet);

bool isStd(Base64 v) { return v == Base64::Std || v == Base64::RawStd; }
bool isPadded(Base64 v) { return v == Base64::Std || v == Base64::URL; }

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> in, Base64 variant) {
  const std::string_view a = isStd(variant) ? kStdAlphabet : kURLAlphabet;
  const bool padded = isPadded(variant);
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    for (int s : {18, 12, 6, 0}) out += a[(v >> s) & 63];
  }
  // The missing low bytes count as zero. The single byte 0x4D gives the values 19 and 16, so "TQ",
  // then "==" when padded.
  if (size_t rest = in.size() - i) {
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

std::string EncodeBase64(std::string_view in, Base64 variant) {
  return EncodeBase64(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()), variant);
}

Base64Decoded DecodeBase64(std::string_view in, Base64 variant, Base64Check check) {
  const auto& t = isStd(variant) ? kStd : kURL;
  const bool padded = isPadded(variant);
  const bool exact = check == Base64Check::Exact;
  Base64Decoded out;
  out.bytes.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;  // sextets in the current group
  size_t i = 0;
  // Writes the group of `sextets`; false when Exact and the unused bits of a partial group are not zero.
  auto flush = [&](int sextets) {
    if (sextets == 4) {
      out.bytes.push_back(static_cast<char>(acc >> 16));
      out.bytes.push_back(static_cast<char>(acc >> 8));
      out.bytes.push_back(static_cast<char>(acc));
    } else if (sextets == 3) {
      // Three sextets hold 18 bits but two bytes use 16, so two bits are left over.
      if (exact && (acc & 3)) return false;
      out.bytes.push_back(static_cast<char>(acc >> 10));
      out.bytes.push_back(static_cast<char>(acc >> 2));
    } else if (sextets == 2) {
      // Here four of 12 bits are left over: "TR" gives 1233, whose low bits are 1, so Exact
      // refuses it while Lenient yields 0x4D.
      if (exact && (acc & 15)) return false;
      out.bytes.push_back(static_cast<char>(acc >> 4));
    }
    return true;
  };
  auto lineBreak = [&](char c) { return !exact && (c == '\r' || c == '\n'); };
  auto fault = [&](size_t at) {
    out.faultAt = at;
    return out;
  };
  for (; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (lineBreak(static_cast<char>(c))) continue;
    if (c == '=' && padded) break;
    // In an unpadded variant "=" gets this far and faults, as it is in neither alphabet.
    int v = t[c];
    if (v < 0) return fault(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      flush(4);
      acc = 0;
      n = 0;
    }
  }
  if (i == in.size()) {  // no padding seen
    if (padded && n != 0) return fault(in.size());
    // One sextet has too few bits for a byte.
    if (n == 1) return fault(in.size());
    // With n at 0 flush writes nothing and succeeds, so empty input decodes to no bytes.
    out.ok = flush(n);
    if (!out.ok) out.faultAt = in.size();
    return out;
  }
  // Padding: two or three sextets, then "=" or "==" to complete the group, then only line breaks.
  const size_t padAt = i;
  if (n < 2) return fault(i);
  int want = 4 - n, seen = 0;
  size_t lastPad = i;
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (lineBreak(c)) continue;
    // Stops at a foreign character as well as at one "=" too many.
    if (c != '=' || seen == want) return fault(i);
    ++seen;
    lastPad = i;
  }
  // "TQ=" wants two signs and has one, so the fault is at offset 2.
  if (seen != want) return fault(lastPad);
  out.ok = flush(n);
  if (!out.ok) out.faultAt = padAt;
  return out;
}

}  // namespace korvel
