// Process lookups as "always" mode makes them, one per connection, with 100 and 10 000 sockets of this
// process open (UDP on 127.0.0.1): each lookup reads the tables and walks /proc/*/fd.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "korvel/component/process/process.h"

namespace {

// Each socket binds to port 0, so the kernel gives it a free port of its own. The first failure
// ends the loop and the shorter list comes back. The caller has to compare its size with n and
// close the descriptors.
std::vector<int> openSockets(int n) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // The extra 64 leave room for descriptors other than these sockets: n = 10000 asks for 10064.
  // The hard limit caps the request, since going above it needs privileges.
  if (rl.rlim_cur < static_cast<rlim_t>(n) + 64) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(n) + 64);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    fds.push_back(fd);
  }
  return fds;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void BM_FindProcessName(benchmark::State& state) {
  auto fds = openSockets(static_cast<int>(state.range(0)));
  if (fds.size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("could not open the sockets");
  }
  auto lo = korvel::IP::V4(127, 0, 0, 1);
  size_t i = 0;
  for (auto _ : state) {
    if (fds.empty()) break;
    // Going round the list spreads the lookups over all sockets: with 100 open, iteration 100 is
    // back at the first. The port query inside portOf is part of the measured time.
    auto r = korvel::process::findProcessName("udp", lo, portOf(fds[i++ % fds.size()]));
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->path.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  for (int fd : fds) close(fd);
}
BENCHMARK(BM_FindProcessName)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
