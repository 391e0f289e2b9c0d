// Proxy: every outbound the kernel uses by name, with its liveness, its delay history, a state per test URL and
// the URL delay test; the process-wide "unified-delay" switch and the hook that hears every delay result.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/constant/iface/adapters.h"

namespace korvel::adapter {

// Set from the general setting "unified-delay": a test then times a second request over the open connection.
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

using DelayResultHookFn = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
// Set once at start by the core host; called with every test's result (delay 0 when it failed).
void SetDelayResultHook(DelayResultHookFn hook);

// The largest number of results a history keeps.
inline constexpr size_t kMaxHistory = 10;

std::shared_ptr<constant::Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

// The destination a test URL names: its port, or 80 for http and 443 for https ("%s scheme not Support").
Result<constant::Metadata> urlToMetadata(std::string_view rawURL);

}  // namespace korvel::adapter
