// The service screens' panel calls as the panel sees them and what they read back: notices page by page, the
// commission page's three shapes, withdrawal methods, tickets, knowledge and traffic records, the providers'
// signed-out values and keys, and the session's reload of all its data in order.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/account/api/service_endpoints.h"
#include "tests/app/account/service/service_test_support.h"

namespace tarvolen::account::testing {
namespace {

using boost::json::parse;

// Builds the body of one page holding ids `from` to `from + count - 1`. `total` is pasted in as
// raw JSON, so "15" becomes a number and an empty text leaves the key out.
std::string noticePage(int from, int count, const std::string& total) {
  std::string items;
  for (int i = 0; i < count; ++i) items += std::string(i ? "," : "") + R"({"id":)" + std::to_string(from + i) + R"(,"title":"n"})";
  std::string body = R"({"data":[)" + items + "]";
  if (!total.empty()) body += R"(,"total":)" + total;
  return body + "}";
}

// For each field the reader walks a list of key names and stops at the first one that is present.
// Null counts as absent, so a null "content" gives way to "body".
TEST(ServiceReaders, NoticesTakeTheFirstPresentKey) {
  const PanelNotice a = noticeFromJson(parse(R"({"id":"4","title":"T","content":null,"body":"from body",
      "img_url":null,"image_url":"/i.png","is_top":1,"show_popup":"1","created_at":1700000000})").as_object());
  EXPECT_EQ(a.id, 4);
  EXPECT_EQ(a.content, "from body");
  EXPECT_EQ(a.imageUrl, "/i.png");
  EXPECT_TRUE(a.pinned);
  EXPECT_TRUE(a.popup);
  EXPECT_TRUE(a.createdAt);
  // An empty text and a 0 do count as present: "content" stays "" although "body" has text, and
  // "pinned":0 wins over "is_top":1.
  const PanelNotice b = noticeFromJson(parse(R"({"content":"","body":"x","pinned":0,"is_top":1})").as_object());
  EXPECT_EQ(b.content, "");
  EXPECT_FALSE(b.pinned);
  EXPECT_FALSE(b.popup);
  EXPECT_FALSE(b.createdAt);
}

TEST(ServiceReaders, CommissionBodiesInTheirThreeShapes) {
  struct Case {
    const char* body;
    std::size_t items;
    std::int64_t total;
  };
  // The total may sit beside the list or one level down with it. Without one, the number of items
  // stands in (three items give 3), and a 0 beside one item also gives 1. A body with no list in
  // either place gives an empty page.
  const Case cases[] = {
      {R"({"data":[{"trade_no":"A","get_amount":"120"},{"trade_no":"B"}],"total":57})", 2, 57},
      {R"({"data":{"data":[{"trade_no":"A"}],"total":12}})", 1, 12},
      {R"({"data":[{},{},{}]})", 3, 3},
      {R"({"data":{"data":[{}],"total":0}})", 1, 1},
      {R"({"data":"x"})", 0, 0},
      {R"([1])", 0, 0},
  };
  for (const auto& c : cases) {
    // Page number and size are echoed from the arguments; none of the bodies names them, yet 2 and
    // 10 come back.
    const CommissionPage p = commissionPageFromJson(parse(c.body), 2, 10);
    EXPECT_EQ(p.items.size(), c.items) << c.body;
    EXPECT_EQ(p.total, c.total) << c.body;
    EXPECT_EQ(p.current, 2);
    EXPECT_EQ(p.pageSize, 10);
  }
  const CommissionPage p = commissionPageFromJson(parse(cases[0].body), 1, 10);
  // The text "120" is read as a number, and the fields the body leaves out take 0 and no value.
  EXPECT_EQ(p.items[0], (CommissionRecord{"A", 0, 120, std::nullopt}));
}

TEST(ServiceReaders, WithdrawMethodsSplitTrimmedOnceEachAndTheMinimumIsFixed) {
  // The text splits into "Alipay", "USDT", an empty piece and a second "Alipay"; the empty piece
  // is dropped and the repeat is kept once, at its first place.
  const WithdrawConfig text = withdrawConfigFromJson(parse(R"({"withdraw_methods":"Alipay, USDT, , Alipay"})"));
  EXPECT_EQ(text.methods, (std::vector<std::string>{"Alipay", "USDT"}));
  EXPECT_TRUE(text.withdrawEnabled);
  EXPECT_EQ(text.minimumAmount, 20000);
  // A list goes through the same trimming and merging, with the number 7 turned into text. The
  // panel's "withdraw_min" of 50 is ignored in favour of the fixed 20000.
  const WithdrawConfig closed = withdrawConfigFromJson(
      parse(R"({"withdraw_methods":[" PayPal ",7,"PayPal"],"withdraw_close":1,"withdraw_min":50})"));
  EXPECT_EQ(closed.methods, (std::vector<std::string>{"PayPal", "7"}));
  EXPECT_FALSE(closed.withdrawEnabled);
  EXPECT_EQ(closed.minimumAmount, 20000);
  // Only "," separates; no methods is disabled.
  EXPECT_EQ(withdrawConfigFromJson(parse(R"({"withdraw_methods":"a;b"})")).methods, std::vector<std::string>{"a;b"});
  // Both pieces trim to nothing, so no method is left, and that alone turns withdrawal off without
  // "withdraw_close".
  EXPECT_FALSE(withdrawConfigFromJson(parse(R"({"withdraw_methods":" , "})")).withdrawEnabled);
}

TEST(ServiceReaders, TicketsKnowledgeInvitesAndTraffic) {
  const SupportTicket t = ticketFromJson(parse(R"({"id":7,"subject":"S","status":1,"reply_status":0,
      "message":[{"user_id":3,"message":"hi","is_me":true,"created_at":1700000000},"junk"]})").as_object());
  EXPECT_TRUE(t.statusFlag);
  EXPECT_FALSE(t.replyStatusFlag);
  // The stray text in the list is not skipped: it becomes a default message, so later messages
  // keep their positions.
  ASSERT_EQ(t.messages.size(), 2u);
  EXPECT_EQ(t.messages[0].userId, "3");
  EXPECT_TRUE(t.messages[0].isMe);
  EXPECT_EQ(t.messages[1], TicketMessage{});
  // "message" can also be a plain text, which gives no messages instead of an error.
  EXPECT_TRUE(ticketFromJson(parse(R"({"id":8,"message":"x"})").as_object()).messages.empty());

  // Articles come grouped by category. The group's name fills in a missing category, an article's
  // own one wins ("Own" over "More"), and a group that isn't a list adds nothing.
  const auto articles = knowledgeListFromJson(parse(R"({"Start":[{"id":1,"title":"A","body":null,"content":"c"}],
      "More":[{"id":2,"category":"Own","body":"b"}],"Bad":"x"})"));
  ASSERT_EQ(articles.size(), 2u);
  EXPECT_EQ(articles[0], (KnowledgeArticle{1, "Start", "A", "c"}));
  EXPECT_EQ(articles[1], (KnowledgeArticle{2, "Own", "", "b"}));

  // A short "stat" is padded with zeros to five entries, so three values end as 4, 300, 2, 0, 0.
  const InviteOverview three = inviteOverviewFromJson(parse(R"({"stat":[4,"300",2],"codes":[{"code":"X"}]})"));
  EXPECT_EQ(three.stat, (std::array<std::int64_t, 5>{4, 300, 2, 0, 0}));
  ASSERT_EQ(three.codes.size(), 1u);
  EXPECT_EQ(three.codes[0].code, "X");
  EXPECT_EQ(inviteOverviewFromJson(parse(R"({"codes":{}})")), InviteOverview{});

  // A record without "server_rate" gets the neutral 1.0, while numbers sent as text are converted.
  const auto log = trafficLogFromJson(parse(R"([{"u":5,"d":"6","record_at":1700000000},{"server_rate":"0.5"}])"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].serverRate, 1.0);
  EXPECT_EQ(log[0].download, 6);
  EXPECT_EQ(log[1].serverRate, 0.5);
  EXPECT_TRUE(trafficLogFromJson(parse(R"({"u":1})")).empty());
}

class ServiceApiTest : public ServiceSessionTest {};

TEST_F(ServiceApiTest, NoticesPageByPageUntilTheTotalOrAnEmptyPageAtMostFifty) {
  const std::string path = "/api/v1/user/notice/fetch";
  auto cl = client();
  // Ten notices against a total of 15 call for a second page; its five reach the total, so no
  // third request follows.
  panel_.route("GET", path + "?current=1", answerWith(200, noticePage(1, 10, "15")));
  panel_.route("GET", path + "?current=2", answerWith(200, noticePage(11, 5, "15")));
  auto two = start(fetchAllNotices(cl));
  ASSERT_TRUE(finish(two));
  ASSERT_FALSE(two->error);
  ASSERT_EQ(two->value->size(), 15u);
  EXPECT_EQ(two->value->back().id, 15);
  EXPECT_EQ(panel_.count("GET", path), 2u);

  // The same page without a total ends the fetch after one request. The panel's count runs on from
  // the 2 above, hence 3.
  panel_.route("GET", path + "?current=1", answerWith(200, noticePage(1, 10, "")));
  auto one = start(fetchAllNotices(cl));
  ASSERT_TRUE(finish(one));
  EXPECT_EQ(one->value->size(), 10u);
  EXPECT_EQ(panel_.count("GET", path), 3u);

  // A panel that always answers a full page.
  FakePanel endless;
  // Routed without a query, so every page number gets the same ten notices. The total would ask
  // for 10000 pages; the cap stops at 50, which gives 500 notices, repeated ids included.
  endless.route("GET", path, answerWith(200, noticePage(1, 10, "100000")));
  ServiceConfig other = config_;
  other.apiBaseUrl = endless.base();
  other.apiHosts = {endless.base()};
  auto ec = std::make_shared<PanelApiClient>(other, http(), state::appClock(), state::AppLogger::instance());
  ec->setAuthValue(kToken);
  auto fifty = start(fetchAllNotices(ec));
  // Fifty requests run inside this one call, hence the longer wait.
  ASSERT_TRUE(finish(fifty, std::chrono::seconds(60)));
  EXPECT_EQ(fifty->value->size(), 500u);
  EXPECT_EQ(endless.count("GET", path), 50u);
  const auto log = endless.log();
  EXPECT_EQ(log.back().query, "current=50");

  // A failing later page fails the whole call.
  panel_.route("GET", path + "?current=1", answerWith(200, noticePage(1, 10, "15")));
  // The ten notices already read from page 1 are not handed back as a partial result; the caller
  // sees only the 401.
  panel_.route("GET", path + "?current=2", answerWith(401, R"({"message":"gone"})"));
  auto failed = start(fetchAllNotices(cl));
  ASSERT_TRUE(finish(failed));
  EXPECT_EQ(failed->panelError().statusCode(), 401);
}

TEST_F(ServiceApiTest, TicketBodiesAndQueriesGoInTheirOrderWithTheAuthValue) {
  auto cl = client();
  panel_.route("POST", "/api/v1/user/ticket/save", ok("true"));
  panel_.route("POST", "/api/v1/user/ticket/reply", ok("true"));
  panel_.route("POST", "/api/v1/user/ticket/close", ok("true"));
  panel_.route("POST", "/api/v1/user/ticket/withdraw", ok("true"));
  panel_.route("POST", "/api/v1/user/transfer", ok("true"));
  panel_.route("GET", "/api/v1/user/ticket/fetch?id=7", ok(R"({"id":7,"subject":"S"})"));
  panel_.route("GET", "/api/v1/user/knowledge/fetch?id=3&language=zh-CN", ok(R"({"id":3,"title":"K"})"));
  panel_.route("GET", "/api/v1/user/invite/details?current=2&page_size=10", answerWith(200, R"({"data":[{}]})"));
  // The braced list starts all five calls, left to right, before the loop waits for the first. The
  // body check below therefore also relies on the requests reaching the panel in the order they
  // were started.
  for (auto run : {start(createSupportTicket(cl, "Subj", "Body", 0)), start(replySupportTicket(cl, 7, "more")),
                   start(closeSupportTicket(cl, 7)), start(requestWithdrawal(cl, "acct@x", "Alipay")),
                   start(requestCommissionTransfer(cl, 1500))}) {
    ASSERT_TRUE(finish(run));
    ASSERT_FALSE(run->error);
  }
  auto ticket = start(fetchSupportTicket(cl, 7));
  auto article = start(fetchKnowledgeArticle(cl, 3, kKnowledgeLanguage));
  auto page = start(fetchCommissionPage(cl, 0, 2));
  ASSERT_TRUE(finish(ticket) && finish(article) && finish(page));
  EXPECT_EQ(ticket->value->subject, "S");
  EXPECT_EQ(article->value->title, "K");
  // A single article comes without a group around it, so there is no name to fill its category
  // from.
  EXPECT_EQ(article->value->category, "");
  EXPECT_EQ(page->value->pageSize, 10);
  const auto log = panel_.log();
  std::vector<std::string> bodies;
  for (const auto& r : log)
    if (r.method == "POST") {
      bodies.push_back(r.body);
      EXPECT_EQ(r.headers.at("authorization"), kToken);
    }
  // Bodies are compared as exact text, so key order matters: the withdrawal method goes before the
  // account, although the call takes them the other way round.
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"subject":"Subj","message":"Body","level":0})",
                                              R"({"id":7,"message":"more"})", R"({"id":7})",
                                              R"({"withdraw_method":"Alipay","withdraw_account":"acct@x"})",
                                              R"({"transfer_amount":1500})"}));
}

