// The system client (the servers the operating system is configured with) and the system resolver the kernel
// uses whenever a lookup has no usable resolver of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "korvel/dns/resolver.h"

namespace korvel::dns {

// The server addresses the operating system lists, in first-seen order.
Result<std::vector<std::string>> dnsReadConfig();

// The servers the start-up system resolver falls back to when the system lists none that is usable:
// "114.114.114.114:53" and "8.8.8.8:53" unless replaced (tests point them at loopback).
std::vector<std::string> SystemFallbackServers();
void SetSystemFallbackServers(std::vector<std::string> servers);

// Reads the system's server list; dnsReadConfig unless replaced (tests count the reads).
using SystemConfigReader = std::function<Result<std::vector<std::string>>()>;

// A system client; defaultNS stands in while no listed server is usable. now drives the refresh interval.
dnsClientPtr newSystemClient(std::vector<dnsClientPtr> defaultNS = {}, Clock now = {}, SystemConfigReader read = {});
// Refreshes a system client's list as a query does (when it is due); the read error, if any.
Task<Error> refreshSystemClient(const dnsClientPtr& c, ContextPtr ctx);

// The resolver set of an empty configuration whose only main nameserver is a system client with the fallback
// servers as its default list.
ResolversPtr NewSystemDnsResolver();
// Publishes NewSystemDnsResolver() as the facade's system resolver.
void InstallSystemDnsResolver();

}  // namespace korvel::dns
