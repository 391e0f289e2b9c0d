// Subscriptions end to end on loopback: nginx as the subscription server, tinyproxy as the mixed port, the
// scripted core checking content and answering fetchSubscription, and the profile actions over the state.
#include <algorithm>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "app/account/session/panel_sync.h"
#include "app/core_link/core_event_handler.h"
#include "app/l10n/app_localizations.h"
#include "app/profiles/remote/deep_links.h"
#include "app/profiles/subscription/profile_actions.h"
#include "app/profiles/subscription/profile_menu.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "platform/file_picker/file_picker.h"
#include "platform/ipc/local_pipe_server.h"
#include "platform/ipc/socket_path.h"
#include "tests/app/core_link/actions/connect_test_support.h"
#include "tests/app/profiles/subscription/servers.h"
#include "tests/support/fake_panel.h"

namespace tarvolen::profiles {
namespace {

using namespace std::chrono_literals;
using state::testing::Answer;
using state::testing::text;
using testing::Nginx;
using testing::TinyProxy;

// Answers with the paths the test sets.
class ScriptedPicker final : public platform::FilePicker {
 public:
  std::optional<QString> pickFile(const QString&) override { return file; }
  std::optional<QString> pickImage(const QString&) override { return image; }
  std::optional<QString> saveFile(const QString&, const QString& name) override {
    suggested = name;
    return save;
  }
  std::optional<QString> downloadsDir() override { return QStringLiteral("/downloads"); }
  std::optional<QString> file, image, save;
  QString suggested;
};

const char* kUserInfo = "upload=10; download=20; total=1000; expire=1700000000";

std::string subscriptionLocations() {
  return std::string("    location = /sub.yaml {\n") +
         "      add_header subscription-userinfo \"" + kUserInfo + "\";\n"
         "      add_header content-disposition \"attachment; filename*=UTF-8''my%20sub.yaml\";\n    }\n"
         "    location = /plain { return 200 \"hello\"; }\n"
         "    location = /echo { return 200 \"$http_user_agent|$http_x_dravo_client_version\"; }\n"
         "    location = /api/v1/client/subscribe { return 302 /final; }\n"
         "    location = /final { return 200 \"final body\"; }\n"
         "    location = /missing { return 404 \"gone\"; }\n";
}

const std::string kBody = "proxies:\n  - {name: n1, type: ss, server: 127.0.0.1, port: 8388}\n";

class Subscriptions : public state::testing::ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    if (HasFatalFailure()) return;
    nginx_ = std::make_unique<Nginx>(subscriptionLocations(), [](const std::string& www) {
      testing::writeText(www + "/sub.yaml", kBody);
      testing::writeText(www + "/a.yaml", kBody);
      testing::writeText(www + "/b.yaml", kBody);
      testing::writeText(www + "/c.yaml", kBody);
      testing::writeText(www + "/over.bin", std::string(kSubscriptionBodyLimit + 1, 'o'));
    });
    ASSERT_TRUE(nginx_->ready) << "nginx did not start";
    startup();
    SubscriptionRoutes routes;
    routes.useProxyForAppRequests = [this] { return useProxyForAppRequests(container_.get()); };
    routes.connectionStarted = [this] { return container_->read(state::isStartProvider); };
    routes.coreConnected = [this] { return coreRoute_ && client_->isCoreConnected(); };
    routes.mixedPort = [this] { return container_->read(state::patchVexloConfigProvider).mixedPort; };
    routes.coreFetch = [this](corelink::SubscriptionRequest r) { return client_->fetchSubscription(std::move(r)); };
    service_.emplace(routes, &clock_);
    content_.emplace(ProfileContentServices{[this] { return home_; },
                                            [this](QString p) { return client_->validateConfig(p); }, &*service_,
                                            &clock_});
    files_.emplace(picker_);
    ProfileActionServices s;
    s.content = &*content_;
    s.subscriptions = &*service_;
    s.files = &*files_;
    s.clock = &clock_;
    s.applyProfile = [this](models::Profile p) -> QCoro::Task<void> {
      applied_.push_back(p.id);
      co_return;
    };
    s.reapplyProfile = [this](models::Profile p) -> QCoro::Task<void> {
      reapplied_.push_back(p.id);
      co_return;
    };
    s.stopConnection = [this]() -> QCoro::Task<void> {
      ++stops_;
      co_return;
    };
    s.deleteCoreFile = [this](QString path) { return client_->deleteFile(path); };
    s.showUpdateFailures = [this](std::vector<models::UpdatingMessage> m) { failuresShown_ = std::move(m); };
    s.showNotice = [this](QString t) { shown_.push_back(t); };
    s.confirm = [this](QString title, QString message) -> QCoro::Task<bool> {
      asked_.emplace_back(std::move(title), std::move(message));
      co_return confirmAnswer_;
    };
    // The URL dialog: answers promptAnswer_, after asking the check the prompt hands it what it would show.
    s.textInput = [this](QString, QString, int maxLength,
                         ProfileActionServices::TextCheck check) -> QCoro::Task<std::optional<QString>> {
      promptMaxLength_ = maxLength;
      promptCheck_ = check ? check(promptAnswer_.value_or(QString())) : std::nullopt;
      co_return promptAnswer_;
    };
    actions_.emplace(*container_, s);
    QObject::connect(&state::GlobalAppState::instance(), &state::GlobalAppState::noticeRequested, &receiver_,
                     [this](const QString& t) { shown_.push_back(t); });
    core_.set("validateConfig", text(""));
    core_.set("deleteFile", text(""));
    core_.connect();
    ASSERT_TRUE(corelink::testing::waitUntil([&] { return client_->isCoreConnected(); }));
    settle();
  }
  void TearDown() override {
    QObject::disconnect(&state::GlobalAppState::instance(), nullptr, &receiver_, nullptr);
    actions_.reset();
    ConnectTest::TearDown();
  }

