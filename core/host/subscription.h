// "fetchSubscription": one direct GET through the kernel's dialer and trust pool, with the caller's headers and
// time limits, redirects followed and recorded or returned, the body handed back in Base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/host/records.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/http/transport.h"

namespace tarvolen::core {

inline constexpr std::string_view kInvalidSubscriptionRequest = "invalid subscription request";
inline constexpr std::string_view kInvalidSubscriptionURL = "invalid subscription URL";
inline constexpr std::string_view kInvalidSubscriptionTimeout = "invalid subscription timeout";
inline constexpr std::string_view kSubscriptionConnectionFailed = "subscription direct connection failed";
inline constexpr std::string_view kSubscriptionDownloadFailed = "subscription direct download failed";
inline constexpr std::size_t kSubscriptionBodyLimit = 20971520;
inline constexpr int kSubscriptionMaxRedirects = 5;

struct SubscriptionRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, later ones replacing earlier
  bool followRedirects = false;
  std::int64_t connectTimeoutMs = 0;
  std::int64_t receiveTimeoutMs = 0;
};

// Fails with "invalid subscription request".
Result<SubscriptionRequest> decodeSubscriptionRequest(std::string_view text);

struct FetchOptions {
  korvel::http::DialFunc dial;  // none: the kernel's dialer with the system resolver
};

// The subscriptionResponse object, or an error whose text is one of the failure texts above.
korvel::runtime::Task<Result<json::object>> handleFetchSubscription(std::string data, FetchOptions opt = {});

}  // namespace tarvolen::core
