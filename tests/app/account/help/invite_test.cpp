// The invitation page's state against the stand-in panel: register links copied and drawn as a QR code, the
// commission pager, refreshes, the money buttons, one code creation at a time, and the withdrawal and transfer.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/account/screens/invite/invite_qr_item.h"
#include "app/account/screens/invite/invite_state.h"
#include "app/account/session/panel_data_providers.h"
#include "platform/clipboard/clipboard.h"
#include "platform/qr/qr_decoder.h"
#include "tests/app/account/help/help_session_support.h"

namespace tarvolen::account::testing {
namespace {

constexpr const char* kOverview = "/api/v1/user/invite/fetch";
constexpr const char* kDetails = "/api/v1/user/invite/details";
constexpr const char* kConfig = "/api/v1/user/comm/config";

std::string records(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"trade_no":"T)" + std::to_string(i) + R"(","order_amount":1000,"get_amount":100})";
  }
  return out + "]";
}

// The record count and the total are set separately, so a test can describe one page of a longer
// list: page(10, 25) is a full page out of 25 records.
std::string page(int n, int total) {
  return R"({"data":)" + records(n) + R"(,"total":)" + std::to_string(total) + "}";
}

class InviteTest : public HelpSessionTest {
 protected:
  // Config and routes are in place before a test signs in, so that loading started by the sign-in
  // already finds its answers. A test can still replace one before it calls signIn.
  void SetUp() override {
    HelpSessionTest::SetUp();
    config_.webBaseUrl = "https://web.example.test";
    publishServiceConfig(config_);
    overview(19999);
    // The method list has stray blanks and a repeated A. The withdrawal test expects it to reach
    // the sheet as just A and B.
    panel_.route("GET", kConfig, ok(R"({"withdraw_methods":"A , B ,A","withdraw_close":false})"));
    details(1, page(10, 25));
  }
  void overview(std::int64_t balance) {
    // The five numbers surface on the page as a count, two amounts, a percentage and the
    // commission balance, in that order. The code holds a blank so that links have to encode it.
    panel_.route("GET", kOverview,
                 ok(R"({"stat":[3,1500,250,10,)" + std::to_string(balance) + R"(],"codes":[{"code":"AB C"}]})"));
  }
  // The route includes the query, so a page a test wants to visit needs its own call. Calling it
  // again for the same page replaces the answer.
  void details(int current, const std::string& body) {
    panel_.route("GET", std::string(kDetails) + "?current=" + std::to_string(current) + "&page_size=10",
                 answerWith(200, body));
  }
  // Call signIn first, as the container is dereferenced here. A timeout is recorded as a failure,
  // but the page is still returned, so the test goes on.
  std::unique_ptr<InvitePageState> open(InvitePageState::Hooks hooks = {}) {
    if (!hooks.notice) hooks.notice = noticeHook();
    auto p = std::make_unique<InvitePageState>(*c, std::move(hooks));
    EXPECT_TRUE(tarvolen::testing::waitFor([&] {
      return p->view() == "content" && p->recordsView() == "content" && !p->withdrawConfigLoading();
    }));
    return p;
  }
  // The "&" after the number keeps a count for page 1 from including pages 10 to 19.
  std::size_t detailsFor(int current) const {
    std::size_t n = 0;
    for (const auto& r : panel_.log())
      n += r.path == kDetails && r.query.find("current=" + std::to_string(current) + "&") == 0;
    return n;
  }
};

TEST_F(InviteTest, LinksAreCopiedAndDrawnAsAQrCode) {
  signIn();
  ::platform::clipboard::RecordingClipboard clipboard;
  ::platform::clipboard::setClipboard(&clipboard);
  auto p = open();
  ASSERT_EQ(p->codes().size(), 1);
  EXPECT_EQ(p->codesHeader(), QStringLiteral("Invitation codes (1)"));
  const QString link = p->registerLink(QStringLiteral("AB C"));
  EXPECT_EQ(link, QStringLiteral("https://web.example.test/#/register?code=AB+C"));
  p->copyLink(QStringLiteral("AB C"));
  EXPECT_EQ(clipboard.texts(), std::vector<QString>{link});
  EXPECT_EQ(notices, std::vector<std::string>{"Copy success"});

  // The QR dialog's code reads back as the link.
  InviteQrCodeItem qr;
  qr.setSize(QSizeF(232, 232));
  qr.setText(link);
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(qr.image().save(file));
  const auto read = ::tarvolen::platform::decodeQrCodeFile(file);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, link.toStdString());

  // With an invite link configured the code is appended to it as is.
  config_.inviteLink = "https://i.example.test/r/";
  publishServiceConfig(config_);
  // The same open page gives the new link, so the config is read when the link is built and not
  // kept from when the page opened.
  EXPECT_EQ(p->registerLink(QStringLiteral("AB C")), QStringLiteral("https://i.example.test/r/AB+C"));
  ::platform::clipboard::setClipboard(nullptr);
}

