/*
 * Fills a request's headers with a consistent browser, curl or platform client identity. Version
 * numbers are estimated from the current date minus a random lag, and the resulting strings are
 * built once and reused for the life of the process. TryDefaultHeadersWith is the entry point: it
 * takes the User-Agent as a keyword, picks the identity and passes it on to
 * applyMasqueradedHeaders. The functions ending in At take time and lag as arguments, so their
 * results can be reproduced.
 */
#include <cmath>
#include <ctime>
#include <random>

#include "korvel/transport/xhttp/xhttp.h"

namespace korvel::xhttp {
namespace {

using SysClock = std::chrono::system_clock;

int64_t daysOf(SysClock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too: one second before the epoch gives day -1, where plain
  // division would give 0.
  return s >= 0 ? s / 86400 : (s - 86399) / 86400;
}

int64_t daysOfDate(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))
      .time_since_epoch()
      .count();
}

double jitter() {
  static std::mutex mu;
  static std::mt19937_64 r{std::random_device{}()};
  std::lock_guard lk(mu);
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd, so the
  // result is at least 0 and below 1.
  return static_cast<double>(r() >> 11) / 9007199254740992.0;
}

constexpr const char* kGreaseChars[11] = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr const char* kGreaseVersions[3] = {"8", "99", "24"};
// The six orders of three items; each row gives, brand by brand, the position where that brand is
// placed.
constexpr int kBrandOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
// One minor version per 15-day step after the yearly anchor; the 25 entries match the index range
// 0 to 24 in SafariVersionAt.
constexpr int kSafariMinor[25] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

// Integer division that drops the fraction towards zero, as the version formulas ask.
int64_t quot(int64_t a, int64_t b) { return a / b; }

// Header keeps every name in canonical form; on the wire names are case-insensitive either way.
void setRaw(Header& h, std::string_view name, std::string value) { h.Set(name, std::move(value)); }

bool absent(const Header& h, std::string_view name) { return h.Get(name).empty(); }

}  // namespace

int ChromeVersionAt(SysClock::time_point now, double u) {
  // Squaring u makes short lags more likely than long ones. At 105 days past the base date, u = 0
  // leaves 70 and gives 144 + 2 = 146, while u = 0.5 subtracts 26 more and gives 145.
  int64_t n = daysOf(now) - daysOfDate(2026, 1, 13) - static_cast<int64_t>(std::floor(105 * u * u)) - 35;
  return static_cast<int>(144 + quot(n, 35));
}

int FirefoxVersionAt(SysClock::time_point now, double u) {
  int64_t n = daysOf(now) - daysOfDate(2024, 7, 29) - static_cast<int64_t>(std::floor(50 * u * u)) - 25;
  return static_cast<int>(128 + quot(n, 30));
}

std::string CurlVersionAt(SysClock::time_point now, double u) {
  // The same scheme with a 57-day step moves the middle number: 174 days past the base with u = 0
  // leaves 114, hence "8.2.0".
  int64_t n = daysOf(now) - daysOfDate(2023, 3, 20) - static_cast<int64_t>(std::floor(165 * u * u)) - 60;
  return "8." + std::to_string(quot(n, 57)) + ".0";
}

std::string SafariVersionAt(SysClock::time_point now, double u) {
  std::time_t tt = SysClock::to_time_t(now);
  std::tm local{};
  localtime_r(&tt, &local);
  int y = local.tm_year + 1900;
  // The cube favours small shifts, so the yearly anchor falls 0 to 74 days after 23 September.
  const int64_t j = static_cast<int64_t>(std::floor(75 * u * u * u));
  auto anchorOf = [j](int year) {
    return SysClock::time_point(std::chrono::sys_days(std::chrono::year(year) / 9 / 23)) + std::chrono::days(j);
  };
  auto anchor = anchorOf(y);
  // Before this year's anchor, last year's release still counts, so both the year and the anchor
  // step back together.
  if (now < anchor) {
    --y;
    anchor = anchorOf(y);
  }
  int64_t i = std::chrono::duration_cast<std::chrono::seconds>(now - anchor).count() / 1296000;
  i = std::clamp<int64_t>(i, 0, 24);
  // An anchor in 2025 gives major version 26. Fifty days after it, the index is 3 and the minor
  // version 1, hence "26.1".
  return std::to_string(y - 1999) + "." + std::to_string(kSafariMinor[i]);
}

int ChromeVersion() { return ChromeVersionAt(SysClock::now(), jitter()); }
int FirefoxVersion() { return FirefoxVersionAt(SysClock::now(), jitter()); }
std::string CurlVersion() { return CurlVersionAt(SysClock::now(), jitter()); }
std::string SafariVersion() { return SafariVersionAt(SysClock::now(), jitter()); }