  template <class T>
  T await(QCoro::Task<T> task) {
    return run(task);
  }
  QByteArray fileOf(std::int64_t id) {
    QFile f(profileFilePath(home_, id));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  std::vector<models::Profile> profiles() {
    const auto l = container_->read(state::profilesProvider);
    return {l.begin(), l.end()};
  }
  // A profile with this URL, stored with an old file.
  models::Profile storedProfile(const std::string& url, std::int64_t id, const std::string& label = "old") {
    models::Profile p = newProfile(url, label);
    p.id = id;
    p.lastUpdateDate = models::DateTime::fromMilliseconds(1'600'000'000'000);
    EXPECT_TRUE(writeBytesToFile(profileFilePath(home_, id), "old: content\n"));
    container_->notifier(state::profilesProvider)->putProfile(p);
    settle();
    return p;
  }
  // Until the database's list is the one in memory: a delivery of an older list would drop new rows again.
  void settle() {
    container_->read(state::profilesProvider);  // kept: it keeps the database's stream watched
    ASSERT_TRUE(corelink::testing::waitUntil([&] {
      const auto stored = container_->read(state::profilesStreamProvider);
      if (!stored.hasData()) return false;
      auto byId = [](std::vector<models::Profile> l) {
        std::sort(l.begin(), l.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
        return l;
      };
      const auto& db = *stored.value();
      const auto mem = container_->read(state::profilesProvider);
      return byId({db.begin(), db.end()}) == byId({mem.begin(), mem.end()});
    }));
  }
  bool tempFolderEmpty() { return QDir(QDir(home_).filePath("temp")).entryList(QDir::Files).isEmpty(); }
  bool anyLogContains(const std::string& s) {
    for (const auto& l : log_.lines)
      if (l.text.find(s) != std::string::npos) return true;
    return false;
  }
  static QString unknownNetworkError() { return l10n::currentAppLocalizations().unknownNetworkError(); }

  std::unique_ptr<Nginx> nginx_;
  bool coreRoute_ = false;
  std::optional<SubscriptionService> service_;
  std::optional<ProfileContent> content_;
  ScriptedPicker picker_;
  std::optional<FilePickerService> files_;
  std::optional<ProfileActions> actions_;
  std::vector<std::int64_t> applied_, reapplied_;
  int stops_ = 0;
  std::vector<models::UpdatingMessage> failuresShown_;
  std::vector<QString> shown_;
  std::optional<QString> promptAnswer_;
  std::optional<QString> promptCheck_;
  int promptMaxLength_ = 0;
  std::vector<std::pair<QString, QString>> asked_;
  bool confirmAnswer_ = true;
  QObject receiver_;
};

TEST_F(Subscriptions, ImportedUrlGetsTheServersNameQuotaAndBytesOnceTheCoreAccepts) {
  await(actions_->addProfileFromUrl(nginx_->url("/sub.yaml")));
  auto list = profiles();
  ASSERT_EQ(list.size(), 1u);
  const auto& p = list[0];
  EXPECT_EQ(p.label, "my sub.yaml");
  ASSERT_TRUE(p.subscriptionInfo);
  EXPECT_EQ(*p.subscriptionInfo, (models::SubscriptionInfo{10, 20, 1000, 1700000000}));
  EXPECT_EQ(fileOf(p.id), QByteArray::fromStdString(kBody));
  EXPECT_EQ(container_->read(state::currentProfileIdProvider), p.id);
  EXPECT_EQ(core_.count("validateConfig"), 1u);
  EXPECT_TRUE(tempFolderEmpty());
  const auto perms = QFile::permissions(profileFilePath(home_, p.id));
  EXPECT_TRUE(perms & QFileDevice::ReadOwner);
  EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                        QFileDevice::WriteOther));
  // The file awaiting the core's check lives in the home's own "temp" folder, closed to others.
  const auto tempPerms = QFile::permissions(QDir(home_).filePath("temp"));
  EXPECT_TRUE(tempPerms & QFileDevice::ExeOwner);
  EXPECT_FALSE(tempPerms & (QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                            QFileDevice::ExeOther));
  const auto checked = core_.lastRequest("validateConfig");
  EXPECT_TRUE(QString::fromStdString(std::string(checked.at("data").as_string()))
                  .startsWith(QDir(home_).filePath("temp/temp")));

  // The subscription import makes it current and applies it.
  auto imported = await(actions_->importSubscriptionProfile({}, "", false, nginx_->url("/sub.yaml")));
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->id, p.id);
  EXPECT_EQ(applied_, std::vector<std::int64_t>{p.id});
}

TEST_F(Subscriptions, RejectedContentKeepsTheOldFileAndDate) {
  core_.set("validateConfig", text("yaml: line 1: bad"));
  auto stored = storedProfile(nginx_->url("/sub.yaml"), 41);
  EXPECT_THROW(
      {
        try {
          await(actions_->updateProfile(stored, true));
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "yaml: line 1: bad");
          throw;
        }
      },
      std::exception);
  EXPECT_EQ(fileOf(41), "old: content\n");
  EXPECT_EQ(profiles().at(0).lastUpdateDate, stored.lastUpdateDate);
  EXPECT_TRUE(tempFolderEmpty());
  EXPECT_FALSE(container_->read(state::isUpdatingProvider("profile_41")));
}

