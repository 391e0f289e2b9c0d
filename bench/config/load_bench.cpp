// One configuration load as the core's setupConfig does it, of 1000 socks5 proxies, one select group of all of
// them and 100 001 rules (about 4 MB of YAML): "config.yaml" is read from a scratch home directory and decoded
// (ReadRawWithPath), parsed (ParseRawConfig: every section step of the pipeline), then applied (ApplyConfig).
// Prints the time of each part, the resident size before, after the load (document and raw record dropped, the
// applied configuration kept) and at its peak, the heap's live bytes and its peak during the load, and the
// allocations. One load per process,
// so that the peak is this load's.
// Usage: korvel_config_load_bench
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/heap_count.h"
#include "korvel/common/base/blocking.h"
#include "korvel/common/base/runtime.h"
#include "korvel/config/config.h"
#include "korvel/config/raw.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/executor/executor.h"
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
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("korvel-load-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  constant::SetHomeDir(home.string());
  size_t docBytes = 0;
  {
    std::string doc = document();
    docBytes = doc.size();
    std::ofstream(home / "config.yaml", std::ios::binary) << doc;
  }
  double idle = statusMB("VmRSS");
  config::ConfigPtr cfg;
  double parseSeconds = 0, applySeconds = 0;
  int64_t allocs = 0, heapPeak = 0;
  {
    tarvolen::bench::HeapPeakScope heapScope;
    int64_t allocsBefore = tarvolen::bench::HeapAllocs();
    auto start = std::chrono::steady_clock::now();
    // As the core host's setupConfig: the file read and decoded on the blocking pool, the record handed to
    // the parse.
    auto setup = [path = (home / "config.yaml").string()]() -> net::Task<Result<config::ConfigPtr>> {
      auto job = runtime::Blocking([path] { return hub::executor::ReadRawWithPath(path); });
      auto read = co_await std::move(job);
      if (!read) co_return Fail(read.error());
      co_return co_await config::ParseRawConfig(std::move(*read));
    };
    auto r = boost::asio::co_spawn(runtime::Strand(), setup(), boost::asio::use_future).get();
    auto parsed = std::chrono::steady_clock::now();
    parseSeconds = std::chrono::duration<double>(parsed - start).count();
    if (!r) {
      std::fprintf(stderr, "the configuration was refused: %s\n", r.error().Text().c_str());
      return 1;
    }
    cfg = *r;
    hub::executor::ApplyConfig(cfg, true);
    applySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - parsed).count();
    allocs = tarvolen::bench::HeapAllocs() - allocsBefore;
    heapPeak = heapScope.Peak();
  }
  double after = statusMB("VmRSS");
  double peak = statusMB("VmHWM");
  std::error_code ec;
  fs::remove_all(home, ec);
  std::printf("document %.1f MB: %d proxies, a group of %d, %zu rules\n", docBytes / 1e6, kProxies, kProxies,
              cfg->Rules.size());
  std::printf("load              %8.3f s (read and parse %.3f s, apply %.3f s), %lld allocations\n",
              parseSeconds + applySeconds, parseSeconds, applySeconds, static_cast<long long>(allocs));
  std::printf("RSS idle          %8.1f MB\n", idle);
  std::printf("RSS after load    %8.1f MB (heap live %.1f MB)\n", after, tarvolen::bench::HeapLive() / 1048576.0);
  std::printf("RSS peak          %8.1f MB (heap peak %.1f MB above idle)\n", peak, heapPeak / 1048576.0);
  std::fflush(stdout);
  std::_Exit(0);
}
