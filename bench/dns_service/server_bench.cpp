// UDP queries per second that dnsperf gets from the kernel's DNS server, next to a dnsmasq answering the same
// names, measured the same way: cache hits (a few names the resolver has cached) and fake-IP answers (many
// names), each for a few seconds. Usage: korvel_dns_server_bench [seconds per run, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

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

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// dnsperf's "Queries per second" line for the query file against the port.
std::string dnsperf(uint16_t port, const std::string& file, int seconds) {
  std::string cmd = "/usr/bin/dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + file + " -l " +
                    std::to_string(seconds) + " -c 4 -T 4 -q 200 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string qps = "?", lost;
  char buf[512];
  while (f && fgets(buf, sizeof buf, f)) {
    std::string l(buf);
    if (l.find("Queries per second:") != std::string::npos) qps = l.substr(l.find(':') + 1);
    if (l.find("Queries lost:") != std::string::npos) lost = l.substr(l.find(':') + 1);
  }
  if (f) pclose(f);
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t\n") + 1);
    return s;
  };
  return trim(qps) + " q/s (lost" + (lost.empty() ? std::string(" ?") : " " + trim(lost)) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  log::SetLevel(log::LogLevel::Error);
  std::string dir = "/tmp/tarvolen-dnsperf-" + std::to_string(getpid());
  std::string hits = dir + "-hits.txt", many = dir + "-many.txt";
  {
    std::ofstream h(hits), m(many);
    for (int i = 0; i < 8; ++i) h << "name" << i << ".test A\n";
    for (int i = 0; i < 50000; ++i) m << "n" << i << ".test A\n";
  }
  uint16_t mport = lowFreePort();
  std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                   "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                                   "--port=" + std::to_string(mport), "--listen-address=127.0.0.1",
                                   "--local-ttl=300", "--address=/test/10.1.2.3", "--dns-forward-max=1000"};
  if (geteuid() == 0) args.push_back("--user=root");
  pid_t mpid = spawn(args);
  if (mpid <= 0) {
    std::cerr << "dnsmasq did not start\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  dns::Config cfg;
  dns::NameServer n;
  n.Addr = "127.0.0.1:" + std::to_string(mport);
  cfg.NameServer = {n};
  cfg.CacheMaxSize = 100000;
  std::shared_ptr<resolver::Resolver> up = dns::NewResolver(cfg).Main;
  uint16_t port = lowFreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);

  auto normal = dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  dns::ReCreateServer(addr, dns::NewService(up, normal));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::cout << "cache hits (8 names, A):\n";
  std::cout << "  kernel DNS server  " << dnsperf(port, hits, seconds) << "\n";
  std::cout << "  dnsmasq            " << dnsperf(mport, hits, seconds) << "\n";

  auto pool = *fakeip::Pool::New(*Prefix::Parse("198.18.0.0/15"), 100000, false);
  auto fake = dns::NewEnhancer(false, constant::DNSMode::FakeIP, pool, nullptr, nullptr, 1, false);
  dns::ReCreateServer(addr, dns::NewService(up, fake));
  std::cout << "fake-IP answers (50000 names, A):\n";
  std::cout << "  kernel DNS server  " << dnsperf(port, many, seconds) << "\n";
  std::cout << "  dnsmasq            " << dnsperf(mport, many, seconds) << "\n";

  dns::ReCreateServer("", nullptr);
  kill(mpid, SIGTERM);
  waitpid(mpid, nullptr, 0);
  std::remove(hits.c_str());
  std::remove(many.c_str());
  return 0;
}
