// The gift card page's state against the stand-in panel: blanks ask nothing, an edit drops the result, the result
// card's texts, redeeming the checked code and what a success or a failure leaves.
#include <gtest/gtest.h>

#include "app/account/screens/giftcards/gift_card_state.h"
#include "tests/app/account/help/help_session_support.h"

namespace tarvolen::account::testing {
namespace {

// Drives the gift card page's state through checking and redeeming a code, with a local panel
// giving canned answers. check and redeem start requests that finish while the event loop turns,
// so a test waits for busy to clear before it reads the result. Where no request may be sent, it
// turns the loop for a moment and then counts what the panel received. Messages meant for the user
// arrive in notices through the hook given to the page.
constexpr const char* kCheck = "/api/v1/user/gift-card/check";
constexpr const char* kRedeem = "/api/v1/user/gift-card/redeem";

class GiftCardTest : public HelpSessionTest {
 protected:
  // Takes the session container by reference, so each test signs in before it calls this.
  std::unique_ptr<GiftCardPageState> page() {
    return std::make_unique<GiftCardPageState>(*c, GiftCardPageState::Hooks{{}, {}, noticeHook()});
  }
  // Busy also clears after a failure, so callers check the result or the notices separately.
  bool idle(GiftCardPageState& p) {
    return tarvolen::testing::waitFor([&] { return !p.busy(); });
  }
};

TEST_F(GiftCardTest, BlanksAskNothingAndAnEditDropsTheResult) {
  signIn();
  panel_.route("POST", kCheck,
               ok(R"({"code_info":{"name":"Welcome","description":"Ten days"},"can_redeem":true,)"
                  R"("reward_preview":{"days":10,"balance":"5.00"}})"));
  auto p = page();
  p->setCode(QStringLiteral("   "));
  p->check();
  EXPECT_FALSE(p->busy());
  // A request sent by mistake needs time to reach the panel; counting at once would pass too
  // easily.
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(requests("POST", kCheck), 0u);

  p->setCode(QStringLiteral("  GC-1  "));
  p->check();
  // Busy is set within check itself, before the loop turns, so a second press cannot slip in.
  EXPECT_TRUE(p->busy());
  EXPECT_FALSE(p->checkEnabled());
  ASSERT_TRUE(idle(*p));
  ASSERT_TRUE(p->hasResult());
  // The field keeps its blanks, but the code is trimmed before it is sent.
  EXPECT_EQ(panel_.log().back().body, R"({"code":"GC-1"})");
  EXPECT_EQ(p->resultTitle(), QStringLiteral("Welcome"));
  EXPECT_EQ(p->resultDescription(), QStringLiteral("Ten days"));
  // Two preview entries: two lines, in the answer's order.
  EXPECT_EQ(p->previewLines(), (QStringList{QStringLiteral("days: 10"), QStringLiteral("balance: 5.00")}));
  EXPECT_TRUE(p->redeemEnabled());
  // Any edit removes the card.
  p->setCode(QStringLiteral("  GC-1 "));
  // Only a trailing blank went, so the trimmed code is still GC-1, yet the card disappears: the
  // raw text counts.
  EXPECT_FALSE(p->hasResult());
  EXPECT_FALSE(p->redeemEnabled());
}

TEST_F(GiftCardTest, ARefusedCardShowsItsReasonAndCannotBeRedeemed) {
  signIn();
  panel_.route("POST", kCheck, ok(R"({"code_info":{},"can_redeem":false,"reason":"Already used"})"));
  auto p = page();
  p->setCode(QStringLiteral("USED"));
  p->check();
  ASSERT_TRUE(idle(*p));
  ASSERT_TRUE(p->hasResult());
  EXPECT_EQ(p->resultTitle(), QStringLiteral("Gift cards"));  // no name
  EXPECT_EQ(p->reason(), QStringLiteral("Already used"));
  EXPECT_TRUE(p->previewLines().isEmpty());
  EXPECT_FALSE(p->canRedeem());
  EXPECT_FALSE(p->redeemEnabled());
  // Called directly although the button is disabled, to show that the state itself refuses.
  p->redeem();
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(requests("POST", kRedeem), 0u);
}

TEST_F(GiftCardTest, RedeemingSendsTheCheckedCodeAndReloadsTheSections) {
  signIn();
  panel_.route("POST", kCheck, ok(R"({"code_info":{"name":"Ten"},"can_redeem":true})"));
  panel_.route("POST", kRedeem, ok(R"({"message":""})"));
  auto p = page();
  p->setCode(QStringLiteral("GC-7"));
  p->check();
  ASSERT_TRUE(idle(*p));
  ASSERT_TRUE(p->hasResult());
  // Taken after the check, so account requests already made do not count as the reload.
  const std::size_t infoBefore = requests("GET", "/api/v1/user/info");
  p->redeem();
  ASSERT_TRUE(idle(*p));
  ASSERT_EQ(requests("POST", kRedeem), 1u);
  for (const auto& r : panel_.log())
    if (r.path == kRedeem) EXPECT_EQ(r.body, R"({"code":"GC-7"})");
  // The panel's message is empty, so the page's standard text is used.
  EXPECT_EQ(notices, std::vector<std::string>{"Gift card redeemed"});
  EXPECT_FALSE(p->hasResult());
  EXPECT_TRUE(p->code().isEmpty());
  // The balance and the rest of the account came again.
  EXPECT_GT(requests("GET", "/api/v1/user/info"), infoBefore);
}

TEST_F(GiftCardTest, AFailedRedemptionKeepsTheCardAndTheField) {
  signIn();
  panel_.route("POST", kCheck, ok(R"({"code_info":{"name":"Ten"},"can_redeem":true})"));
  panel_.route("POST", kRedeem, answerWith(400, R"({"status":"fail","message":"Card expired"})"));
  auto p = page();
  p->setCode(QStringLiteral("GC-8"));
  p->check();
  ASSERT_TRUE(idle(*p));
  p->redeem();
  // The notice is awaited first, so that the comparison below cannot run before the failure is
  // reported.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !notices.empty(); }));
  ASSERT_TRUE(idle(*p));
  EXPECT_EQ(notices, std::vector<std::string>{"Card expired"});
  EXPECT_TRUE(p->hasResult());
  EXPECT_EQ(p->code(), QStringLiteral("GC-8"));
  // A failure leaves everything needed for another try without checking the code again.
  EXPECT_TRUE(p->redeemEnabled());
}

}  // namespace
}  // namespace tarvolen::account::testing
