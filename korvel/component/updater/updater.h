// Keeping the geodata files current: the four single-database updaters, the run of all databases in use (at most
// one at a time), the time of the last update, and the schedule that runs it every few hours.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"

namespace korvel::updater {

template <class T>
using Task = boost::asio::awaitable<T>;

// Called with the database type ("MMDB", "ASN", "GEOIP", "GEOSITE") when an update starts (updating) and when it
// ends (not updating; skipped when the content was unchanged; the error, empty on success). May be called from
// several tasks at once. Set once at start-up.
using GeoUpdateStatusHookFn = std::function<void(std::string_view type, bool updating, bool skipped, const Error& err)>;
void SetGeoUpdateStatusHook(GeoUpdateStatusHookFn hook);

// Each replaces its file only with content that passed the kind's check.
Task<Error> UpdateMMDB();
Task<Error> UpdateASN();
Task<Error> UpdateGeoIp();
Task<Error> UpdateGeoSite();

// Updates every database in use, in parallel; "GEO database is updating, skip" while another run is going on.
Task<Error> UpdateGeoDatabases();

// The modification time of the first file that exists among the GeoIP, MMDB, ASN and GeoSite files.
Result<std::chrono::system_clock::time_point> getUpdateTime();

// Schedule settings.
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int hours);
int GeoUpdateInterval();

// Starts the updater task for the current interval, keeping a task that runs with the same interval.
void RegisterGeoUpdaterWithCancel();
void StopGeoUpdater();

// The delay before the first scheduled update.
std::chrono::nanoseconds nextGeoUpdateDelay(std::chrono::system_clock::time_point now,
                                            std::chrono::system_clock::time_point lastUpdate, int intervalHours);

// The clock of the schedule: the wall clock and a wait that ends early (false) when ctx ends. Tests pass a
// virtual one; the default is the system's.
struct ScheduleClock {
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<Task<bool>(ContextPtr ctx, std::chrono::nanoseconds d)> Wait;
};
void SetScheduleClock(ScheduleClock clock);

}  // namespace korvel::updater
