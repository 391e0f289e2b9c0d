/*
 * Checks two pure functions without any network traffic: the flag for a country code, and the
 * parser that keyedIpLookup builds.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/state/http/ip_lookup.h"

namespace tarvolen::state {
namespace {

TEST(CountryFlag, TwoAsciiLettersOnly) {
  // Each letter becomes a regional indicator, U+1F1E6 plus its place after A, in either case: U is
  // 20 places on, giving U+1F1FA.
  EXPECT_EQ(countryFlag(QStringLiteral("us")), QString::fromUtf8("\U0001F1FA\U0001F1F8"));
  EXPECT_EQ(countryFlag(QStringLiteral("DE")), QString::fromUtf8("\U0001F1E9\U0001F1EA"));
  for (const char* kept : {"usa", "", "u", "1a", "u-", "\xc3\x9f"}) {
    EXPECT_EQ(countryFlag(QString::fromUtf8(kept)), QString::fromUtf8(kept)) << kept;
  }
}

TEST(KeyedIpLookup, ReadsItsOwnKeysAsTextOnly) {
  const auto service = keyedIpLookup(QUrl(QStringLiteral("http://127.0.0.1:1/json")), "query", "countryCode");
  auto info = service.parse(boost::json::parse(R"({"query":"203.0.113.7","countryCode":"NL","x":1})").as_object());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ip, "203.0.113.7");
  EXPECT_EQ(info->countryCode, "NL");
  // In turn: foreign keys, a missing country, a number and a null.
  for (const char* other : {R"({"ip":"203.0.113.7","country_code":"NL"})", R"({"query":"203.0.113.7"})",
                            R"({"query":7,"countryCode":"NL"})", R"({"query":"203.0.113.7","countryCode":null})"}) {
    EXPECT_FALSE(service.parse(boost::json::parse(other).as_object())) << other;
  }
}

}  // namespace
}  // namespace tarvolen::state
