/*
 * Turns kernel happenings into event frames for the application. Hooks filled by installEventHooks
 * and the log pump both end in sendMessage, which wraps type and data in a "message" envelope and
 * hands the encoded text to sendEvent. The log path has state of its own: one subscription under a
 * mutex, drained by a spawned pump that ends when its subscription yields no more events.
 */
#include "core/host/events.h"

#include <boost/json/value_from.hpp>
#include <cstdint>
#include <mutex>

#include "core/host/delay_params.h"
#include "core/host/link.h"
#include "korvel/adapter/adapter.h"
#include "korvel/component/updater/updater.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/statistic/manager.h"

namespace tarvolen::core {

namespace {

// The one log subscription; startLog and stopLog replace it under this lock.
std::mutex logMu;
korvel::log::Subscription logSubscription;

korvel::runtime::Task<void> logPump(korvel::log::Subscription sub) {
  std::uint64_t lost = 0;
  for (;;) {
    auto ev = co_await sub->Recv();
    // The subscription's own queue sheds its oldest lines when this pump falls behind: those are lost events
    // too, and the drop warning counts them.
    if (const auto d = sub->Dropped(); d > lost) {
      noteDroppedEvents(d - lost);
      lost = d;
    }
    // Checked after the drop count, so lines lost just before the subscription ended are still
    // noted.
    if (!ev) co_return;
    // The level is read anew for each line, so a change also applies to lines already queued.
    if (ev->LogLevel < korvel::log::CurrentLevel()) continue;
    sendMessage("log", boost::json::value_from(*ev));
  }
}

json::value geoUpdateEvent(std::string_view type, bool updating, bool skipped, const korvel::Error& err) {
  json::object o;
  o.reserve(4);
  o.emplace("type", type);
  o.emplace("updating", updating);
  // "skipped" and "error" are left out unless they apply: a plain start carries just "type" and
  // "updating".
  if (skipped) o.emplace("skipped", true);
  if (auto text = redactCoreError(err); !text.empty()) o.emplace("error", std::move(text));
  return o;
}

}  // namespace

void sendMessage(std::string_view type, json::value data) {
  ActionResult r{"", "message", messageToJson(Message{std::string(type), std::move(data)}), 0};
  sendEvent(encodeActionResult(r));
}

void installEventHooks() {
  korvel::adapter::SetDelayResultHook([](const std::string& url, const std::string& name, std::uint16_t delay) {
    if (name == kChainDelayTestProxy) return;
    // A delay of 0 goes out as -1, while 120 stays 120.
    sendMessage("delay", delayToJson({url, name, delay == 0 ? -1 : std::int32_t{delay}}));
  });
  korvel::statistic::SetConnectionJoinHook([](const korvel::statistic::TrackerPtr& t) {
    sendMessage("request", t->Info()->MarshalJSON());
  });
  korvel::hub::executor::SetProviderLoadedHook(
      [](const std::string& name) { sendMessage("loaded", json::string(name)); });
  korvel::updater::SetGeoUpdateStatusHook(
      [](std::string_view type, bool updating, bool skipped, const korvel::Error& err) {
        sendMessage("geoUpdate", geoUpdateEvent(type, updating, skipped, err));
      });
}

bool handleStartLog() {
  std::lock_guard lk(logMu);
  // The old subscription ends before the new one begins, so two pumps are not both fed new lines.
  if (logSubscription) korvel::log::UnSubscribe(logSubscription);
  logSubscription = korvel::log::Subscribe();
  // The pump gets its own copy of the handle, so replacing or resetting logSubscription later does
  // not pull it away mid-wait.
  if (logSubscription) korvel::runtime::Spawn(logPump(logSubscription));
  return true;
}

bool handleStopLog() {
  std::lock_guard lk(logMu);
  if (logSubscription) korvel::log::UnSubscribe(logSubscription);
  logSubscription.reset();
  return true;
}

}  // namespace tarvolen::core
