/*
 * Turns the panel's JSON answers into plain records and wraps each service call in a coroutine. A
 * fetch function builds its query, awaits sendPanelRequest and hands the answer to a reader, which
 * does no network work and can be called alone. List readers pass each array item through
 * asJsonObject to the reader of one record, so an item that is not an object still yields a
 * record, filled with defaults. The coroutines take the client and texts by value, so these live
 * in the coroutine frame while a request is pending. No state is kept here between calls.
 */
#include "app/account/api/service_endpoints.h"

#include <algorithm>

#include <QString>

#include "app/account/api/panel_api_client.h"
#include "app/account/api/panel_json.h"

namespace tarvolen::account {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

std::string fieldText(const object& o, std::string_view key) { return textOf(entryOf(o, key)); }

// The first of `keys` that is present and not null, else null.
const value& firstPresentOf(const object& o, std::initializer_list<std::string_view> keys) {
  // Presence decides, not truth: with {"pinned": false, "is_top": true} the keys pinned,
  // is_pinned, is_top give false, because the search stops at pinned. The reference points into
  // `o`, so it must not outlive that object.
  for (auto k : keys)
    if (!isAbsent(o, k)) return entryOf(o, k);
  return entryOf(o, "");
}

// Goes through QString so that Unicode white space is stripped too, not just ASCII blanks.
std::string trimmedText(const std::string& s) { return qtText(s).trimmed().toStdString(); }

// Serves both as the query of a GET and as the body of a POST; callers add further keys to it.
object idObject(std::int64_t id) {
  object o;
  o.emplace("id", id);
  return o;
}

}  // namespace

InviteOverview inviteOverviewFromJson(const value& answer) {
  const object& o = asJsonObject(answer);
  InviteOverview out;
  const value& stat = entryOf(o, "stat");
  if (stat.is_array()) {
    const array& a = stat.get_array();
    // Bounded by both sizes: a short array leaves the remaining slots at 0 and extra entries are
    // ignored. [3, 1200] gives {3, 1200, 0, 0, 0}, and a mistyped entry becomes 0 without shifting
    // the ones after it.
    for (std::size_t i = 0; i < out.stat.size() && i < a.size(); ++i) out.stat[i] = coerceInt(a[i]);
  }
  const value& codes = entryOf(o, "codes");
  if (codes.is_array())
    for (const value& item : codes.get_array()) {
      const object& c = asJsonObject(item);
      out.codes.push_back(InviteCode{fieldText(c, "code"), coerceDateTime(entryOf(c, "created_at"))});
    }
  return out;
}

CommissionRecord commissionRecordFromJson(const object& r) {
  return CommissionRecord{fieldText(r, "trade_no"), coerceInt(entryOf(r, "order_amount")),
                          coerceInt(entryOf(r, "get_amount")), coerceDateTime(entryOf(r, "created_at"))};
}

// Accepts two shapes: the records directly under "data", or a nested object that holds its own
// "data" array and "total". `current` and `pageSize` are what the caller asked for and are copied
// to the page, not read from the answer.
CommissionPage commissionPageFromJson(const value& body, std::int64_t current, std::int64_t pageSize) {
  const object& o = asJsonObject(body);
  const value& data = entryOf(o, "data");
  // Stays null when neither shape fits, which gives a page without records. Otherwise it points
  // into `body`, so nothing is copied before the records are read.
  const array* items = nullptr;
  std::int64_t t = 0;
  if (data.is_array()) {
    items = &data.get_array();
  } else if (data.is_object()) {
    const value& inner = entryOf(data.get_object(), "data");
    if (inner.is_array()) items = &inner.get_array();
    t = coerceInt(entryOf(data.get_object(), "total"));
  }
  CommissionPage page;
  if (items)
    for (const value& item : *items) page.items.push_back(commissionRecordFromJson(asJsonObject(item)));
  // Picks the fallback for the total. A nested total below 1 gives way to the number of records
  // read, and a usable outer "total" wins over both. Three records with a nested total of 40 give
  // 40; with no total at all they give 3.
  if (t < 1) t = static_cast<std::int64_t>(page.items.size());
  page.total = coerceInt(entryOf(o, "total"), t);
  page.current = current;
  page.pageSize = pageSize;
  return page;
}

