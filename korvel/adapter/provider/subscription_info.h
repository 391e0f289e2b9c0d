// The usage a subscription server reports in its "subscription-userinfo" reply header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;

  // {"Upload", "Download", "Total", "Expire"}, in that order.
  std::string MarshalJSON() const;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Never fails: a value that does not read is logged and its field stays 0.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

// A decimal integer, else a decimal floating-point number truncated toward zero. Not-a-number and infinities
// give 0 with an error; finite values beyond 64 bits saturate.
Result<int64_t> parseValue(std::string_view text);

}  // namespace korvel::provider
