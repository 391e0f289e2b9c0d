/*
 * Decides whether a system locale's language is one the interface offers, allowing for outdated
 * language codes. isSupportedLocale cuts the language off the locale text and passes it, like each
 * offered language, through canonicalLanguageCode before comparing. That function does a binary
 * search in a constant table, whose order is checked at compile time. Nothing here changes at run
 * time.
 */
#include "app/models/locale.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarvolen::models {
namespace {

constexpr std::array<AppLocale, 4> kSupported = {{
    {"en", "", "en"},
    {"ja", "", "ja"},
    {"ru", "", "ru"},
    {"zh", "CN", "zh_CN"},
}};

// Deprecated language subtags of the IANA language subtag registry with their preferred values, sorted by code.
constexpr std::pair<std::string_view, std::string_view> kDeprecated[] = {
    {"aam", "aas"}, {"adp", "dz"},  {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"},
    {"cjr", "mom"}, {"cka", "cmr"}, {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"}, {"drw", "prs"},
    {"gav", "dev"}, {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"}, {"hrr", "jal"}, {"ibi", "opa"},
    {"ilw", "gal"}, {"in", "id"},   {"iw", "he"},   {"jeg", "oyb"}, {"ji", "yi"},   {"jw", "jv"},   {"kgc", "tdf"},
    {"kgh", "kml"}, {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"}, {"kxe", "tvd"},
    {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mo", "ro"},   {"mst", "mry"},
    {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"}, {"oun", "vaj"},
    {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"}, {"pry", "prt"}, {"puz", "pub"},
    {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"}, {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"},
    {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"}, {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"},
    {"xia", "acn"}, {"xkh", "waw"}, {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"},
    {"yuu", "yug"},
};
static_assert(std::size(kDeprecated) == 78);
// lower_bound needs this order; a new pair in the wrong place would make lookups miss entries, so
// it fails the build instead.
static_assert(std::ranges::is_sorted(kDeprecated, {}, &std::pair<std::string_view, std::string_view>::first));

}  // namespace

std::span<const AppLocale> supportedLocales() { return kSupported; }

// The result views either the table or the caller's own text, so it must not outlive `code`.
// Matching is case-sensitive, and one replacement is made without looking the result up again.
std::string_view canonicalLanguageCode(std::string_view code) {
  auto it = std::ranges::lower_bound(kDeprecated, code, {}, &std::pair<std::string_view, std::string_view>::first);
  // lower_bound yields the first entry not below the code, which need not be equal: "en" lands on
  // "gav" and is returned unchanged.
  return it != std::end(kDeprecated) && it->first == code ? it->second : code;
}

bool isSupportedLocale(std::string_view locale) {
  // Without a separator find_first_of gives npos and substr keeps the whole text. An empty locale
  // gives an empty language, which matches none.
  std::string_view language = locale.substr(0, locale.find_first_of("_-"));
  std::string_view code = canonicalLanguageCode(language);
  return std::ranges::any_of(kSupported,
                             [&](const AppLocale& l) { return canonicalLanguageCode(l.languageCode) == code; });
}

}  // namespace tarvolen::models
