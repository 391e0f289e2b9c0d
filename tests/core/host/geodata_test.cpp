// Country codes and geodata updates: in process against a loopback file server, and over the core's pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "core/host/housekeeping.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/component/updater/updater.h"
#include "korvel/constant/path/path.h"
#include "tests/support/memory_peak.h"
#include "tests/korvel/component/mmdb/mmdb_fixture.h"
#include "tests/support/core_process.h"

namespace tarvolen::core {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

struct hookCall {
  std::string type;
  bool updating;
  bool callReturned;  // handleUpdateGeoData had returned when the hook ran
  std::string err;
};

class GeoData : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core-geo-XXXXXX";
    home = fs::path(::mkdtemp(tmpl));
    served = home / "served";
    fs::create_directories(served);
    korvel::constant::SetHomeDir(home.string());
    korvel::mmdb::ReloadIP();
  }
  void TearDown() override {
    korvel::updater::SetGeoUpdateStatusHook(nullptr);
    korvel::mmdb::ReloadIP();
    fs::remove_all(home);
  }
  fs::path home, served;
};

TEST_F(GeoData, CountryCodeOfAnAddressOrNothing) {
  EXPECT_EQ(countryCodeOf("1.2.3.4"), "") << "no database in the home directory";
  ASSERT_TRUE(geotest::MakeMMDB((home / "Country.mmdb").string(), "GeoLite2-Country",
                                {"1.2.3.0/24={\"country\":{\"iso_code\":\"US\"}}",
                                 "2a00:1450::/32={\"country\":{\"iso_code\":\"JP\"}}", "5.5.5.0/24={\"city\":\"x\"}"}));
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4", "us"}, {"2a00:1450::7", "jp"}, {"::ffff:1.2.3.4", "us"}, {"8.8.8.8", ""},
      {"5.5.5.5", ""},  // a record without a country
      {"1.2.3", ""},     {"example.com", ""},  {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(countryCodeOf(in), want) << in;
}

TEST_F(GeoData, OnlyTheFourKindsStartAnUpdateAndTheCallDoesNotWaitForIt) {
  ASSERT_TRUE(geotest::MakeMMDB((home / "Country.mmdb").string(), "sing-geoip", {"1.2.3.0/24=\"us\""}));
  ASSERT_TRUE(geotest::MakeMMDB((served / "next.mmdb").string(), "sing-geoip", {"1.2.3.0/24=\"jp\""}));
  const std::string requests = (home / "requests.log").string();
  geotest::FileServer server(served.string(), requests);
  ASSERT_TRUE(server.Ok());
  const auto url = server.URL("/next.mmdb");
  korvel::geodata::SetGeoXUrl({url, url, url, url});
  EXPECT_EQ(countryCodeOf("1.2.3.4"), "us");

  std::mutex mu;
  std::vector<hookCall> calls;
  std::atomic<bool> returned{false};
  std::promise<void> ended;
  korvel::updater::SetGeoUpdateStatusHook([&](std::string_view type, bool updating, bool, const korvel::Error& err) {
    // Waits a while for the call to come back: a call that waited for the update would still be inside.
    for (int i = 0; i < 500 && updating && !returned; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lk(mu);
    calls.push_back({std::string(type), updating, returned.load(), err ? err.Text() : ""});
    if (!updating) ended.set_value();
  });
  for (const char* kind : {"mmdb", "geoip", "Mmdb", " MMDB", "MMDB ", "GEO", ""}) handleUpdateGeoData(kind);
  handleUpdateGeoData("MMDB");
  returned = true;
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);

  std::lock_guard lk(mu);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].type, "MMDB");
  EXPECT_TRUE(calls[0].updating);
  EXPECT_TRUE(calls[0].callReturned);
  EXPECT_EQ(calls[1].type, "MMDB");
  EXPECT_EQ(calls[1].err, "");
  EXPECT_EQ(geotest::ReadAll(requests), "/next.mmdb\n") << "one download, for the one kind";
  EXPECT_EQ(countryCodeOf("1.2.3.4"), "jp") << "the updated database is read";
}

TEST(GeoDataPipe, RowsAnswerOverThePipe) {
  testsupport::CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(TARVOLEN_CORE_EXE));
  ASSERT_TRUE(geotest::MakeMMDB(core.Dir() + "/Country.mmdb", "Kalvo-geoip0", {"1.2.3.0/24=[\"us\",\"ca\"]"}));
  auto init = core.Call("initVexlo", json::value(json::serialize(json::object{{"home-dir", core.Dir()}})));
  ASSERT_TRUE(init);
  ASSERT_EQ(init->at("data"), true);
  for (const auto& [ip, want] : std::vector<std::pair<std::string, std::string>>{{"1.2.3.9", "us"}, {"9.9.9.9", ""}}) {
    auto r = core.Call("getCountryCode", json::value(ip));
    ASSERT_TRUE(r) << ip;
    EXPECT_EQ(r->at("code"), 0);
    EXPECT_EQ(r->at("data"), json::value(want)) << ip;
  }
  for (const char* kind : {"geoip", "asn", "other"}) {
    auto r = core.Call("updateGeoData", json::value(kind));
    ASSERT_TRUE(r) << kind;
    EXPECT_EQ(r->at("code"), 0);
    EXPECT_EQ(r->at("data"), "") << kind;
  }
  EXPECT_TRUE(core.Others().empty());
}

