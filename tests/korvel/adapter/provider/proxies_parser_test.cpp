// The proxy-list parser: filters and their order, duplicate names, excluded types, overrides and renaming, the
// share-link fallback, age armour made by the age tool, and its error texts.
#include "korvel/adapter/provider/proxies_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvel/common/base/base64.h"

#include "tests/korvel/adapter/provider/fake_kinds.h"

namespace korvel::provider {
namespace {

namespace fs = std::filesystem;

// Views the string's own memory, so the string has to outlive the span; run() uses it within one
// call.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The names a content gives, or the error's text.
struct outcome {
  // A failed run leaves names empty and sets error, a good one leaves error empty, so comparing
  // both fields tells the two apart.
  std::vector<std::string> names;
  std::string error;
};
outcome run(const ProxiesParser& p, const std::string& content) {
  auto r = p(bytes(content));
  if (!r) return {{}, r.error().Text()};
  outcome o;
  for (auto& proxy : *r) o.names.push_back(proxy->Name());
  return o;
}

// The defaults switch each feature off, so a test names only what it is about. The provider is
// always "sub", there is no tunnel, and fakeKinds() records what the parser hands over.
ProxiesParser parser(std::string_view filter = "", std::string_view excludeFilter = "",
                     std::string_view excludeType = "", std::string dialer = "", overrideSchema o = {},
                     std::string ageKey = "") {
  auto p = NewProxiesParser("sub", nullptr, filter, excludeFilter, excludeType, std::move(dialer), std::move(o),
                            std::move(ageKey), &testing::fakeKinds());
  // Not an ASSERT, because gtest's fatal assertions need a function returning void; the test is
  // marked as failed and goes on with an empty parser.
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? *p : ProxiesParser();
}

std::string base64(std::string_view in) { return EncodeBase64(in, Base64::Std); }

// Names are quoted, so they stay text and may hold spaces, but not a quote mark. An empty type
// leaves the key out, which the excluded-types row needs.
std::string doc(const std::vector<std::pair<std::string, std::string>>& nameType) {
  std::string s = "proxies:\n";
  for (auto& [n, t] : nameType) {
    s += "  - {name: \"" + n + "\"";
    if (!t.empty()) s += ", type: " + t;
    s += ", server: 127.0.0.1, port: 1}\n";
  }
  return s;
}

class ProxiesParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list of seen entries is process-wide; emptying it keeps one test's entries out of the
    // next.
    testing::takeSeen();
  }
};