// The balance is 19999 cents, shown as ¥199.99. Transfers need no minimum, so that button is
// enabled while the withdrawal button is not.
TEST_F(InviteTest, TheBalancesAndTheMoneyButtons) {
  signIn();
  auto p = open();
  EXPECT_EQ(p->commissionBalanceText(), QStringLiteral("¥199.99"));
  EXPECT_TRUE(p->transferEnabled());
  EXPECT_FALSE(p->withdrawEnabled());  // one cent below the minimum
  EXPECT_EQ(p->minimumWithdrawalText(), QStringLiteral("Minimum withdrawal: ¥200.00"));
  EXPECT_EQ(p->accountBalanceText(), QStringLiteral("¥0.00"));
  // The cards are not in the panel's order: the percentage is the fourth number of the answer but
  // the second card.
  const QVariantList stats = p->statistics();
  ASSERT_EQ(stats.size(), 4);
  EXPECT_EQ(stats[0].toMap().value("value").toString(), QStringLiteral("3"));
  EXPECT_EQ(stats[1].toMap().value("value").toString(), QStringLiteral("10%"));
  EXPECT_EQ(stats[2].toMap().value("value").toString(), QStringLiteral("¥15.00"));
  EXPECT_EQ(stats[3].toMap().value("value").toString(), QStringLiteral("¥2.50"));
}

TEST_F(InviteTest, ThePagerFollowsTotalOrFullPages) {
  signIn();
  auto p = open();
  EXPECT_EQ(p->pageText(), QStringLiteral("Page 1 of 3"));
  EXPECT_TRUE(p->pagerShown());
  EXPECT_TRUE(p->nextEnabled());
  EXPECT_FALSE(p->previousEnabled());
  EXPECT_EQ(p->recordsHeader(), QStringLiteral("Commission records (25)"));
  EXPECT_EQ(p->records().size(), 10);
  EXPECT_EQ(p->records()[0].toMap().value("commission").toString(), QStringLiteral("¥1.00"));

  // A total of 0 and a full page: one page more, which comes empty.
  details(1, R"({"data":)" + records(10) + R"(,"total":0})");
  details(2, R"({"data":[],"total":0})");
  // Changing the route alone does not alter what the page has already loaded. Invalidating the
  // family makes it ask again.
  c->invalidateFamily(commissionPageProvider);
  // Waiting for the records as well as the text keeps the test from going on while the reload is
  // still under way.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return p->pageText() == "Page 1 of 2" && !p->records().isEmpty(); }));
  EXPECT_TRUE(p->nextEnabled());
  p->nextPage();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return p->recordsView() == "content" && p->pageNumber() == 2; }));
  EXPECT_TRUE(p->records().isEmpty());
  EXPECT_EQ(p->pageText(), QStringLiteral("Page 2 of 2"));
  EXPECT_TRUE(p->previousEnabled());
  EXPECT_FALSE(p->nextEnabled());

  // Four items on page 1: no pager.
  details(1, R"({"data":)" + records(4) + R"(,"total":0})");
  // Page 1 was loaded earlier with ten records, so it is invalidated before going back; otherwise
  // the new four-record answer might not be fetched.
  c->invalidateFamily(commissionPageProvider);
  p->previousPage();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return p->pageNumber() == 1 && p->records().size() == 4; }));
  EXPECT_FALSE(p->pagerShown());
}

TEST_F(InviteTest, PullToRefreshGoesBackToPageOneAndRefreshKeepsThePage) {
  signIn();
  details(2, page(10, 25));
  // The last page holds what remains of the 25 records after two pages of 10.
  details(3, page(5, 25));
  auto p = open();
  p->nextPage();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return p->pageNumber() == 2 && p->recordsView() == "content"; }));
  p->nextPage();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return p->pageNumber() == 3 && p->records().size() == 5; }));
  EXPECT_FALSE(p->nextEnabled());
  const std::size_t third = detailsFor(3);
  auto host = start(p->refreshInvitePage(false));
  ASSERT_TRUE(finish(host));
  EXPECT_EQ(p->pageNumber(), 3);
  // The page number alone would not show a reload, so the count of requests for page 3 must grow
  // past the one taken before the refresh.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return detailsFor(3) > third; }));
  auto pull = start(p->refreshInvitePage(true));
  // Checked before the refresh has finished: the jump to page 1 happens as soon as it starts, not
  // when its answers arrive.
  EXPECT_EQ(p->pageNumber(), 1);
  ASSERT_TRUE(finish(pull));
  EXPECT_TRUE(notices.empty());
}

