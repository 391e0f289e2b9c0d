// Support tickets against the stand-in panel: the list's status chips, the create flow, replies (blank, failed,
// sent), closing, and the conversation's refresh every 15 s on the virtual app clock.
#include <gtest/gtest.h>

#include "app/account/screens/tickets/support_tickets_state.h"
#include "tests/app/account/service/service_test_support.h"

namespace tarvolen::account::testing {
namespace {

// Runs the ticket states without any QML and judges them by what they leave behind: requests in
// the panel's log, notices and opened ids recorded through hooks, and lines in the app log. The
// list state gets its dialog answer from the draft field, while the conversation state loads one
// ticket and reloads it after a reply, after closing and on a timer. Both fetches share this path
// and differ only in the id query, so routes and counts have to keep them apart.
const std::string kList = "/api/v1/user/ticket/fetch";

class TicketsTest : public ServiceSessionTest {
 protected:
  // The conversation was built over the container, so it goes before the base class destroys that.
  // The app clock is put back last, because it may point at this fixture's clock member, which
  // dies with the fixture, and whatever still runs during teardown should find a valid one.
  void TearDown() override {
    conversation.reset();
    ServiceSessionTest::TearDown();
    state::setAppClock(nullptr);
  }
  SupportTicketsPageState::Hooks listHooks() {
    SupportTicketsPageState::Hooks h;
    h.notice = [this](QString t) { notices.push_back(t.toStdString()); };
    h.askTicket = [this]() -> QCoro::Task<std::optional<TicketDraft>> {
      // Takes the draft out as it is used, so one draft serves one create flow; a flow started
      // without a new one sees nullopt, which stands for a cancelled dialog.
      auto d = std::exchange(draft, std::nullopt);
      co_return d;
    };
    h.openConversation = [this](std::int64_t id) -> QCoro::Task<void> {
      opened.push_back(id);
      co_return;
    };
    return h;
  }
  void openConversation(std::int64_t id) {
    SupportTicketPageState::Hooks h;
    h.notice = [this](QString t) { notices.push_back(t.toStdString()); };
    conversation = std::make_unique<SupportTicketPageState>(*c, id, h);
  }
  // Comparing the query as well keeps the list's own fetches, which have the same path, out of the
  // count. The comparison adds 0 or 1 per request.
  std::size_t fetchesOf(const std::string& query) const {
    std::size_t n = 0;
    for (const auto& r : panel_.log()) n += r.path == kList && r.query == query;
    return n;
  }
  // Returns at once if no refresh has started, so a true result does not prove that one ran; the
  // tests count requests afterwards. It needs an open conversation.
  bool idle() {
    return tarvolen::testing::waitFor([&] { return !conversation->refreshing(); });
  }
  // Messages alternate: even ones come from staff, odd ones are the user's own with an empty
  // user_id, and none has a date. For example ticket(0, 2) is an open ticket with m0 from staff
  // and m1 from the user. Different counts let a test tell a new answer from an old one.
  static std::string ticket(int status, int messages) {
    std::string list;
    for (int i = 0; i < messages; ++i)
      list += std::string(i ? "," : "") + R"({"user_id":")" + (i % 2 ? "" : "staff") + R"(","message":"m)" +
              std::to_string(i) + R"(","is_me":)" + (i % 2 ? "true" : "false") + "}";
    return R"({"id":7,"subject":"VPN down","status":)" + std::to_string(status) + R"(,"message":[)" + list + "]}";
  }
  state::VirtualClock clock;
  std::optional<TicketDraft> draft;
  std::vector<std::string> notices;
  std::vector<std::int64_t> opened;
  std::unique_ptr<SupportTicketPageState> conversation;
};

