// The nameserver parser of the configuration package, for outbounds that carry their own DNS servers. Set once
// at start, before any outbound is built.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::dns {
struct NameServer;
}

namespace korvel::outbound {

using NameServerParser = std::function<Result<std::vector<dns::NameServer>>(const std::vector<std::string>& servers)>;

// Empty until the configuration package fills it.
NameServerParser& NameServerParseHook();

}  // namespace korvel::outbound
