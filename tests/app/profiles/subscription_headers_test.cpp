// The quota and file-name headers, the candidate URLs on API hosts, the User-Agent and URLs cut for logs.
#include <gtest/gtest.h>

#include "app/models/core_data.h"
#include "app/profiles/subscription_headers.h"

namespace tarvolen::profiles {
namespace {

// Feeds literal header values, URLs and version texts to free functions and compares what comes
// back, with no network and no state shared between the tests. The larger groups are tables whose
// rows hold an input and its expected result, and the input is printed on a mismatch so that the
// failing row can be found. The candidate tests follow a subscription URL from the recognition of
// its token to the ordered list of addresses. The last group checks that the parts of a URL that
// carry credentials or tokens are gone from log texts.
TEST(SubscriptionUserInfo, ReadsTheFourValuesAndCountsWhatItCannotReadAsZero) {
  struct Case {
    std::optional<std::string> header;
    std::int64_t upload, download, total, expire;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0, 0, 0},
      {"upload=10; download=20; total=1000; expire=1700000000", 10, 20, 1000, 1700000000},
      {"upload=1; download=2;", 1, 2, 0, 0},
      {"Upload=5; download=2", 0, 2, 0, 0},        // keys keep their case
      {"upload=1.5e9; total=", 0, 0, 0, 0},        // not integers
      {"upload=0x10; total= -7 ", 16, 0, -7, 0},   // hex, sign, blanks
      {"upload=1=2; upload=3; junk", 3, 0, 0, 0},  // later key wins; a part without "=" is ignored
      {"total=9223372036854775808", 0, 0, 0, 0},   // does not fit in 64 bits
  };
  for (const auto& c : cases) {
    const auto info = parseSubscriptionUserInfo(c.header);
    EXPECT_EQ(info.upload, c.upload) << c.header.value_or("<none>");
    EXPECT_EQ(info.download, c.download) << c.header.value_or("<none>");
    EXPECT_EQ(info.total, c.total) << c.header.value_or("<none>");
    EXPECT_EQ(info.expire, c.expire) << c.header.value_or("<none>");
  }
}

// Three outcomes have to stay apart: a name, a success without a name when the header is absent or
// carries none, and an error when the header is malformed. The encoded form wins even when the
// plain one is also present, and a semicolon inside quotes belongs to the name instead of ending
// the parameter.
TEST(ContentDisposition, TakesTheEncodedNameThenThePlainOne) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"attachment; filename*=UTF-8''my%20sub.yaml; filename=\"x.yaml\"", "my sub.yaml"},
      {"attachment; filename=\"x.yaml\"", "x.yaml"},
      {"attachment", std::nullopt},
      {"attachment; filename*=UTF-8'en'name.yaml; filename=x.yaml", "x.yaml"},  // no "''": the plain name
      {"attachment; FILENAME=\"a;b.yaml\"", "a;b.yaml"},
      {"attachment; filename*=ISO-8859-1''%E4%B8%AD.yaml", "\xE4\xB8\xAD.yaml"},  // UTF-8 whatever the charset
  };
  for (const auto& c : cases) {
    auto r = contentDispositionFileName(c.header);
    ASSERT_TRUE(r) << c.header.value_or("<none>") << ": " << r.error();
    EXPECT_EQ(*r, c.name) << c.header.value_or("<none>");
  }
  // Malformed input is an error, not a missing name: a broken percent escape, a quote that is not
  // closed, a part without "=", and an escape whose byte is not valid UTF-8. The quota header is
  // more lenient and skips a part without "=".
  for (const char* bad : {"attachment; filename*=UTF-8''bad%zz", "attachment; filename=\"open", "attachment; junk",
                          "attachment; filename*=UTF-8''%FF"})
    EXPECT_FALSE(contentDispositionFileName(std::string(bad))) << bad;
}