TEST_F(TicketsTest, TheListShowsEachTicketsStatusInThePanelsOrder) {
  // The reply status matters only while the ticket is open: 0 with 1 awaits a reply, 0 with 0 is
  // open, and 2 is closed although its reply_status is 1.
  panel_.route("GET", kList, ok(R"([{"id":1,"subject":"a","status":0,"reply_status":1},
      {"id":2,"subject":"b","status":0,"reply_status":0},
      {"id":3,"subject":"c","status":2,"reply_status":1,"created_at":"2026-05-31 10:00:00"}])"));
  signIn();
  SupportTicketsPageState page(*c, listHooks());
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page.body() == "list"; }));
  const auto t = page.tickets();
  ASSERT_EQ(t.size(), 3);
  EXPECT_EQ(t[0].toMap()["status"].toString(), "Awaiting reply");
  EXPECT_EQ(t[1].toMap()["status"].toString(), "Open");
  EXPECT_EQ(t[2].toMap()["status"].toString(), "Closed");
  EXPECT_TRUE(t[2].toMap()["closed"].toBool());
  EXPECT_EQ(t[2].toMap()["date"].toString(), "2026-05-31");
  EXPECT_EQ(t[0].toMap()["date"].toString(), "");
  page.openTicket(3);
  EXPECT_EQ(opened, std::vector<std::int64_t>{3});

  panel_.route("GET", kList, ok("[]"));
  page.retry();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page.body() == "empty"; }));
}

TEST_F(TicketsTest, CreatingSendsTheTrimmedTextsAndReloadsTheListOrShowsTheFailure) {
  panel_.route("GET", kList, ok("[]"));
  panel_.route("POST", "/api/v1/user/ticket/save", ok("true"));
  signIn();
  SupportTicketsPageState page(*c, listHooks());
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page.body() == "empty"; }));
  EXPECT_FALSE(canSubmitTicket("   ", "text"));
  EXPECT_FALSE(canSubmitTicket("subject", "\n "));
  EXPECT_TRUE(canSubmitTicket(" s ", "m"));

  // Cancelled: nothing sent.
  auto none = start(page.runCreateFlow());
  ASSERT_TRUE(finish(none));
  EXPECT_EQ(panel_.count("POST", "/api/v1/user/ticket/save"), 0u);

  // Counted before the flow starts, so that the reload after a successful save shows up as exactly
  // one request more.
  const std::size_t lists = panel_.count("GET", kList);
  draft = TicketDraft{"  No traffic ", "\tSince today.\n", 0};
  auto made = start(page.runCreateFlow());
  ASSERT_TRUE(finish(made));
  EXPECT_EQ(notices, std::vector<std::string>{"Ticket created"});
  EXPECT_EQ(requestsTo("/api/v1/user/ticket/save").at(0).body,
            R"({"subject":"No traffic","message":"Since today.","level":0})");
  ASSERT_TRUE(tarvolen::testing::requestsArrive(panel_, kList, lists + 1));

  panel_.route("POST", "/api/v1/user/ticket/save", answerWith(422, R"({"message":"Too many open tickets"})"));
  draft = TicketDraft{"s", "m", 2};
  // The rejected save still reaches the panel, which is why its body is the second one in the log;
  // the notice is the message from the 422 answer.
  auto failed = start(page.runCreateFlow());
  ASSERT_TRUE(finish(failed));
  EXPECT_EQ(notices.back(), "Too many open tickets");
  EXPECT_EQ(requestsTo("/api/v1/user/ticket/save").at(1).body, R"({"subject":"s","message":"m","level":2})");
}

