// One configuration load as setupConfig does it (decode, then every section step of the pipeline) of 1000
// socks5 proxies, one select group of all of them and 100 001 rules (about 4 MB of YAML). Prints the time, the
// resident size before, after the load (document and raw record dropped, the built configuration kept) and at
// its peak, and the heap's live bytes and allocations. One load per process, so that the peak is this load's.
// Usage: korvel_config_load_bench
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/heap_count.h"
#include "korvel/common/base/runtime.h"
#include "korvel/config/config.h"
#include "korvel/log/log.h"

namespace {

using namespace korvel;

constexpr int kProxies = 1000;
constexpr int kRules = 100'000;

std::string document() {
  std::string d;
  d.reserve(5 << 20);
  d += "mixed-port: 7890\nmode: rule\nlog-level: warning\n";
  d += "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    d += "  - {name: node-" + std::to_string(i) + ", type: socks5, server: 10." + std::to_string(i / 250 % 256) +
         "." + std::to_string(i % 250) + ".1, port: " + std::to_string(10000 + i) +
         ", username: user, password: secret-" + std::to_string(i) + ", udp: true}\n";
  }
  d += "proxy-groups:\n  - name: all\n    type: select\n    proxies: [";
  for (int i = 0; i < kProxies; ++i) d += (i ? ", node-" : "node-") + std::to_string(i);
  d += "]\n";
  d += "rules:\n";
  for (int r = 0; r < kRules; ++r) {
    std::string target = r % 3 ? "all" : "node-" + std::to_string(r % kProxies);
    switch (r % 4) {
      case 0: d += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example," + target + "\n"; break;
      case 1: d += "  - DOMAIN,host" + std::to_string(r) + ".example.net," + target + "\n"; break;
      case 2: d += "  - DOMAIN-KEYWORD,kw" + std::to_string(r) + "," + target + "\n"; break;
      default:
        d += "  - IP-CIDR,10." + std::to_string(r / 256 % 256) + "." + std::to_string(r % 256) + ".0/24," + target +
             ",no-resolve\n";
    }
  }
  d += "  - MATCH,DIRECT\n";
  return d;
}

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double statusMB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + line.find(':') + 1) / 1024.0;
  }
  return 0;
}

}  // namespace

int main() {
  log::SetLevel(log::LogLevel::Warning);
  (void)runtime::Io();
  double idle = statusMB("VmRSS");
  config::ConfigPtr cfg;
  double seconds = 0;
  int64_t allocs = 0;
  size_t docBytes = 0;
  {
    std::string doc = document();
    docBytes = doc.size();
    int64_t allocsBefore = tarvolen::bench::HeapAllocs();
    auto start = std::chrono::steady_clock::now();
    auto span = std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    auto r = boost::asio::co_spawn(runtime::Strand(), config::Parse(span), boost::asio::use_future).get();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    allocs = tarvolen::bench::HeapAllocs() - allocsBefore;
    if (!r) {
      std::fprintf(stderr, "the configuration was refused: %s\n", r.error().Text().c_str());
      return 1;
    }
    cfg = *r;
  }
  double after = statusMB("VmRSS");
  double peak = statusMB("VmHWM");
  std::printf("document %.1f MB: %d proxies, a group of %d, %zu rules\n", docBytes / 1e6, kProxies, kProxies,
              cfg->Rules.size());
  std::printf("load              %8.3f s, %lld allocations\n", seconds, static_cast<long long>(allocs));
  std::printf("RSS idle          %8.1f MB\n", idle);
  std::printf("RSS after load    %8.1f MB (heap live %.1f MB)\n", after, tarvolen::bench::HeapLive() / 1048576.0);
  std::printf("RSS peak          %8.1f MB\n", peak);
  std::fflush(stdout);
  std::_Exit(0);
}
