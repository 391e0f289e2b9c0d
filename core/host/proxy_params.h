// The data records of "changeProxy" and "sideLoadExternalProvider", decoded by the pipe's rules.
#pragma once

#include <string>
#include <string_view>

#include "core/host/records.h"

namespace tarvolen::core {

struct ChangeProxyParams {
  std::string groupName;  // "group-name"
  std::string proxyName;  // "proxy-name"
};

// Both keys must be present and not null (an empty text is allowed): kChangeProxyFieldsRequired otherwise.
inline constexpr std::string_view kChangeProxyFieldsRequired = "group-name and proxy-name are required";
Result<ChangeProxyParams> decodeChangeProxyParams(std::string_view text);

struct SideLoadParams {
  std::string providerName;  // "providerName"; "" when absent
  std::string data;          // "data": the content's bytes; empty when absent
};

// A JSON object whose every value is a text (null counts as ""); keys are matched exactly, the last of
// duplicates wins.
Result<SideLoadParams> decodeSideLoadParams(std::string_view text);

}  // namespace tarvolen::core