// Methods come as an array or as one comma-separated text, and both forms are first split into
// `parts` so that trimming and removal of duplicates happen in one place. The text "a, b,,a" gives
// the parts "a", " b", "" and "a", and in the end the methods a and b.
WithdrawConfig withdrawConfigFromJson(const value& answer) {
  const object& o = asJsonObject(answer);
  std::vector<std::string> parts;
  const value& m = entryOf(o, "withdraw_methods");
  if (m.is_array()) {
    for (const value& item : m.get_array()) parts.push_back(textOf(item));
  } else if (m.is_string()) {
    const std::string all(m.get_string());
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = all.find(',', from);
      // The piece after the last comma, or the whole text when there is none, is added before the
      // loop ends. An empty text therefore gives one empty part, which is dropped below.
      parts.push_back(all.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  WithdrawConfig out;
  for (const auto& p : parts) {
    std::string t = trimmedText(p);
    // Keeps the first occurrence, so the panel's order is preserved. The comparison is made after
    // trimming and is case-sensitive.
    if (t.empty() || std::find(out.methods.begin(), out.methods.end(), t) != out.methods.end()) continue;
    out.methods.push_back(std::move(t));
  }
  // A missing "withdraw_close" counts as open, but without at least one method withdrawal stays
  // disabled. This must run after the methods are collected.
  out.withdrawEnabled = !coerceBool(entryOf(o, "withdraw_close")) && !out.methods.empty();
  // A fixed amount from the records header; the answer has no say in it.
  out.minimumAmount = kWithdrawMinimumAmount;
  return out;
}

SupportTicket ticketFromJson(const object& t) {
  SupportTicket out;
  out.id = coerceInt(entryOf(t, "id"));
  out.subject = fieldText(t, "subject");
  // Any number other than 0 sets the flag, not just 1; a missing status leaves it false.
  out.statusFlag = coerceInt(entryOf(t, "status")) != 0;
  out.replyStatusFlag = coerceInt(entryOf(t, "reply_status")) != 0;
  out.createdAt = coerceDateTime(entryOf(t, "created_at"));
  // Without a "message" array the ticket is still complete, only with no messages.
  const value& messages = entryOf(t, "message");
  if (messages.is_array())
    for (const value& item : messages.get_array()) {
      const object& m = asJsonObject(item);
      out.messages.push_back(TicketMessage{fieldText(m, "user_id"), fieldText(m, "message"), coerceBool(entryOf(m, "is_me")),
                                           coerceDateTime(entryOf(m, "created_at"))});
    }
  return out;
}

// An answer that is not an array gives an empty list, so a caller can't tell it from a user
// without tickets.
std::vector<SupportTicket> ticketsFromJson(const value& answer) {
  std::vector<SupportTicket> out;
  if (answer.is_array())
    for (const value& item : answer.get_array()) out.push_back(ticketFromJson(asJsonObject(item)));
  return out;
}

// The article's own category wins, and the passed one fills in only when the key is missing or
// null. The text is looked up under "body" first, then "content", the reverse of noticeFromJson.
KnowledgeArticle knowledgeFromJson(const object& a, const std::string& category) {
  KnowledgeArticle out;
  out.id = coerceInt(entryOf(a, "id"));
  out.category = isAbsent(a, "category") ? category : fieldText(a, "category");
  out.title = fieldText(a, "title");
  out.body = isAbsent(a, "body") ? fieldText(a, "content") : fieldText(a, "body");
  return out;
}

// The category is the map key and applies to each article in its list. Entries whose value is not
// an array are skipped, so other fields in the same object do no harm.
std::vector<KnowledgeArticle> knowledgeListFromJson(const value& answer) {
  std::vector<KnowledgeArticle> out;
  for (const auto& [key, list] : asJsonObject(answer)) {
    if (!list.is_array()) continue;
    const std::string category(key);
    for (const value& item : list.get_array()) out.push_back(knowledgeFromJson(asJsonObject(item), category));
  }
  return out;
}

PanelNotice noticeFromJson(const object& n) {
  PanelNotice out;
  out.id = coerceInt(entryOf(n, "id"));
  out.title = fieldText(n, "title");
  // The fallback depends on the key being absent, not on an empty text: "content": "" stays empty
  // even when "body" has words.
  out.content = isAbsent(n, "content") ? fieldText(n, "body") : fieldText(n, "content");
  out.imageUrl = isAbsent(n, "img_url") ? fieldText(n, "image_url") : fieldText(n, "img_url");
  out.pinned = coerceBool(firstPresentOf(n, {"pinned", "is_pinned", "is_top", "top"}));
  out.popup = coerceBool(firstPresentOf(n, {"popup", "is_popup", "show_popup"}));
  out.createdAt = coerceDateTime(entryOf(n, "created_at"));
  return out;
}

TrafficLogEntry trafficLogEntryFromJson(const object& r) {
  // The rate defaults to 1.0, the neutral factor, because 0 would read as traffic that costs
  // nothing.
  return TrafficLogEntry{coerceInt(entryOf(r, "u")), coerceInt(entryOf(r, "d")),
                         coerceDouble(entryOf(r, "server_rate"), 1.0), coerceDateTime(entryOf(r, "record_at"))};
}

std::vector<TrafficLogEntry> trafficLogFromJson(const value& answer) {
  std::vector<TrafficLogEntry> out;
  if (answer.is_array())
    for (const value& item : answer.get_array()) out.push_back(trafficLogEntryFromJson(asJsonObject(item)));
  return out;
}

QCoro::Task<InviteOverview> fetchInviteOverview(PanelApiClientPtr client) {
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/user/invite/fetch", std::nullopt, std::nullopt, true);
  co_return inviteOverviewFromJson(answer);
}

// The answer is dropped, so a caller that wants to show the codes afterwards has to call
// fetchInviteOverview.
QCoro::Task<void> saveInviteCode(PanelApiClientPtr client) {
  co_await client->sendPanelRequest("GET", "/api/v1/user/invite/save", std::nullopt, std::nullopt, true);
}

QCoro::Task<CommissionPage> fetchCommissionPage(PanelApiClientPtr client, std::int64_t pageSize,
                                                std::int64_t current) {
  // Corrected before the query is built, so the returned page reports the values that were really
  // sent. A call with page 0 and size 0 asks for, and reports, page 1 and size 10.
  if (current < 1) current = 1;
  if (pageSize < 1) pageSize = 10;
  object q;
  q.emplace("current", current);
  q.emplace("page_size", pageSize);
  // The final false asks for the whole body instead of its "data" part, since "total" may stand
  // beside "data".
  auto body = co_await client->sendPanelRequest("GET", "/api/v1/user/invite/details", std::move(q), std::nullopt,
                                                true, false);
  co_return commissionPageFromJson(body, current, pageSize);
}

QCoro::Task<WithdrawConfig> fetchWithdrawConfig(PanelApiClientPtr client) {
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/user/comm/config", std::nullopt, std::nullopt, true);
  co_return withdrawConfigFromJson(answer);
}

// `account` comes before `method`, and both are texts, so swapped arguments still compile.
QCoro::Task<void> requestWithdrawal(PanelApiClientPtr client, std::string account, std::string method) {
  object b;
  b.emplace("withdraw_method", method);
  b.emplace("withdraw_account", account);
  co_await client->sendPanelRequest("POST", "/api/v1/user/ticket/withdraw", std::nullopt, std::move(b), true);
}

QCoro::Task<void> requestCommissionTransfer(PanelApiClientPtr client, std::int64_t amount) {
  object b;
  b.emplace("transfer_amount", amount);
  co_await client->sendPanelRequest("POST", "/api/v1/user/transfer", std::nullopt, std::move(b), true);
}

QCoro::Task<std::vector<SupportTicket>> fetchSupportTickets(PanelApiClientPtr client) {
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/user/ticket/fetch", std::nullopt, std::nullopt, true);
  co_return ticketsFromJson(answer);
}

// Same path as the list call; the id in the query makes the answer one ticket object instead of an
// array. An answer that is no object gives a default ticket with id 0, not an error.
QCoro::Task<SupportTicket> fetchSupportTicket(PanelApiClientPtr client, std::int64_t id) {
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/user/ticket/fetch", idObject(id), std::nullopt, true);
  co_return ticketFromJson(asJsonObject(answer));
}

QCoro::Task<void> createSupportTicket(PanelApiClientPtr client, std::string subject, std::string message,
                                      std::int64_t level) {
  object b;
  b.emplace("subject", subject);
  b.emplace("message", message);
  b.emplace("level", level);
  co_await client->sendPanelRequest("POST", "/api/v1/user/ticket/save", std::nullopt, std::move(b), true);
}

QCoro::Task<void> replySupportTicket(PanelApiClientPtr client, std::int64_t id, std::string message) {
  object b = idObject(id);
  b.emplace("message", message);
  co_await client->sendPanelRequest("POST", "/api/v1/user/ticket/reply", std::nullopt, std::move(b), true);
}

QCoro::Task<void> closeSupportTicket(PanelApiClientPtr client, std::int64_t id) {
  co_await client->sendPanelRequest("POST", "/api/v1/user/ticket/close", std::nullopt, idObject(id), true);
}

QCoro::Task<std::vector<KnowledgeArticle>> fetchKnowledgeArticles(PanelApiClientPtr client, std::string language) {
  object q;
  q.emplace("language", language);
  auto answer =
      co_await client->sendPanelRequest("GET", "/api/v1/user/knowledge/fetch", std::move(q), std::nullopt, true);
  co_return knowledgeListFromJson(answer);
}

// Shares the list call's path, with the id added. No category is passed on, so an article that
// names none gets an empty one.
QCoro::Task<KnowledgeArticle> fetchKnowledgeArticle(PanelApiClientPtr client, std::int64_t id,
                                                    std::string language) {
  object q = idObject(id);
  q.emplace("language", language);
  auto answer =
      co_await client->sendPanelRequest("GET", "/api/v1/user/knowledge/fetch", std::move(q), std::nullopt, true);
  co_return knowledgeFromJson(asJsonObject(answer));
}

// Gathers the pages one after another, because whether to go on is known only once a page has been
// read.
QCoro::Task<std::vector<PanelNotice>> fetchAllNotices(PanelApiClientPtr client) {
  std::vector<PanelNotice> out;
  for (int page = 1; page <= kNoticePageLimit; ++page) {
    object q;
    q.emplace("current", page);
    auto body =
        co_await client->sendPanelRequest("GET", "/api/v1/user/notice/fetch", std::move(q), std::nullopt, true, false);
    // `o` and `data` refer into `body`, which is new on each pass; records must be built before
    // the pass ends.
    const object& o = asJsonObject(body);
    const value& data = entryOf(o, "data");
    const std::size_t before = out.size();
    if (data.is_array())
      for (const value& item : data.get_array()) out.push_back(noticeFromJson(asJsonObject(item)));
    // An empty page ends the loop even if "total" promises more, which avoids asking for pages up
    // to the limit.
    if (out.size() == before) break;
    // Compares the records of all pages so far: with a total of 25 and pages of 10, it stops after
    // the third. A missing total counts as 0 and ends the loop after the first page with records.
    if (static_cast<std::int64_t>(out.size()) >= coerceInt(entryOf(o, "total"))) break;
  }
  co_return out;
}

QCoro::Task<std::vector<TrafficLogEntry>> fetchTrafficLog(PanelApiClientPtr client) {
  auto answer =
      co_await client->sendPanelRequest("GET", "/api/v1/user/stat/getTrafficLog", std::nullopt, std::nullopt, true);
  co_return trafficLogFromJson(answer);
}

}  // namespace tarvolen::account
