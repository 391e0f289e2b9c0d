// The operating system's hosts file, read on demand and cached for a few seconds. A cache with no names is never
// reused as is, so a missing or empty file is looked at again on every lookup.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::resolver::hosts {

// "/etc/hosts" unless replaced.
std::string SystemHostsPath();
void SetSystemHostsPath(std::string path);

// The clock the cache's expiry is measured with; the steady clock unless replaced (tests use a virtual one).
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;
void SetNowFunc(NowFunc now);

struct StaticHost {
  std::vector<std::string> addrs;  // canonical address texts in file order
  std::string canonicalName;       // absolute lower-case first name of the line where the name first appeared
};

// The addresses of host in the hosts file and its canonical name; both empty when the file does not list it.
StaticHost LookupStaticHost(std::string_view host);

}  // namespace korvel::resolver::hosts
