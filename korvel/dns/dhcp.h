// The client of a "dhcp://<interface>" nameserver: the DNS servers the interface's DHCP server offers, asked
// again when the interface's IPv4 address changes and at least hourly, queried over UDP bound to the interface.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/dns/client.h"

namespace korvel::dns {

// The client's time: Now for the 20 s and 3600 s checks, Wait(ctx, d) for the lookup's 60 s (true when d passed,
// false when ctx ended first).
struct DHCPClock {
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<Task<bool>(ContextPtr ctx, std::chrono::nanoseconds d)> Wait;
};
// The DHCP exchange of one lookup; dhcp::ResolveDNSFromDHCP unless replaced.
using DHCPLookup = std::function<Task<Result<std::vector<IP>>>(ContextPtr ctx, std::string ifaceName)>;

dnsClientPtr newDHCPClient(std::string ifaceName, DHCPClock clock = {}, DHCPLookup lookup = {});

}  // namespace korvel::dns