TEST_F(TicketsTest, RepliesAreSentTrimmedKeptOnFailureAndClosingShowsTheTicketClosed) {
  panel_.route("GET", kList + "?id=7", ok(ticket(0, 2)));
  panel_.route("GET", kList, ok("[]"));
  panel_.route("POST", "/api/v1/user/ticket/reply", answerWith(500, R"({"message":"Reply rejected"})"));
  signIn();
  openConversation(7);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return conversation->body() == "ticket"; }));
  EXPECT_EQ(conversation->subject(), "VPN down");
  EXPECT_FALSE(conversation->closed());
  const auto m = conversation->messages();
  ASSERT_EQ(m.size(), 2);
  EXPECT_EQ(m[0].toMap()["userId"].toString(), "staff");
  EXPECT_FALSE(m[0].toMap()["isMe"].toBool());
  EXPECT_EQ(m[1].toMap()["userId"].toString(), "");
  EXPECT_EQ(m[1].toMap()["date"].toString(), "");

  conversation->setReplyText("   ");
  auto blank = start(conversation->sendReplyNow());
  // Checked before finish(): a blank reply must not even begin sending, whereas the real one below
  // is already marked as sending at this point.
  EXPECT_FALSE(conversation->sending());
  ASSERT_TRUE(finish(blank));
  EXPECT_EQ(panel_.count("POST", "/api/v1/user/ticket/reply"), 0u);

  conversation->setReplyText(" It still fails. ");
  auto failed = start(conversation->sendReplyNow());
  EXPECT_TRUE(conversation->sending());
  ASSERT_TRUE(finish(failed));
  EXPECT_FALSE(conversation->sending());
  EXPECT_EQ(notices, std::vector<std::string>{"Reply rejected"});
  EXPECT_EQ(conversation->replyText(), " It still fails. ");

  panel_.route("POST", "/api/v1/user/ticket/reply", ok("true"));
  panel_.route("GET", kList + "?id=7", ok(ticket(0, 3)));
  // The text is not set again: the failed attempt left it in the field with its spaces, and only
  // the request body is trimmed.
  auto sent = start(conversation->sendReplyNow());
  ASSERT_TRUE(finish(sent));
  EXPECT_EQ(conversation->replyText(), "");
  EXPECT_EQ(requestsTo("/api/v1/user/ticket/reply").back().body, R"({"id":7,"message":"It still fails."})");
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return conversation->messages().size() == 3; }));

  panel_.route("POST", "/api/v1/user/ticket/close", ok("true"));
  // Routed before closing, so the reload meets the closed ticket. The empty message list can come
  // only from this new answer, which shows that the conversation was fetched again.
  panel_.route("GET", kList + "?id=7", ok(ticket(1, 0)));
  auto closing = start(conversation->closeTicketNow());
  ASSERT_TRUE(finish(closing));
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return conversation->closed(); }));
  EXPECT_TRUE(conversation->messages().isEmpty());
  EXPECT_EQ(requestsTo("/api/v1/user/ticket/close").at(0).body, R"({"id":7})");
}

TEST_F(TicketsTest, AnOpenConversationRefreshesEvery15SecondsAndLogsNewCountsOnly) {
  panel_.route("GET", kList + "?id=7", ok(ticket(0, 2)));
  panel_.route("GET", kList, ok("[]"));
  signIn();
  // Set before the conversation is made, so that its refresh timer runs on the virtual clock and
  // time passes only through advance().
  state::setAppClock(&clock);
  openConversation(7);
  ASSERT_TRUE(tarvolen::testing::requestsArrive(panel_, kList, 1));
  ASSERT_TRUE(idle());
  EXPECT_EQ(fetchesOf("id=7"), 1u);
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(idle());
  EXPECT_EQ(fetchesOf("id=7"), 2u);
  panel_.route("GET", kList + "?id=7", ok(ticket(0, 3)));
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(idle());
  clock.advance(std::chrono::seconds(10));
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(fetchesOf("id=7"), 3u);  // at 0, 15 and 30 s
  // Two fetches returned 2 messages, at 0 and 15 s, yet there is one line, because an unchanged
  // count is not logged again.
  EXPECT_EQ(linesWith("Panel ticket refreshed: id=7, messages=2"), 1u);
  EXPECT_EQ(linesWith("Panel ticket refreshed: id=7, messages=3"), 1u);
  // A failed refresh is only logged; closing the sheet ends the timer.
  panel_.route("GET", kList + "?id=7", answerWith(500, "{}"));
  // The clock stood at 40 s, so 5 s more reaches the refresh due at 45 s, the fourth fetch.
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(idle());
  EXPECT_EQ(linesWith("Panel ticket background refresh failed: PanelApiError"), 1u);
  EXPECT_TRUE(notices.empty());
  conversation.reset();
  clock.advance(std::chrono::seconds(60));
  // A minute would hold four more refreshes; the pump gives a stray request real time to arrive
  // before the count is compared with the earlier 4.
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(fetchesOf("id=7"), 4u);
}

}  // namespace
}  // namespace tarvolen::account::testing