// A GeoSiteList in its binary form: "cn" with one name, which every update checks for, and "big" with `names`
// domains; `variant` changes one of them, so that each file differs from the last.
std::string bigGeoSite(int names, int variant) {
  const auto varint = [](std::string& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
    out += static_cast<char>(v);
  };
  const auto field = [&](std::string& out, int number, const std::string& bytes) {
    varint(out, static_cast<uint64_t>(number) << 3 | 2);
    varint(out, bytes.size());
    out += bytes;
  };
  // Eleven lists of 300,000 names per run: one buffer per piece, reused, and the whole reserved.
  const auto site = [&](const std::string& code, int count, const std::string& prefix) {
    std::string s, name, d;
    s.reserve(static_cast<size_t>(count) * (prefix.size() + 24));
    field(s, 1, code);
    for (int i = 0; i < count; ++i) {
      name.assign(prefix).append(std::to_string(i)).append(".example");
      d.assign("\x08\x02");  // type: RootDomain
      field(d, 2, name);
      field(s, 2, d);
    }
    return s;
  };
  std::string list;
  field(list, 1, site("cn", 1, "cn"));
  field(list, 1, site("big", names, "n" + std::to_string(variant) + "-"));
  return list;
}

// Each GEOSITE update replaces the list a rule holds, and the one replaced goes: ten updates of a 300,000-name
// list leave the core's resident size (after forceGc) within a bound of where the second left it. The allocator's
// quarantine is off in the sanitizer build, so that freed lists do not count as held. There, keeping every
// replaced list for a minute took it 116 MiB above the first; freeing them rises 40 MiB at most, the allocator's
// own fragments (each list is some 30 MiB there).
TEST(GeoSiteReloads, TenUpdatesOfALargeListHoldNoOldOne) {
  char tmpl[] = "/tmp/core-geosite-XXXXXX";
  const fs::path home(::mkdtemp(tmpl));
  const fs::path www = home / "www";
  fs::create_directories(www);
  constexpr int kNames = 300000;
  geotest::WriteAll((home / "GeoSite.dat").string(), bigGeoSite(kNames, 0));
  geotest::FileServer server(www.string(), (home / "requests.log").string());
  ASSERT_TRUE(server.Ok());
  std::ofstream(home / "config.yaml") << "log-level: info\ngeodata-mode: true\ngeox-url: {geosite: '" << server.URL("/geosite.dat")
                                      << "'}\nrules:\n  - GEOSITE,big,DIRECT\n  - MATCH,DIRECT\n";
  const char* asan = std::getenv("ASAN_OPTIONS");
  testsupport::CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(TARVOLEN_CORE_EXE, {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                                      "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}));
  const auto call = [&](const std::string& method, json::value data) {
    auto r = core.Call(method, std::move(data), std::chrono::milliseconds(60000));
    const auto* d = r ? r->if_contains("data") : nullptr;
    return d ? (d->is_string() ? std::string(d->get_string()) : json::serialize(*d)) : std::string("<no reply>");
  };
  ASSERT_EQ(call("initVexlo", json::string(json::serialize(json::object{{"home-dir", home.string()}}))), "true");
  ASSERT_EQ(call("setupConfig", json::string("{}")), "");
  const auto settled = [&] {
    EXPECT_EQ(call("forceGc", nullptr), "true");
    return testsupport::procStatusBytes("VmRSS", std::to_string(core.Pid()));
  };
  std::vector<int64_t> after;
  for (int i = 1; i <= 10; ++i) {
    geotest::WriteAll((www / "geosite.dat").string(), bigGeoSite(kNames, i));
    ASSERT_EQ(call("updateGeoData", json::string("GEOSITE")), "");
    // Its end, then the rule's reload of the new list, which runs on its own (each load says so in the log),
    // and the time a replaced list is kept for a match that may still read it (2 s).
    json::object end;
    const auto ending = [&](const json::object& m) {
      const auto* d = m.if_contains("data");
      if (m.at("id") != "" || !d || !d->is_object() || d->as_object().at("type") != "geoUpdate") return false;
      const auto& ev = d->as_object().at("data").as_object();
      if (ev.at("updating") != false) return false;
      end = ev;
      return true;
    };
    auto& others = core.Others();
    std::erase_if(others, ending);
    for (auto deadline = std::chrono::steady_clock::now() + 90s; end.empty() && std::chrono::steady_clock::now() < deadline;)
      if (auto m = core.ReadMessage(5s)) (void)ending(*m);
    ASSERT_FALSE(end.empty()) << "update " << i << " did not end";
    ASSERT_FALSE(end.contains("error")) << json::serialize(end);
    const auto loads = [&] {
      const std::string out = core.Stdout();
      int n = 0;
      for (size_t p = out.find("Load GeoSite rule: big"); p != std::string::npos; p = out.find("Load GeoSite rule: big", p + 1))
        ++n;
      return n;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 60s; loads() < i + 1 && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(100ms);
    ASSERT_EQ(loads(), i + 1) << "the rule did not load update " << i;
    std::this_thread::sleep_for(5s);
    after.push_back(settled());
  }
  std::string figures;
  for (auto b : after) figures += std::to_string(b >> 20) + " ";
  std::printf("core RSS after each of 10 GEOSITE updates (MiB): %s\n", figures.c_str());
  // From the second update on: the first swap is the first time two lists are live at once (the new one built
  // while the old one still answers), and the instrumented allocator keeps the pages it grew to for that.
  // Measured: the first settle came out 11-43 MiB below the second (the most under load), the rest within 38 of
  // it, while each matcher was built through a trie; without it, 1 MiB below and within 3. An old list held is
  // some 30 MiB here, and keeping them as before came to 116 MiB above the first.
  EXPECT_LT(*std::max_element(after.begin() + 1, after.end()) - after[1], 64 << 20) << figures;
  core.CloseSocket();
  core.WaitExit();
  fs::remove_all(home);
}

}  // namespace
}  // namespace tarvolen::core