// The version must not be negative, as its remainders index the tables. For 146 they are 3, 4 and
// 2, so the first brand reads "Not-A.Brand" with version "24".
std::vector<std::string> getUngreasedChUa(int v, std::string_view browser) {
  const std::string q = "\"";
  std::string b1 = q + "Not" + kGreaseChars[v % 11] + "A" + kGreaseChars[(v + 1) % 11] + "Brand" + q + ";v=" + q +
                   kGreaseVersions[v % 3] + q;
  std::string b2 = q + "Chromium" + q + ";v=" + q + std::to_string(v) + q;
  std::string name = browser == "edge" ? "Microsoft Edge" : "Google Chrome";
  std::string b3 = q + name + q + ";v=" + q + std::to_string(v) + q;
  return {b1, b2, b3};
}

std::string getGreasedChUa(int v, std::string_view browser) {
  auto brands = getUngreasedChUa(v, browser);
  const auto& order = kBrandOrders[v % 6];
  std::string pos[3];
  // Scatters the brands by the chosen row: 146 % 6 is 2, so the order 1, 0, 2 puts Chromium first,
  // the "Not" brand second and Chrome third.
  for (int k = 0; k < 3; ++k) pos[order[k]] = brands[k];
  return pos[0] + ", " + pos[1] + ", " + pos[2];
}

Identities IdentitiesAt(SysClock::time_point now, double uChrome, double uFirefox, double uCurl, double uSafari) {
  Identities id;
  // One Chrome version feeds both user agents and both hints, so a request's User-Agent and
  // Sec-CH-UA can't disagree.
  int c = ChromeVersionAt(now, uChrome);
  int f = FirefoxVersionAt(now, uFirefox);
  id.Curl = "curl/" + CurlVersionAt(now, uCurl);
  id.Firefox = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + std::to_string(f) + ".0) Gecko/20100101 Firefox/" +
               std::to_string(f) + ".0";
  id.Safari = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
              SafariVersionAt(now, uSafari) + " Safari/605.1.15";
  id.Chrome = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
              std::to_string(c) + ".0.0.0 Safari/537.36";
  id.Edge = id.Chrome + " Edg/" + std::to_string(c) + ".0.0.0";
  id.ChromeHint = getGreasedChUa(c, "chrome");
  id.EdgeHint = getGreasedChUa(c, "edge");
  return id;
}

const Identities& ProcessIdentities() {
  // Drawn once, on first use, so repeated requests from one process keep the same versions instead
  // of changing from call to call.
  static const Identities id = IdentitiesAt(SysClock::now(), jitter(), jitter(), jitter(), jitter());
  return id;
}

void applyMasqueradedHeaders(Header& h, std::string_view browser, std::string_view kind) {
  const auto& id = ProcessIdentities();
  if (browser == "chrome" || browser == "edge") {
    setRaw(h, "Sec-CH-UA", browser == "edge" ? id.EdgeHint : id.ChromeHint);
    setRaw(h, "Sec-CH-UA-Mobile", "?0");
    setRaw(h, "Sec-CH-UA-Platform", "\"Windows\"");
    setRaw(h, "DNT", "1");
    h.Set("User-Agent", browser == "edge" ? id.Edge : id.Chrome);
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "firefox") {
    h.Set("User-Agent", id.Firefox);
    setRaw(h, "DNT", "1");
    h.Set("Accept-Language", "en-US,en;q=0.5");
  } else if (browser == "safari") {
    h.Set("User-Agent", id.Safari);
    h.Set("Accept-Language", "en-US,en;q=0.9");
  } else if (browser == "curl") {
    h.Set("User-Agent", id.Curl);
    return;
  } else if (browser == kPlatformClientKeyword) {
    h.Del("User-Agent");
    // Like curl, this client stops before the fetch headers, which are kept for the browser
    // identities.
    return;
  } else {
    return;
  }
  if (kind != "fetch") return;
  h.Set("Sec-Fetch-Mode", "cors");
  h.Set("Sec-Fetch-Dest", "empty");
  h.Set("Sec-Fetch-Site", "same-origin");
  // From here on a header already set is kept, and an empty one counts as missing; the Sec-Fetch
  // values above are overwritten in any case.
  if (absent(h, "Priority")) {
    if (browser == "chrome" || browser == "edge") h.Set("Priority", "u=1, i");
    else if (browser == "firefox") h.Set("Priority", "u=4");
    else h.Set("Priority", "u=3, i");
  }
  if (absent(h, "Cache-Control")) h.Set("Cache-Control", "no-cache");
  if (absent(h, "Pragma")) h.Set("Pragma", "no-cache");
  if (absent(h, "Accept")) h.Set("Accept", "*/*");
}

void TryDefaultHeadersWith(Header& h, std::string_view kind) {
  const auto* ua = h.Values("User-Agent");
  // A keyword is swapped for its full identity. Any other User-Agent is left alone and gets no
  // further headers, while a missing one falls back to Chrome.
  if (ua && !ua->empty()) {
    const std::string& v = ua->front();
    if (v == "chrome" || v == "edge" || v == "firefox" || v == "safari" || v == "curl" || v == kPlatformClientKeyword)
      applyMasqueradedHeaders(h, v, kind);
    return;
  }
  applyMasqueradedHeaders(h, "chrome", kind);
}

}  // namespace korvel::xhttp
