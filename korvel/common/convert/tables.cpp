/*
 * Supplies the random choices of the converter: a browser user agent, or a made-up host name
 * ending in a suffix from the table below. Both draw their table index through randIndex, which
 * uses the engine ThreadEngine hands out.
 */
#include "korvel/common/convert/tables.h"

#include <random>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/common/utils/uuid.h"

namespace korvel::convert {
namespace {

// Both bounds of the distribution are inclusive, hence n - 1; n must not be 0, or the subtraction
// wraps around.
size_t randIndex(size_t n) {
  auto& rng = ThreadEngine<std::mt19937_64>();
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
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
    std::string b = EncodeBase64(id.bytes, Base64::RawURL);
    t.clear();
    for (char c : b) {
      if (c == '-' || c == '_') continue;
      t.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  // The slices take characters 0-2, 6-7 and the last eight; with at least 16 characters they never
  // overlap.
  return t.substr(0, 3) + "---" + t.substr(6, 2) + "-" + t.substr(t.size() - 8) +
         std::string(kHostSuffixTable[randIndex(kHostSuffixTable.size())]);
}

}  // namespace korvel::convert