TEST_F(Subscriptions, OversizedBodyOnTheAppRouteFailsAndKeepsTheOldFile) {
  core_.disconnect();
  auto stored = storedProfile(nginx_->url("/over.bin"), 42);
  try {
    await(content_->updateProfileContent(stored));
    ADD_FAILURE() << "the oversized body was accepted";
  } catch (const SubscriptionError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), unknownNetworkError());
  }
  EXPECT_TRUE(anyLogContains("subscription exceeds 20971520 bytes"));
  EXPECT_EQ(fileOf(42), "old: content\n");
  EXPECT_TRUE(tempFolderEmpty());
}

TEST_F(Subscriptions, ConnectedCoreOutsideGlobalModeFetchesWithTheLastAttemptsLimits) {
  coreRoute_ = true;
  core_.set("fetchSubscription",
            Answer{R"({"statusCode":200,"body":"aGVsbG8=","headers":{"X-A":["1"]},"redirects":[]})"});
  auto r = await(service_->fetchSubscriptionContent("http://sub.example/x"));
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("x-a").value(), "1");
  const auto frame = core_.lastRequest("fetchSubscription");
  ASSERT_TRUE(frame.contains("data"));
  const auto data = boost::json::parse(frame.at("data").as_string()).as_object();
  EXPECT_EQ(data.at("connectTimeoutMs"), 10000);
  EXPECT_EQ(data.at("receiveTimeoutMs"), 20000);
  EXPECT_EQ(data.at("followRedirects"), true);
  EXPECT_EQ(data.at("url"), "http://sub.example/x");
  EXPECT_EQ(nginx_->requests("/plain"), 0);
}

TEST_F(Subscriptions, GlobalModeGoesThroughTheMixedPortExceptForLoopbackAddresses) {
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ready) << "tinyproxy did not start";
  coreRoute_ = true;  // a connected core: global mode still takes the app's client
  auto patch = container_->read(state::patchVexloConfigProvider);
  patch.mode = models::Mode::global;
  patch.mixedPort = proxy.port;
  container_->notifier(state::patchVexloConfigProvider)->setState(patch);
  container_->notifier(state::runTimeProvider)->setState(std::int64_t{1});
  ASSERT_TRUE(container_->read(state::isStartProvider));

  auto viaProxy = await(service_->fetchSubscriptionContent(nginx_->url("/plain", "localhost")));
  EXPECT_EQ(viaProxy.body, "hello");
  auto direct = await(service_->fetchSubscriptionContent(nginx_->url("/echo")));
  EXPECT_FALSE(direct.body.isEmpty());
  ASSERT_TRUE(corelink::testing::waitUntil([&] { return proxy.log().find("/plain") != std::string::npos; }));
  EXPECT_EQ(proxy.log().find("/echo"), std::string::npos);
  EXPECT_EQ(core_.count("fetchSubscription"), 0u);

  // Started outside global mode without a core: refused at once, nothing sent.
  patch.mode = models::Mode::rule;
  container_->notifier(state::patchVexloConfigProvider)->setState(patch);
  core_.disconnect();
  try {
    await(service_->fetchSubscriptionContent(nginx_->url("/missing")));
    ADD_FAILURE() << "fetched while started without a core";
  } catch (const SubscriptionError& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), unknownNetworkError());
  }
  EXPECT_EQ(nginx_->requests("/missing"), 0);
}

TEST_F(Subscriptions, HostAttemptsUseShortLimitsWithoutRedirectsAndTheLastOneFollows) {
  coreRoute_ = true;
  core_.set("fetchSubscription", Answer{"\"connection refused\"", -1});
  const std::string url = "https://sub.example/api/v1/client/subscribe?token=t0k&flag=clash&x=1";
  service_->prepareSubscriptionCandidates({"https://a.example", "https://b.example/appconnect/"}, url);
  const auto candidates = service_->subscriptionCandidateUrls(url);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], "https://a.example/api/v1/client/subscribe?token=t0k&x=1");
  EXPECT_EQ(candidates[1], "https://b.example/appconnect/client/subscribe?token=t0k&x=1");
  EXPECT_EQ(candidates[2], url);
  EXPECT_THROW(await(service_->fetchSubscriptionContent(url)), SubscriptionError);
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, bool>> sent;
  for (const auto& r : core_.requests)
    if (r.at("method") == "fetchSubscription") {
      const auto d = boost::json::parse(r.at("data").as_string()).as_object();
      sent.emplace_back(std::string(d.at("url").as_string()), d.at("connectTimeoutMs").as_int64(),
                        d.at("receiveTimeoutMs").as_int64(), d.at("followRedirects").as_bool());
    }
  const decltype(sent) want{{candidates[0], 5000, 8000, false},
                            {candidates[1], 5000, 8000, false},
                            {candidates[2], 10000, 20000, true}};
  EXPECT_EQ(sent, want);
  EXPECT_EQ(log_.starting("Subscription request failed: target=").size(), 3u);
}

