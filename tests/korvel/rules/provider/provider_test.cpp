/*
 * Runs rule providers end to end: parsing a configuration entry, loading from inline payloads,
 * files or an nginx server started by the test, updating, and matching through RULE-SET rules. The
 * fixture gives each test a fresh home directory and installs a fake tunnel, which RULE-SET rules
 * ask for providers by name and which announces updates to listeners. Parsing and updating are
 * asynchronous, so Sync holds the test until the result is there. An Error is true when something
 * failed, so ASSERT_FALSE around Initial or Update means success.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "korvel/common/structure/value.h"
#include "korvel/component/resource/vehicle.h"
#include "korvel/constant/metadata.h"
#include "korvel/constant/path/path.h"
#include "korvel/rules/parser.h"
#include "korvel/rules/provider/provider.h"
#include "korvel/rules/provider/rule_set.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/memory_peak.h"
#include "tests/support/peer_process.h"

namespace korvel::rules::provider {
namespace {

namespace fs = std::filesystem;
using structure::Value;
using namespace std::chrono_literals;

// The rule providers RULE-SET rules find, and the updates announced to listeners.
class fakeTunnel final : public cp::Tunnel {
 public:
  std::map<std::string, cp::ProxyProviderPtr> Providers() const override { return {}; }
  // Hands out a copy made under the lock, so a match can look through it while a test adds another
  // provider.
  std::map<std::string, cp::RuleProviderPtr> RuleProviders() const override {
    std::lock_guard lk(mu);
    return rules;
  }
  utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return callback; }
  void put(const std::string& name, cp::RuleProviderPtr p) {
    std::lock_guard lk(mu);
    rules[name] = std::move(p);
  }

  mutable std::mutex mu;
  std::map<std::string, cp::RuleProviderPtr> rules;
  utils::Callback<cp::RuleProviderPtr> callback;
};

Value mapping(std::initializer_list<std::pair<const char*, Value>> kv) {
  Value::Map m;
  for (auto& [k, v] : kv) m.push_back(Value::Entry{Value(k), v});
  return Value(std::move(m));
}
Value list(std::initializer_list<const char*> items) {
  Value::List l;
  for (auto i : items) l.push_back(Value(i));
  return Value(std::move(l));
}

// The rule parser as the configuration hands it over, run to its end.
ClassicalParse classical() {
  return [](std::string tp, std::string payload, std::vector<std::string> params) -> Result<RulePtr> {
    auto task = ParseRule(std::move(tp), std::move(payload), "", std::move(params), nullptr);
    return korvel::testing::Sync(std::move(task));
  };
}

MetadataPtr toHost(std::string h) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(h);
  return m;
}

// Lower-case hex, high half of each byte first (0xa7 gives a7): the name under which a downloaded
// set is expected to be stored.
std::string md5Hex(std::string_view s) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += "0123456789abcdef"[md[i] >> 4], out += "0123456789abcdef"[md[i] & 15];
  return out;
}

class RuleProviders : public ::testing::Test {
 protected:
  // The home directory has to be set before an entry is parsed, since relative paths are taken
  // from it and others are checked against it. Clearing it first removes what an earlier process
  // with the same id left behind.
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("rule-providers-test-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    constant::SetHomeDir(home_.string());
    tunnel_ = std::make_shared<fakeTunnel>();
    SetTunnel(tunnel_);
  }
  void TearDown() override {
    // The tunnel is shared by the whole process, so it is taken away before the next test installs
    // its own.
    SetTunnel(nullptr);
    fs::remove_all(home_);
  }
  Result<cp::RuleProviderPtr> parse(const std::string& name, const Value& m) {
    return ParseRuleProvider(name, m, classical(), &bundle::MakeBundleFile);
  }
  static void write(const fs::path& p, std::string_view s) {
    // An output stream does not create missing directories. The temporary stream closes at the end
    // of its statement, so the content is in place when this returns.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }

  fs::path home_;
  std::shared_ptr<fakeTunnel> tunnel_;
};

TEST_F(RuleProviders, EntryChecks) {
  struct row {
    const char* name;
    Value entry;
    // Only a prefix, because the path errors go on with the allowed paths, which differ from run
    // to run. In the second row both the format and the type are bad and the format is named,
    // which fixes the order of the checks.
    std::string err;  // prefix
  } rows[] = {
      {"behavior", mapping({{"type", Value("file")}, {"behavior", Value("site")}}), "unsupported behavior type: site"},
      {"format before type", mapping({{"type", Value("ftp")}, {"behavior", Value("domain")}, {"format", Value("json")}}),
       "unsupported format type: json"},
      {"type", mapping({{"type", Value("ftp")}, {"behavior", Value("domain")}}), "unsupported vehicle type: ftp"},
      {"file outside the home", mapping({{"type", Value("file")}, {"behavior", Value("domain")}, {"path", Value("/etc/hosts")}}),
       "path is not subpath of home directory or SAFE_PATHS: /etc/hosts \n allowed paths: "},
      {"http path climbing out",
       mapping({{"type", Value("http")}, {"behavior", Value("domain")}, {"url", Value("http://127.0.0.1/x")},
                {"path", Value("../elsewhere.txt")}}),
       "path is not subpath of home directory or SAFE_PATHS: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = parse("p", r.entry);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Text().starts_with(r.err)) << p.error().Text();
  }
  // A binary classical set is accepted here; its contents then fail.
  auto mrs = parse("c", mapping({{"type", Value("file")}, {"behavior", Value("classical")}, {"format", Value("mrs")},
                                 {"path", Value("c.mrs")}}));
  ASSERT_TRUE(mrs) << mrs.error().Text();
  // Written only after the entry was accepted: parsing does not need the file, Initial reads it.
  write(home_ / "c.mrs", "whatever");
  EXPECT_EQ(korvel::testing::Sync((*mrs)->Initial()).Text(), "invalid format");
}

TEST_F(RuleProviders, InlineAndFileProvidersMatchAndListThemselves) {
  auto in = parse("in", mapping({{"type", Value("inline")}, {"behavior", Value("classical")},
                                 {"payload", list({"DOMAIN-SUFFIX,a.test", "IP-CIDR,10.0.0.0/8"})}}));
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ((*in)->Count(), 2);
  EXPECT_EQ((*in)->VehicleType(), cp::VehicleType::Inline);
  EXPECT_TRUE((*in)->Match(toHost("x.a.test"), {}));
  auto json = boost::json::parse(*std::dynamic_pointer_cast<InlineProvider>(*in)->MarshalJSON()).as_object();
  std::vector<std::string> keys;
  for (auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
  EXPECT_EQ(json["behavior"], "Classical");
  EXPECT_EQ(json["format"], "");
  EXPECT_EQ(json["type"], "Rule");
  EXPECT_EQ(json["payload"].as_array().size(), 2u);

  write(home_ / "sets/ads.txt", "ads.test\n+.track.test\n");
  auto file = parse("ads", mapping({{"type", Value("file")}, {"behavior", Value("domain")}, {"format", Value("text")},
                                    {"path", Value("sets/ads.txt")}, {"payload", list({"early.test"})}}));
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE((*file)->Match(toHost("early.test"), {})) << "the payload stands until the first content";
  ASSERT_FALSE(korvel::testing::Sync((*file)->Initial()));
  EXPECT_FALSE((*file)->Match(toHost("early.test"), {}));
  EXPECT_TRUE((*file)->Match(toHost("a.track.test"), {}));
  auto set = std::dynamic_pointer_cast<RuleSetProvider>(*file);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Vehicle()->Path(), (home_ / "sets/ads.txt").string());
  auto fj = boost::json::parse(*set->MarshalJSON()).as_object();
  EXPECT_EQ(fj["format"], "TextRule");
  EXPECT_EQ(fj["ruleCount"], 2);
  EXPECT_EQ(fj["vehicleType"], "File");
  EXPECT_FALSE(fj.contains("payload"));
  EXPECT_NE(fj["updatedAt"], "0001-01-01T00:00:00Z");

  // Side-loaded content replaces the set whole, is written to the file and is announced.
  std::mutex mu;
  std::vector<std::string> announced;
  // Registered after Initial, so only the two side updates below are collected. The lock is needed
  // because the callback may run on another thread, which is also why the test polls for the
  // result.
  auto closer = tunnel_->callback.Register([&](cp::RuleProviderPtr p) {
    std::lock_guard lk(mu);
    announced.push_back(p->Name());
  });
  // Here a true result means success, unlike the Error that Initial returns.
  auto empty = korvel::testing::Sync(set->SideUpdate(std::span<const uint8_t>()));
  EXPECT_TRUE(empty) << "empty content: an empty set";
  EXPECT_EQ((*file)->Count(), 0);
  auto other = std::string("other.test\n");
  auto side = korvel::testing::Sync(
      set->SideUpdate({reinterpret_cast<const uint8_t*>(other.data()), other.size()}));
  ASSERT_TRUE(side) << side.error().Text();
  EXPECT_TRUE((*file)->Match(toHost("other.test"), {}));
  EXPECT_FALSE((*file)->Match(toHost("ads.test"), {}));
  // At most 100 rounds of 10 ms, about a second. The lock is let go before each sleep so that the
  // callback can add its entry.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu);
      if (announced.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  (void)closer->Close();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(announced, (std::vector<std::string>{"ads", "ads"})) << "each taken content is announced";
  }
  std::ifstream back(home_ / "sets/ads.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), other) << "side-loaded content is written";
}

// A set with a YAML head: lines before it are not entries.
TEST_F(RuleProviders, HttpProviderIsStoredByUrlAndAskedConditionally) {
  const uint16_t port = static_cast<uint16_t>(testsupport::lowFreePort());
  // Beside the home directory, not in it, so the server's files do not mix with the provider's.
  // TearDown does not reach it, hence the remove_all at the end.
  const fs::path dir = home_.parent_path() / ("rule-providers-nginx-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "www");
  const std::string log = (dir / "access.log").string();
  std::ofstream(dir / "nginx.conf") << testsupport::NginxConf(
      dir.string(), "  log_format st escape=none '$request_uri $status';\n  server {\n    listen 127.0.0.1:" +
                        std::to_string(port) + ";\n    root " + (dir / "www").string() + ";\n    access_log " + log +
                        " st;\n  }\n");
  testsupport::PeerProcess nginx({"nginx", "-e", (dir / "nginx-error.log").string(), "-p", dir.string(), "-c",
                                  (dir / "nginx.conf").string()});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port)) << "nginx did not start";
  write(dir / "www/ips.yaml", "payload:\n  - '10.0.0.0/8'\n  - 192.168.0.0/16\n");
  // Lets the second request be conditional; without it the log would show 200 instead of 304.
  resource::SetETag(true);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ips.yaml";
  // No path is given, so the file goes to rules/ under the MD5 of the URL. The interval is 0 and
  // the log must end with exactly three requests, one for each Initial or Update call.
  auto p = parse("ips", mapping({{"type", Value("http")}, {"behavior", Value("ipcidr")}, {"url", Value(url)},
                                 {"interval", Value(int64_t{0})}}));
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_FALSE(korvel::testing::Sync((*p)->Initial()));
  EXPECT_EQ((*p)->Count(), 2);
  const fs::path stored = home_ / "rules" / md5Hex(url);
  EXPECT_TRUE(fs::exists(stored)) << stored;
  auto set = std::dynamic_pointer_cast<RuleSetProvider>(*p);
  EXPECT_EQ(set->Vehicle()->Path(), stored.string());

  ASSERT_FALSE(korvel::testing::Sync((*p)->Update()));
  // nginx builds its ETag from modification time and length. The new list is 27 bytes against 45,
  // so the tag changes even within the same second.
  write(dir / "www/ips.yaml", "payload:\n  - 172.16.0.0/12\n");
  ASSERT_FALSE(korvel::testing::Sync((*p)->Update()));
  EXPECT_EQ((*p)->Count(), 1) << "the update fetched the new list";
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IP::Parse("172.16.1.1");
  EXPECT_TRUE((*p)->Match(m, {}));

  // Stopped before the log is read, since the line for the last request may be written after its
  // answer arrived.
  nginx.Stop();
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"/ips.yaml 200", "/ips.yaml 304", "/ips.yaml 200"}));
  fs::remove_all(dir);
}

// A set server that never stops sending: the provider without a size-limit fails at the default cap, keeps its
// list and its stored file, and never holds the body.
TEST_F(RuleProviders, AnEndlessHttpBodyFailsAtTheDefaultCapAndKeepsTheList) {
  const uint16_t port = static_cast<uint16_t>(testsupport::lowFreePort());
  const fs::path dir = home_.parent_path() / ("rule-providers-huge-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "www");
  // 1 GiB of a sparse file, sent chunked (through SSI) so that no length announces it.
  std::ofstream(dir / "www/ips.yaml").close();
  fs::resize_file(dir / "www/ips.yaml", uint64_t{1} << 30);
  std::ofstream(dir / "nginx.conf") << testsupport::NginxConf(
      dir.string(), "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " +
                        (dir / "www").string() + ";\n    ssi on;\n    ssi_types *;\n  }\n");
  testsupport::PeerProcess nginx({"nginx", "-e", (dir / "nginx-error.log").string(), "-p", dir.string(), "-c",
                                  (dir / "nginx.conf").string()});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port)) << "nginx did not start";

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ips.yaml";
  const std::string old = "payload:\n  - '10.0.0.0/8'\n";
  const fs::path stored = home_ / "rules" / md5Hex(url);
  // Has to exist before Initial, which then loads this list instead of asking the server, whose
  // body would fail.
  write(stored, old);
  auto p = parse("huge", mapping({{"type", Value("http")}, {"behavior", Value("ipcidr")}, {"url", Value(url)},
                                  {"interval", Value(int64_t{0})}}));
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_FALSE(korvel::testing::Sync((*p)->Initial()));
  ASSERT_EQ((*p)->Count(), 1);

  Error e;
  // The 64 MiB allowed below is a quarter of the 256 MiB cap, so a provider that gathered the body
  // in memory up to the cap would break it.
  const int64_t rise = testsupport::MemoryRise([&] { e = korvel::testing::Sync((*p)->Update()); });
  RecordProperty("memory_rise", std::to_string(rise));
  EXPECT_LT(rise, int64_t{64} << 20) << (rise >> 20) << " MiB";
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "response body exceeds 268435456 bytes");
  EXPECT_EQ((*p)->Count(), 1);
  std::ifstream back(stored);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(stored.parent_path()), fs::directory_iterator()), 1)
      << "the spooled part is removed";
  nginx.Stop();
  fs::remove_all(dir);
}

TEST_F(RuleProviders, RuleSetLooksUpSwapsSourceAndNeverResolvesWhenTold) {
  auto ips = NewInlineProvider("ips", cp::RuleBehavior::IPCIDR, {"10.0.0.0/8"}, classical());
  tunnel_->put("ips", ips);
  auto m = std::make_shared<constant::Metadata>();
  // The connection has a name and a source address but no destination address, so an ipcidr set
  // has to ask for a lookup unless told otherwise.
  m->Host = "h.test";
  m->SrcIP = *IP::Parse("10.1.1.1");
  m->SrcPort = 5000;
  m->DstPort = 443;
  int resolved = 0;
  constant::RuleMatchHelper h;
  // Only counts and leaves DstIP unset, which is why the first row asks once and still does not
  // match.
  h.ResolveIP = [&] { ++resolved; };

  struct row {
    const char* line;
    bool match;
    int resolves;
  } rows[] = {
      {"RULE-SET,ips,DIRECT", false, 1},
      {"RULE-SET,ips,DIRECT,no-resolve", false, 0},
      {"RULE-SET,ips,DIRECT,src", true, 0},
      {"RULE-SET,missing,DIRECT", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    resolved = 0;
    auto l = common::ParseRulePayload(r.line, true);
    auto rule = korvel::testing::Sync(ParseRule(l.Type, l.Payload, l.Target, l.Params, nullptr));
    ASSERT_TRUE(rule) << rule.error().Text();
    auto got = (*rule)->Match(m, h);
    EXPECT_EQ(got.first, r.match);
    // A known set gives its target even on a miss; only the missing provider leaves it empty. The
    // condition groups as (match || not missing) ? target : empty.
    EXPECT_EQ(got.second, r.match || l.Payload != "missing" ? "DIRECT" : "");
    EXPECT_EQ(resolved, r.resolves);
    EXPECT_EQ(m->SrcPort, 5000) << "the source is swapped back";
    EXPECT_EQ((*rule)->ProviderNames(), std::vector<std::string>{l.Payload});
  }
  RuleSet set("ips", "dns", false, true);
  EXPECT_TRUE(set.MatchIp(*IP::Parse("10.2.2.2")));
  EXPECT_FALSE(set.MatchDomain("h.test"));
}

TEST_F(RuleProviders, ASetReachingItselfIsNoMatchWarnedOnce) {
  tarvolen::test::logLines logs;
  // The lines lead back to the set by two ways: straight through AND, and by way of peer, whose
  // only line names self. For a.test each path comes back to self, counts as no match there, and
  // ends; DOMAIN,b.test is still reached because the failed lines do not stop the scan.
  auto self = NewInlineProvider("self", cp::RuleBehavior::Classical,
                                {"AND,((RULE-SET,self),(DOMAIN,a.test))", "RULE-SET,self", "OR,((RULE-SET,peer))",
                                 "DOMAIN,b.test"},
                                classical());
  auto peer = NewInlineProvider("peer", cp::RuleBehavior::Classical, {"OR,((RULE-SET,self))"}, classical());
  // Both sets were built before either was registered, so a RULE-SET line looks its provider up by
  // name when it matches, not when it is parsed.
  tunnel_->put("self", self);
  tunnel_->put("peer", peer);
  EXPECT_EQ(self->Count(), 3) << "the bare RULE-SET line is refused, the nested ones kept";
  RuleSet top("self", "DIRECT", false, false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(top.Match(toHost("a.test"), {}).first);
    EXPECT_TRUE(top.Match(toHost("b.test"), {}).first);
  }
  RuleSet viaPeer("peer", "DIRECT", false, false);
  // From peer the match goes on into self and finds b.test there, so a set inside another works as
  // long as it is not already being searched.
  EXPECT_TRUE(viaPeer.Match(toHost("b.test"), {}).first);
  ASSERT_TRUE(logs.WaitFor([](const std::string& l) { return l.find("reaches itself again") != std::string::npos; }));
  // The wait above ends at the first warning; the pause gives a second, unwanted one time to show
  // up before counting.
  std::this_thread::sleep_for(50ms);
  int warned = 0;
  // Only self is counted, since peer can reach itself as well when the search starts there.
  for (const auto& l : logs.Lines()) warned += l.find("rule set self reaches itself again") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

}  // namespace
}  // namespace korvel::rules::provider
