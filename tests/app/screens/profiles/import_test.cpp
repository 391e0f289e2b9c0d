// The user's path on the profiles page with the real import: the add sheet's "URL" with a subscription served by
// nginx, checked by the scripted core, shows a card labelled from content-disposition that is current; its menu's
// Delete removes the card and the file.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/screens/profiles/profiles_page_actions.h"
#include "app/screens/profiles/profiles_page_state.h"
#include "platform/file_picker/file_picker.h"
#include "tests/app/core_link/actions/connect_test_support.h"
#include "tests/app/profiles/subscription/servers.h"

namespace tarvolen::screens::profiles {
namespace {

using state::testing::text;

// Drives the profiles page state over the real profile actions, content and subscription services,
// with only the edges replaced: the prompt, the confirmation, the file picker and the core. Adding
// from a URL asks the prompt, which answers with the nginx address; the body is fetched, checked
// through the core client and stored under the test's home, and the card appears in the page's
// model. The fixture builds the services from the bottom up, because later ones hold pointers to
// earlier ones. The work is asynchronous, so the test waits on results.
class NoPicker final : public platform::FilePicker {
 public:
  std::optional<QString> pickFile(const QString&) override { return std::nullopt; }
  std::optional<QString> pickImage(const QString&) override { return std::nullopt; }
  std::optional<QString> saveFile(const QString&, const QString&) override { return std::nullopt; }
  std::optional<QString> downloadsDir() override { return QStringLiteral("/downloads"); }
};

// Served by nginx and later compared byte for byte with the stored profile file.
const std::string kBody = "proxies:\n  - {name: n1, type: ss, server: 127.0.0.1, port: 8388}\n";

class ProfilesImport : public state::testing::ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    // The file name is sent in its percent-encoded form: "my%20sub.yaml" has to come out as the
    // card title "my sub.yaml".
    nginx_ = std::make_unique<::tarvolen::profiles::testing::Nginx>(
        "    location = /sub.yaml {\n"
        "      add_header content-disposition \"attachment; filename*=UTF-8''my%20sub.yaml\";\n    }\n",
        [](const std::string& www) { ::tarvolen::profiles::testing::writeText(www + "/sub.yaml", kBody); });
    ASSERT_TRUE(nginx_->ready) << "nginx did not start";
    startup();
    ::tarvolen::profiles::SubscriptionRoutes routes;
    // Fixed answers keep the fetch's route independent of any connection state; the mixed port is
    // read from the container when asked for.
    routes.useProxyForAppRequests = [] { return false; };
    routes.connectionStarted = [] { return false; };
    routes.coreConnected = [] { return false; };
    routes.mixedPort = [this] { return container_->read(state::patchVexloConfigProvider).mixedPort; };
    service_.emplace(routes, &clock_);
    content_.emplace(::tarvolen::profiles::ProfileContentServices{
        [this] { return home_; }, [this](QString p) { return client_->validateConfig(p); }, &*service_, &clock_});
    files_.emplace(picker_);
    ::tarvolen::profiles::ProfileActionServices s;
    s.content = &*content_;
    s.subscriptions = &*service_;
    s.files = &*files_;
    s.clock = &clock_;
    // Applying, reapplying and stopping do nothing here, while deleting a core file goes to the
    // client and so to the scripted core.
    s.applyProfile = [](models::Profile) -> QCoro::Task<void> { co_return; };
    s.reapplyProfile = [](models::Profile) -> QCoro::Task<void> { co_return; };
    s.stopConnection = []() -> QCoro::Task<void> { co_return; };
    s.deleteCoreFile = [this](QString path) { return client_->deleteFile(path); };
    s.confirm = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
    // The check's verdict is kept for the test to inspect and the URL is returned whatever it
    // says. A missing check also leaves no refusal.
    s.textInput = [this](QString, QString, int, ::tarvolen::profiles::ProfileActionServices::TextCheck check)
        -> QCoro::Task<std::optional<QString>> {
      const QString url = QString::fromStdString(nginx_->url("/sub.yaml"));
      promptRefusal_ = check ? check(url) : std::nullopt;
      co_return url;
    };
    actions_.emplace(*container_, s);
    pageActions_ = makeProfilesPageActions(*actions_);
    // Replies are scripted before the core connects, and SetUp waits for the connection, so the
    // test can call the core at once.
    core_.set("validateConfig", text(""));
    core_.set("deleteFile", text(""));
    core_.connect();
    ASSERT_TRUE(corelink::testing::waitUntil([&] { return client_->isCoreConnected(); }));
  }
  // Users go before what they use: the page holds the page actions, those are made from the
  // actions, and the actions refer to the container, which belongs to the base class.
  void TearDown() override {
    page_.reset();
    pageActions_.reset();
    actions_.reset();
    ConnectTest::TearDown();
  }

  std::unique_ptr<::tarvolen::profiles::testing::Nginx> nginx_;
  std::optional<::tarvolen::profiles::SubscriptionService> service_;
  std::optional<::tarvolen::profiles::ProfileContent> content_;
  NoPicker picker_;
  std::optional<::tarvolen::profiles::FilePickerService> files_;
  std::optional<::tarvolen::profiles::ProfileActions> actions_;
  std::unique_ptr<ProfilesPageActions> pageActions_;
  std::unique_ptr<ProfilesPageState> page_;
  std::optional<QString> promptRefusal_;
};

TEST_F(ProfilesImport, UrlOnTheAddSheetShowsACurrentCardAndDeleteRemovesIt) {
  page_ = std::make_unique<ProfilesPageState>(*container_, pageActions_.get(), &clock_);
  EXPECT_FALSE(page_->hasProfiles());
  page_->addFrom(QStringLiteral("url"));
  // The longer limit covers the whole chain of prompt, download, check and storing.
  ASSERT_TRUE(corelink::testing::waitUntil([&] { return page_->cards()->count() == 1; }, 20000));
  EXPECT_EQ(promptRefusal_, std::nullopt);
  // A copy, since its id is still needed once the card has left the model.
  const ProfileCard card = page_->cards()->cards()[0];
  EXPECT_EQ(card.title, "my sub.yaml");
  EXPECT_TRUE(card.subscription);
  EXPECT_TRUE(card.selected);
  EXPECT_EQ(card.timeAgo, "Just now");
  const QString file = ::tarvolen::profiles::profileFilePath(home_, card.id);
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray::fromStdString(kBody));
  f.close();

  page_->runMenuEntry(card.id, QStringLiteral("delete"));
  ASSERT_TRUE(corelink::testing::waitUntil([&] { return page_->cards()->count() == 0; }));
  EXPECT_FALSE(page_->hasProfiles());
  // The card and the file get separate waits, so the test does not depend on which goes first.
  EXPECT_TRUE(corelink::testing::waitUntil([&] { return !QFile::exists(file); }));
  // Deleting the current profile must also leave no profile current.
  EXPECT_EQ(container_->read(state::currentProfileIdProvider), std::nullopt);
}

}  // namespace
}  // namespace tarvolen::screens::profiles