TEST_F(InviteTest, CreateCodeRunsOnceAtATime) {
  signIn();
  PanelRoute slow = ok();
  // The delay keeps the first request open while the second call comes in. With an instant answer
  // the test could pass without the two overlapping.
  slow.delay = std::chrono::milliseconds(300);
  panel_.route("GET", "/api/v1/user/invite/save", slow);
  auto p = open();
  const std::size_t overviews = requests("GET", kOverview);
  p->createCode();
  EXPECT_TRUE(p->creatingCode());
  p->createCode();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !p->creatingCode(); }));
  EXPECT_EQ(requests("GET", "/api/v1/user/invite/save"), 1u);
  EXPECT_EQ(notices, std::vector<std::string>{"Invitation code created"});
  // The overview is asked again.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return requests("GET", kOverview) > overviews; }));
}

TEST_F(InviteTest, WithdrawalsGoThroughTheSheetAndTransfersInCents) {
  // Replaces the 19999 from SetUp before signing in, so the balance is exactly the minimum of
  // 20000.
  overview(20000);
  signIn();
  panel_.route("POST", "/api/v1/user/ticket/withdraw", ok("true"));
  panel_.route("POST", "/api/v1/user/transfer", ok("true"));
  std::vector<WithdrawConfig> sheets;
  std::optional<WithdrawalRequest> sheetAnswer;
  std::optional<std::int64_t> dialogAnswer;
  InvitePageState::Hooks hooks;
  // The hooks stand in for the sheet and the dialog. They capture by reference and read the answer
  // when they are called, so the test can change it between actions. The captured variables are
  // declared before the page and so outlive it.
  hooks.openWithdrawalSheet = [&](WithdrawConfig config) -> QCoro::Task<std::optional<WithdrawalRequest>> {
    sheets.push_back(config);
    co_return sheetAnswer;
  };
  hooks.openTransferDialog = [&](std::int64_t) -> QCoro::Task<std::optional<std::int64_t>> { co_return dialogAnswer; };
  auto p = open(std::move(hooks));
  // A balance equal to the minimum withdraws.
  EXPECT_TRUE(p->withdrawEnabled());

  // The sheet dragged down: nothing sent, nothing said.
  p->withdraw();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return sheets.size() == 1; }));
  // That something is not sent cannot be waited for, so the events run for a while to give a wrong
  // request time to show up.
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(requests("POST", "/api/v1/user/ticket/withdraw"), 0u);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(sheets[0].methods, (std::vector<std::string>{"A", "B"}));

  sheetAnswer = WithdrawalRequest{QStringLiteral("B"), QStringLiteral("acct-1")};
  p->withdraw();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return notices.size() == 1; }));
  EXPECT_EQ(notices[0], "Withdrawal request submitted. Track it under My tickets.");
  // Reads the newest log entry, so this relies on the withdrawal being the last request made when
  // its notice appears.
  EXPECT_EQ(panel_.log().back().body, R"({"withdraw_method":"B","withdraw_account":"acct-1"})");

  dialogAnswer = 1250;
  p->transfer();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return notices.size() == 2; }));
  EXPECT_EQ(notices[1], "Commission transferred");
  // Looked up by path, so requests logged after the transfer do not matter. The amount goes out as
  // whole cents, 1250 for ¥12.50.
  bool sent = false;
  for (const auto& r : panel_.log())
    if (r.path == "/api/v1/user/transfer") sent = r.body == R"({"transfer_amount":1250})";
  EXPECT_TRUE(sent);
}

// Both states are built directly from their inputs, so no session or panel answer is needed.
TEST_F(InviteTest, TheSheetAndTheDialogCheckWhatWasTyped) {
  WithdrawConfig config;
  config.withdrawEnabled = true;
  config.methods = {"A", "B"};
  WithdrawalSheetState sheet(config);
  EXPECT_EQ(sheet.methods(), (QStringList{"A", "B"}));
  EXPECT_EQ(sheet.selectedMethod(), QStringLiteral("A"));
  // An account of blanks counts as missing. The invalid QVariant is how submit says that there is
  // no request.
  EXPECT_FALSE(sheet.submit(QStringLiteral("   ")).isValid());
  sheet.setSelectedMethod(QStringLiteral("B"));
  sheet.setSelectedMethod(QStringLiteral("C"));  // not offered
  // The method is still B, because choosing C left the selection alone, and the account is
  // trimmed.
  const QVariantMap request = sheet.submit(QStringLiteral("  acct ")).toMap();
  EXPECT_EQ(request.value("method").toString(), QStringLiteral("B"));
  EXPECT_EQ(request.value("account").toString(), QStringLiteral("acct"));

  TransferDialogState dialog(500);
  EXPECT_EQ(dialog.confirm(QStringLiteral("12.5")).toLongLong(), 1250);
  // Input that is no usable amount gives an invalid value, not 0, so the caller can tell it from
  // an amount that rounds to 0.
  for (const char* ignored : {"-3", "0", "", "abc", "1,5", "1e309", "1e300"})
    EXPECT_FALSE(dialog.confirm(QString::fromUtf8(ignored)).isValid()) << ignored;
}

}  // namespace
}  // namespace tarvolen::account::testing