TEST_F(ProxiesParserTest, FilterExcludeAndNameTable) {
  struct row {
    const char* what;
    std::string filter, excludeFilter, excludeType, content;
    outcome want;
  };
  // The order JP, HK, JP makes filter order differ from content order: "HK`JP" takes B-HK in its
  // first pass, then A-JP and C-JP. With "HK`" the empty piece brings in the rest, but B-HK is not
  // taken again.
  const std::string threeByRegion = doc({{"A-JP", "ss"}, {"B-HK", "ss"}, {"C-JP", "ss"}});
  // An exclude filter drops a name that matches any of its pieces, so "HK`^C" removes B-HK and
  // C-JP. When nothing is left, the message depends on whether a filter was given, even if the
  // exclusion removed everything. The index in "proxy 1 error" counts from zero and so means the
  // second entry.
  const row rows[] = {
      {"patterns in their order, each in content order", "HK`JP", "", "", threeByRegion, {{"B-HK", "A-JP", "C-JP"}, ""}},
      {"no filter keeps content order", "", "", "", threeByRegion, {{"A-JP", "B-HK", "C-JP"}, ""}},
      {"an empty piece matches every name", "HK`", "", "", threeByRegion, {{"B-HK", "A-JP", "C-JP"}, ""}},
      {"patterns are not anchored and allow look-around", "(?<=-)J", "", "", threeByRegion, {{"A-JP", "C-JP"}, ""}},
      {"a repeated name is taken once", "", "", "", doc({{"A", "ss"}, {"A", "vmess"}, {"B", "ss"}}), {{"A", "B"}, ""}},
      {"exclude types ignore case and drop entries without a type", "", "", "ss|vmess",
       doc({{"a", "SS"}, {"b", "Vmess"}, {"c", "trojan"}, {"d", ""}}), {{"c"}, ""}},
      {"exclude filter", "", "HK`^C", "", threeByRegion, {{"A-JP"}, ""}},
      {"nothing left without a filter", "", ".", "", threeByRegion, {{}, "file doesn't have any proxy"}},
      {"nothing left with a filter", "JP", ".", "", threeByRegion,
       {{}, "doesn't match any proxy, please check your filter"}},
      {"entries without a text name are skipped", "", "", "", "proxies:\n  - {type: ss}\n  - {name: 5, type: ss}\n"
       "  - {name: ok, type: ss}\n  -\n", {{"ok"}, ""}},
      {"no proxies key", "", "", "", "other: 1\n", {{}, "file must have a `proxies` field"}},
      {"an empty document", "", "", "", "", {{}, "file must have a `proxies` field"}},
      {"an empty list", "", "", "", "proxies: []\n", {{}, "file doesn't have any proxy"}},
      {"a bad entry rejects the whole content", "", "", "", doc({{"a", "ss"}, {"b", "nosuchkind"}}),
       {{}, "proxy 1 error: unsupport proxy type: nosuchkind"}},
  };
  for (const auto& r : rows) {
    // Patterns are compiled when the parser is made, so each row needs its own.
    auto got = run(parser(r.filter, r.excludeFilter, r.excludeType), r.content);
    EXPECT_EQ(got.names, r.want.names) << r.what;
    EXPECT_EQ(got.error, r.want.error) << r.what;
  }
  // Holds the entries of all rows together. The check for emptiness matters, as the loop below
  // would pass without testing anything if none had been recorded.
  auto seen = testing::takeSeen();
  ASSERT_FALSE(seen.empty());
  for (auto& s : seen) EXPECT_EQ(s.providerName, "sub") << "every proxy carries the provider's name";
}

TEST_F(ProxiesParserTest, BadPatternsAndKeysFailConstruction) {
  struct row {
    std::string filter, excludeFilter, ageKey, prefix;
  };
  // Each piece between backquotes is compiled, so the valid "ok" does not hide the bad "[" after
  // it.
  const row rows[] = {
      {"(", "", "", "invalid filter regex: error parsing regexp: "},
      {"ok`[", "", "", "invalid filter regex: error parsing regexp: "},
      {"", "a`(?<", "", "invalid excludeFilter regex: error parsing regexp: "},
      {"", "", "AGE-SECRET-KEY-1NOTAKEY", "invalid age-secret-key: "},
  };
  for (const auto& r : rows) {
    // Built directly, since parser() would mark the test as failed on the very error expected
    // here.
    auto p = NewProxiesParser("sub", nullptr, r.filter, r.excludeFilter, "", "", {}, r.ageKey, &testing::fakeKinds());
    ASSERT_FALSE(p) << r.prefix;
    // Only the prefix is compared; the text after it comes from the pattern compiler or the key
    // reader.
    EXPECT_TRUE(p.error().Text().starts_with(r.prefix)) << p.error().Text();
  }
}

// Rules are stored in the order given. An unset prefix or suffix means the option is absent, which
// differs from one that is present and empty.
overrideSchema renaming(std::vector<std::pair<std::string, std::string>> rules, std::optional<std::string> prefix,
                        std::optional<std::string> suffix = std::nullopt) {
  overrideSchema o;
  for (auto& [pattern, target] : rules) {
    overrideProxyNameSchema r;
    // Parses the pattern text in place; a false result means there was no error.
    EXPECT_FALSE(r.Pattern.UnmarshalText(pattern));
    r.Target = target;
    o.ProxyName.push_back(std::move(r));
  }
  o.AdditionalPrefix = std::move(prefix);
  o.AdditionalSuffix = std::move(suffix);
  return o;
}

