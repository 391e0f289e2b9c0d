// Events pushed to the application: the kernel's hooks turned into event frames ("delay", "request", "loaded",
// "geoUpdate"), and the log pump behind "startLog" and "stopLog" ("log").
#pragma once

#include <string_view>

#include "core/host/records.h"

namespace tarvolen::core {

// The temporary proxy of a chained delay test: its results are no event.
inline constexpr std::string_view kChainDelayTestProxy = "__DRAVO_CHAIN_DELAY_TEST__";

// Sends {"id": "", "method": "message", "data": {"type", "data"}, "code": 0} as an event frame: never waits,
// dropped and counted when the application has stopped reading.
void sendMessage(std::string_view type, json::value data);

// Fills the kernel's delay, connection, provider and geodata hooks; once, before the pipe is opened.
void installEventHooks();

// Replace or end the one log subscription and its pump; serialised with each other. Both true.
bool handleStartLog();
bool handleStopLog();

}  // namespace tarvolen::core
