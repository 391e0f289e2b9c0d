// The records of "asyncTestDelay": what the application asks for (TestDelayParams with an optional chain exit)
// and what it gets back (Delay). Decoded by the pipe's rules; kept free of coroutines for the fuzz build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/host/records.h"

namespace tarvolen::core {

// The application's own chain entries: never tested as the first hop of a chain.
inline constexpr std::string_view kUserExitName = "__DRAVO_USER_EXIT__";
inline constexpr std::string_view kNodeHopName = "__DRAVO_NODE_HOP__";

// An exit proxy dialed through the tested one.
struct ChainProxyParams {
  bool enabled = false;
  std::string type;
  std::string server;
  std::int64_t port = 0;
  std::string username;
  std::string password;
};

struct TestDelayParams {
  std::string proxyName;  // "proxy-name"
  std::string testURL;    // "test-url"; empty: the current test URL
  std::int64_t timeout = 0;  // milliseconds for the whole test
  std::optional<ChainProxyParams> chainProxy;  // "chain-proxy"
};

struct Delay {
  std::string url;
  std::string name;
  std::int32_t value = -1;  // milliseconds; -1 when the test failed
};

Result<TestDelayParams> decodeTestDelayParams(std::string_view text);
// {"url", "name", "value"} in that order.
json::object delayToJson(const Delay& d);
std::string encodeDelay(const Delay& d);

// The text without the blanks around it.
std::string trimBlanks(std::string_view s);
// The chain exit's type as the test reads it: blanks around it removed, lower case.
std::string chainType(std::string_view type);
// Why a chain cannot be tested (without any traffic), or none when its parameters hold.
std::optional<std::string> chainRefusal(std::string_view proxyName, const ChainProxyParams& chain);

}  // namespace tarvolen::core
