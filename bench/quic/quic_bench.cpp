// 1 GB HTTP/3 GETs on loopback, each pair of ends measured alike: wall seconds, and CPU seconds of both ends
// (this process's own through getrusage, a peer process's through wait4). Pairs: our client from our server, our
// client from gtlsserver, gtlsclient from our server, and gtlsclient from gtlsserver with reno and cubic. Our own
// pair runs twice: with batched socket I/O and with one datagram per system call.
// Run on idle cores: taskset -c 2-14 ./korvel_quic_bench
//
// Figures, 1 GiB, g++ -O2 build, cores 2-14 of a machine shared with other builds (load average in brackets):
//                                          before                         after
//   own from own, batching on             65-71 MB/s  15-16.5 s 27.5-29 CPU-s   241-310 MB/s  3.5-4.5 s 6.2-8.2 CPU-s
//                                           [9-10], ~1.3-1.8k packets lost        [8-15], none lost
//   own from own, batching off                                                  131-173 MB/s  6.2-8.2 s 13-15 CPU-s
//   own from own, batching and ECN off        11 MB/s                           11 MB/s  96 s 171 CPU-s [13]
//   own from gtlsserver                      155 MB/s                         368-439 MB/s  2.4-2.9 s 4.5-5.8 CPU-s
//   gtlsclient from own                      151 MB/s                         136-170 MB/s (gtlsclient's socket drops
//                                                                              1-1.6k packets)
//   gtlsclient from gtlsserver            560-630 MB/s                        428-619 MB/s [13-15]
// The gain: socket buffers of 8 MiB asked (the system's cap, 4 MiB here, granted) where the default ones dropped a
// window's burst; one acknowledgement per batch of up to 32 arrivals, not per 4; a stream's send buffer bounding
// only what is not sent yet, so that more than 1 MiB can be in flight; pacing bursts of a millisecond at high rates;
// a blocked writer woken once a chunk fits; routed datagrams no longer copied twice. What is left is mostly the
// thread pool's wake-ups between a connection's strand, its reader and its stream's callers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "korvel/common/net/socket.h"
#include "korvel/constant/features/quic.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/quic/quic.h"
#include "tests/support/await.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

extern char** environ;

namespace {

using namespace korvel;
using namespace std::chrono_literals;

// 1 GiB; QUIC_BENCH_MIB sets another size for a quick look.
const uint64_t kSize = [] {
  const char* e = std::getenv("QUIC_BENCH_MIB");
  uint64_t mib = e ? std::strtoull(e, nullptr, 10) : 0;
  return (mib ? mib : 1024) << 20;
}();

struct Keys {
  std::string certPEM, keyPEM, dir;
  ca::KeyPairPtr pair;
};

const Keys& keys() {
  static Keys k = [] {
    Keys r;
    testsupport::TestCert c = testsupport::MakeCert("localhost", nullptr, false, -1, 1);
    r.certPEM = c.CertPEM();
    r.keyPEM = c.KeyPEM();
    r.pair = *ca::X509KeyPair(r.certPEM, r.keyPEM);
    char tmpl[] = "/tmp/quic_bench_XXXXXX";
    r.dir = mkdtemp(tmpl);
    testsupport::WriteFile(r.dir + "/cert.pem", r.certPEM);
    testsupport::WriteFile(r.dir + "/key.pem", r.keyPEM);
    return r;
  }();
  // The peers' copies of the keys go with the process.
  static struct Cleanup {
    ~Cleanup() { std::filesystem::remove_all(k.dir); }
  } cleanup;
  return k;
}

double cpuOf(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double selfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpuOf(u);
}

struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits for the exit (killing it first when asked); the child's CPU seconds, negative when it failed.
  double Wait(bool kill) {
    if (pid < 0) return -1;
    if (kill) ::kill(pid, SIGTERM);
    int st = 0;
    rusage u{};
    wait4(pid, &st, 0, &u);
    pid = -1;
    if (!kill && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) return -1;
    return cpuOf(u);
  }
  ~Child() {
    if (pid > 0) Wait(true);
  }
};

// The body: a 64 KiB pattern over and over.
http3::Body patternBody(uint64_t length) {
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> p(64 * 1024);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 131 + 7);
    return p;
  }();
  http3::Body b;
  b.length = length;
  b.chunk = [](uint64_t off, size_t max) {
    size_t at = size_t(off % pattern.size());
    return quic::View(pattern.data() + at, std::min(max, pattern.size() - at));
  };
  return b;
}

