// Sign-in to subscription to core, end to end: a stand-in panel signs the user in and serves the account's
// subscription (one DIRECT profile); the post-sign-in sync makes it the current profile, the real tarvolenCore is
// given it, and with the connection started its mixed port carries a request to a loopback origin.
#include <QDir>
#include <QNetworkAccessManager>

#include "app/account/api/panel_api_provider.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/account/session/panel_sync.h"
#include "app/core_link/actions/core_action_notifier.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/l10n/app_localizations.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/profile_files.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/state/preferences/preferences_service.h"
#include "platform/file_picker/file_picker.h"
#include "platform/secret/secure_store.h"
#include "tests/app/core_link/actions/real_core_fixture.h"
#include "tests/support/fake_panel.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

class NoPicker final : public platform::FilePicker {
 public:
  std::optional<QString> pickFile(const QString&) override { return std::nullopt; }
  std::optional<QString> pickImage(const QString&) override { return std::nullopt; }
  std::optional<QString> saveFile(const QString&, const QString&) override { return std::nullopt; }
  std::optional<QString> downloadsDir() override { return QStringLiteral("/downloads"); }
};

class PanelOnRealCore : public RealCoreFixture {
 protected:
  void SetUp() override {
    ensureApp();
    setUpCoreLink(QStringLiteral("\\\\.\\pipe\\tarvolenCore_panelsync"));
  }
  void TearDown() override {
    // The core stops while the objects built around it still exist. sync_ was made over *actions_,
    // so it goes before actions_. The service configuration sits in a process-wide holder and
    // would otherwise still be there for the next test.
    stopCore();
    sync_.reset();
    actions_.reset();
    account::ServiceConfigHolder::instance().clear();
    releaseCoreLink();
  }

  tarvolen::testing::FakePanel panel_;
  QNetworkAccessManager http_;
  std::unique_ptr<secret::Protector> protector_;
  std::unique_ptr<PreferencesService> prefs_;
  // These members are declared in the order they build on each other: content_ takes the address
  // of *subscriptions_, and actions_ is given the addresses of content_, subscriptions_ and
  // files_. Reverse destruction therefore drops each user before what it points to.
  std::optional<profiles::SubscriptionService> subscriptions_;
  std::optional<profiles::ProfileContent> content_;
  NoPicker picker_;
  std::optional<profiles::FilePickerService> files_;
  std::unique_ptr<profiles::ProfileActions> actions_;
  std::unique_ptr<account::PanelSync> sync_;
  // Texts PanelSync asked to show, in the order they came.
  std::vector<QString> shown_;
};