TEST_F(ServiceApiTest, ProvidersAskWithTheirKeysAndGiveSignedOutValuesUnsent) {
  makeContainer();
  // Signed out: values without a request; one ticket fails before anything is sent.
  auto page0 = settle<CommissionPage>(commissionPageProvider(0));
  auto ticket = settle<SupportTicket>(supportTicketProvider(7));
  auto withdraw = settle<WithdrawConfig>(withdrawConfigProvider);
  ASSERT_TRUE(finish(page0) && finish(ticket) && finish(withdraw));
  // Provider key 0 stands for the panel's page 1, so even the unsent empty page reports 1 and size
  // 10.
  EXPECT_EQ(*page0->value, (CommissionPage{{}, 0, 1, 10}));
  EXPECT_EQ(ticket->panelError().message(), "Authentication is required");
  EXPECT_EQ(ticket->panelError().statusCode(), 401);
  // The signed-out minimum is 0, not the 20000 the reader gives for a panel answer.
  EXPECT_EQ(*withdraw->value, (WithdrawConfig{false, {}, 0}));
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/ticket/fetch"), 0u);
  EXPECT_EQ(panel_.count("GET", "/api/v1/user/invite/details"), 0u);

  panel_.route("GET", "/api/v1/user/invite/details?current=1&page_size=10",
               answerWith(200, R"({"data":[{"trade_no":"P1"}],"total":31})"));
  // The records provider uses the same path as the page provider and differs only in its page size
  // of 100; distinct trade numbers show which answer each one took.
  panel_.route("GET", "/api/v1/user/invite/details?current=1&page_size=100",
               answerWith(200, R"({"data":[{"trade_no":"R1"},{"trade_no":"R2"}],"total":2})"));
  panel_.route("GET", "/api/v1/user/ticket/fetch?id=7", ok(R"({"id":7,"subject":"Seven"})"));
  signIn();
  auto page = settle<CommissionPage>(commissionPageProvider(0));
  auto records = settle<std::vector<CommissionRecord>>(commissionRecordsProvider);
  auto one = settle<SupportTicket>(supportTicketProvider(7));
  ASSERT_TRUE(finish(page) && finish(records) && finish(one));
  // The signed-in values arrive once the providers have been made again.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] {
    // A first read may still hold the signed-out value, which also counts as data. The total of 31
    // and the two records can only come from the routed answers.
    const auto p = c->read(commissionPageProvider(0));
    const auto r = c->read(commissionRecordsProvider);
    const auto t = c->read(supportTicketProvider(7));
    return p.hasData() && p.valueOrNull()->total == 31 && r.hasData() && r.valueOrNull()->size() == 2 && t.hasData();
  }));
  EXPECT_EQ(c->read(commissionPageProvider(0)).valueOrNull()->items[0].tradeNo, "P1");
  EXPECT_EQ(c->read(commissionRecordsProvider).valueOrNull()->at(1).tradeNo, "R2");
  EXPECT_EQ(c->read(supportTicketProvider(7)).valueOrNull()->subject, "Seven");
}

