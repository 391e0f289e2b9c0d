// The interface locales the application offers, and the test whether a system locale is one of them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarvolen::models {

struct AppLocale {
  std::string_view languageCode;
  std::string_view countryCode;  // "" when none
  // "en", "ja", "ru", "zh_CN": the name the message table of the locale reports.
  std::string_view name;
};

// English, Japanese, Russian, Simplified Chinese, in this order.
std::span<const AppLocale> supportedLocales();

// The current ISO 639 code of a deprecated one ("iw" -> "he", "in" -> "id"); other codes unchanged.
std::string_view canonicalLanguageCode(std::string_view code);

// True when the language of `locale` ("en_GB", "zh-TW", "iw") is the language of a supported locale once both are
// canonicalised; the country is not compared.
bool isSupportedLocale(std::string_view locale);

}  // namespace tarvolen::models
