// One configuration load as the core's setupConfig does it, of 1000 socks5 proxies, one select group of all of
// them and 100 001 rules (about 4 MB of YAML): "config.yaml" is read from a scratch home directory and decoded
// (ReadRawWithPath), parsed (ParseRawConfig: every section step of the pipeline), then applied (ApplyConfig).
// Prints the time of each part, the resident size before, after the load (document and raw record dropped, the
// applied configuration kept) and at its peak, the heap's live bytes and its peak during the load, and the
// allocations. One load per process,
// so that the peak is this load's.
// With --detail, also where the resident pages are, idle and after the load (by mapping), and the C library's
// arenas after the load.
// Usage: korvel_config_load_bench [--detail]
#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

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

// Resident kB of /proc/self/smaps by what is mapped: this program's image, each shared library (by file name),
// the heap, the stack, and anonymous mappings (thread arenas, thread stacks, large blocks).
std::map<std::string, long> residentByMapping() {
  std::ifstream f("/proc/self/smaps");
  std::map<std::string, long> out;
  std::string line, current;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode   path"
      std::string_view v(line);
      size_t fields = 0, i = 0;
      while (fields < 5 && i < v.size()) {
        while (i < v.size() && v[i] != ' ') ++i;
        while (i < v.size() && v[i] == ' ') ++i;
        ++fields;
      }
      std::string path(v.substr(i));
      if (path.empty())
        current = "anonymous";
      else if (path == self)
        current = "program image " + std::string(v.substr(v.find(' ') + 1, 4));
      else if (path[0] == '/')
        current = std::filesystem::path(path).filename().string();
      else
        current = path;
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) out[current] += std::atol(line.c_str() + 4);
  }
  return out;
}

void printResident(const char* when, const std::map<std::string, long>& m) {
  std::printf("resident %s (kB):", when);
  for (const auto& [k, v] : m)
    if (v >= 64) std::printf(" %s %ld;", k.c_str(), v);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool detail = argc > 1 && std::string_view(argv[1]) == "--detail";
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
  const double idleHeap = tarvolen::bench::HeapLive() / 1048576.0;
  std::map<std::string, long> idleMap;
  if (detail) idleMap = residentByMapping();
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
              cfg->Rules->size());
  std::printf("load              %8.3f s (read and parse %.3f s, apply %.3f s), %lld allocations\n",
              parseSeconds + applySeconds, parseSeconds, applySeconds, static_cast<long long>(allocs));
  std::printf("RSS idle          %8.1f MB (heap live %.1f MB)\n", idle, idleHeap);
  std::printf("RSS after load    %8.1f MB (heap live %.1f MB)\n", after, tarvolen::bench::HeapLive() / 1048576.0);
  std::printf("RSS peak          %8.1f MB (heap peak %.1f MB above idle)\n", peak, heapPeak / 1048576.0);
  if (detail) {
    std::printf("threads           %8.0f\n", statusMB("Threads") * 1024.0);
    printResident("idle", idleMap);
    printResident("after load", residentByMapping());
    std::fflush(stdout);
    ::malloc_info(0, stdout);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