TEST_F(PanelOnRealCore, TheSignedInSubscriptionIsTheCurrentProfileAndTheCoreCarriesIt) {
  using tarvolen::testing::answerWith;
  using tarvolen::testing::FakePanel;
  const int mixed = ::testsupport::lowFreePort();
  const int dns = ::testsupport::lowFreePort();
  ASSERT_TRUE(mixed && dns);
  // The profile names port 7890, but the test connects through `mixed`. The final request
  // therefore passes only if the port from the app's configuration is the one the core opens.
  const std::string profile = "mixed-port: 7890\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
  const std::string subscription = panel_.base() + "/client/sub?token=tok-e2e";
  panel_.route("GET", "/api/v1/guest/comm/config", answerWith(200, FakePanel::success("{}")));
  panel_.route("POST", "/api/v1/passport/auth/login", answerWith(200, FakePanel::success(R"({"auth_data":"e2e"})")));
  panel_.route("GET", "/api/v1/user/info", answerWith(200, FakePanel::success(R"({"email":"a@b.test"})")));
  panel_.route("GET", "/api/v1/user/getSubscribe",
               answerWith(200, FakePanel::success(R"({"subscribe_url":")" + subscription +
                                                  R"(","transfer_enable":1000,"plan":{"id":1,"name":"P"}})")));
  panel_.route("GET", "/api/v1/user/plan/fetch", answerWith(200, FakePanel::success("[]")));
  panel_.route("GET", "/client/sub", answerWith(200, profile, "text/plain"));
  panel_.route("GET", "/page.txt", answerWith(200, "origin page\n", "text/plain"));

  models::Config config = loopbackConfig(0, mixed, dns);
  // With no current profile at the start, the one found after the sync can only have been set on
  // the way.
  config.currentProfileId.reset();
  container_ = makeStartupContainer(models::initialAppState(3, models::Brightness::light), config);
  GlobalAppState::instance().setLoadingTarget(container_.get(), &clock_);
  keep_.push_back(container_->listen<models::Config>(configProvider, [](const auto&, const auto&) {}));
  auto init = container_->notifier(coreActionProvider)->initCoreQueued();
  ASSERT_TRUE(waitUntil([&] { return init.isReady(); }, 60000ms)) << trace();
  // The wait bounds the time and run() then brings out any exception the finished task holds. The
  // later steps use the same pair.
  ASSERT_NO_THROW(run(init)) << trace();

  // The panel as the shell installs it: the session's storage and preferences, the panel client, the service.
  auto key = secret::OpenUserProtector(std::filesystem::path(dir_.path().toStdString()) / "key");
  ASSERT_TRUE(key);
  protector_ = std::move(*key);
  prefs_ = std::make_unique<PreferencesService>(home_, *protector_, AppLogger::instance(), clock_);
  container_->notifier(account::secureStorageProvider)
      ->setState(std::shared_ptr<secret::SecureStore>(std::make_shared<secret::FakeSecureStore>()));
  // The provider gets a bare pointer; prefs_ stays the owner and has to outlive its use through
  // the container.
  container_->notifier(account::panelPreferencesProvider)->setState(prefs_.get());
  container_->notifier(account::panelNetworkProvider)->setState(account::PanelNetwork{&http_, &clock_, nullptr});
  account::ServiceConfig service = account::defaultServiceConfig();
  service.apiBaseUrl = panel_.base();
  service.appName = "Panel Service";
  account::publishServiceConfig(service);

  profiles::SubscriptionRoutes routes;
  // The first three answers describe an app that is not proxying, so the download is asked for as
  // a direct one even though a core is already up.
  routes.useProxyForAppRequests = [] { return false; };
  routes.connectionStarted = [] { return false; };
  routes.coreConnected = [] { return false; };
  routes.mixedPort = [this] { return container_->read(patchVexloConfigProvider).mixedPort; };
  subscriptions_.emplace(routes, &clock_);
  // Validation goes through client_, so the downloaded text is judged by the running core and not
  // by a stub.
  content_.emplace(profiles::ProfileContentServices{
      [this] { return home_; }, [this](QString p) { return client_->validateConfig(p); }, &*subscriptions_, &clock_});
  files_.emplace(picker_);
  profiles::ProfileActionServices s;
  s.content = &*content_;
  s.subscriptions = &*subscriptions_;
  s.files = &*files_;
  s.clock = &clock_;
  actions_ = std::make_unique<profiles::ProfileActions>(*container_, std::move(s));
  sync_ = std::make_unique<account::PanelSync>(*container_, *actions_, [this](QString t) { shown_.push_back(t); });

  auto session = container_->notifier(account::panelSessionProvider);
  auto signIn = session->signInToPanel("a@b.test", "pw");
  ASSERT_TRUE(waitUntil([&] { return signIn.isReady(); }, 20000ms)) << trace();
  ASSERT_NO_THROW(run(signIn)) << trace();
  // The sync starts only after the sign-in has finished, because the subscription address it needs
  // comes from the signed-in account.
  auto synced = sync_->syncSubscriptionAfterLogin();
  ASSERT_TRUE(waitUntil([&] { return synced.isReady(); }, 60000ms)) << trace();
  run(synced);
  const auto& tr = l10n::currentAppLocalizations();
  // The whole list is compared, so an extra message, a failure text or a changed order breaks the
  // test.
  EXPECT_EQ(shown_, (std::vector<QString>{tr.autoUpdatingSubscription(), tr.subscriptionUpdateSucceeded()})) << trace();
  EXPECT_EQ(panel_.count("GET", "/client/sub"), 1u);
  const auto current = container_->read(currentProfileIdProvider);
  ASSERT_TRUE(current);
  const auto list = container_->read(profilesProvider);
  const auto it = std::find_if(list.begin(), list.end(), [&](const models::Profile& p) { return p.id == *current; });
  ASSERT_NE(it, list.end());
  // The address is kept with its token query, and the label is the service's appName, not the plan
  // name \"P\" from the subscription answer.
  EXPECT_EQ(it->url, subscription);
  EXPECT_EQ(it->label, "Panel Service");
  // The core must have received a configuration before the connection is started below.
  ASSERT_TRUE(waitUntil([&] { return server_.count("setupConfig") > 0; }, 20000ms)) << trace();

  container_->notifier(initProvider)->setState(true);
  auto on = container_->notifier(setupActionProvider)->updateRunStatus(true, true);
  ASSERT_TRUE(waitUntil([&] { return on.isReady(); }, 30000ms)) << trace();
  ASSERT_NO_THROW(run(on)) << trace();
  // A finished updateRunStatus does not by itself show that the port is open, so the port is
  // polled before the request is sent.
  ASSERT_TRUE(waitUntil([&] { return accepts(mixed); }, 10000ms)) << "nothing accepts on " << mixed << ", " << trace();
  EXPECT_EQ(curlPage("http://127.0.0.1:" + std::to_string(mixed), panel_.port(), 10), "origin page\n") << trace();
}

}  // namespace
}  // namespace tarvolen::state::testing
