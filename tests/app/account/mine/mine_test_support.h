// What the Mine tests share: the GUI application made before any fixture makes a core one (the pages are drawn in
// the same binary), and a session signed in at the stand-in panel over secure storage the test can fail.
#pragma once

#include "tests/app/account/session/session_test_support.h"
#include "tests/support/quick_app.h"

namespace tarvolen::account::testing {

struct MineGuiFirst {
  MineGuiFirst() { ::tarvolen::testing::quickApp("app_account_mine_test"); }
};

class MineSessionTest : private MineGuiFirst, public SessionTest {
 protected:
  void TearDown() override {
    c.reset();
    SessionTest::TearDown();
  }
  // A container whose session is signed in with every section loaded (a second call signs in again on it).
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
  std::shared_ptr<secret::FakeSecureStore> store;
  std::unique_ptr<state::ProviderContainer> c;
};

}  // namespace tarvolen::account::testing