TEST(SubscriptionCandidates, HostsComeFirstInOrderWithTheTokenQuery) {
  // The first host has blanks around it and a trailing slash, both of which must go before the
  // path is joined. The second brings its own path, so it gets /client/subscribe where the bare
  // host gets /api/v1/client/subscribe.
  const std::vector<std::string> hosts{" https://a.example/ ", "https://b.example/appconnect"};
  const auto got = buildHostCandidates(
      hosts, "https://sub.example/api/v1/client/subscribe?token=abc123&flag=clash&extra=1%202");
  // The host candidates lose the flag parameter but keep extra with its escape untouched, so 1%202
  // is not decoded and encoded again. The URL as given closes the list with its flag still in
  // place.
  const std::vector<std::string> want{"https://a.example/api/v1/client/subscribe?token=abc123&extra=1%202",
                                      "https://b.example/appconnect/client/subscribe?token=abc123&extra=1%202",
                                      "https://sub.example/api/v1/client/subscribe?token=abc123&flag=clash&extra=1%202"};
  EXPECT_EQ(got, want);
}

TEST(SubscriptionCandidates, OnlyRecognisableSubscriptionUrlsGetHostCandidates) {
  const std::vector<std::string> hosts{"https://a.example"};
  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  // A token of 257 characters is refused, so its row expects the URL alone, just like the row
  // whose token holds an escaped slash.
  const std::string longToken(257, 'a');
  const Case cases[] = {
      // A token in the query needs the subscribe path.
      {"https://s.example/other?token=abc", {"https://s.example/other?token=abc"}},
      // The last of two path segments is the token.
      {"https://s.example/sub/tok_1", {"https://a.example/api/v1/client/subscribe?token=tok_1", "https://s.example/sub/tok_1"}},
      {"https://s.example/tok", {"https://s.example/tok"}},
      {"https://s.example/a/subscribe", {"https://s.example/a/subscribe"}},
      {"https://s.example/client/subscribe?token=a%2Fb", {"https://s.example/client/subscribe?token=a%2Fb"}},
      {"https://s.example/client/subscribe?token=" + longToken, {"https://s.example/client/subscribe?token=" + longToken}},
      {"ftp://s.example/client/subscribe?token=abc", {"ftp://s.example/client/subscribe?token=abc"}},
      {"  ", {}},
      {"L:[", {"L:["}},
      // An empty query carries no parameters; the path's last segment is the token.
      {"https://s.example/sub/tok2?#frag", {"https://a.example/api/v1/client/subscribe?token=tok2", "https://s.example/sub/tok2?#frag"}},
      // A Base64 address in the query carries the token.
      {"https://s.example/x?L2FwaS92MS9jbGllbnQvc3Vic2NyaWJlP3Rva2VuPXF3ZSZrPXY",
       {"https://a.example/api/v1/client/subscribe?token=qwe&k=v",
        "https://s.example/x?L2FwaS92MS9jbGllbnQvc3Vic2NyaWJlP3Rva2VuPXF3ZSZrPXY"}},
  };
  // An unrecognised URL comes back as the one entry and is not an error, even when it does not
  // parse. Blank input alone gives an empty list.
  for (const auto& c : cases) EXPECT_EQ(buildHostCandidates(hosts, c.url), c.want) << c.url;
  // A host whose candidate is the URL itself: the URL is not added again.
  EXPECT_EQ(buildHostCandidates({"https://s.example"}, "https://s.example/api/v1/client/subscribe?token=t"),
            std::vector<std::string>{"https://s.example/api/v1/client/subscribe?token=t"});
}