TEST_F(Subscriptions, OnTheAppRouteAHostThatStallsTimesOutAndARedirectIsFollowedOnlyLast) {
  core_.disconnect();
  // A host that takes the connection and never answers.
  const int stallPort = testing::lowFreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(stallPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const std::string stall = "http://127.0.0.1:" + std::to_string(stallPort);
  const std::string redirecting = "http://localhost:" + std::to_string(nginx_->port);
  const std::string url = nginx_->url("/api/v1/client/subscribe?token=t0k");
  service_->prepareSubscriptionCandidates({stall, redirecting}, url);

  auto fetch = service_->fetchSubscriptionContent(url);
  // The stalled attempt: still waiting just before its 8 s, given up at 8 s.
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 300) QCoreApplication::processEvents();
  clock_.advance(7900ms);
  corelink::testing::pump();
  EXPECT_FALSE(fetch.isReady());
  EXPECT_EQ(log_.starting("Subscription request failed").size(), 0u);
  clock_.advance(100ms);
  auto r = run(fetch);
  ::close(fd);
  EXPECT_EQ(r.body, "final body");
  const auto failed = log_.starting("Subscription request failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].text.find("type=receiveTimeout"), std::string::npos) << failed[0].text;
  EXPECT_NE(failed[1].text.find("status=302 type=badResponse"), std::string::npos) << failed[1].text;
  EXPECT_EQ(nginx_->requests("/final"), 1);
  EXPECT_EQ(nginx_->requests("/api/v1/client/subscribe?token=t0k"), 2);
}

TEST_F(Subscriptions, RequestHeadersCarryTheUserAgentAndTheVersionWhenValid) {
  core_.disconnect();
  struct Case {
    std::optional<std::string> label, version;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, "1.2.3", "dravonet/1.2.3|1.2.3"},
      {"Foo/2.0", "1.2.3-beta.1+build5", "Foo/2.0 Dravo/1.2.3-beta.1+build5|1.2.3-beta.1+build5"},
      {"Tarvolen", "v1.2", "Tarvolen|"},
  };
  for (const auto& c : cases) {
    service_->userAgentLabel = c.label;
    service_->appVersion = c.version;
    auto r = await(service_->fetchSubscriptionContent(nginx_->url("/echo")));
    EXPECT_EQ(r.body.toStdString(), c.body);
  }
}

TEST_F(Subscriptions, ImportsOfOneUrlJoinAndAMemoisedSyncDownloadsNothing) {
  const std::string url = nginx_->url("/a.yaml");
  auto first = actions_->importSubscriptionProfile({}, "Tarvolen", false, url);
  auto second = actions_->importSubscriptionProfile({}, "Tarvolen", false, url);
  auto a = run(first);
  auto b = run(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(nginx_->requests("/a.yaml"), 1);
  settle();
  EXPECT_EQ(profiles().size(), 1u);

  PanelSubscriptionSync sync(*actions_, [this](QString t) { shown_.push_back(t); });
  PanelSyncState panel{true, true, nginx_->url("/b.yaml")};
  await(sync.syncPanelSubscription(panel, "cold-start", {}, "Tarvolen"));
  settle();
  await(sync.syncPanelSubscription(panel, "authentication", {}, "Tarvolen"));
  settle();
  EXPECT_EQ(nginx_->requests("/b.yaml"), 1);
  const auto& tr = l10n::currentAppLocalizations();
  const std::vector<QString> want{tr.autoUpdatingSubscription(), tr.subscriptionUpdateSucceeded(),
                                  tr.autoUpdatingSubscription(), tr.subscriptionUpdateSucceeded()};
  EXPECT_EQ(shown_, want);
  // The current profile carried the service's name: the account's new URL updated it in place.
  ASSERT_EQ(profiles().size(), 1u);
  EXPECT_EQ(profiles()[0].id, a->id);
  EXPECT_EQ(profiles()[0].url, nginx_->url("/b.yaml"));

  // Signed out: nothing at all.
  shown_.clear();
  await(sync.syncPanelSubscription(PanelSyncState{true, false, nginx_->url("/c.yaml")}, "authentication", {}, "T"));
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(nginx_->requests("/c.yaml"), 0);
}

// The panel's automatic sync on the virtual clock against a panel host that serves the subscription: retries
// after 2 s and 5 s, one report, one download per URL for automatic syncs, a fresh download for every manual one,
// and failure lines without the URL's path or query.
TEST_F(Subscriptions, PanelSyncRetriesReportsOnceAndDownloadsOncePerUrl) {
  tarvolen::testing::FakePanel host;
  auto route = [&](const std::string& path, std::vector<int> statuses) {
    tarvolen::testing::PanelRoute r = tarvolen::testing::answerWith(200, kBody, "text/plain");
    r.statuses = std::move(statuses);
    host.route("GET", path, r);
  };
  route("/flaky", {500, 502, 200});
  route("/down", {503});
  route("/once", {200});
  account::PanelSync sync(*container_, *actions_, [this](QString t) { shown_.push_back(t); });
  auto signedIn = [&](const std::string& path) {
    account::PanelState s;
    s.configured = s.authenticated = true;
    s.subscription = account::PanelSubscription{};
    s.subscription->subscribeUrl = " " + host.base() + path + "?token=tok-SECRET ";
    return s;
  };
  // Runs the task while the loop turns and the virtual clock moves on in half seconds.
  auto drive = [&](QCoro::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
      co_await std::move(t);
      *d = true;
    }(std::move(task), done);
    for (int i = 0; i < 400 && !*done; ++i) {
      corelink::testing::waitUntil([] { return false; }, 20);
      clock_.advance(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(*done);
  };
  const auto& tr = l10n::currentAppLocalizations();
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& l : log_.lines)
      if (l.level == models::LogLevel::warning && l.text.find("subscription sync failed") != std::string::npos)
        out.push_back(l.text);
    return out;
  };

  drive(sync.syncPanelSubscription(signedIn("/flaky"), "authentication"));
  EXPECT_EQ(host.count("GET", "/flaky"), 3u);
  EXPECT_EQ(shown_, (std::vector<QString>{tr.autoUpdatingSubscription(), tr.subscriptionUpdateSucceeded()}));
  EXPECT_TRUE(warnings().empty());
  settle();

  shown_.clear();
  drive(sync.syncPanelSubscription(signedIn("/down"), "cold-start"));
  EXPECT_EQ(host.count("GET", "/down"), 3u);
  EXPECT_EQ(shown_, (std::vector<QString>{tr.autoUpdatingSubscription(), tr.subscriptionUpdateFailed()}));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("Automatic subscription sync failed (cold-start): "), std::string::npos);
  for (const auto& l : log_.lines) {
    EXPECT_EQ(l.text.find("/down"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("tok-SECRET"), std::string::npos) << l.text;
  }

  // Two automatic syncs at once share one run and one download; a later one downloads nothing.
  shown_.clear();
  auto a = sync.syncPanelSubscription(signedIn("/once"), "authentication");
  auto b = sync.syncPanelSubscription(signedIn("/once"), "cold-start");
  drive(std::move(a));
  drive(std::move(b));
  EXPECT_EQ(host.count("GET", "/once"), 1u);
  EXPECT_EQ(shown_, (std::vector<QString>{tr.autoUpdatingSubscription(), tr.subscriptionUpdateSucceeded()}));
  drive(sync.syncPanelSubscription(signedIn("/once"), "cold-start"));
  EXPECT_EQ(host.count("GET", "/once"), 1u);
  settle();

  // The manual import always downloads.
  drive(sync.importPanelSubscription(host.base() + "/once?token=tok-SECRET"));
  drive(sync.importPanelSubscription(host.base() + "/once?token=tok-SECRET"));
  EXPECT_EQ(host.count("GET", "/once"), 3u);
  settle();
}

