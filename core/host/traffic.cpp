/*
 * Serves traffic counters and connections from the kernel's one statistics manager as JSON text,
 * and resets or closes them on request. The functions keep no state of their own.
 */
#include "core/host/traffic.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <vector>

#include "korvel/tunnel/statistic/manager.h"

namespace tarvolen::core {

namespace json = boost::json;
using korvel::statistic::DefaultManager;

namespace {

// The pair arrives as (up, down) and is written by name, so (5, 9) becomes {"down":9,"up":5}.
json::object downUp(std::pair<std::int64_t, std::int64_t> upDown) {
  json::object o;
  o.emplace("down", upDown.second);
  o.emplace("up", upDown.first);
  return o;
}

}  // namespace

std::string handleGetTraffic(bool onlyProxy) { return json::serialize(downUp(DefaultManager().NowTraffic(onlyProxy))); }

std::string handleGetTotalTraffic(bool onlyProxy) {
  return json::serialize(downUp(DefaultManager().TotalTraffic(onlyProxy)));
}

std::string handleGetTrafficSnapshot(bool onlyProxy) {
  json::object o;
  // The two readings are separate calls, so traffic may be counted between them.
  o.emplace("current", downUp(DefaultManager().NowTraffic(onlyProxy)));
  o.emplace("total", downUp(DefaultManager().TotalTraffic(onlyProxy)));
  return json::serialize(o);
}

bool handleResetTraffic() {
  DefaultManager().ResetStatistic();
  return true;
}

std::string handleGetConnections() { return json::serialize(DefaultManager().Snapshot().MarshalJSON()); }

bool handleCloseConnection(std::string_view id) {
  auto t = DefaultManager().Get(id);
  // An unknown id, such as one whose connection has already left the table, gives false; a found
  // one gives true whatever its close returns.
  if (!t) return false;
  (void)t->Close();
  return true;
}

bool handleCloseConnections() {
  // Collected first: a close takes the tracker out of the table being walked.
  std::vector<korvel::statistic::TrackerPtr> all;
  DefaultManager().Range([&](const korvel::statistic::TrackerPtr& t) {
    all.push_back(t);
    // True keeps the walk going to the next tracker.
    return true;
  });
  for (const auto& t : all) (void)t->Close();
  return true;
}

}  // namespace tarvolen::core
