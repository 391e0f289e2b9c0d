/*
 * Runs the core self-update against a local HTTPS file server, with a small shell script as the
 * installed executable. The certificates and the server are made once for the suite, while each
 * test starts from a new app folder and the default channel addresses. A test puts a version text
 * and a zip under www, runs update and compares the error text. After a refusal, expectUntouched
 * checks that the script is unchanged and the work folder is gone.
 */
#include "korvel/component/updater/core_updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/korvel/common/net/sync.h"
#include "tests/korvel/component/geodata/dat_fixture.h"
#include "tests/support/test_certs.h"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;

const std::string kBase = "korvel-linux-amd64-v1";

// The server and its www folder are shared by the tests of this class, so files served by one test
// are still there in the next. Each test therefore writes the version text and package it depends
// on.
class CoreUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two test programs running at the same time out of each other's folder.
    root_ = fs::temp_directory_path() / ("core-updater-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "www" / "release");
    fs::create_directories(root_ / "www" / "alpha");
    auto ca = testsupport::MakeCert("Test Root", nullptr, true, -1, 30);
    // The leaf is signed by the root made above and carries the IP address, because the client
    // checks the host of the URL against the certificate.
    auto leaf = testsupport::MakeCert("127.0.0.1", &ca, false, -1, 30, "IP:127.0.0.1");
    testsupport::WriteFile((root_ / "ca.pem").string(), ca.CertPEM());
    testsupport::WriteFile((root_ / "leaf.pem").string(), leaf.CertPEM());
    testsupport::WriteFile((root_ / "leaf.key").string(), leaf.KeyPEM());
    // The zero-trust option falls back to the system roots while the kernel carries no bundle of its own.
    ::setenv("SSL_CERT_FILE", (root_ / "ca.pem").c_str(), 1);
    srv_ = new geotest::FileServer((root_ / "www").string(), (root_ / "requests.log").string(),
                                   (root_ / "leaf.pem").string(), (root_ / "leaf.key").string());
  }
  static void TearDownTestSuite() {
    // The server goes first, since it serves and logs inside the folder removed next.
    delete srv_;
    fs::remove_all(root_);
  }
  void SetUp() override {
    ASSERT_TRUE(srv_->Ok());
    app_ = root_ / "app";
    fs::remove_all(app_);
    fs::create_directories(app_);
    exe_ = (app_ / "tarvolenCore").string();
    geotest::WriteAll(exe_, "#!/bin/sh\necho old\n");
    ::chmod(exe_.c_str(), 0755);
    // Set again before each test because VersionTextsAndAddresses points the channels elsewhere.
    // One address ends in a slash and the other does not; version.txt has to be found under both.
    SetReleaseFolders(srv_->URL("/release/"), srv_->URL("/alpha"));
  }
  std::string www(const std::string& n) const { return (root_ / "www" / n).string(); }
  // A zip of entries "name=source" or "folder/".
  void zip(const std::string& out, const std::vector<std::string>& entries) {
    // The arguments reach a shell inside single quotes, so names must not contain one. A failing
    // ASSERT in this helper leaves only the helper, not the calling test.
    std::string cmd = "/usr/bin/python3 " + geotest::SourceDir() + "/tests/korvel/component/updater/make_zip.py '" + out + "'";
    for (const auto& e : entries) cmd += " '" + e + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Blocks until the coroutine has delivered its result, which is what lets the lambda capture the
  // arguments by reference.
  Error update(CoreUpdater& u, const char* channel, bool force) {
    return korvel::testing::Sync([&]() -> boost::asio::awaitable<Error> {
      auto op = u.Update(exe_, channel, force);
      co_return co_await std::move(op);
    }());
  }
  void expectUntouched() {
    EXPECT_EQ(geotest::ReadAll(exe_), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(app_ / "kalvo-update"));
  }

  static inline fs::path root_;
  static inline geotest::FileServer* srv_ = nullptr;
  fs::path app_;
  std::string exe_;
};

TEST_F(CoreUpdaterTest, SameVersionNeedsForceAndForceReplacesTheExecutable) {
  EXPECT_EQ(CoreUpdater::CoreBaseName(), kBase);
  // The blank lines at the end must be trimmed: the error below names plain "1.10.0".
  geotest::WriteAll(www("release/version.txt"), "1.10.0\n\n");
  // The new "core" is a copy of /bin/true because the updater accepts only an ELF executable.
  zip(www("release/" + kBase + "-1.10.0.zip"), {kBase + "=/bin/true"});
  CoreUpdater u;
  // An empty channel name reads the release folder, the only one given a version text here.
  EXPECT_EQ(update(u, "", false).Text(), "update error: already using latest version 1.10.0");
  expectUntouched();

  // A work folder left by an earlier run must neither stop the update nor survive it.
  fs::create_directories(app_ / "kalvo-update" / "left-over");
  // The channel name is accepted in capitals.
  auto e = update(u, "RELEASE", true);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(geotest::ReadAll(exe_), geotest::ReadAll("/bin/true"));
  EXPECT_EQ(geotest::ReadAll((app_ / "kalvo-backup" / "tarvolenCore").string()), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(app_ / "kalvo-update"));
  // The unpacked file must be made executable, or the replaced core could not be started.
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_NE(geotest::ReadAll((root_ / "requests.log").string()).find("/release/" + kBase + "-1.10.0.zip\n"),
            std::string::npos);
}