// The real tarvolenCore behind its own pipe, for its verdict on content.
class CheckingCore {
 public:
  CheckingCore() {
    hadRuntime_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    oldRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    controller.emplace(server_, events_, clock_, QStringLiteral("\\\\.\\pipe\\tarvolenCore_verdict"));
    EXPECT_TRUE(corelink::testing::waitUntil([&] { return controller->endpointStart()->isCompleted(); }));
    client.emplace(*controller, [this] { return runtime_.path(); });
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(REAL_CORE_PATH), {ipc::socketPathForPipe(controller->endpoint()->pipeName())});
    ready = process_.waitForStarted(5000) &&
            corelink::testing::waitUntil([&] { return controller->isConnected(); }, 20000);
  }
  ~CheckingCore() {
    process_.kill();
    process_.waitForFinished(5000);
    clock_.advance(400s);
    corelink::testing::pump();
    client.reset();
    controller.reset();
    if (hadRuntime_) qputenv("XDG_RUNTIME_DIR", oldRuntime_);
    else qunsetenv("XDG_RUNTIME_DIR");
  }

  bool ready = false;
  std::optional<corelink::CoreController> controller;
  std::optional<corelink::CoreClient> client;

 private:
  QTemporaryDir runtime_;
  bool hadRuntime_ = false;
  QByteArray oldRuntime_;
  state::VirtualClock clock_;
  ipc::LocalPipeServer server_;
  corelink::testing::RecordingNotices coreNotices_;
  corelink::CoreEventHandler events_{&coreNotices_};
  QProcess process_;
};

// A body that is neither a configuration nor share links, imported from its URL (as an install link does) and
// synchronised from the panel at sign-in: the real core refuses it, the user is told once, and no profile, file
// or row is left behind.
TEST_F(Subscriptions, ContentThatIsNeitherConfigurationNorLinksGivesOneNoticeAndStoresNothing) {
  CheckingCore core;
  ASSERT_TRUE(core.ready) << "tarvolenCore did not connect";
  content_.emplace(ProfileContentServices{[this] { return home_; },
                                          [&core](QString p) { return core.client->validateConfig(p); }, &*service_,
                                          &clock_});
  tarvolen::testing::FakePanel host;
  struct body {
    const char* path;
    std::string content;
    const char* named;  // what the notice says was wrong
  };
  const std::vector<body> bodies = {
      {"/page", "<!DOCTYPE html><html><body>Please sign in</body></html>\n",
       "neither a configuration mapping nor a list of share links, got 'string'"},
      {"/broken", "proxies: [ {name: a\n", "error at line 2, column 1: end of map flow not found"},
      {"/image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       "neither a configuration mapping nor a list of share links: it is not text"},
  };
  for (const auto& b : bodies) host.route("GET", b.path, tarvolen::testing::answerWith(200, b.content, "text/plain"));
  const auto messages = [this] {
    std::vector<QString> out = shown_;
    for (const auto& n : ConnectTest::notices_.notices) out.push_back(n.text);
    for (const auto& d : ConnectTest::notices_.dialogs) out.push_back(d.second);
    return out;
  };
  const auto nothingStored = [this] {
    settle();
    EXPECT_TRUE(profiles().empty());
    const auto stored = container_->read(state::profilesStreamProvider);
    ASSERT_TRUE(stored.hasData());
    EXPECT_TRUE(stored.value()->isEmpty());
    EXPECT_FALSE(container_->read(state::currentProfileIdProvider));
    EXPECT_TRUE(QDir(profilesDirPath(home_)).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(tempFolderEmpty());
  };

  for (const auto& b : bodies) {
    SCOPED_TRACE(b.path);
    const auto before = messages().size();
    await(actions_->addProfileFromUrl(host.base() + b.path));
    const auto after = messages();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_TRUE(after.back().contains(QString::fromLatin1(b.named))) << after.back().toStdString();
    nothingStored();
  }

  // At sign-in the panel's subscription is told once as failed, and the log says why.
  account::PanelSync sync(*container_, *actions_, [this](QString t) { shown_.push_back(t); });
  account::PanelState signedIn;
  signedIn.configured = signedIn.authenticated = true;
  signedIn.subscription = account::PanelSubscription{};
  signedIn.subscription->subscribeUrl = host.base() + "/page";
  shown_.clear();
  ConnectTest::notices_.notices.clear();
  ConnectTest::notices_.dialogs.clear();
  auto done = std::make_shared<bool>(false);
  [](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
    co_await std::move(t);
    *d = true;
  }(sync.syncPanelSubscription(signedIn, "authentication"), done);
  for (int i = 0; i < 400 && !*done; ++i) {
    corelink::testing::waitUntil([] { return false; }, 20);
    clock_.advance(500ms);
  }
  ASSERT_TRUE(*done);
  const auto& tr = l10n::currentAppLocalizations();
  EXPECT_EQ(messages(), (std::vector<QString>{tr.autoUpdatingSubscription(), tr.subscriptionUpdateFailed()}));
  EXPECT_TRUE(anyLogContains("neither a configuration mapping nor a list of share links"));
  nothingStored();
}

TEST_F(Subscriptions, UpdateAllReportsEachFailingProfileOnce) {
  auto good = storedProfile(nginx_->url("/a.yaml"), 51, "good");
  auto bad = storedProfile(nginx_->url("/missing"), 52, "bad");
  models::Profile local = newProfile({}, "local");
  local.id = 53;
  const auto failures = await(actions_->updateAllProfiles({good, bad, local}));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].label, "bad");
  EXPECT_EQ(QString::fromStdString(failures[0].message), l10n::currentAppLocalizations().networkException());
  EXPECT_EQ(failuresShown_.size(), 1u);
  EXPECT_EQ(fileOf(51), QByteArray::fromStdString(kBody));
  EXPECT_FALSE(actions_->updateAllRunning());
  EXPECT_FALSE(container_->read(state::isUpdatingProvider("profile_52")));

  // Only local profiles: nothing to show.
  failuresShown_.clear();
  EXPECT_TRUE(await(actions_->updateAllProfiles({local})).empty());
  EXPECT_TRUE(failuresShown_.empty());
  settle();
}

