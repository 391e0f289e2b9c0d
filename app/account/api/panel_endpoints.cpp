/*
 * Turns the panel's endpoints into coroutines that build a query or body, send it through the
 * client and read the unwrapped answer into a record. The client arrives as a shared_ptr by value,
 * so the coroutine frame keeps it alive while the request is pending. Calls under /user/ ask for
 * authentication and need an auth value set in the client beforehand; the guest and passport calls
 * do not. A login token is only returned here, and storing it is left to the caller.
 */
#include "app/account/api/panel_endpoints.h"

#include <array>
#include <cmath>
#include <regex>

#include "app/account/api/panel_api_client.h"
#include "app/account/api/panel_error.h"
#include "app/account/api/panel_json.h"

namespace tarvolen::account {

namespace {

using boost::json::object;
using boost::json::value;

// The two spellings of one billing period: `key` is a field of the plan itself and also names the
// period in the result, `alias` is a field of the nested "prices" object.
struct PeriodRow {
  const char* key;
  const char* alias;
};
// The row order is the order of the prices in every PanelPlan.
constexpr std::array<PeriodRow, 8> kPeriods{{{"month_price", "monthly"},
                                             {"quarter_price", "quarterly"},
                                             {"half_year_price", "half_yearly"},
                                             {"year_price", "yearly"},
                                             {"two_year_price", "two_yearly"},
                                             {"three_year_price", "three_yearly"},
                                             {"onetime_price", "onetime"},
                                             {"reset_price", "reset_traffic"}}};

std::string text(const object& o, std::string_view key) { return textOf(entryOf(o, key)); }

// Keeps "not sent" apart from 0, which coerceInt alone could not show; a plan without a
// "speed_limit" gets none, not a limit of 0.
std::optional<std::int64_t> optionalInt(const object& o, std::string_view key) {
  if (isAbsent(o, key)) return std::nullopt;
  return coerceInt(entryOf(o, key));
}

// A price value as a number, or none.
std::optional<double> priceValue(const value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  // Text such as "9.90" counts as a price too; booleans, null, arrays and objects do not.
  if (v.is_string()) return parseFiniteDouble(v.get_string());
  return std::nullopt;
}

// Rounds instead of cutting off, because 19.99 * 100 is 1998.9999999999998 as a double and must
// become 1999.
std::optional<std::int64_t> cents(double amount) {
  const double r = std::round(amount);
  // The constant is 2^63, the first double too large for int64, and casting it would be undefined.
  // The lower end is not tested, so callers must drop negative amounts first, as planFromJson
  // does.
  if (!std::isfinite(r) || r >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// Accepts lower-case names only, so the input has to go through trimmedDomain first. Each label
// has 1 to 63 characters and no hyphen at either end.
bool isHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  static const std::regex label("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  std::size_t start = 0, labels = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string part = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty label fails here, which rejects "a..com", ".com" and a name with a trailing dot.
    if (!std::regex_match(part, label)) return false;
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A single label such as "localhost" is not enough for an e-mail domain.
  return labels >= 2;
}

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Brings the spellings of a mail suffix to one form, so that repeats can be found by plain
// comparison: " @Example.COM " becomes "example.com".
std::string trimmedDomain(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  s = s.substr(b, e - b);
  std::size_t at = 0;
  while (at < s.size() && s[at] == '@') ++at;
  return lowered(s.substr(at));
}

object body(std::initializer_list<std::pair<std::string_view, value>> entries) {
  object o;
  // emplace leaves an existing key alone, so the first of two equal keys would win.
  for (const auto& [k, v] : entries) o.emplace(k, v);
  return o;
}

}  // namespace

GuestConfig guestConfigFromJson(const value& answer, const PanelApiClient& client) {
  const object& o = asJsonObject(answer);
  GuestConfig g;
  g.emailVerify = coerceBool(entryOf(o, "is_email_verify"));
  g.inviteForce = coerceBool(entryOf(o, "is_invite_force"));
  // "is_recaptcha" is read only when "is_captcha" is absent; a present "is_captcha" decides even
  // when it is false.
  const value& captcha = !isAbsent(o, "is_captcha") ? entryOf(o, "is_captcha") : entryOf(o, "is_recaptcha");
  g.captcha = coerceBool(captcha);
  g.resetCaptcha = g.captcha;
  // The panel sends the opposite sense, so the flag is turned round here.
  g.registrationOpen = !coerceBool(entryOf(o, "stop_register"));
  g.appUrl = text(o, "app_url");
  g.tosUrl = text(o, "tos_url");
  // The logo may be a relative path, which is why this reader needs the client: it resolves the
  // path against a panel host.
  g.logoUrl = client.resolvePanelAssetUrl(text(o, "logo"));
  g.emailWhitelistSuffixes = parseDomainList(entryOf(o, "email_whitelist_suffix"));
  return g;
}

PanelAuthToken authTokenFromJson(const value& answer) {
  // The NUL in the search set counts only because the length 3 is given; without it the string
  // would end after the line feed.
  std::string auth = text(asJsonObject(answer), "auth_data");
  // It becomes a header: a line break or NUL in it would end the header early.
  if (auth.empty() || auth.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw PanelApiError("Xboard returned an empty login token", {}, {}, PanelApiFailureType::invalidResponse);
  return PanelAuthToken{std::move(auth)};
}

PanelUser panelUserFromJson(const value& answer) {
  const object& o = asJsonObject(answer);
  PanelUser u;
  u.email = text(o, "email");
  u.balance = coerceInt(entryOf(o, "balance"));
  u.commissionBalance = coerceInt(entryOf(o, "commission_balance"));
  u.planId = optionalInt(o, "plan_id");
  u.expiredAt = coerceDateTime(entryOf(o, "expired_at"));
  u.remindExpire = coerceBool(entryOf(o, "remind_expire"));
  u.remindTraffic = coerceBool(entryOf(o, "remind_traffic"));
  u.discount = coerceInt(entryOf(o, "discount"));
  u.createdAt = coerceDateTime(entryOf(o, "created_at"));
  u.lastLoginAt = coerceDateTime(entryOf(o, "last_login_at"));
  return u;
}

PanelSubscription panelSubscriptionFromJson(const value& answer) {
  const object& o = asJsonObject(answer);
  PanelSubscription s;
  s.subscribeUrl = text(o, "subscribe_url");
  s.upload = coerceInt(entryOf(o, "u"));
  s.download = coerceInt(entryOf(o, "d"));
  s.transferEnable = coerceInt(entryOf(o, "transfer_enable"));
  s.expiredAt = coerceDateTime(entryOf(o, "expired_at"));
  s.nextResetAt = coerceDateTime(entryOf(o, "next_reset_at"));
  // An absent or empty plan leaves `plan` unset instead of filling it with a plan made of
  // defaults.
  const object& plan = asJsonObject(entryOf(o, "plan"));
  if (!plan.empty()) s.plan = planFromJson(plan);
  s.enabled = !coerceBool(entryOf(o, "banned"));
  return s;
}

// Reads both price layouts. Amounts under the plan's own keys are already in cents, those under
// "prices" are in whole units and are multiplied by 100: {"month_price": 999} and {"prices":
// {"monthly": 9.99}} both give 999 for "month_price".
PanelPlan planFromJson(const object& o) {
  const object& prices = asJsonObject(entryOf(o, "prices"));
  PanelPlan p;
  for (const auto& row : kPeriods) {
    // The mere presence of the own key decides, so {"month_price": null} means the period is not
    // offered, even if "prices" has a "monthly" entry.
    const bool own = o.contains(row.key);
    const auto amount = priceValue(own ? entryOf(o, row.key) : entryOf(prices, row.alias));
    // A bad amount drops only its own period; zero is kept as a valid price.
    if (!amount || *amount < 0 || !std::isfinite(*amount)) continue;
    const auto c = cents(own ? *amount : *amount * 100);
    if (!c) continue;
    p.prices.push_back(PlanPrice{row.key, *c, 1, ""});
  }
  p.id = coerceInt(entryOf(o, "id"));
  p.name = text(o, "name");
  p.content = text(o, "content");
  p.transferEnable = coerceInt(entryOf(o, "transfer_enable"));
  p.speedLimit = optionalInt(o, "speed_limit");
  p.deviceLimit = optionalInt(o, "device_limit");
  // The fallback is true, so a plan without a "sell" field stays in the list that fetchPanelPlans
  // filters.
  p.sell = coerceBool(entryOf(o, "sell"), true);
  return p;
}

// Takes an array or one separated text. "@A.com, b.org;a.com" is split into three pieces and gives
// "a.com" and "b.org", in order of first appearance. Array items are not split further, and other
// value types give an empty list.
std::vector<std::string> parseDomainList(const value& v) {
  std::vector<std::string> items;
  if (v.is_array()) {
    for (const auto& item : v.get_array()) items.push_back(textOf(item));
  } else if (v.is_string()) {
    static const std::regex separators("[,;\\s]+");
    const std::string s(v.get_string());
    // Index -1 yields the pieces between separators. A leading separator yields an empty piece,
    // which isHostName drops later.
    for (std::sregex_token_iterator it(s.begin(), s.end(), separators, -1), end; it != end; ++it)
      items.push_back(*it);
  }
  std::vector<std::string> out;
  for (auto& item : items) {
    std::string d = trimmedDomain(std::move(item));
    if (isHostName(d) && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
  }
  return out;
}

QCoro::Task<GuestConfig> fetchGuestConfig(PanelApiClientPtr client) {
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/guest/comm/config");
  co_return guestConfigFromJson(answer, *client);
}

QCoro::Task<PanelAuthToken> panelLogin(PanelApiClientPtr client, std::string email, std::string password) {
  auto b = body({{"email", value(email)}, {"password", value(password)}});
  auto answer = co_await client->sendPanelRequest("POST", "/api/v1/passport/auth/login", std::nullopt, std::move(b));
  co_return authTokenFromJson(answer);
}

QCoro::Task<PanelAuthToken> panelRegister(PanelApiClientPtr client, std::string email, std::string emailCode,
                                          std::string inviteCode, std::string password) {
  auto b = body({{"email", value(email)}, {"password", value(password)}});
  // The optional codes are left out when empty, so the panel sees a missing field and not an empty
  // one.
  if (!emailCode.empty()) b.emplace("email_code", emailCode);
  if (!inviteCode.empty()) b.emplace("invite_code", inviteCode);
  auto answer =
      co_await client->sendPanelRequest("POST", "/api/v1/passport/auth/register", std::nullopt, std::move(b));
  co_return authTokenFromJson(answer);
}

QCoro::Task<void> panelResetPassword(PanelApiClientPtr client, std::string email, std::string emailCode,
                                     std::string password) {
  // Unlike in panelRegister, the code is part of every reset request, even when empty.
  auto b = body({{"email", value(email)}, {"password", value(password)}, {"email_code", value(emailCode)}});
  co_await client->sendPanelRequest("POST", "/api/v1/passport/auth/forget", std::nullopt, std::move(b));
}

QCoro::Task<void> sendEmailCode(PanelApiClientPtr client, std::string email) {
  auto b = body({{"email", value(email)}});
  co_await client->sendPanelRequest("POST", "/api/v1/passport/comm/sendEmailVerify", std::nullopt, std::move(b));
}

QCoro::Task<PanelUser> fetchPanelUser(PanelApiClientPtr client) {
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/user/info", std::nullopt, std::nullopt, true);
  co_return panelUserFromJson(answer);
}

QCoro::Task<PanelSubscription> fetchPanelSubscription(PanelApiClientPtr client) {
  auto answer =
      co_await client->sendPanelRequest("GET", "/api/v1/user/getSubscribe", std::nullopt, std::nullopt, true);
  co_return panelSubscriptionFromJson(answer);
}

QCoro::Task<std::vector<PanelPlan>> fetchPanelPlans(PanelApiClientPtr client) {
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/user/plan/fetch", std::nullopt, std::nullopt, true);
  std::vector<PanelPlan> plans;
  // An answer that is not a list counts as no plans, not as a failure.
  if (!answer.is_array()) co_return plans;
  for (const auto& item : answer.get_array()) {
    PanelPlan p = planFromJson(asJsonObject(item));
    if (p.sell) plans.push_back(std::move(p));
  }
  co_return plans;
}

// Uses the list's path with an "id" query and expects one object back. "sell" is not checked, so a
// plan taken off sale can still be loaded by its id.
QCoro::Task<PanelPlan> requestPlanById(PanelApiClientPtr client, std::int64_t id) {
  auto query = body({{"id", value(id)}});
  auto answer = co_await client->sendPanelRequest("GET", "/api/v1/user/plan/fetch", std::move(query), std::nullopt, true);
  const object& o = asJsonObject(answer);
  if (o.empty()) throw PanelApiError("Xboard returned an empty plan");
  co_return planFromJson(o);
}

QCoro::Task<std::vector<LoginDevice>> fetchLoginDevices(PanelApiClientPtr client) {
  auto answer =
      co_await client->sendPanelRequest("GET", "/api/v1/user/getActiveSession", std::nullopt, std::nullopt, true);
  std::vector<LoginDevice> devices;
  if (!answer.is_array()) co_return devices;
  for (const auto& item : answer.get_array()) {
    std::string id = text(asJsonObject(item), "id");
    // An entry without an id is skipped.
    if (!id.empty()) devices.push_back(LoginDevice{std::move(id)});
  }
  co_return devices;
}

QCoro::Task<PanelStats> fetchPanelStats(PanelApiClientPtr client) {
  co_await client->sendPanelRequest("GET", "/api/v1/user/getStat", std::nullopt, std::nullopt, true);
  co_return PanelStats{};
}

QCoro::Task<std::string> resetSubscriptionUrl(PanelApiClientPtr client) {
  auto answer =
      co_await client->sendPanelRequest("GET", "/api/v1/user/resetSecurity", std::nullopt, std::nullopt, true);
  // The unwrapped answer is itself the URL text, not an object holding it.
  std::string url = textOf(answer);
  if (url.empty()) throw PanelApiError("Xboard returned an empty subscription URL");
  co_return url;
}

// The new password comes before the old one; both are strings, so swapped arguments would still
// compile.
QCoro::Task<void> changePanelPassword(PanelApiClientPtr client, std::string newPassword, std::string oldPassword) {
  auto b = body({{"old_password", value(oldPassword)}, {"new_password", value(newPassword)}});
  co_await client->sendPanelRequest("POST", "/api/v1/user/changePassword", std::nullopt, std::move(b), true);
}

QCoro::Task<void> updateReminders(PanelApiClientPtr client, bool remindExpire, bool remindTraffic) {
  // The flags go out as the numbers 1 and 0, not as JSON booleans.
  auto b = body({{"remind_expire", value(remindExpire ? 1 : 0)}, {"remind_traffic", value(remindTraffic ? 1 : 0)}});
  co_await client->sendPanelRequest("POST", "/api/v1/user/update", std::nullopt, std::move(b), true);
}

}  // namespace tarvolen::account
