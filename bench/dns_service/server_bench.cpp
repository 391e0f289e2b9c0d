// UDP queries per second that dnsperf (-c 8 -T 4) gets from the kernel's DNS server, next to a dnsmasq doing the
// same job, runs interleaved (kernel, dnsmasq, kernel, ...) so that a loaded machine slows both alike; the
// medians and their ratio are printed.
// - fake-IP answers for 1000 names, beside a dnsmasq answering the same names from its own --address table;
// - cache hits for 1000 names through a plain upstream (a dnsmasq on loopback), beside a dnsmasq with a cache
//   forwarding to that same upstream.
// The kernel's heap allocations per answered query are counted too (the process's, over its runs).
// Usage: korvel_dns_server_bench [seconds per run, default 5] [runs per side, default 3]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench/support/heap_count.h"
#include "korvel/component/fakeip/pool.h"
#include "korvel/dns/enhancer.h"
#include "korvel/dns/resolver.h"
#include "korvel/dns/server.h"
#include "korvel/dns/service.h"
#include "korvel/log/log.h"
#include "tests/support/ports.h"

using testsupport::lowFreePort;

extern char** environ;

using namespace korvel;

namespace {

constexpr int kNames = 1000;

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

pid_t dnsmasq(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                   "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                                   "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                                   "--dns-forward-max=1000"};
  if (geteuid() == 0) args.push_back("--user=root");
  args.insert(args.end(), extra.begin(), extra.end());
  return spawn(args);
}

struct perf {
  double qps = 0;
  double lostPct = 0;
};

// dnsperf's "Queries per second" and lost share for the query file against the port.
perf dnsperf(uint16_t port, const std::string& file, int seconds) {
  std::string cmd = "/usr/bin/dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + file + " -l " +
                    std::to_string(seconds) + " -c 8 -T 4 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  perf p;
  char buf[512];
  while (f && fgets(buf, sizeof buf, f)) {
    std::string l(buf);
    if (auto at = l.find("Queries per second:"); at != std::string::npos) p.qps = std::atof(l.c_str() + at + 19);
    if (auto at = l.find("Queries lost:"); at != std::string::npos) {
      if (auto open = l.find('(', at); open != std::string::npos) p.lostPct = std::atof(l.c_str() + open + 1);
    }
  }
  if (f) pclose(f);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void compare(const char* title, uint16_t kernel, uint16_t peer, const std::string& file, int seconds, int runs) {
  // One short run each first: the kernel's cache and pool, and dnsmasq's cache, fill.
  dnsperf(kernel, file, 1);
  dnsperf(peer, file, 1);
  std::vector<double> k, p;
  double kLost = 0, pLost = 0;
  int64_t allocs = 0;
  double answered = 0;
  for (int i = 0; i < runs; ++i) {
    int64_t before = tarvolen::bench::HeapAllocs();
    auto a = dnsperf(kernel, file, seconds);
    allocs += tarvolen::bench::HeapAllocs() - before;
    answered += a.qps * seconds;
    auto b = dnsperf(peer, file, seconds);
    k.push_back(a.qps);
    p.push_back(b.qps);
    kLost = std::max(kLost, a.lostPct);
    pLost = std::max(pLost, b.lostPct);
  }
  double mk = median(k), mp = median(p);
  std::printf("%s\n", title);
  std::printf("  kernel DNS server  %10.0f q/s (runs:", mk);
  for (double x : k) std::printf(" %.0f", x);
  std::printf("; most lost %.2f%%; %.1f heap allocations per query)\n", kLost, answered > 0 ? allocs / answered : 0.0);
  std::printf("  dnsmasq            %10.0f q/s (runs:", mp);
  for (double x : p) std::printf(" %.0f", x);
  std::printf("; most lost %.2f%%)\n", pLost);
  std::printf("  kernel / dnsmasq   %10.2f\n", mp > 0 ? mk / mp : 0.0);
  std::fflush(stdout);
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  log::SetLevel(log::LogLevel::Error);
  std::string names = "/tmp/tarvolen-dnsperf-" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream m(names);
    for (int i = 0; i < kNames; ++i) m << "n" << i << ".test A\n";
  }
  // The upstream of the cache-hit runs, and the peer of the fake-IP runs: answers every name itself.
  uint16_t upPort = lowFreePort();
  pid_t upPid = dnsmasq(upPort, {"--local-ttl=3600", "--address=/test/10.1.2.3"});
  // The peer of the cache-hit runs: forwards to the upstream and caches.
  uint16_t fwdPort = lowFreePort();
  pid_t fwdPid = dnsmasq(fwdPort, {"--server=127.0.0.1#" + std::to_string(upPort), "--cache-size=10000"});
  if (upPid <= 0 || fwdPid <= 0) {
    std::cerr << "dnsmasq did not start\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("load average at start: %s; %u processors\n", loadAverage().c_str(), std::thread::hardware_concurrency());

  dns::Config cfg;
  dns::NameServer n;
  n.Addr = "127.0.0.1:" + std::to_string(upPort);
  cfg.NameServer = {n};
  cfg.CacheMaxSize = 100000;
  std::shared_ptr<resolver::Resolver> up = dns::NewResolver(cfg).Main;
  uint16_t port = lowFreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);

  auto pool = *fakeip::Pool::New(*Prefix::Parse("198.18.0.0/15"), 100000, false);
  auto fake = dns::NewEnhancer(false, constant::DNSMode::FakeIP, pool, nullptr, nullptr, 1, false);
  dns::ReCreateServer(addr, dns::NewService(up, fake));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  compare("fake-IP answers (1000 names, A; dnsmasq answers from its --address table):", port, upPort, names, seconds,
          runs);

  auto normal = dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  dns::ReCreateServer(addr, dns::NewService(up, normal));
  compare("cache hits (1000 names, A; both forward to one loopback dnsmasq and cache):", port, fwdPort, names,
          seconds, runs);
  std::printf("load average at end: %s\n", loadAverage().c_str());

  dns::ReCreateServer("", nullptr);
  for (pid_t p : {upPid, fwdPid}) {
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  std::remove(names.c_str());
  return 0;
}