TEST_F(Subscriptions, CardMenuExportAndCopyLink) {
  auto sub = storedProfile(nginx_->url("/a.yaml"), 91, " named ");
  models::Profile local = newProfile({}, "");
  local.id = 92;
  auto keys = [](const std::vector<ProfileMenuEntry>& entries) {
    QStringList out;
    for (const auto& e : entries) out << e.key;
    return out.join(',');
  };
  EXPECT_EQ(keys(profileMenuEntries(sub, false)), "edit,preview,sync,more,delete");
  EXPECT_EQ(keys(profileMoreEntries(sub)), "override,copyLink,exportFile");
  EXPECT_EQ(keys(profileMenuEntries(local, false)), "edit,preview,more,delete");
  EXPECT_EQ(keys(profileMoreEntries(local)), "override,exportFile");
  EXPECT_TRUE(profileMenuEntries(sub, true).empty());

  const QString target = QDir(home_).filePath("out/deeper/export.yaml");
  picker_.save = target;
  await(actions_->exportProfileWithNotice(sub));
  EXPECT_EQ(picker_.suggested, "named");
  QFile exported(target);
  ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
  EXPECT_EQ(exported.readAll(), "old: content\n");
  ASSERT_FALSE(shown_.empty());
  EXPECT_EQ(shown_.back(), l10n::currentAppLocalizations().exportSuccess());
  picker_.save.reset();
  shown_.clear();
  await(actions_->exportProfileWithNotice(sub));  // cancelled: no notice
  EXPECT_TRUE(shown_.empty());
}

TEST_F(Subscriptions, DueProfilesAreUpdatedOnVirtualTime) {
  // The first pass runs 1200 s from now.
  const auto now = clock_.now().toMSecsSinceEpoch() + 1'200'000;
  auto at = [&](const std::string& path, std::int64_t id, std::optional<std::int64_t> lastMs, bool autoUpdate) {
    models::Profile p = newProfile(nginx_->url(path), path);
    p.id = id;
    p.autoUpdate = autoUpdate;
    if (lastMs) p.lastUpdateDate = models::DateTime::fromMilliseconds(*lastMs);
    container_->notifier(state::profilesProvider)->putProfile(p);
    settle();
  };
  auto updated = [&](std::int64_t id) {
    for (const auto& p : profiles())
      if (p.id == id) return p.lastUpdateDate && p.lastUpdateDate->millisecondsSinceEpoch() == now;
    return false;
  };
  const std::int64_t day = 86'400'000;
  at("/a.yaml", 61, std::nullopt, true);       // never updated: due
  at("/b.yaml", 62, now - day, true);          // due exactly now: not yet
  at("/c.yaml", 63, now - day - 1000, true);   // past due
  at("/plain", 64, std::nullopt, false);       // automatic update off
  actions_->scheduleProfileAutoUpdate();
  clock_.advance(1199s);
  corelink::testing::pump();
  EXPECT_EQ(nginx_->requests("/a.yaml"), 0);
  clock_.advance(1s);
  // The pass ends once the last due profile is stored.
  ASSERT_TRUE(corelink::testing::waitUntil([&] { return updated(61) && updated(63); }));
  EXPECT_EQ(nginx_->requests("/c.yaml"), 1);
  EXPECT_EQ(nginx_->requests("/a.yaml"), 1);
  // /b.yaml fell due exactly at the first pass: the next pass, 1200 s after the first one ended, takes it.
  EXPECT_EQ(nginx_->requests("/b.yaml"), 0);
  settle();
  corelink::testing::pump();
  clock_.advance(1200s);
  ASSERT_TRUE(corelink::testing::waitUntil([&] {
    for (const auto& p : profiles())
      if (p.id == 62) return p.lastUpdateDate && p.lastUpdateDate->millisecondsSinceEpoch() == now + 1'200'000;
    return false;
  }));
  EXPECT_EQ(nginx_->requests("/b.yaml"), 1);
  EXPECT_EQ(nginx_->requests("/plain"), 0);
  settle();  // the pass's last write has landed
}