// Missing padding is accepted. Empty text, a character outside the alphabet and bytes that are not
// UTF-8 give no value, which lets a caller tell them from a decoded text.
TEST(SubscriptionCandidates, EmbeddedAddressDecoding) {
  EXPECT_EQ(decodeEmbeddedSubscriptionAddress("aGk"), "hi");
  EXPECT_EQ(decodeEmbeddedSubscriptionAddress("Pz8_"), "???");  // URL-safe alphabet
  EXPECT_FALSE(decodeEmbeddedSubscriptionAddress(""));
  EXPECT_FALSE(decodeEmbeddedSubscriptionAddress("a&b"));
  EXPECT_FALSE(decodeEmbeddedSubscriptionAddress("a*b"));
  EXPECT_EQ(decodeEmbeddedSubscriptionAddress("aGkK"), "hi");  // trimmed
  EXPECT_FALSE(decodeEmbeddedSubscriptionAddress("_w"));    // not UTF-8
}

TEST(UserAgent, LabelVersionAndPlatform) {
  const PlatformText win{"Windows 10.0 (Build 19045)", "x64"};
  EXPECT_EQ(buildUserAgentText(std::nullopt, "1.2.3", std::nullopt), "dravonet/1.2.3");
  // A label that already has a version of its own is kept whole and the client is appended as a
  // second product. A plain label takes the version directly, as the 512-character case below
  // shows.
  EXPECT_EQ(buildUserAgentText("Foo/2.0", "1.2.3", std::nullopt), "Foo/2.0 Dravo/1.2.3");
  // A blank label falls back to the default one. The brackets inside the system text are dropped
  // because the platform part is itself enclosed in brackets.
  EXPECT_EQ(buildUserAgentText(" ", "1.2.3-beta.1+build5", win), "dravonet/1.2.3-beta.1+build5 (Windows 10.0 Build 19045; x64)");
  // A line break makes the label unusable, since it could start a new header line, and the leading
  // "v" makes the version unusable. What remains is the bare default name.
  EXPECT_EQ(buildUserAgentText("a\nb", "v1.2.3", std::nullopt), "dravonet");
  EXPECT_EQ(buildUserAgentText(std::string(513, 'x'), "1.2", std::nullopt), "dravonet");
  // The result is held to 512 characters by cutting the label and not the version: "/1.2.3" takes
  // 6, so 506 of the label remain. A label of 513 is not cut but replaced by the default.
  EXPECT_EQ(buildUserAgentText(std::string(512, 'x'), "1.2.3", std::nullopt), std::string(506, 'x') + "/1.2.3");
  EXPECT_FALSE(clientVersionOf("1.2.3-" + std::string(60, 'a')));
  EXPECT_EQ(clientVersionOf(" 1.2.3 "), "1.2.3");
  // The system text consists of a control character and separators, so nothing of it survives and
  // the architecture stands alone, without a leading "; ".
  EXPECT_EQ(buildUserAgentText("L", std::nullopt, PlatformText{"\x01;;", "arm64"}), "L (arm64)");
}

TEST(UrlSecrets, LogsSeeOnlySchemeHostAndPort) {
  EXPECT_EQ(urlTargetLabel("https://u:p@h.example:8443/a/tok?token=x"), "https://h.example:8443");
  EXPECT_EQ(urlTargetLabel("http://h.example/p"), "http://h.example");
  EXPECT_EQ(urlTargetLabel("not a url"), "invalid-uri");
  // The URL ends at the blank, so the rest of the message is kept. In the next case the closing
  // quote ends it in the same way, and a scheme with no host after it is left as it stands.
  EXPECT_EQ(stripUrlSecrets("Error transferring https://user:pw@h.example:81/s/tok?token=abc - server replied: Not Found"),
            "Error transferring https://h.example:81 - server replied: Not Found");
  EXPECT_EQ(stripUrlSecrets("\"http://a/x\" and ftp://b.example/y"), "\"http://a\" and ftp://b.example");
  EXPECT_EQ(stripUrlSecrets("no url here: a://"), "no url here: a://");
  EXPECT_TRUE(isRemoteUrl("ftp://h/x"));
  EXPECT_FALSE(isRemoteUrl("hello"));
  EXPECT_FALSE(isRemoteUrl("file:///etc/passwd"));
}

}  // namespace
}  // namespace tarvolen::profiles