TEST_F(CoreUpdaterTest, PackagesThatMustNotReplaceTheExecutable) {
  geotest::WriteAll(www("alpha/version.txt"), "2.0.0");
  const std::string pkg = www("alpha/" + kBase + "-2.0.0.zip");
  geotest::WriteAll((root_ / "text").string(), "not a program");
  // Exactly kMaxPackageSize bytes, which is already refused while downloading. The row with one
  // byte less, 33554431, gets through the download and fails only when opened as a zip, so the two
  // rows pin the limit from both sides.
  std::string big(kMaxPackageSize, 'z');
  struct row {
    std::function<void()> make;
    std::string err;
  } rows[] = {
      {[&] { zip(pkg, {}); }, "unpacking: .zip unpack failed: no files in the zip archive"},
      {[&] { zip(pkg, {"../x=/bin/true"}); }, "unpacking: .zip unpack failed: zip entry \"../x\" is not a plain file name"},
      {[&] { zip(pkg, {"dir/", kBase + "=/bin/true"}); }, "unpacking: .zip unpack failed: the target file is a directory"},
      {[&] { zip(pkg, {"other=/bin/true"}); }, "unpacking: the package holds no file named \"" + kBase + "\""},
      {[&] { zip(pkg, {kBase + "=" + (root_ / "text").string()}); }, "unpacking: " + (app_ / "kalvo-update" / kBase).string() + " is not an ELF executable"},
      {[&] { geotest::WriteAll(pkg, big); }, "downloading: attempted to read more than 33554432 bytes"},
      {[&] { geotest::WriteAll(pkg, big.substr(1)); }, "unpacking: .zip unpack failed: open zip archive"},
      {[&] { fs::remove(pkg); }, "downloading: http request failed: unexpected status 404 File not found"},
  };
  CoreUpdater u;
  for (const auto& r : rows) {
    // Each row rebuilds or removes the one served package, so no row depends on what the row
    // before left.
    r.make();
    auto e = update(u, "alpha", false);
    // Only the beginning is compared, since some rows give just the start of the message.
    EXPECT_EQ(e.Text().substr(0, r.err.size()), r.err);
    expectUntouched();
  }
  // The chain of the empty archive's error.
  zip(pkg, {});
  auto e = update(u, "alpha", false);
  // Each layer wraps one cause and puts its own words in front: "unpacking: " on the zip error,
  // which in turn wraps the bare reason. Callers can reach the inner errors as well as the joined
  // text.
  ASSERT_EQ(e.Causes().size(), 1u);
  EXPECT_EQ(e.Causes()[0].Text(), ".zip unpack failed: no files in the zip archive");
  ASSERT_EQ(e.Causes()[0].Causes().size(), 1u);
  EXPECT_EQ(e.Causes()[0].Causes()[0].Text(), "no files in the zip archive");
}

TEST_F(CoreUpdaterTest, VersionTextsAndAddresses) {
  CoreUpdater u;
  struct row {
    std::string version;
    std::string err;
  } rows[] = {
      {"../x", "get latest version: invalid version text \"../x\""},
      {"1.0 beta", "get latest version: invalid version text \"1.0 beta\""},
      {"\n", "get latest version: invalid version text \"\""},
  };
  for (const auto& r : rows) {
    // The version becomes part of the package's file name, so a text with a path or a blank is
    // refused even when force is set. A lone newline trims to an empty text, which is refused too.
    geotest::WriteAll(www("alpha/version.txt"), r.version);
    EXPECT_EQ(update(u, "alpha", true).Text(), r.err);
    expectUntouched();
  }
  EXPECT_TRUE(PlainVersionText("1.19.2-alpha+build_7"));
  // Dots, dashes, plus signs and underscores are fine inside a version, but a dot at the end or a
  // dash at the start is not.
  EXPECT_FALSE(PlainVersionText("3."));
  EXPECT_FALSE(PlainVersionText("-1"));
  fs::remove(www("alpha/version.txt"));
  EXPECT_EQ(update(u, "alpha", true).Text(), "get latest version: unexpected status 404 File not found");

  // The http address is turned down for its scheme, before a connection to port 1 could fail, and
  // the empty one counts as not set.
  SetReleaseFolders("http://127.0.0.1:1/release/", "");
  EXPECT_EQ(update(u, "release", true).Text(),
            "update error: refusing address \"http://127.0.0.1:1/release/\": not https");
  EXPECT_EQ(update(u, "alpha", true).Text(), "update error: no release address is set for channel alpha");
  expectUntouched();
  // Calls Update directly because the helper passes exe_. Only the start of the text is checked;
  // what follows the colon is the reason for the failed check.
  EXPECT_EQ(korvel::testing::Sync([&]() -> boost::asio::awaitable<Error> {
              auto op = u.Update((app_ / "missing").string(), "", false);
              co_return co_await std::move(op);
            }()).Text().rfind("check currentExePath \"" + (app_ / "missing").string() + "\": ", 0),
            0u);
}

// Fails the copy after writing part of the new file.
class failingCopy : public CoreUpdater {
 public:
  // Leaves a damaged target behind before failing, so putting the old file back has to overwrite
  // it rather than find an empty place.
  Error copyFile(const std::string&, const std::string& dst) override {
    geotest::WriteAll(dst, "half");
    return Error("disk full");
  }
};

TEST_F(CoreUpdaterTest, AFailedCopyPutsTheBackupBack) {
  geotest::WriteAll(www("release/version.txt"), "3.0.0");
  zip(www("release/" + kBase + "-3.0.0.zip"), {kBase + "=/bin/true"});
  failingCopy u;
  EXPECT_EQ(update(u, "release", false).Text(), "replacing: disk full");
  expectUntouched();
  // The backup is gone afterwards, so it has been moved back into place and not merely copied.
  EXPECT_FALSE(fs::exists(app_ / "kalvo-backup" / "tarvolenCore"));
}

}  // namespace
}  // namespace korvel::updater
