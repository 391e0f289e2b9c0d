// The self-upgrade's release addresses come from the core's environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/host/setup.h"
#include "korvel/component/updater/core_updater.h"
#include "tests/korvel/common/net/sync.h"
#include "tests/korvel/component/geodata/dat_fixture.h"
#include "tests/support/test_certs.h"

namespace tarvolen::core {
namespace {

namespace fs = std::filesystem;

// The same updater is run without and then with a release address, against a throwaway script in
// place of the core's executable. Since it is not rebuilt in between, the test also shows that a
// later installReleaseFolders reaches an existing updater.
TEST(ReleaseFolders, UnsetKeepsTheErrorAndALoopbackServerUpgradesACopy) {
  fs::path root = fs::temp_directory_path() / ("release-folders-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "www" / "release");
  fs::create_directories(root / "app");
  std::string exe = (root / "app" / "tarvolenCore").string();
  geotest::WriteAll(exe, "#!/bin/sh\necho old\n");
  ::chmod(exe.c_str(), 0755);
  // The coroutine uses its captures through a temporary closure that ends with the return
  // statement, so Sync must run it to completion before returning.
  auto update = [&](korvel::updater::CoreUpdater& u) {
    return korvel::testing::Sync([&]() -> boost::asio::awaitable<korvel::Error> {
      auto op = u.Update(exe, "release", false);
      co_return co_await std::move(op);
    }());
  };

  ::unsetenv("TARVOLEN_RELEASE_URL");
  ::unsetenv("TARVOLEN_PRERELEASE_URL");
  // The environment is taken over by this call, so it is repeated after each change of the
  // variables.
  installReleaseFolders();
  korvel::updater::CoreUpdater u;
  EXPECT_NE(update(u).Text().find("no release address is set"), std::string::npos);

  auto ca = testsupport::MakeCert("Test Root", nullptr, true, -1, 30);
  auto leaf = testsupport::MakeCert("127.0.0.1", &ca, false, -1, 30, "IP:127.0.0.1");
  testsupport::WriteFile((root / "ca.pem").string(), ca.CertPEM());
  testsupport::WriteFile((root / "leaf.pem").string(), leaf.CertPEM());
  testsupport::WriteFile((root / "leaf.key").string(), leaf.KeyPEM());
  ::setenv("SSL_CERT_FILE", (root / "ca.pem").c_str(), 1);
  geotest::FileServer srv((root / "www").string(), (root / "requests.log").string(), (root / "leaf.pem").string(),
                          (root / "leaf.key").string());
  ASSERT_TRUE(srv.Ok());
  const std::string base = korvel::updater::CoreUpdater::CoreBaseName();
  geotest::WriteAll((root / "www" / "release" / "version.txt").string(), "99.0.0\n");
  // The archive holds /bin/true under the core's base name, so the byte comparison below proves
  // that the entry was unpacked over the old script.
  std::string zip = "/usr/bin/python3 " + geotest::SourceDir() + "/tests/korvel/component/updater/make_zip.py '" +
                    (root / "www" / "release" / (base + "-99.0.0.zip")).string() + "' '" + base + "=/bin/true'";
  ASSERT_EQ(std::system(zip.c_str()), 0);
  ::setenv("TARVOLEN_RELEASE_URL", srv.URL("/release/").c_str(), 1);
  installReleaseFolders();
  auto e = update(u);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(geotest::ReadAll(exe), geotest::ReadAll("/bin/true"));
  EXPECT_EQ(geotest::ReadAll((root / "app" / "kalvo-backup" / "tarvolenCore").string()), "#!/bin/sh\necho old\n");

  ::unsetenv("TARVOLEN_RELEASE_URL");
  ::unsetenv("SSL_CERT_FILE");
  // Installs the unset state again, so tests that follow in this process do not inherit the
  // loopback address.
  installReleaseFolders();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarvolen::core
