// A session signed in at the stand-in panel for the help pages' states, with the GUI application made first.
#pragma once

#include "tests/app/account/session/session_test_support.h"
#include "tests/app/account/help/help_test_support.h"

namespace tarvolen::account::testing {

// Gives test fixtures a signed-in panel session. The GUI application comes from a base listed
// ahead of SessionTest, so it exists before the rest of the fixture is built. signIn makes the
// store and container on first use, waits until the panel is configured but signed out, logs in
// and waits for the sections to load; tests that use the container call it first.
struct HelpGuiFirst {
  HelpGuiFirst() { ::tarvolen::testing::quickApp("app_account_help_test"); }
};

class HelpSessionTest : private HelpGuiFirst, public SessionTest {
 protected:
  void TearDown() override {
    // The container is destroyed before SessionTest takes down what it set up.
    c.reset();
    SessionTest::TearDown();
  }
  void signIn() {
    if (!c) {
      store = std::make_shared<secret::FakeSecureStore>();
      c = container(store);
    }
    ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.configured && !s.authenticated; }));
    auto run = start(notifier(*c)->signInToPanel("a@b.test", "pw"));
    ASSERT_TRUE(finish(run));
    ASSERT_FALSE(run->error);
    ASSERT_TRUE(sessionWhere(*c, sectionsLoaded));
  }
  std::size_t requests(const std::string& method, const std::string& path) const { return panel_.count(method, path); }
  std::shared_ptr<secret::FakeSecureStore> store;
  std::unique_ptr<state::ProviderContainer> c;
  std::vector<std::string> notices;
  std::function<void(QString)> noticeHook() {
    return [this](QString t) { notices.push_back(t.toStdString()); };
  }
};

}  // namespace tarvolen::account::testing
