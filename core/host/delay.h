// Delay tests: "asyncTestDelay" runs one URL test of a proxy (or of a chain: the proxy followed by an HTTP or
// SOCKS5 exit dialed through it) in the process-wide delay batch and replies a Delay.
#pragma once

#include <functional>
#include <string>

#include "core/host/delay_params.h"
#include "korvel/common/base/runtime.h"

namespace tarvolen::core {

// At most this many tests run at once across the core; more wait for a place.
inline constexpr int kDelayBatchPlaces = 50;

// Sends one text as the reply of the request, code 0.
using ReplyFn = std::function<void(std::string)>;

// Hands the test to the delay batch and returns at once. The job replies the Delay as a JSON text, or "" when
// the data does not decode.
void handleAsyncTestDelay(std::string data, ReplyFn reply);

// The test itself; every failure (unknown proxy, refused chain, time-out, unexpected status) is value -1.
korvel::runtime::Task<Delay> testProxyDelay(TestDelayParams params);

}  // namespace tarvolen::core