TEST_F(Subscriptions, DeletingTheCurrentProfileMovesCurrentAndRemovesItsFiles) {
  storedProfile(nginx_->url("/a.yaml"), 71, "first");
  storedProfile(nginx_->url("/b.yaml"), 72, "second");  // inserted at the front
  container_->notifier(state::currentProfileIdProvider)->setState(std::int64_t{72});
  // What the core downloaded for the profile: the core deletes it file by file, the folders go afterwards.
  const QString providers = QDir(home_).filePath("profiles/providers/72");
  ASSERT_TRUE(QDir().mkpath(providers + "/rules"));
  QFile(providers + "/rules/r1").open(QIODevice::WriteOnly);
  await(actions_->deleteProfile(72));
  ASSERT_TRUE(corelink::testing::waitUntil([&] { return core_.count("deleteFile") == 1; }));
  EXPECT_EQ(container_->read(state::currentProfileIdProvider), 71);
  EXPECT_FALSE(QFile::exists(profileFilePath(home_, 72)));
  EXPECT_TRUE(QFile::exists(profileFilePath(home_, 71)));
  const auto frame = core_.lastRequest("deleteFile");
  EXPECT_EQ(QString::fromStdString(std::string(frame.at("data").as_string())), providers + "/rules/r1");
  EXPECT_TRUE(corelink::testing::waitUntil([&] { return !QFileInfo::exists(providers); }));
  EXPECT_EQ(stops_, 0);

  await(actions_->deleteProfile(71));
  EXPECT_EQ(container_->read(state::currentProfileIdProvider), std::nullopt);
  EXPECT_EQ(stops_, 1);
  settle();
  EXPECT_EQ(core_.count("deleteFile"), 1);  // nothing was downloaded for it
}

TEST_F(Subscriptions, MatchingFindsTheCurrentProfileByNameWithANumberOrByUrl) {
  models::Profile cur = newProfile("https://old/x", "Tarvolen(1)");
  cur.id = 1;
  models::Profile other = newProfile("https://new/x", "other");
  other.id = 2;
  EXPECT_EQ(matchSubscriptionProfile({other, cur}, "https://new/y", "Tarvolen", 1).id, 1);
  EXPECT_EQ(matchSubscriptionProfile({other, cur}, "https://new/y", "Tarvolen", 1).url, "https://new/y");
  EXPECT_EQ(matchSubscriptionProfile({other, cur}, "https://new/x", "Tarv.len", 1).id, 2);  // "." is no wildcard
  EXPECT_EQ(matchSubscriptionProfile({other, cur}, "https://new/x", "", std::nullopt).id, 2);
  const auto fresh = matchSubscriptionProfile({other, cur}, "https://third/x", "Tarvolen", std::nullopt);
  EXPECT_NE(fresh.id, 1);
  EXPECT_NE(fresh.id, 2);
  EXPECT_EQ(fresh.label, "Tarvolen");
}

TEST_F(Subscriptions, QrImagesImportOnlyRemoteUrls) {
  const QString dir = QDir(home_).filePath("qr");
  QDir().mkpath(dir);
  auto encode = [&](const QString& name, const QString& payload) {
    const QString path = QDir(dir).filePath(name);
    EXPECT_EQ(QProcess::execute(QStringLiteral("qrencode"), {QStringLiteral("-o"), path, payload}), 0);
    return path;
  };
  picker_.image = encode("url.png", QString::fromStdString(nginx_->url("/sub.yaml")));
  EXPECT_EQ(files_->readQrCodeFromImage(), nginx_->url("/sub.yaml"));
  await(actions_->addProfileFromQrImage());
  ASSERT_EQ(profiles().size(), 1u);
  EXPECT_EQ(profiles()[0].label, "my sub.yaml");

  picker_.image = encode("hello.png", QStringLiteral("hello"));
  EXPECT_THROW(files_->readQrCodeFromImage(), std::runtime_error);
  await(actions_->addProfileFromQrImage());
  ASSERT_FALSE(ConnectTest::notices_.notices.empty());
  EXPECT_EQ(ConnectTest::notices_.notices.back().text, l10n::currentAppLocalizations().pleaseUploadValidQrcode());
  EXPECT_EQ(profiles().size(), 1u);

  picker_.image.reset();
  EXPECT_EQ(files_->readQrCodeFromImage(), std::nullopt);
}

TEST_F(Subscriptions, PickedFilesKeepTheirNameAndImportDialogChecksTheUrl) {
  const QString path = QDir(home_).filePath("my.profile.yaml");
  testing::writeText(path.toStdString(), kBody);
  picker_.file = path;
  await(actions_->addProfileFromPickedFile());
  settle();
  ASSERT_EQ(profiles().size(), 1u);
  EXPECT_EQ(profiles()[0].label, "my.profile.yaml");
  EXPECT_TRUE(profiles()[0].url.empty());
  EXPECT_EQ(fileOf(profiles()[0].id), QByteArray::fromStdString(kBody));
  await(actions_->addProfileFromPickedFile());  // the same name again
  settle();
  // The list's order follows the database once its rows come back, so look the labels up, not their places.
  std::vector<std::string> labels;
  for (const auto& p : profiles()) labels.push_back(p.label);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"my.profile.yaml", "my.profile.yaml(1)"}));

  const auto& tr = l10n::currentAppLocalizations();
  EXPECT_EQ(validateImportUrl(""), tr.emptyTip("").trimmed());
  EXPECT_EQ(validateImportUrl("example"), tr.urlTip("").trimmed());
  EXPECT_EQ(validateImportUrl("https://h/x"), std::nullopt);

  // The prompt's dialog gets the check, so the user sees why a text is refused; nothing is added for it.
  const auto before = profiles().size();
  const std::size_t notices = shown_.size();
  promptAnswer_ = QStringLiteral("example");
  await(actions_->addProfileFromUrlPrompt());
  EXPECT_EQ(promptMaxLength_, kImportUrlMaxLength);
  EXPECT_EQ(promptCheck_, tr.urlTip("").trimmed());
  EXPECT_EQ(profiles().size(), before);
  ASSERT_EQ(shown_.size(), notices + 1);
  EXPECT_EQ(shown_.back(), tr.urlTip("").trimmed());
  promptAnswer_.reset();  // cancelled: nothing happens
  await(actions_->addProfileFromUrlPrompt());
  EXPECT_EQ(shown_.size(), notices + 1);
}

