// HttpRequest: every download of the kernel (provider content, geodata, upgrades), each on a transport of its own
// with the kernel's trust store, pin and client certificate, and the kernel's user agent.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/message.h"

namespace korvel::http {

struct option {
  std::string specialProxy;
  ca::Option caOption;
};
using Option = std::function<void(option&)>;

Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option o);

// The process-wide user agent of requests that bring none ("vexlo.kalvo/" and the kernel version by default).
void SetUA(std::string ua);
std::string UA();

// The context bounds the whole exchange, the body included; HTTP error statuses are answers, not errors.
Task<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method, const Header* header,
                                   ReaderPtr body, std::vector<Option> options = {});

}  // namespace korvel::http