TEST_F(ServiceApiTest, InvalidatePanelDataReloadsTheElevenInOrder) {
  signIn();
  std::vector<std::string> order;
  std::vector<state::Subscription> subs;
  // Logs a provider's name each time it enters loading. The name is copied because the callback
  // outlives this call, and `subs` is declared after `order` so the subscriptions end before the
  // list they write to.
  auto watch = [&]<class T>(state::ProviderOf<state::AsyncValue<T>> p) {
    const std::string name = std::string(p.name());
    subs.push_back(c->listen<state::AsyncValue<T>>(p, [&order, name](const auto&, const state::AsyncValue<T>& v) {
      if (v.isLoading()) order.push_back(name);
    }));
  };
  watch(panelOrdersProvider);
  watch(panelNoticesProvider);
  watch(knowledgeArticlesProvider);
  watch(supportTicketsProvider);
  watch(inviteOverviewProvider);
  watch(paymentMethodsProvider);
  watch(trafficLogProvider);
  watch(panelStatsProvider);
  watch(commissionRecordsProvider);
  // Two keys of one provider family log the same name. That makes twelve entries for eleven
  // providers, and the order between keys 1 and 3 can't be told apart.
  watch(commissionPageProvider(1));
  watch(commissionPageProvider(3));
  watch(loginDevicesProvider);
  // The control: a single article is watched too but must not reload, so thirteen watches give
  // twelve entries.
  watch(knowledgeArticleProvider(2));
  // Lets the loads started by watching settle, then drops their entries so only the reload is
  // counted.
  tarvolen::testing::pump(std::chrono::milliseconds(300));
  order.clear();
  notifier(*c)->invalidatePanelData();
  // Checked with no wait in between, so every provider must have entered loading by the time the
  // call returns.
  ASSERT_EQ(order.size(), 12u);
  const std::vector<std::string> head(order.begin(), order.begin() + 9);
  EXPECT_EQ(head, (std::vector<std::string>{"panelOrdersProvider", "panelNoticesProvider", "knowledgeArticlesProvider",
                                            "supportTicketsProvider", "inviteOverviewProvider",
                                            "paymentMethodsProvider", "trafficLogProvider", "panelStatsProvider",
                                            "commissionRecordsProvider"}));
  EXPECT_EQ(order[9], "commissionPageProvider");
  EXPECT_EQ(order[10], "commissionPageProvider");
  EXPECT_EQ(order[11], "loginDevicesProvider");
}

}  // namespace
}  // namespace tarvolen::account::testing