TEST_F(ProxiesParserTest, OverridesRenameOnceAndWinOverTheProviderDialer) {
  // Rename, then prefix; the taken-name check still sees the old name, so a later entry with the new name stays.
  auto got = run(parser("", "", "", "", renaming({{"HK", "Hong Kong"}}, "A-")),
                 doc({{"HK 01", "ss"}, {"A-Hong Kong 01", "ss"}, {"HK 01", "ss"}}));
  // "HK 01" becomes "Hong Kong 01" and then "A-Hong Kong 01". The second entry contains no "HK",
  // so it only gains the prefix, even though its own name equals the first result. The third
  // repeats the old name "HK 01" and is dropped.
  EXPECT_EQ(got.names, (std::vector<std::string>{"A-Hong Kong 01", "A-A-Hong Kong 01"}));

  // Group references by number and by name, and a suffix.
  got = run(parser("", "", "", "", renaming({{R"((?<cc>[A-Z]{2}) (\d+))", "${cc}-$2"}}, std::nullopt, "!")),
            doc({{"HK 01", "ss"}, {"JP 7", "ss"}}));
  // $2 is the second group counted from the left, the named one included: for "HK 01" cc is HK and
  // $2 is 01, giving "HK-01", and the suffix follows.
  EXPECT_EQ(got.names, (std::vector<std::string>{"HK-01!", "JP-7!"}));

  // A renamed entry that a later pattern matches under its new name is taken and overridden once.
  got = run(parser("HK`Hong", "", "", "", renaming({{"HK", "Hong Kong"}}, "A-")), doc({{"HK 01", "ss"}}));
  // The piece "HK" takes and renames the entry, and "Hong" then matches the new name. Overriding
  // it again would add a second prefix.
  EXPECT_EQ(got.names, (std::vector<std::string>{"A-Hong Kong 01"}));

  // Present options overwrite the entry's own; the override's dialer proxy wins over the provider's.
  overrideSchema o;
  o.UDP = true;
  o.DialerProxy = "from-override";
  o.RoutingMark = 7;
  o.IPVersion = "ipv4";
  // Drops what the earlier runs of this test recorded, so that exactly one entry is left to
  // inspect.
  testing::takeSeen();
  got = run(parser("", "", "", "from-provider", o), "proxies:\n  - {name: a, type: ss, udp: false, ip-version: dual}\n");
  ASSERT_EQ(got.names, (std::vector<std::string>{"a"}));
  auto seen = testing::takeSeen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& e = seen[0].entry;
  // Find gives a pointer that is null for a missing key. udp and ip-version replace values the
  // entry had, while the other two keys are added.
  EXPECT_EQ(e.Find("udp")->AsBool(), true);
  EXPECT_EQ(e.Find("dialer-proxy")->AsString(), "from-override");
  EXPECT_EQ(e.Find("routing-mark")->AsInt(), 7);
  EXPECT_EQ(e.Find("ip-version")->AsString(), "ipv4");
  EXPECT_EQ(e.Find("tfo"), nullptr) << "an absent option changes nothing";

  // With no override the provider's own dialer proxy is written into the entry.
  got = run(parser("", "", "", "from-provider"), "proxies:\n  - {name: a, type: ss}\n");
  seen = testing::takeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].entry.Find("dialer-proxy")->AsString(), "from-provider");
}

