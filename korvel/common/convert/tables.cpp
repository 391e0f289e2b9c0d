#include "korvel/common/convert/tables.h"

#include <random>

#include "korvel/common/utils/uuid.h"

namespace korvel::convert {
namespace {

size_t randIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

std::string base64URLRaw(const uint8_t* p, size_t n) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlpha[(v >> s) & 63]);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
  } else if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace

const std::array<std::string_view, kHostSuffixes> kHostSuffixTable{
    ".google.com",    ".youtube.com",   ".microsoft.com", ".cloudflare.com",  ".akamaized.net",
    ".fastly.net",    ".amazonaws.com", ".cloudfront.net", ".azureedge.net",  ".apple.com",
    ".facebook.com",  ".github.com",    ".windows.net",   ".gstatic.com",     ".twitter.com",
    ".wikipedia.org", ".yahoo.com",     ".jsdelivr.net",  ".s3.amazonaws.com", "-cdn.fastlylb.net",
};

std::string_view RandUserAgent() { return kUserAgentTable[randIndex(kUserAgentTable.size())]; }

std::string RandHost() {
  std::string t;
  // 22 characters less the dropped "-" and "_": short only on a freak draw, which is drawn again.
  while (t.size() < 16) {
    auto id = utils::NewUUIDV4();
    std::string b = base64URLRaw(id.bytes.data(), id.bytes.size());
    t.clear();
    for (char c : b) {
      if (c == '-' || c == '_') continue;
      t.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return t.substr(0, 3) + "---" + t.substr(6, 2) + "-" + t.substr(t.size() - 8) +
         std::string(kHostSuffixTable[randIndex(kHostSuffixTable.size())]);
}

}  // namespace korvel::convert
