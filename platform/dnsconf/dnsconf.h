// The DNS servers the operating system is configured with: here the "nameserver" lines of resolv.conf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace platform::dnsconf {

// "/etc/resolv.conf" unless replaced (tests point it at a fixture).
std::string ResolvConfPath();
void SetResolvConfPath(std::string path);

// The server addresses of the file at path in first-seen order, each once: IPv4 as written, IPv6 in its
// compressed form with any "%zone" kept; site-local fec0::/10 servers and lines that do not parse are skipped.
korvel::Result<std::vector<std::string>> ReadConfig(const std::string& path);

}  // namespace platform::dnsconf
