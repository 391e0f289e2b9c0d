// Points the system resolver's sources at loopback for a whole test executable: an empty resolv.conf and a
// fallback server on a port nothing listens on, so that no test reaches a real resolver. Every test program that
// links the resolver facade has it compiled in; a test may include it too (one object for all).
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "korvel/dns/system.h"
#include "platform/dnsconf/dnsconf.h"

namespace tarvolen::test {

// The fixture file lives as long as the executable.
struct dnsLoopbackFixture {
  dnsLoopbackFixture() : path("/tmp/tarvolen-resolv-" + std::to_string(getpid()) + ".conf") {
    std::ofstream(path) << "# no servers: tests name their own\n";
    platform::dnsconf::SetResolvConfPath(path);
    korvel::dns::SetSystemFallbackServers({"127.0.0.1:9"});
  }
  ~dnsLoopbackFixture() { std::remove(path.c_str()); }
  std::string path;
};
inline const dnsLoopbackFixture dnsAtLoopback;

}  // namespace tarvolen::test
