// Any JSON as a panel answer for the service screens: the readers never fail; withdrawal methods are trimmed, not
// empty and without repeats, enabled only with some, at the fixed minimum; a commission page keeps its page and
// size, and without a total of its own counts at least its items; every list holds one record per list item; an
// article without a category of its own takes the caller's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include <QString>
#include <boost/json/parse.hpp>

#include "app/account/api/panel_json.h"
#include "app/account/api/service_endpoints.h"

namespace ac = tarvolen::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  const auto& object = ac::asJsonObject(value);

  const ac::WithdrawConfig w = ac::withdrawConfigFromJson(value);
  if (w.minimumAmount != ac::kWithdrawMinimumAmount) std::abort();
  if (w.withdrawEnabled && w.methods.empty()) std::abort();
  std::set<std::string> seen;
  for (const auto& m : w.methods) {
    if (m.empty() || !seen.insert(m).second) std::abort();
    if (QString::fromStdString(m).trimmed().toStdString() != m) std::abort();
  }

  const ac::CommissionPage page = ac::commissionPageFromJson(value, 3, 10);
  if (page.current != 3 || page.pageSize != 10) std::abort();
  if (!object.contains("total") && page.total < static_cast<std::int64_t>(page.items.size()) &&
      !(object.contains("data") && object.at("data").is_object()))
    std::abort();

  const auto tickets = ac::ticketsFromJson(value);
  if (value.is_array() ? tickets.size() != value.get_array().size() : !tickets.empty()) std::abort();
  const ac::SupportTicket t = ac::ticketFromJson(object);
  const auto* messages = object.if_contains("message");
  if (messages && messages->is_array() ? t.messages.size() != messages->get_array().size() : !t.messages.empty())
    std::abort();

  std::size_t articles = 0;
  for (const auto& [key, list] : object)
    if (list.is_array()) articles += list.get_array().size();
  if (ac::knowledgeListFromJson(value).size() != articles) std::abort();
  const ac::KnowledgeArticle article = ac::knowledgeFromJson(object, "fallback");
  if ((!object.contains("category") || object.at("category").is_null()) && article.category != "fallback")
    std::abort();

  ac::noticeFromJson(object);
  const auto log = ac::trafficLogFromJson(value);
  if (value.is_array() ? log.size() != value.get_array().size() : !log.empty()) std::abort();
  const ac::InviteOverview invite = ac::inviteOverviewFromJson(value);
  if (invite.stat.size() != 5) std::abort();
  return 0;
}
