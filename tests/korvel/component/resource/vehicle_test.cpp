// The HTTP vehicle against nginx on loopback: conditional pulls with the cache file's ETags, status errors and
// the size limit and its default; and the atomic provider-file write.
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/component/resource/fetcher.h"
#include "korvel/component/resource/vehicle.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/support/memory_peak.h"
#include "tests/support/peer_process.h"
#include "tests/support/shell.h"
#include "tests/support/ports.h"

using testsupport::lowFreePort;

namespace korvel::resource {
namespace {

// OpenSSL's per-thread state is set up before any test thread exists.
[[maybe_unused]] const bool opensslReady = [] {
  OPENSSL_init_ssl(0, nullptr);
  RAND_status();
  return true;
}();

namespace fs = std::filesystem;
using korvel::testing::Sync;
using testsupport::readFile;
using testsupport::writeFile;
using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
unsigned mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Every parsed content is its text.
Fetcher<std::string>::Parser asText() {
  return [](std::span<const uint8_t> b) -> Result<std::string> { return std::string(b.begin(), b.end()); };
}

class HTTPVehicleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("resource-http-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "www");
    const std::string d = dir_->string();
    writeFile(*dir_ / "www" / "sub.txt", "proxies: []\n");
    writeFile(*dir_ / "www" / "big.txt", std::string(2048, 'b'));
    // A 1 GiB body that takes no disk: a sparse file.
    writeFile(*dir_ / "www" / "huge.bin", "");
    fs::resize_file(*dir_ / "www" / "huge.bin", uint64_t{1} << 30);
    port_ = lowFreePort();
    writeFile(*dir_ / "nginx.conf",
              "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                  "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                  "  log_format pulls escape=none '$uri inm=[$http_if_none_match] $status';\n"
                  "  access_log " + d + "/access.log pulls;\n"
                  "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                  "  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                  "  scgi_temp_path " + d + "/scgi;\n"
                  "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + d + "/www;\n"
                  "    location = /sub.txt { add_header subscription-userinfo \"upload=1; total=9\"; }\n"
                  "    location = /broken { return 500; }\n"
                  // Through SSI the body goes out chunked, with no length to refuse it by in advance.
                  "    location = /huge-chunked.bin { ssi on; ssi_types *; alias " + d + "/www/huge.bin; }\n"
                  "  }\n}\n");
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    ready_ = testsupport::WaitListening("127.0.0.1", port_);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << "nginx did not start";
    SetETag(true);
    work_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
    cache_ = cachefile::OpenCacheFile((work_ / "cache.db").string());
    ASSERT_TRUE(cache_->HasStore());
    logStart_ = logLines();
  }
  void TearDown() override {
    SetETag(true);
    cache_->Close();
  }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::shared_ptr<HTTPVehicle> vehicle(const std::string& path, const fs::path& local, int64_t limit = 0) {
    auto v = NewHTTPVehicle(url(path), local.string(), "", std::nullopt, 20s, limit);
    v->SetCacheFile(cache_);
    return v;
  }
  // This test's requests for one path, as "inm=[...] status", once `want` of them are logged (nginx logs a
  // request after its response).
  std::vector<std::string> pulls(const std::string& path, size_t want) const {
    std::vector<std::string> out;
    for (int i = 0; i < 300; ++i) {
      out.clear();
      std::istringstream in(readFile(*dir_ / "access.log"));
      size_t n = 0;
      for (std::string line; std::getline(in, line); ++n)
        if (n >= logStart_ && line.starts_with(path + " ")) out.push_back(line.substr(path.size() + 1));
      if (out.size() >= want) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
  static size_t logLines() {
    std::istringstream in(readFile(*dir_ / "access.log"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  static inline fs::path* dir_;
  static inline int port_;
  static inline testsupport::PeerProcess* nginx_;
  static inline bool ready_;
  fs::path work_;
  size_t logStart_ = 0;
  cachefile::CacheFilePtr cache_;
};

TEST_F(HTTPVehicleTest, PullsAskConditionallyOnceTheContentIsKnown) {
  const fs::path local = work_ / "providers" / "sub.yaml";
  std::vector<std::string> userinfo;
  auto v = vehicle("/sub.txt", local);
  v->SetInRead([&userinfo](const http::Response& r) { userinfo.push_back(r.Headers.Get("Subscription-Userinfo")); });
  {
    auto f = NewFetcher<std::string>("sub", 0s, v, nullptr, asText(), nullptr);
    auto first = Sync(f->Initial());
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(*first, "proxies: []\n");
    EXPECT_EQ(readFile(local), "proxies: []\n");
    EXPECT_EQ(mode(local), 0644u);
    EXPECT_EQ(mode(local.parent_path()) & 0700, 0700u);

    auto second = Sync(f->Update());
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_TRUE(second->Same);

    // Without ETags the body comes again and its hash tells that nothing changed.
    SetETag(false);
    auto third = Sync(f->Update());
    ASSERT_TRUE(third) << third.error().Text();
    EXPECT_TRUE(third->Same);
    SetETag(true);
  }
  // A restart: the local copy's hash matches the stored record, so the first pull already asks conditionally.
  auto again = NewFetcher<std::string>("sub", 0s, vehicle("/sub.txt", local), nullptr, asText(), nullptr);
  auto loaded = Sync(again->Initial());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "proxies: []\n");
  auto pulled = Sync(again->Update());
  ASSERT_TRUE(pulled) << pulled.error().Text();
  EXPECT_TRUE(pulled->Same);

  auto log = pulls("/sub.txt", 4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "inm=[] 200") << "the first download knows no content, so it asks for all";
  EXPECT_TRUE(log[1].starts_with("inm=[\"") && log[1].ends_with("\"] 304")) << log[1];
  EXPECT_EQ(log[2], "inm=[] 200");
  EXPECT_EQ(log[3], log[1]);
  EXPECT_EQ(userinfo, std::vector<std::string>(3, "upload=1; total=9"));
}

TEST_F(HTTPVehicleTest, AStoredETagOfOtherContentIsNotSent) {
  const fs::path local = work_ / "sub.yaml";
  writeFile(local, "older content\n");
  cache_->SetETagWithHash(url("/sub.txt"), {utils::MakeHash(std::string_view("something else")).md5, "\"x\"", {}});
  auto f = NewFetcher<std::string>("sub", 0s, vehicle("/sub.txt", local), nullptr, asText(), nullptr);
  ASSERT_TRUE(Sync(f->Initial()));
  auto r = Sync(f->Update());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Same);
  EXPECT_EQ(r->Value, "proxies: []\n");
  EXPECT_EQ(pulls("/sub.txt", 1), std::vector<std::string>{"inm=[] 200"});
}

TEST_F(HTTPVehicleTest, ErrorStatusAndOversizeBodyFailAndKeepTheLocalCopy) {
  auto broken = Sync(vehicle("/broken", work_ / "b.yaml")->Read(Context::Background(), {}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "500 Internal Server Error");

  const fs::path local = work_ / "big.yaml";
  writeFile(local, "kept\n");
  fs::permissions(local, fs::perms(0644));
  auto f = NewFetcher<std::string>("big", 0s, vehicle("/big.txt", local, 1024), nullptr, asText(), nullptr);
  auto first = Sync(f->Initial());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "kept\n");
  auto r = Sync(f->Update());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "response body exceeds 1024 bytes");
  EXPECT_EQ(readFile(local), "kept\n");
  EXPECT_EQ(mode(local), 0644u);

  auto whole = Sync(vehicle("/big.txt", work_ / "w.yaml", 2048)->Read(Context::Background(), {}));
  ASSERT_TRUE(whole) << "a body of exactly the limit is whole";
  EXPECT_EQ(whole->content.size(), 2048u);
  EXPECT_EQ(whole->hash, utils::MakeHash(std::string_view(std::string(2048, 'b'))));
}

// With no size limit set, a body past the default cap fails there whether or not its length is announced: it is
// never held in memory, and neither the provider file nor a temporary file is left changed.
TEST_F(HTTPVehicleTest, ABodyPastTheDefaultCapFailsWithoutFillingMemory) {
  ASSERT_EQ(DefaultSizeLimit(), int64_t{256} << 20);
  const fs::path local = work_ / "providers" / "huge.yaml";
  fs::create_directories(local.parent_path());
  writeFile(local, "kept\n");
  for (const std::string path : {"/huge.bin", "/huge-chunked.bin"}) {
    SCOPED_TRACE(path);
    auto f = NewFetcher<std::string>("huge", 0s, vehicle(path, local), nullptr, asText(), nullptr);
    auto first = Sync(f->Initial());
    ASSERT_TRUE(first) << first.error().Text();
    Result<Loaded<std::string>> r = Fail(Error("not run"));
    const int64_t rise = testsupport::MemoryRise([&] { r = Sync(f->Update()); });
    // A body held in memory would be 256 MiB of it.
    RecordProperty("memory_rise" + std::string(path == "/huge.bin" ? "" : "_chunked"), std::to_string(rise));
    EXPECT_LT(rise, int64_t{64} << 20) << (rise >> 20) << " MiB";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "response body exceeds 268435456 bytes");
    EXPECT_EQ(readFile(local), "kept\n");
    // The last write may still be on the blocking pool when the update returns; its spool goes with it.
    auto entries = [&] { return std::distance(fs::directory_iterator(local.parent_path()), fs::directory_iterator()); };
    for (int i = 0; i < 100 && entries() != 1; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(entries(), 1) << "the spooled part is removed";
  }

  // The default is a setting; a vehicle's own limit still wins over it.
  SetDefaultSizeLimit(1000);
  auto capped = Sync(vehicle("/big.txt", work_ / "c.yaml")->Read(Context::Background(), {}));
  auto own = Sync(vehicle("/big.txt", work_ / "o.yaml", 4096)->Read(Context::Background(), {}));
  SetDefaultSizeLimit(0);
  EXPECT_EQ(DefaultSizeLimit(), int64_t{256} << 20);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Text(), "response body exceeds 1000 bytes");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->content, std::vector<uint8_t>(2048, 'b'));
}

TEST(SafeWrite, ReplacesTheFileAsAWholeWithMode0644) {
  const fs::path dir = fs::temp_directory_path() / ("resource-write-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path p = dir / "a" / "b" / "provider.yaml";
  ASSERT_FALSE(safeWrite(p.string(), bytes("first")));
  EXPECT_EQ(readFile(p), "first");
  EXPECT_EQ(mode(p), 0644u);
  fs::permissions(p, fs::perms(0600));
  ASSERT_FALSE(safeWrite(p.string(), bytes("second")));
  EXPECT_EQ(readFile(p), "second");
  EXPECT_EQ(mode(p), 0644u);
  // Nothing is left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);

  // A parent that is a file: an error, and the file stays.
  auto e = safeWrite((p / "child").string(), bytes("x"));
  EXPECT_TRUE(e);
  EXPECT_EQ(readFile(p), "second");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::resource