TEST_F(ProxiesParserTest, ShareLinksPlainAndInBase64) {
  // The part after # becomes the proxy's name with its percent escapes decoded, so "HK%2001" gives
  // "HK 01".
  const std::string links =
      "ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388#HK%2001\n"
      "trojan://secret@127.0.0.1:443?sni=example.com#JP%2002\n";
  auto plain = run(parser(), links);
  EXPECT_EQ(plain.names, (std::vector<std::string>{"HK 01", "JP 02"})) << plain.error;
  // The same links are found inside Base64, and the name filter applies to them as it does to YAML
  // entries: only "JP 02" is left.
  auto encoded = run(parser("JP"), base64(links));
  EXPECT_EQ(encoded.names, (std::vector<std::string>{"JP 02"})) << encoded.error;

  // Neither YAML of the document's shape nor links: both reasons, YAML's first.
  auto neither = run(parser(), "proxies: [unclosed\n");
  EXPECT_TRUE(neither.error.starts_with("yaml: ")) << neither.error;
  EXPECT_TRUE(neither.error.ends_with(", convert v2ray subscribe error: format invalid")) << neither.error;
}

// Runs a shell command; its standard output.
std::string sh(const std::string& cmd) {
  // The exit status is not looked at: a command that cannot run simply yields empty output, so
  // callers have to check what they get.
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The key file also holds comment lines, so the first line with the key's prefix is taken. A
// missing file gives an empty string, which the caller checks.
std::string secretKeyLine(const fs::path& keyFile) {
  std::ifstream in(keyFile);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("AGE-SECRET-KEY-")) return line;
  return {};
}

// Needs age and age-keygen on the PATH; without them no key file is written and the first
// assertion on the keys fails.
TEST_F(ProxiesParserTest, AgeArmouredContentFromTheAgeTool) {
  // The process id keeps test processes running at the same time apart. The directory is cleared
  // first, because a failed ASSERT returns before the cleanup at the end and can leave one behind.
  const fs::path dir = fs::temp_directory_path() / ("provider-age-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  sh("age-keygen -o " + (dir / "right.txt").string() + " 2>/dev/null");
  sh("age-keygen -o " + (dir / "wrong.txt").string() + " 2>/dev/null");
  const std::string right = secretKeyLine(dir / "right.txt"), wrong = secretKeyLine(dir / "wrong.txt");
  ASSERT_FALSE(right.empty());
  ASSERT_FALSE(wrong.empty());
  // Derives the public recipient from the secret key. Its trailing newline has to go, or it would
  // cut the shell command below in two.
  std::string recipient = sh("age-keygen -y " + (dir / "right.txt").string());
  while (!recipient.empty() && recipient.back() == '\n') recipient.pop_back();
  const std::string plain = doc({{"A-JP", "ss"}, {"B-HK", "ss"}});
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before age reads it.
  std::ofstream(dir / "plain.yaml") << plain;
  // The -a flag makes age write text armour instead of binary, which the check on the first line
  // below confirms.
  sh("age -a -r " + recipient + " -o " + (dir / "sub.age").string() + " " + (dir / "plain.yaml").string());
  std::stringstream armoured;
  armoured << std::ifstream(dir / "sub.age").rdbuf();
  ASSERT_TRUE(armoured.str().starts_with("-----BEGIN AGE ENCRYPTED FILE-----")) << armoured.str();

  // Decryption comes first and the usual filters follow, so the names appear in filter order, HK
  // before JP.
  auto opened = run(parser("HK`JP", "", "", "", {}, right), armoured.str());
  EXPECT_EQ(opened.names, (std::vector<std::string>{"B-HK", "A-JP"})) << opened.error;
  EXPECT_EQ(run(parser("", "", "", "", {}, right), plain).names.size(), 2u) << "plain content passes unchanged";

  auto refused = run(parser("", "", "", "", {}, wrong), armoured.str());
  EXPECT_TRUE(refused.names.empty());
  EXPECT_TRUE(refused.error.starts_with("decrypt config error: ")) << refused.error;
  // Armour is recognised even when no key is set, so the error speaks of decryption and not of bad
  // YAML.
  auto keyless = run(parser(), armoured.str());
  EXPECT_TRUE(keyless.error.starts_with("decrypt config error: ")) << keyless.error;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::provider
