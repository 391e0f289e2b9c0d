// What the store tests share: the GUI application made before any fixture makes a core one (the pages are drawn
// in the same binary), and a signed-in session against the stand-in panel.
#pragma once

#include "tests/app/account/session/session_test_support.h"
#include "tests/support/quick_app.h"

namespace tarvolen::account::testing {

struct GuiFirst {
  GuiFirst() { ::tarvolen::testing::quickApp("app_account_store_test"); }
};

class StoreSessionTest : private GuiFirst, public SessionTest {
 protected:
  void TearDown() override {
    c.reset();
    SessionTest::TearDown();
  }
  // A container whose session is signed in with every section loaded.
  void signIn() {
    c = container(std::make_shared<secret::FakeSecureStore>());
    ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.configured && !s.authenticated; }));
    auto run = start(notifier(*c)->signInToPanel("a@b.test", "pw"));
    ASSERT_TRUE(finish(run));
    ASSERT_FALSE(run->error);
    ASSERT_TRUE(sessionWhere(*c, sectionsLoaded));
  }
  std::unique_ptr<state::ProviderContainer> c;
};

}  // namespace tarvolen::account::testing