TEST_F(Subscriptions, AnInstallLinkAsksWithTheAddressCutAndAddsTheProfileOnlyOnceConfirmed) {
  const std::string address = nginx_->url("/sub.yaml?token=LINKTOKEN7");
  auto linkTo = [](const std::string& scheme, const std::string& host, const std::string& query) {
    return QString::fromStdString(scheme + "://" + host + "?" + query);
  };
  const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(address)).toStdString();
  DeepLinkService links;
  // Held until the root listens (the first argument arrives before it).
  links.deliver(linkTo("vexlo", "install-config", "url=" + encoded));
  corelink::testing::pump();
  EXPECT_TRUE(asked_.empty());
  links.listenDeepLinks([this](std::string url) { auto ask = actions_->confirmDeepLinkImport(std::move(url)); });
  ASSERT_TRUE(corelink::testing::waitUntil([&] { return profiles().size() == 1u; }));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].first, l10n::currentAppLocalizations().addProfile());
  EXPECT_TRUE(asked_[0].second.contains(QString::fromStdString(nginx_->url("/sub.yaml")))) << asked_[0].second.toStdString();
  EXPECT_FALSE(asked_[0].second.contains("LINKTOKEN7"));
  EXPECT_EQ(profiles()[0].url, address);

  // Declined: nothing is added. Links of another shape are only logged.
  confirmAnswer_ = false;
  links.deliver(linkTo("kestvane", "INSTALL-CONFIG", "url=" + encoded));
  for (const QString& other : {linkTo("vexlo", "install-configx", "url=" + encoded),
                               linkTo("vexlo", "install-config", "link=" + encoded),
                               linkTo("vexlo", "install-config", "url=ftp%3A%2F%2F127.0.0.1%2Fsub.yaml")})
    links.deliver(other);
  corelink::testing::pump();
  settle();
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_EQ(profiles().size(), 1u);
  EXPECT_EQ(log_.starting("onAppLink: ").size(), 5u);
  EXPECT_FALSE(anyLogContains("LINKTOKEN7"));
  links.cancelDeepLinkListening();
}

TEST_F(Subscriptions, FailuresNameNoCredentialsOfTheUrl) {
  core_.disconnect();
  const int closed = testing::lowFreePort();
  const std::string refused = "http://someone:s3cretpw@127.0.0.1:" + std::to_string(closed) +
                              "/api/v1/client/subscribe/PATHTOKEN9?token=QUERYTOKEN9";
  const std::string notFound = nginx_->url("/missing?token=QUERYTOKEN9&auth=PATHTOKEN9");
  await(actions_->addProfileFromUrl(refused));
  await(actions_->addProfileFromUrl(notFound));
  auto stored = storedProfile(refused, 81);
  actions_->scheduleProfileAutoUpdate();
  clock_.advance(1200s);
  ASSERT_TRUE(corelink::testing::waitUntil([&] { return log_.starting("Subscription request failed").size() >= 3; }))
      << [&] {
           std::string all;
           for (const auto& l : log_.lines) all += l.text + "\n";
           return all;
         }();
  corelink::testing::pump();
  EXPECT_TRUE(profiles().size() == 1u && profiles()[0].id == stored.id);
  ASSERT_FALSE(log_.lines.empty());
  for (const std::string secret : {"s3cretpw", "someone", "PATHTOKEN9", "QUERYTOKEN9"}) {
    EXPECT_FALSE(anyLogContains(secret)) << secret;
    for (const auto& n : ConnectTest::notices_.notices)
      EXPECT_FALSE(n.text.contains(QString::fromStdString(secret))) << secret;
    for (const auto& [title, message] : ConnectTest::notices_.dialogs)
      EXPECT_FALSE(message.contains(QString::fromStdString(secret))) << secret;
  }
}

}  // namespace
}  // namespace tarvolen::profiles

namespace tarvolen::profiles {
namespace {

TEST(SubscriptionResponseHeaders, NamesIgnoreCaseAndARepeatedHeaderFailsItsReading) {
  SubscriptionResponse r;
  r.headers = {{"content-disposition", {"attachment; filename=a.yaml", "attachment; filename=b.yaml"}},
               {"subscription-userinfo", {"upload=1"}}};
  EXPECT_EQ(r.header("Subscription-Userinfo").value(), "upload=1");
  EXPECT_EQ(r.header("x-missing").value(), std::nullopt);
  auto repeated = r.header("content-disposition");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(),
            "\"content-disposition\" header has more than one value, please use Headers[name]");
}

TEST(SubscriptionProxyChoice, LoopbackAddressIsNeverProxied) {
  EXPECT_EQ(findSubscriptionProxy("127.0.0.1", true, 7890), "DIRECT");
  EXPECT_EQ(findSubscriptionProxy("localhost", true, 7890), "PROXY localhost:7890");
  EXPECT_EQ(findSubscriptionProxy("h.example", false, 7890), "DIRECT");
}

}  // namespace
}  // namespace tarvolen::profiles
