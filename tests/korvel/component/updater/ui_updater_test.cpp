/*
 * Downloads UI archives from a local HTTPS server into a temporary home and compares the resulting
 * folder with an expected tree. A script builds the archives under www, NewUiUpdater gets a
 * folder, an address and a name, and download runs the update to its end. Tests of failure swap
 * the rename function or serve unusable files, then check that the old UI is still complete. The
 * last test calls the unpacking functions directly on bytes in memory, with small limits.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "korvel/component/ca/ca.h"
#include "korvel/component/updater/ui_unpack.h"
#include "korvel/component/updater/ui_updater.h"
#include "korvel/constant/path/path.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/korvel/component/geodata/dat_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_certs.h"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;

// The server and its certificates serve the whole suite, while the home folder is emptied and set
// again before each test.
class UIUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("ui-updater-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "www");
    auto ca = testsupport::MakeCert("Test Root", nullptr, true, -1, 30);
    auto leaf = testsupport::MakeCert("127.0.0.1", &ca, false, -1, 30, "IP:127.0.0.1");
    testsupport::WriteFile((root_ / "ca.pem").string(), ca.CertPEM());
    testsupport::WriteFile((root_ / "leaf.pem").string(), leaf.CertPEM());
    testsupport::WriteFile((root_ / "leaf.key").string(), leaf.KeyPEM());
    // The kernel's own trust store: other suites of this program may have loaded the system roots already.
    ASSERT_FALSE(ca::AddCertificate(ca.CertPEM()));
    srv_ = new geotest::FileServer((root_ / "www").string(), (root_ / "requests.log").string(),
                                   (root_ / "leaf.pem").string(), (root_ / "leaf.key").string());
  }
  static void TearDownTestSuite() {
    // Resets the certificate store, so that the test root added above does not stay trusted for
    // suites that run later in the same program.
    ca::ResetCertificate();
    delete srv_;
    fs::remove_all(root_);
  }
  void SetUp() override {
    ASSERT_TRUE(srv_->Ok());
    home_ = root_ / "home";
    fs::remove_all(home_);
    fs::create_directories(home_);
    constant::SetHomeDir(home_.string());
  }
  // Puts the normal rename back even when a test stops early with its replacement still set.
  void TearDown() override { setRenameFunc(nullptr); }

  // Entries are written "name=content" for a file, "name/" for a folder and "name->target" for a
  // link. They pass through a shell in single quotes, so they must not contain one.
  void archive(const std::string& name, const char* kind, const std::vector<std::string>& entries) {
    std::string cmd = "/usr/bin/python3 " + geotest::SourceDir() +
                      "/tests/korvel/component/updater/make_ui_archive.py '" + (root_ / "www" / name).string() +
                      "' " + kind;
    for (const auto& e : entries) cmd += " '" + e + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static Error download(UIUpdater& u) {
    return korvel::testing::Sync([&]() -> boost::asio::awaitable<Error> {
      auto op = u.DownloadUI();
      co_return co_await std::move(op);
    }());
  }
  // Every file under dir, relative, with its content ("->" and the target for a link).
  static std::map<std::string, std::string> tree(const fs::path& dir) {
    // The map sorts by path, so the order of the directory walk does not matter. Folders are not
    // recorded, so an empty one does not show.
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      auto rel = fs::relative(e.path(), dir).string();
      // Links are tested first because is_regular_file follows them and would report the target
      // instead.
      if (e.is_symlink())
        out[rel] = "->" + fs::read_symlink(e.path()).string();
      else if (e.is_regular_file())
        out[rel] = geotest::ReadAll(e.path().string());
    }
    return out;
  }

  static inline fs::path root_;
  static inline geotest::FileServer* srv_ = nullptr;
  fs::path home_;
};

using Tree = std::map<std::string, std::string>;

TEST_F(UIUpdaterTest, ArchivesOfBothKindsLandFlattenedWithoutLinks) {
  archive("ui.zip", "zip", {"dist/", "dist/index.html=<p>z</p>", "dist/js/app.js=1", "dist/up->../../etc/passwd"});
  auto u = NewUiUpdater("", srv_->URL("/ui.zip"), "");
  EXPECT_FALSE(u->AutoDownload());
  EXPECT_EQ(u->Path(), (home_ / "ui").string()) << "nothing set: the home's ui folder";
  ASSERT_FALSE(download(*u));
  // The shared top folder "dist" is stripped, so index.html lands directly in ui, and the link to
  // ../../etc/passwd is dropped.
  EXPECT_EQ(tree(home_ / "ui"), (Tree{{"index.html", "<p>z</p>"}, {"js/app.js", "1"}}));

  // A new download replaces the old content whole.
  archive("ui.tgz", "tgz", {"./", "./index.html=<p>t</p>", "./css/", "./css/a.css=c", "./link->index.html"});
  auto t = NewUiUpdater("panel", srv_->URL("/ui.tgz"), "board");
  EXPECT_TRUE(t->AutoDownload());
  EXPECT_EQ(t->Path(), (home_ / "panel" / "board").string());
  fs::create_directories(t->Path());
  // Has no counterpart in the archive, so its absence later shows that the folder was replaced and
  // not merged.
  geotest::WriteAll(t->Path() + "/stale.html", "old");
  ASSERT_FALSE(download(*t));
  EXPECT_EQ(tree(t->Path()), (Tree{{"index.html", "<p>t</p>"}, {"css/a.css", "c"}}));
  EXPECT_FALSE(fs::exists(home_ / "downloadUI.tmp"));
  EXPECT_FALSE(fs::exists(home_ / "downloadUI.old"));
}

TEST_F(UIUpdaterTest, RefusalsLeaveTheUIAsItWas) {
  // The harmless first entry must not arrive either: one bad path refuses the whole archive.
  archive("climb.zip", "zip", {"index.html=new", "../x=evil"});
  geotest::WriteAll((root_ / "www" / "page.html").string(), "<html><body>Not found</body></html>");
  // Two bytes that begin like a zip signature but are too short to be recognised as one.
  geotest::WriteAll((root_ / "www" / "tiny").string(), "PK");
  fs::create_directories(home_ / "ui");
  geotest::WriteAll((home_ / "ui" / "index.html").string(), "old");
  struct row {
    std::string url;
    std::string err;  // prefix
  } rows[] = {
      {srv_->URL("/climb.zip"), "can't extract compressed file: invalid file path: " + home_.string() + "/x"},
      {srv_->URL("/page.html"), "can't extract compressed file: unknown or unsupported file type"},
      {srv_->URL("/tiny"), "can't extract compressed file: unknown or unsupported file type"},
      {"http://127.0.0.1:1/ui.zip", "can't download file: refusing address \"http://127.0.0.1:1/ui.zip\": not https"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto u = NewUiUpdater("", r.url, "");
    auto e = download(*u);
    EXPECT_TRUE(e.Text().starts_with(r.err)) << e.Text();
    EXPECT_EQ(tree(home_ / "ui"), (Tree{{"index.html", "old"}}));
    // This is where "../x" would land, one level above downloadUI.tmp in the home.
    EXPECT_FALSE(fs::exists(home_ / "x"));
    EXPECT_FALSE(fs::exists(home_ / "downloadUI.tmp"));
  }

  // The home itself, or a folder holding it, is never emptied.
  geotest::WriteAll((home_ / "config.yaml").string(), "keep");
  archive("ok.zip", "zip", {"index.html=new"});
  // These name the home itself, its parent and the root. Replacing the UI empties the target
  // folder, so each would take config.yaml with it.
  for (const char* folder : {".", "..", "/"}) {
    SCOPED_TRACE(folder);
    auto u = NewUiUpdater(folder, srv_->URL("/ok.zip"), "");
    auto e = download(*u);
    EXPECT_TRUE(e.Text().starts_with("prepare UI path failed: UI folder ")) << e.Text();
    EXPECT_EQ(geotest::ReadAll((home_ / "config.yaml").string()), "keep");
  }
}

TEST_F(UIUpdaterTest, AFailedMovePutsTheOldUIBack) {
  archive("two.zip", "zip", {"a.html=new-a", "b.html=new-b"});
  fs::create_directories(home_ / "ui" / "img");
  geotest::WriteAll((home_ / "ui" / "index.html").string(), "old");
  geotest::WriteAll((home_ / "ui" / "img" / "logo.png").string(), "png");
  // Only the move to this one target fails. Other renames still work, which lets the old files be
  // moved aside and then back again.
  const std::string failing = (home_ / "ui" / "b.html").string();
  setRenameFunc([failing](const char* from, const char* to) {
    if (to == failing) {
      // A replacement has to set errno as the real rename does, since -1 alone gives no reason.
      errno = EACCES;
      return -1;
    }
    return ::rename(from, to);
  });
  auto u = NewUiUpdater("", srv_->URL("/two.zip"), "");
  auto e = download(*u);
  EXPECT_TRUE(e.Text().starts_with("move UI folder failed: rename ")) << e.Text();
  // Neither new file may remain, and img with its logo has to be back as well.
  EXPECT_EQ(tree(home_ / "ui"), (Tree{{"index.html", "old"}, {"img/logo.png", "png"}}));
  setRenameFunc(nullptr);

  // Across file systems the entries are copied instead.
  setRenameFunc([](const char*, const char*) {
    // EXDEV is what rename reports between file systems. With each rename failing this way, the
    // download can succeed only by copying.
    errno = EXDEV;
    return -1;
  });
  auto copied = download(*u);
  ASSERT_FALSE(copied) << copied.Text();
  EXPECT_EQ(tree(home_ / "ui"), (Tree{{"a.html", "new-a"}, {"b.html", "new-b"}}));
}

TEST_F(UIUpdaterTest, AutomaticDownloadOnlyWhenArmedAndEmpty) {
  archive("auto.zip", "zip", {"index.html=auto"});
  auto run = [](UIUpdater& u) {
    korvel::testing::Sync([&]() -> boost::asio::awaitable<int> {
      auto op = u.AutoDownloadUI();
      co_await std::move(op);
      co_return 0;
    }());
  };
  // With an empty folder name automatic download is off, so the run must not even create the ui
  // folder.
  auto idle = NewUiUpdater("", srv_->URL("/auto.zip"), "");
  run(*idle);
  EXPECT_FALSE(fs::exists(home_ / "ui"));

  auto armed = NewUiUpdater("ui", srv_->URL("/auto.zip"), "");
  run(*armed);
  EXPECT_EQ(tree(home_ / "ui"), (Tree{{"index.html", "auto"}}));
  tarvolen::test::logLines logs;
  // This is no archive, so a second download could not succeed; the run has to stop at the folder
  // that is already filled.
  geotest::WriteAll((root_ / "www" / "auto.zip").string(), "changed");
  run(*armed);
  // The run hands back no error, so the log line is what shows that it was skipped on purpose.
  EXPECT_TRUE(logs.WaitFor([](const std::string& l) { return l == "UI already exists, skip downloading"; }));
  EXPECT_EQ(tree(home_ / "ui"), (Tree{{"index.html", "auto"}}));
}

// Unpacking bounds, straight on archives in memory.
TEST(UIUnpack, EntryAndSizeBoundsAndTheDestinationCheck) {
  const fs::path dir = fs::temp_directory_path() / ("ui-unpack-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  const std::string zip = (dir / "many.zip").string();
  std::string cmd = "/usr/bin/python3 " + geotest::SourceDir() + "/tests/korvel/component/updater/make_ui_archive.py '" +
                    zip + "' zip";
  // Five files of ten bytes each, 50 bytes in all.
  for (int i = 0; i < 5; ++i) cmd += " f" + std::to_string(i) + "=0123456789";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto raw = geotest::ReadAll(zip);
  // The span only points into raw, which has to live as long as the calls that use it.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  // The limits are total bytes, then entries. Five entries exceed 3 here; in the next call the
  // third file brings the total to 30 and so over 25.
  EXPECT_EQ(extract(bytes, (dir / "out").string(), {1000, 3}).Text(), "archive holds more than 3 entries");
  EXPECT_EQ(extract(bytes, (dir / "out").string(), {25, 100}).Text(), "unpacked content exceeds 25 bytes");
  // With the default limits the same archive unpacks, into the same folder that the refused calls
  // were given.
  EXPECT_FALSE(extract(bytes, (dir / "out").string()));

  std::string target;
  // What counts is the cleaned path: "a/../b" becomes /d/ui/b and stays inside, while "a/../../x"
  // becomes /d/x and is refused. An empty name and "./" give the folder itself, which is allowed.
  struct row {
    const char* name;
    bool ok;
  } rows[] = {{"a/b.html", true}, {"./", true}, {"a/../b", true}, {"../x", false}, {"a/../../x", false},
              {"/etc/passwd", true}, {"", true}};
  for (const auto& r : rows) EXPECT_EQ(inDest("/d/ui", r.name, target), r.ok) << r.name << " -> " << target;
  inDest("/d/ui", "/etc/passwd", target);
  EXPECT_EQ(target, "/d/ui/etc/passwd") << "an absolute name stays below the folder";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::updater
