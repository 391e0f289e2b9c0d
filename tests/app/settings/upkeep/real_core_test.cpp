// The resources page against the real core executable: a GeoSite file made here is served by nginx-light on
// loopback, its URL is set on the page and reaches the kernel with a set-up; Sync makes the kernel download it,
// the geoUpdate events raise and clear the item's flag with their notices, and the item shows the new file.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

#include "app/core_link/actions/core_manager_root.h"
#include "app/settings/resources/geo_resources_state.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/families.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

// A GeoSite list with one entry, "CN" (the list the kernel checks a new file for), holding one domain rule: the
// protobuf the kernel reads.
std::string geoSiteFile(const std::string& domain) {
  // A length-delimited protobuf field: the tag byte is the number shifted left by 3 with wire type
  // 2, then the length, then the bytes. field(1, "CN") gives 0A 02 43 4E. The length takes a
  // single byte, so the content must stay below 128 bytes.
  auto field = [](int number, const std::string& bytes) {
    return std::string(1, char((number << 3) | 2)) + char(bytes.size()) + bytes;
  };
  const std::string rule = std::string("\x08\x02", 2) + field(2, domain);  // type Domain, value
  // For the 19 letters of updated.example.com the rule is 23 bytes, its field 25 and the CN field
  // 4. With the outer tag and length the file is 31 bytes.
  return field(1, field(1, "CN") + field(2, rule));
}

// Adds a web server and the core's listener actions to the real-core fixture and makes sure that
// no process started by a test outlives it.
class ResourcesOnRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_resources"));
  }
  void TearDown() override {
    // The listener actions were built on the root and go first. The root is disposed before the
    // core is stopped and the link released.
    listenerActions_.reset();
    if (root_) root_->dispose();
    root_.reset();
    stopCore();
    releaseCoreLink();
    if (nginx_) {
      nginx_->kill();
      // Waiting after the kill lets the ended process be collected; otherwise the check for
      // leftover children below could still see it.
      nginx_->waitForFinished(5000);
    }
    EXPECT_TRUE(waitUntil(corelink::testing::noChildren, 5000ms)) << "a child process was left behind";
  }
  // nginx-light serving `root` on a loopback port; the port, or 0.
  int startNginx(const QString& root) {
    const int port = testsupport::lowFreePort();
    const std::string dir = QDir(dir_.path()).filePath(QStringLiteral("nginx")).toStdString();
    QDir().mkpath(QString::fromStdString(dir));
    const std::string conf = dir + "/nginx.conf";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before nginx reads it.
    std::ofstream(conf) << testsupport::NginxConf(dir, testsupport::NginxFileServer(uint16_t(port), root.toStdString()));
    nginx_ = std::make_unique<QProcess>();
    nginx_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    nginx_->start(QStringLiteral("nginx"), {QStringLiteral("-p"), QString::fromStdString(dir), QStringLiteral("-c"),
                                            QString::fromStdString(conf)});
    if (!nginx_->waitForStarted(5000)) return 0;
    // Ends early when nginx exits, for example on a bad configuration, and does not sit out the 30
    // seconds. The port is tried again afterwards because the wait can end either way.
    waitUntil([&] { return accepts(port) || nginx_->state() == QProcess::NotRunning; }, 30000ms);
    return accepts(port) ? port : 0;
  }
  bool noticed(const std::string& text) const {
    for (const auto& n : notices_.notices)
      if (n.text.toStdString() == text) return true;
    return false;
  }

  std::unique_ptr<QProcess> nginx_;
  std::unique_ptr<CoreManagerRoot> root_;
  std::unique_ptr<ConnectListenerActions> listenerActions_;
};

TEST_F(ResourcesOnRealCore, SyncDownloadsTheServedGeoSiteAndTheItemShowsItsSize) {
  const QString www = QDir(dir_.path()).filePath(QStringLiteral("www"));
  QDir().mkpath(www);
  const std::string next = geoSiteFile("updated.example.com");
  // Binary mode keeps the bytes unchanged, so the size on disk equals the size of the string used
  // in the checks below.
  std::ofstream(QDir(www).filePath(QStringLiteral("GEOSITE.dat")).toStdString(), std::ios::binary) << next;
  const int web = startNginx(www);
  ASSERT_NE(web, 0) << "nginx did not start";

  constexpr std::int64_t kProfile = 3;
  QDir(home_).mkpath(QStringLiteral("profiles"));
  {
    // The number in the file name is the profile id. The block closes the file, which flushes it
    // before the container is made.
    QFile profile(QDir(home_).filePath(QStringLiteral("profiles/3.yaml")));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("mixed-port: 7890\nrules:\n  - MATCH,DIRECT\n");
  }
  makeContainer(loopbackConfig(kProfile, testsupport::lowFreePort(), testsupport::lowFreePort()), kProfile);
  ASSERT_TRUE(waitUntil([&] { return profileRowStored(*container_, kProfile); }));
  root_ = std::make_unique<CoreManagerRoot>(*container_, events_, clock_);
  listenerActions_ = std::make_unique<ConnectListenerActions>(*container_, *root_);

  settings::GeoResourcesState page(*container_, home_);
  const QString url = QStringLiteral("http://127.0.0.1:%1/GEOSITE.dat").arg(web);
  // Entry 3 of the page is GEOSITE. The address is stored before the core starts, so the set-up
  // that follows can carry it to the kernel.
  page.submitUrl(3, url);
  ASSERT_TRUE(waitUntil([&] { return page.items()[3].toMap()["url"].toString() == url; }));

  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  ASSERT_NO_THROW(run(init));
  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms));
  // The wait only shows that the start has finished; run then throws if it finished with an error.
  ASSERT_NO_THROW(run(on));

  // The flag's changes as the page sees them.
  std::vector<bool> flags;
  auto watch = container_->listen<bool>(isUpdatingProvider("geo_resource_GEOSITE"),
                                        [&](const bool&, const bool& now) { flags.push_back(now); });
  // Both spies are attached before the sync starts, so a quick ending cannot be missed.
  QSignalSpy ended(&page, &settings::GeoResourcesState::syncEnded);
  QSignalSpy failed(&page, &settings::GeoResourcesState::syncFailed);
  page.sync(3);
  ASSERT_TRUE(ended.wait(10000)) << trace();
  EXPECT_EQ(failed.count(), 0);
  // With the 31-byte file the line reads 31B, a middle dot and Just now, so the size of the old
  // file would not match.
  const QString want = QStringLiteral("%1B  \u00b7  Just now").arg(next.size());
  ASSERT_TRUE(waitUntil([&] { return page.items()[3].toMap()["fileLine"].toString() == want; }, 60000ms))
      << page.items()[3].toMap()["fileLine"].toString().toStdString() << "\n" << trace();
  // Exactly one raise and one clear: a repeated event or a flag left set would change this list.
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  EXPECT_FALSE(page.items()[3].toMap()["updating"].toBool());
  EXPECT_TRUE(noticed("Updating GEOSITE...")) << trace();
  EXPECT_TRUE(noticed("GEOSITE updated")) << trace();
  EXPECT_EQ(QFileInfo(QDir(home_).filePath(QStringLiteral("GEOSITE.dat"))).size(), qint64(next.size()));

  // Stops the run while the container and the core are still alive, so TearDown has only an idle
  // core to end.
  auto off = container_->notifier(setupActionProvider)->updateRunStatus(false);
  ASSERT_TRUE(waitUntil([&] { return off.isReady(); }, 30000ms));
  ASSERT_NO_THROW(run(off));
}

}  // namespace
}  // namespace tarvolen::state::testing