struct OwnServer {
  std::shared_ptr<quic::Listener> l;
  std::future<void> loop;
  static inline std::mutex mu;
  static inline quic::QuicConnPtr last;  // the latest connection, for its statistics
  OwnServer() {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    tls::ServerOptions so;
    so.certificate = keys().pair;
    so.alpn = {"h3"};
    l = *quic::Listener::Listen(*pc, so, {});
    loop = testsupport::start(acceptLoop(l));
  }
  static net::Task<void> acceptLoop(std::shared_ptr<quic::Listener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      {
        std::lock_guard lk(mu);
        last = *c;
      }
      runtime::Spawn(http3::Serve(*c, [](const http3::Request& r) {
        http3::Reply rep;
        uint64_t n = std::strtoull(r.path.c_str() + (r.path.empty() ? 0 : 1), nullptr, 10);
        rep.body = patternBody(n ? n : kSize);
        return rep;
      }));
    }
  }
  uint16_t Port() const { return l->Addr().Port(); }
  // The sender's losses and probe time-outs of the latest connection.
  static void Report(benchmark::State& state) {
    std::lock_guard lk(mu);
    if (!last) return;
    auto st = last->Stats();
    state.counters["server_lost"] = double(st.packetsLost);
    state.counters["server_sent"] = double(st.packetsSent);
    state.counters["server_datagram"] = st.datagramSizes.empty() ? 0 : double(st.datagramSizes.back());
    last.reset();
  }
  ~OwnServer() {
    l->Close();
    for (int i = 0; i < 400 && l->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
};

// Our client's GET of kSize bytes; the bytes received.
uint64_t ownGet(uint16_t port, const std::string& path) {
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  auto trust = std::make_shared<ca::TLSConfig>();
  trust->InsecureSkipVerify = true;
  quic::ClientTLS t;
  t.config = trust;
  t.serverName = "localhost";
  t.alpn = {"h3"};
  auto c = testsupport::await(quic::QuicConn::Dial(*pc, HostPort(*IP::Parse("127.0.0.1"), port), t, {}));
  if (!c) return 0;
  auto h = http3::Client::New(*c);
  uint64_t got = 0;
  if (h) {
    auto r = testsupport::await((*h)->Get("localhost", path, [&got](quic::View d) { got += d.size(); }));
    if (!r || r->status != 200) got = 0;
  }
  (*c)->CloseWithError(0x100, "");
  testsupport::await((*c)->Done());
  return got;
}

std::vector<std::string> gtlsserverArgs(uint16_t port, const std::string& cc) {
  return {"gtlsserver", "-q", "--max-dyn-length=2G", "--cc=" + cc, "-d", keys().dir, "127.0.0.1",
          std::to_string(port), keys().dir + "/key.pem", keys().dir + "/cert.pem"};
}

std::vector<std::string> gtlsclientArgs(uint16_t port, const std::string& cc) {
  std::string p = std::to_string(port);
  // gtlsclient gives a connection 10 s to be confirmed by default, which a slow transfer from ours outlasted.
  return {"gtlsclient", "-q", "--exit-on-all-streams-close", "--handshake-timeout=600s", "--cc=" + cc, "127.0.0.1", p,
          "https://127.0.0.1:" + p + "/" + std::to_string(kSize)};
}

void report(benchmark::State& state, double seconds, double cpu) {
  state.SetIterationTime(seconds);
  state.counters["seconds"] = seconds;
  state.counters["cpu_seconds"] = cpu;
  state.counters["MB_per_s"] = double(kSize) / 1e6 / seconds;
  state.SetBytesProcessed(int64_t(kSize));
}

// Arg 0: batched socket I/O (sendmmsg, recvmmsg, GSO, GRO); 1: one datagram per system call (QUICDisableGSO);
// 2: that and no ECN either (QUICDisableECN), so that the packet connection's own reads and writes serve.
void BM_OwnFromOwn(benchmark::State& state) {
  const int64_t mode = state.range(0);
  state.SetLabel(mode == 0 ? "batching on" : mode == 1 ? "batching off" : "batching and ECN off");
  features::SetQUICDisableGSO(mode != 0);
  features::SetQUICDisableECN(mode == 2);
  OwnServer srv;
  for (auto _ : state) {
    double c0 = selfCPU();
    auto t0 = std::chrono::steady_clock::now();
    uint64_t got = ownGet(srv.Port(), "/");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != kSize) state.SkipWithError("short body");
    report(state, s, selfCPU() - c0);
    OwnServer::Report(state);
  }
  features::SetQUICDisableGSO(false);
  features::SetQUICDisableECN(false);
}

void BM_OwnFromGtlsserver(benchmark::State& state) {
  uint16_t port = testsupport::lowFreePort();
  Child srv(gtlsserverArgs(port, "cubic"));
  std::this_thread::sleep_for(300ms);
  for (auto _ : state) {
    double c0 = selfCPU();
    auto t0 = std::chrono::steady_clock::now();
    uint64_t got = ownGet(port, "/" + std::to_string(kSize));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double ours = selfCPU() - c0;
    // The server's CPU: it runs for this one GET alone, so its total is the GET's.
    double theirs = srv.Wait(true);
    if (got != kSize) state.SkipWithError("short body");
    report(state, s, ours + theirs);
  }
}

void BM_GtlsclientFromOwn(benchmark::State& state) {
  OwnServer srv;
  for (auto _ : state) {
    double c0 = selfCPU();
    auto t0 = std::chrono::steady_clock::now();
    Child cl(gtlsclientArgs(srv.Port(), "cubic"));
    double theirs = cl.Wait(false);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (theirs < 0) state.SkipWithError("gtlsclient failed");
    report(state, s, selfCPU() - c0 + theirs);
    OwnServer::Report(state);
  }
}

void BM_GtlsclientFromGtlsserver(benchmark::State& state) {
  std::string cc = state.range(0) == 0 ? "reno" : "cubic";
  state.SetLabel(cc);
  uint16_t port = testsupport::lowFreePort();
  Child srv(gtlsserverArgs(port, cc));
  std::this_thread::sleep_for(300ms);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Child cl(gtlsclientArgs(port, cc));
    double client = cl.Wait(false);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double server = srv.Wait(true);
    if (client < 0) state.SkipWithError("gtlsclient failed");
    report(state, s, client + server);
  }
}

BENCHMARK(BM_OwnFromOwn)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_OwnFromGtlsserver)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GtlsclientFromOwn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GtlsclientFromGtlsserver)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
