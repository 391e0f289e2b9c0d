/*
 * Checks how rule-list content becomes a matching set, from YAML, plain text, inline lines and the
 * compressed binary format. A strategy object collects the parsed entries, which Count and Match
 * are then asked about. For the binary format, MrsPlain lays a set out uncompressed, some tests
 * alter it at fixed header offsets, and the external zstd program packs it through temporary files
 * before rulesParse reads it back. Errors and warnings are compared by their text, so rewording
 * one breaks a test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "korvel/component/cidr/ipcidr_set.h"
#include "korvel/constant/metadata.h"
#include "korvel/rules/common/domain.h"
#include "korvel/rules/provider/mrs.h"
#include "korvel/rules/provider/parse.h"
#include "tests/support/log_lines.h"

namespace korvel::rules::provider {
namespace {

namespace fs = std::filesystem;

// The span views the string's own storage and copies nothing, so the string must live until the
// parse returns.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

MetadataPtr host(std::string h) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(h);
  return m;
}
MetadataPtr dst(std::string_view ip) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IP::Parse(ip);
  return m;
}

// The classical lines of these tests: DOMAIN-SUFFIX only, built as the rule parser would.
ClassicalParse suffixOnly() {
  return [](std::string tp, std::string payload, std::vector<std::string>) -> Result<RulePtr> {
    if (tp != "DOMAIN-SUFFIX") return Fail("unsupported rule type: " + tp);
    return RulePtr(common::NewDomainSuffix(payload, ""));
  };
}

TEST(RulesParse, FormatsHeadsCommentsAndRefusedEntries) {
  struct row {
    const char* name;
    cp::RuleBehavior behavior;
    cp::RuleFormat format;
    std::string content;
    std::string err;                      // empty: parses
    std::vector<std::string> matching;    // hosts or addresses that match
    std::vector<std::string> notMatching;
    int count;
    std::string warned;  // a warning line that must appear
  } rows[] = {
      {"quoted items under payload", cp::RuleBehavior::Domain, cp::RuleFormat::YamlRule,
       "payload:\n  - 'a.test'\n  - \"+.b.test\"\n", "", {"a.test", "x.b.test", "b.test"}, {"c.test"}, 2, ""},
      {"rules head, comment and blank lines", cp::RuleBehavior::Domain, cp::RuleFormat::YamlRule,
       "# list\nrules:\n\n  # one\n  - a.test # trailing\n", "", {"a.test"}, {"b.test"}, 1, ""},
      {"a broken item is skipped, the next counts", cp::RuleBehavior::Domain, cp::RuleFormat::YamlRule,
       "payload:\n  - 'a.test\n  - b.test\n", "", {"b.test"}, {"a.test"}, 1, ""},
      {"no head, last line without line feed", cp::RuleBehavior::Domain, cp::RuleFormat::YamlRule, "a.test\nb.test",
       "file must have a `payload` field", {}, {}, 0, ""},
      {"no head, final line feed", cp::RuleBehavior::Domain, cp::RuleFormat::YamlRule, "a.test\nb.test\n", "", {},
       {"a.test"}, 0, ""},
      {"empty content", cp::RuleBehavior::Domain, cp::RuleFormat::YamlRule, "", "", {}, {"a.test"}, 0, ""},
      {"text: comments of both kinds, spaces trimmed", cp::RuleBehavior::Domain, cp::RuleFormat::TextRule,
       "# c\n// c\n\n  a.test  \r\nb.test", "", {"a.test", "b.test"}, {"c.test"}, 2, ""},
      {"text: a domain with a path", cp::RuleBehavior::Domain, cp::RuleFormat::TextRule, "a.test/x\nb.test\n", "",
       {"b.test"}, {"a.test"}, 1, "invalid domain:["},  // the log masks host names
      {"ipcidr, a bad prefix skipped", cp::RuleBehavior::IPCIDR, cp::RuleFormat::TextRule,
       "10.0.0.0/8\n10.1.0.0/16\nnot-a-prefix\n2001:db8::/32\n", "", {"10.2.3.4", "2001:db8::1"},
       {"11.0.0.1", "2001:db9::1"}, 3, "invalid Ipcidr:[not-a-prefix]"},
      {"classical: MATCH and RULE-SET refused", cp::RuleBehavior::Classical, cp::RuleFormat::YamlRule,
       "payload:\n  - DOMAIN-SUFFIX,a.test\n  - MATCH\n  - RULE-SET,x\n", "", {"w.a.test"}, {"b.test"}, 1,
       "parse classical rule [RULE-SET,x] error: unsupported rule type on classical rule-set: RULE-SET"},
      {"classical: an unknown kind logged", cp::RuleBehavior::Classical, cp::RuleFormat::TextRule,
       "BOGUS,x\nDOMAIN-SUFFIX,b.test\n", "", {"b.test"}, {}, 1,
       "parse classical rule [BOGUS,x] error: unsupported rule type: BOGUS"},
      {"classical set in the binary format", cp::RuleBehavior::Classical, cp::RuleFormat::MrsRule, "anything",
       "invalid format", {}, {}, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tarvolen::test::logLines logs;
    auto s = rulesParse(bytes(r.content), newStrategy(r.behavior, suffixOnly()), r.format);
    if (!r.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), r.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->Count(), r.count);
    const bool ip = r.behavior == cp::RuleBehavior::IPCIDR;
    for (const auto& m : r.matching) EXPECT_TRUE((*s)->Match(ip ? dst(m) : host(m), {})) << m;
    for (const auto& m : r.notMatching) EXPECT_FALSE((*s)->Match(ip ? dst(m) : host(m), {})) << m;
    if (!r.warned.empty()) {
      EXPECT_TRUE(logs.WaitFor([&](const std::string& l) { return l.find(r.warned) != std::string::npos; }))
          << r.warned;
    }
  }
}

TEST(RulesParse, InlineLinesAreTakenAsTheyAre) {
  auto s = rulesParseInline({"a.test", "", "+.b.test"}, NewDomainStrategy());
  EXPECT_EQ(s->Count(), 2);
  EXPECT_TRUE(s->Match(host("x.b.test"), {}));
  auto cidrs = rulesParseInline({"10.0.0.0/8", "10.0.0.0/8 "}, NewIPCidrStrategy());
  EXPECT_EQ(cidrs->Count(), 1) << "lines are not trimmed: the second is no prefix";
}

TEST(Strategies, HostSniffedFirstAndAddressesResolvedUnlessTold) {
  auto domains = rulesParseInline({"a.test"}, NewDomainStrategy());
  auto m = host("other.test");
  // Host and SniffHost disagree on purpose: only the sniffed name is in the set, so a match proves
  // which one was read.
  m->SniffHost = "a.test";
  EXPECT_TRUE(domains->Match(m, {})) << "the sniffed name decides";

  auto cidrs = rulesParseInline({"10.0.0.0/8"}, NewIPCidrStrategy());
  auto named = host("h.test");
  int resolved = 0;
  constant::RuleMatchHelper h;
  // Writes the address into the very metadata being matched, which is how a resolver hands its
  // answer back: the set must call it first and test DstIP afterwards.
  h.ResolveIP = [&] {
    ++resolved;
    named->DstIP = *IP::Parse("10.9.9.9");
  };
  EXPECT_TRUE(cidrs->Match(named, h));
  EXPECT_EQ(resolved, 1);
  EXPECT_FALSE(cidrs->Match(host("h.test"), {})) << "no resolver: the missing address is tested as it is";
  ASSERT_TRUE(ToIpCidr(*cidrs));
  EXPECT_TRUE(ToIpCidr(*cidrs)->IsContainForString("10.1.1.1"));
  EXPECT_FALSE(ToIpCidr(*domains));

  // Nothing set yet: nothing matches and nothing is written.
  EXPECT_FALSE(NewDomainStrategy()->Match(host("a.test"), {}));
  // The missing set is reported before the writer is touched, so a null writer is enough here. The
  // cast to a reference throws std::bad_cast if a strategy does not implement mrsRuleStrategy.
  EXPECT_EQ(dynamic_cast<mrsRuleStrategy&>(*NewIPCidrStrategy()).WriteMrs(nullptr).Text(), "nil cidrSet");
  EXPECT_EQ(dynamic_cast<mrsRuleStrategy&>(*NewDomainStrategy()).WriteMrs(nullptr).Text(), "nil domainSet");
}

// ---- the binary format

std::string tempPath(const std::string& name) {
  return (fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

// Compressed by the zstd program, so that the reader is held to the format and not to our own compressor.
std::vector<uint8_t> zstdTool(const std::vector<uint8_t>& plain) {
  const std::string in = tempPath("mrs-plain"), out = in + ".zst";
  // The stream is a temporary, closed at the end of this statement, so the whole file is written
  // before zstd opens it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), plain.size());
  // -f overwrites output left by an earlier run. EXPECT is used because the ASSERT macros return
  // without a value and cannot stand in a function that returns one.
  EXPECT_EQ(std::system(("zstd -q -f -o " + out + " " + in).c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove(in);
  fs::remove(out);
  return z;
}

TEST(Mrs, FromTheZstdToolMatchesLikeItsTextTwin) {
  std::string text;
  // Every third name, from 0 on, becomes a suffix pattern: 0 gives +.d0.test, while 1 and 2 give
  // the exact names d1.test and d2.test.
  for (int i = 0; i < 100000; ++i) text += (i % 3 ? "" : "+.") + std::string("d") + std::to_string(i) + ".test\n";
  auto twin = rulesParse(bytes(text), NewDomainStrategy(), cp::RuleFormat::TextRule);
  ASSERT_TRUE(twin);
  ASSERT_EQ((*twin)->Count(), 100000);
  auto plain = MrsPlain(**twin);
  ASSERT_TRUE(plain);
  auto loaded = rulesParse(zstdTool(*plain), NewDomainStrategy(), cp::RuleFormat::MrsRule);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)->Count(), 100000);
  // 997 leaves remainder 1 when divided by 3, so the samples 0, 997, 1994, 2991 pass through
  // suffix and exact names in turn.
  for (int i = 0; i < 100000; i += 997) {
    for (std::string h : {"d" + std::to_string(i) + ".test", "x.d" + std::to_string(i) + ".test",
                          "d" + std::to_string(i) + ".other"}) {
      EXPECT_EQ((*loaded)->Match(host(h), {}), (*twin)->Match(host(h), {})) << h;
    }
  }
  // Agreement with the twin would also hold if both were wrong, so one suffix and one exact name
  // are checked outright.
  EXPECT_TRUE((*loaded)->Match(host("x.d0.test"), {}));
  EXPECT_FALSE((*loaded)->Match(host("x.d1.test"), {}));

  // An address set goes through the same way, IPv4 and IPv6.
  auto cidrs = rulesParseInline({"10.0.0.0/8", "192.168.1.0/24", "2001:db8::/32"}, NewIPCidrStrategy());
  auto cidrFile = WriteMrs(*cidrs);
  ASSERT_TRUE(cidrFile);
  auto back = rulesParse(*cidrFile, NewIPCidrStrategy(), cp::RuleFormat::MrsRule);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ((*back)->Count(), 3);
  for (auto a : {"10.1.2.3", "192.168.1.9", "2001:db8::5"}) EXPECT_TRUE((*back)->Match(dst(a), {})) << a;
  for (auto a : {"192.168.2.1", "::ffff:10.1.2.3", "2001:db9::"}) EXPECT_FALSE((*back)->Match(dst(a), {})) << a;
}

// The header fields at their offsets: behavior 4, count 5..12, extra length 13..20.
void putWord(std::vector<uint8_t>& b, size_t at, int64_t v) {
  // Big-endian, highest byte first: 1 << 20 at offset 13 puts 0x10 into byte 18 and zeros into the
  // other seven, and -1 becomes eight 0xFF bytes. The vector must already reach at + 8.
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> ((7 - i) * 8));
}

TEST(Mrs, HeaderAndBodyFaults) {
  auto s = rulesParseInline({"a.test", "+.b.test"}, NewDomainStrategy());
  auto good = MrsPlain(*s);
  ASSERT_TRUE(good);

  // The extra data, here asked for with 5000, sits between header and body; the reader must step
  // over it and still find both patterns.
  auto withExtra = MrsPlain(*s, 5000);
  ASSERT_TRUE(withExtra);
  auto extra = rulesParse(zstdTool(*withExtra), NewDomainStrategy(), cp::RuleFormat::MrsRule);
  ASSERT_TRUE(extra) << extra.error().Text();
  EXPECT_TRUE((*extra)->Match(host("x.b.test"), {}));
  EXPECT_EQ((*extra)->Count(), 2);

  struct row {
    const char* name;
    // Spoils one thing in a copy of the good content. That content has no extra data, so the body
    // follows the header at once: its version is byte 21 and its first length word starts at 22.
    // Cutting to 10 bytes ends inside the count field and gives an unexpected EOF, while no bytes
    // at all give a plain EOF.
    std::function<void(std::vector<uint8_t>&)> change;
    std::string err;
  } rows[] = {
      {"wrong magic", [](auto& b) { b[3] = 2; }, "invalid MrsMagic bytes"},
      {"an address file into a domain set", [](auto& b) { b[4] = 1; }, "invalid behavior"},
      {"negative extra length", [](auto& b) { putWord(b, 13, -1); }, "length is invalid"},
      {"extra longer than the file", [](auto& b) { putWord(b, 13, 1 << 20); }, "unexpected EOF"},
      {"zero leaf words", [](auto& b) { putWord(b, 22, 0); }, "length is invalid"},
      {"body version", [](auto& b) { b[21] = 9; }, "version is invalid"},
      {"cut in the header", [](auto& b) { b.resize(10); }, "unexpected EOF"},
      {"nothing at all", [](auto& b) { b.clear(); }, "EOF"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto b = *good;
    r.change(b);
    auto out = rulesParse(zstdTool(b), NewDomainStrategy(), cp::RuleFormat::MrsRule);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), r.err);
  }

  // Bytes that look like a header but are not packed: the content has to be a zstd stream first,
  // so the error is the decompressor's and not one about the magic.
  auto notZstd = rulesParse(bytes("MRS\x01 plain bytes"), NewDomainStrategy(), cp::RuleFormat::MrsRule);
  ASSERT_FALSE(notZstd);
  EXPECT_TRUE(notZstd.error().Text().starts_with("zstd: ")) << notZstd.error().Text();
}

TEST(Mrs, ABombIsCutAtTheBound) {
  // A header that announces 300 MiB of extra data, followed by that many zeros: a few kilobytes packed.
  auto s = rulesParseInline({"a.test"}, NewDomainStrategy());
  auto plain = MrsPlain(*s);
  ASSERT_TRUE(plain);
  std::vector<uint8_t> head(plain->begin(), plain->begin() + 21);
  putWord(head, 13, int64_t{300} << 20);
  const std::string in = tempPath("mrs-bomb-head"), out = in + ".zst";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), head.size());
  // The zeros, 300 * 1048576 = 314572800 of them to match the header, go straight through the
  // pipe, so neither the test nor the disk holds them unpacked.
  ASSERT_EQ(std::system(("(cat " + in + "; head -c 314572800 /dev/zero) | zstd -q -c > " + out).c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove(in);
  fs::remove(out);
  // The packed size stays far below the bound, so the error below can only come from counting
  // unpacked bytes: 268435456 is 256 MiB, less than the 300 MiB announced.
  EXPECT_LT(file.size(), size_t{1} << 20);
  auto r = rulesParse(file, NewDomainStrategy(), cp::RuleFormat::MrsRule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "MRS content exceeds 268435456 bytes");
}

TEST(Mrs, DumpListsTheWiderPatternOnce) {
  auto s = rulesParseInline({"a.test", "+.a.test", "c.test"}, NewDomainStrategy());
  std::vector<std::string> seen;
  dynamic_cast<mrsRuleStrategy&>(*s).DumpMrs([&](std::string_view n) {
    seen.emplace_back(n);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"+.a.test", "c.test"}));

  auto cidrs = rulesParseInline({"10.0.0.0/9", "10.128.0.0/9", "::1/128"}, NewIPCidrStrategy());
  seen.clear();
  dynamic_cast<mrsRuleStrategy&>(*cidrs).DumpMrs([&](std::string_view n) {
    seen.emplace_back(n);
    // Already false after the first range, so ::1/128 is never handed over.
    return seen.size() < 1;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.0/8"})) << "merged, and the visitor's false stops it";
}

}  // namespace
}  // namespace korvel::rules::provider
