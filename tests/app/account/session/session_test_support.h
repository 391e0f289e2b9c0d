// What the session tests share: a temporary home with the real preference store, secure storage in memory or in
// the home's file, a stand-in panel, the captured application log and containers made over all of them.
#pragma once

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>
#include <boost/json.hpp>

#include "app/account/api/panel_api_provider.h"
#include "app/account/panel_providers.h"
#include "app/account/session/panel_session.h"
#include "app/state/preferences/preferences_service.h"
#include "platform/secret/secure_store.h"
#include "tests/app/account/api/panel_test_support.h"

namespace tarvolen::account::testing {

inline constexpr const char* kToken = "Bearer tok-7f3a9c-SECRET";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    state::AppLogger::instance().setConsole([this](const QString& l) { lines_.push_back(l.toStdString()); });
    ASSERT_TRUE(home_.isValid());
    auto p = secret::OpenUserProtector(homePath() / "key");
    ASSERT_TRUE(p) << p.error();
    protector_ = std::move(*p);
    prefs_ = std::make_unique<state::PreferencesService>(home_.path(), *protector_, state::AppLogger::instance(),
                                                         state::appClock());
    panel_.route("GET", "/api/v1/guest/comm/config", ok("{}"));
    panel_.route("POST", "/api/v1/passport/auth/login", ok(std::string(R"({"auth_data":")") + kToken + "\"}"));
    panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"a@b.test"})"));
    panel_.route("GET", "/api/v1/user/getSubscribe", ok(subscriptionJson(5)));
    panel_.route("GET", "/api/v1/user/plan/fetch", ok(R"([{"id":3,"name":"Pro"}])"));
    config_ = defaultServiceConfig();
    config_.apiBaseUrl = panel_.base();
    config_.apiHosts = {panel_.base()};
    publishServiceConfig(config_);
  }
  void TearDown() override {
    // Work the test left queued on the preference chain (a snapshot write of a container already gone) runs
    // before the preference service goes: a last task of the chain settles after all of them.
    tarvolen::testing::pump(std::chrono::milliseconds(50));
    std::function<bool(state::PreferenceStore&)> noop = [](state::PreferenceStore&) { return true; };
    auto drained = start(prefs_->enqueuePreferencesTask<bool>(std::move(noop)));
    EXPECT_TRUE(finish(drained));
    if (HasFailure())
      for (const auto& l : lines_) std::cerr << "  log: " << l << "\n";
    ServiceConfigHolder::instance().clear();
    state::AppLogger::instance().setConsole({});
  }

  static std::string subscriptionJson(std::int64_t upload) {
    return R"({"subscribe_url":"http://127.0.0.1:9/s?token=x","u":)" + std::to_string(upload) +
           R"(,"d":7,"transfer_enable":1000,"plan":{"id":3,"name":"Pro"}})";
  }
  std::filesystem::path homePath() const { return home_.path().toStdString(); }

  std::unique_ptr<state::ProviderContainer> container(std::shared_ptr<secret::SecureStore> storage) {
    return std::make_unique<state::ProviderContainer>(std::vector<state::Override>{
        panelNetworkProvider.overrideWithState(PanelNetwork{&http(), &state::appClock(), nullptr}),
        secureStorageProvider.overrideWithState(std::move(storage)),
        panelPreferencesProvider.overrideWithState(prefs_.get())});
  }
  static state::AsyncValue<PanelState> session(state::ProviderContainer& c) { return c.read(panelSessionProvider); }
  static bool settled(state::ProviderContainer& c) { return !session(c).isLoading(); }
  // Waits until the session has a value that satisfies `pred`.
  static bool sessionWhere(state::ProviderContainer& c, const std::function<bool(const PanelState&)>& pred,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return tarvolen::testing::waitFor(
        [&] {
          const auto v = session(c);
          return v.valueOrNull() && !v.isLoading() && pred(*v.valueOrNull());
        },
        limit);
  }
  static bool sectionsLoaded(const PanelState& s) { return s.authenticated && s.loadingSections.empty(); }
  std::shared_ptr<PanelSessionNotifier> notifier(state::ProviderContainer& c) {
    return c.notifier(panelSessionProvider);
  }
  template <class T>
  bool finish(const std::shared_ptr<Outcome<T>>& o, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return tarvolen::testing::waitFor([&] { return o->done; }, limit);
  }
  std::size_t linesWith(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // The value under `key` in the preference file as it is on disk (the store itself belongs to its worker).
  std::optional<std::string> storedPreference(const std::string& key) {
    QFile f(prefs_->getPreferencesFilePath());
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    boost::json::error_code ec;
    const auto root = boost::json::parse(f.readAll().toStdString(), ec);
    if (ec || !root.is_object()) return std::nullopt;
    const auto* v = root.as_object().if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  }

  struct App {
    App() { ensureApp(); }
  } app_;
  QTemporaryDir home_;
  std::unique_ptr<secret::Protector> protector_;
  std::unique_ptr<state::PreferencesService> prefs_;
  FakePanel panel_;
  ServiceConfig config_;
  // For the whole process, as the application's: work a test leaves in flight (a guest configuration refresh)
  // still ends against a live client after the test.
  static QNetworkAccessManager& http() {
    static auto* manager = new QNetworkAccessManager;
    return *manager;
  }
  std::vector<std::string> lines_;
};

}  // namespace tarvolen::account::testing
