// What the service-screen tests share: the GUI application made before any fixture makes a core one (the pages are
// drawn in the same binary), a session signed in at the stand-in panel, a client of its own for the plain calls,
// and a recorder of a provider's states.
#pragma once

#include <string>
#include <vector>

#include "app/account/session/panel_data_providers.h"
#include "tests/app/account/session/session_test_support.h"
#include "tests/support/quick_app.h"

namespace tarvolen::account::testing {

struct ServiceGuiFirst {
  ServiceGuiFirst() { ::tarvolen::testing::quickApp("app_account_service_test"); }
};

class ServiceSessionTest : private ServiceGuiFirst, public SessionTest {
 protected:
  void TearDown() override {
    c.reset();
    SessionTest::TearDown();
  }
  void makeContainer() {
    if (!c) c = container(std::make_shared<secret::FakeSecureStore>());
    ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.configured; }));
  }
  // A container whose session is signed in with every section loaded.
  void signIn(const std::string& email = "a@b.test") {
    makeContainer();
    auto run = start(notifier(*c)->signInToPanel(email, "pw"));
    ASSERT_TRUE(finish(run));
    ASSERT_FALSE(run->error);
    ASSERT_TRUE(sessionWhere(*c, sectionsLoaded));
  }
  std::shared_ptr<PanelApiClient> client() {
    auto cl = std::make_shared<PanelApiClient>(config_, http(), state::appClock(), state::AppLogger::instance());
    cl->setAuthValue(kToken);
    return cl;
  }
  // The settled value of an asynchronous provider (its error thrown), read while listening.
  template <class T>
  std::shared_ptr<Outcome<T>> settle(state::ProviderOf<state::AsyncValue<T>> p) {
    return start(state::settledValue<T>(*c, p));
  }
  std::vector<tarvolen::testing::PanelRequest> requestsTo(const std::string& path) const {
    std::vector<tarvolen::testing::PanelRequest> out;
    for (auto& r : panel_.log())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::unique_ptr<state::ProviderContainer> c;
};

}  // namespace tarvolen::account::testing
