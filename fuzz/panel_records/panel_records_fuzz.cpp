// Any JSON as a panel answer: the readers never fail but for the empty-token refusal, prices are never negative,
// kept domains are lower-case host names without repeats, the error message reader always gives a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <boost/json/parse.hpp>

#include "app/account/api/panel_api_client.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/api/panel_error.h"
#include "app/account/api/panel_json.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"

namespace ac = tarvolen::account;

// Each input is parsed once and the same value goes to every reader in turn, whatever its shape. A
// broken rule aborts, and an exception that is not caught here ends the run too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
  // Being static, the objects are built on the first input and shared by later ones.
  static int argc = 1;
  static char name[] = "fuzz_panel_records";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  static QNetworkAccessManager http;
  static tarvolen::state::VirtualClock clock;
  static tarvolen::state::AppLogger logger(&clock);
  static auto client = [] {
    ac::ServiceConfig c;
    c.apiBaseUrl = "https://panel.test";
    return std::make_shared<ac::PanelApiClient>(c, http, clock, logger);
  }();

  boost::system::error_code ec;
  const auto value = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  const ac::GuestConfig guest = ac::guestConfigFromJson(value, *client);
  if (guest.captcha != guest.resetCaptcha) std::abort();
  if (!guest.logoUrl.empty() && !guest.logoUrl.starts_with("http")) std::abort();
  std::set<std::string> seen;
  for (const auto& d : guest.emailWhitelistSuffixes) {
    // insert reports false for a repeat. With the dot and character tests, "a.test" passes, while
    // "localhost" and "A.test" abort.
    if (!seen.insert(d).second || d.find('.') == std::string::npos) std::abort();
    for (char c : d)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) std::abort();
  }
  ac::panelUserFromJson(value);
  const ac::PanelSubscription sub = ac::panelSubscriptionFromJson(value);
  const ac::PanelPlan plan = ac::planFromJson(ac::asJsonObject(value));
  // The subscription's plan is optional, so its pointer may be null and is skipped below.
  for (const auto* p : {&plan, sub.plan ? &*sub.plan : nullptr}) {
    if (!p) continue;
    for (const auto& price : p->prices)
      if (price.amount < 0 || price.quantity != 1) std::abort();
  }
  try {
    const auto token = ac::authTokenFromJson(value);
    // The length 3 keeps the NUL in the searched set; without it the string would end after
    // "\r\n".
    if (token.authData.empty() || token.authData.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      std::abort();
  } catch (const ac::PanelApiError&) {
  }
  ac::panelErrorMessage(value);
  ac::HttpFailure failure;
  failure.type = ac::HttpFailureType::badResponse;
  failure.response = ac::HttpResponse{422, value};
  const ac::PanelApiError e = ac::panelErrorFromTransport(failure);
  // The code must come from the status, 422 giving "HTTP_422", whatever JSON the body holds.
  if (ac::panelErrorCode(e) != "HTTP_422" || e.kind()) std::abort();
  // These results are dropped: the calls only have to return without throwing.
  ac::coerceInt(value, -1);
  ac::coerceDateTime(value);
  ac::coerceBool(value);
  ac::coerceDouble(value);
  return 0;
}
