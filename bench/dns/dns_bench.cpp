// The resolver's cost per query: cache hits through ExchangeContext on 16 threads (batches of 64 per coroutine),
// and misses answered by a loopback dnsmasq next to the same queries sent to that dnsmasq over a plain UDP
// socket, both one query at a time per thread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/dns/resolver.h"
#include "korvel/dns/scheme.h"
#include "tests/support/ports.h"

using testsupport::lowFreePort;

// Google Benchmark threads call sync, which runs one coroutine on the runtime's executor and
// blocks until its result is back. Cache hits go to a resolver primed once over an in-process
// client, so no socket is involved. The two miss benchmarks share one dnsmasq process and one name
// counter, and differ only in whether a query passes through the resolver or straight through a
// socket. The peer and both resolvers are function statics, built on first use and then shared by
// the threads.
extern char** environ;

namespace korvel::dns {
namespace {

namespace asio = boost::asio;
constexpr int kBatch = 64;

// Blocks the calling thread in get(), which also rethrows an exception from the task. Call it from
// a benchmark thread and not from a coroutine, which would hold an executor thread while waiting.
template <class T>
T sync(Task<T> t) {
  return asio::co_spawn(asio::make_strand(runtime::Executor()), std::move(t), asio::use_future).get();
}

// An upstream that answers every A query with one address, without a network.
class fixedClient final : public dnsClient {
 public:
  std::string Address() override { return "fixed"; }
  Task<Result<Msg>> ExchangeContext(ContextPtr, Msg m) override {
    // Turns the query into its own reply: the top bit of byte 2 marks a response, and byte 7 is
    // the low byte of the answer count.
    m[2] |= 0x80;
    m[7] = 1;
    // The name is a pointer to offset 12, where the question starts after the header; then come
    // type A, class IN, a TTL of 0x0e10 = 3600 seconds, length 4 and 10.0.0.1. Appending it is
    // right only while the query ends with its question.
    const uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 10, 0, 0, 1};
    m.insert(m.end(), std::begin(rr), std::end(rr));
    co_return m;
  }
  void ResetConnection() override {}
};

// A dnsmasq answering every name below bench.test, with no upstream and a cache too small to matter.
struct dnsmasqPeer {
  dnsmasqPeer() : port(lowFreePort()) {
    std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                     "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                                     "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                                     "--address=/bench.test/10.9.0.1", "--local-ttl=300", "--dns-forward-max=1000"};
    // Started as root, dnsmasq would otherwise switch to an unprivileged user.
    if (geteuid() == 0) args.push_back("--user=root");
    // These pointers refer to the strings in args, so args must stay unchanged until the spawn
    // call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A pid of -1 is what the miss benchmarks test before sending anything.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~dnsmasqPeer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the child, so that no zombie is left.
      waitpid(pid, nullptr, 0);
    }
  }
  uint16_t port;
  pid_t pid = -1;
};

dnsmasqPeer& peer() {
  static dnsmasqPeer p;
  return p;
}

// Registered during static initialization, before main runs a benchmark. Only the second factory
// is needed, because hitResolver sets Net directly and parses no URL.
const Registrar<Scheme> kFixedScheme{
    {"bench-fixed"}, {[](const SchemeURL&) -> Result<SchemeServer> { return Fail("no URL"); },
                      [](const NameServer&, const ResolverPtr&) -> dnsClientPtr {
                        return std::make_shared<fixedClient>();
                      }}};

DnsResolverPtr hitResolver() {
  static DnsResolverPtr r = [] {
    Config c;
    NameServer ns;
    ns.Net = "bench-fixed";
    c.NameServer = {ns};
    auto res = NewResolver(c).Main;
    // Fills the cache inside the static's initializer, so threads arriving together wait until the
    // entry is there.
    sync(res->ExchangeContext(Context::Background(), *NewQuery("hit.test", TypeA)));
    return res;
  }();
  return r;
}

DnsResolverPtr missResolver() {
  static DnsResolverPtr r = [] {
    Config c;
    NameServer ns;
    ns.Addr = "127.0.0.1:" + std::to_string(peer().port);
    c.NameServer = {ns};
    return NewResolver(c).Main;
  }();
  return r;
}

// Awaits the queries one after another, which spreads the cost of one spawn and one future over 64
// lookups.
Task<int> hits(DnsResolverPtr r, Msg q) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) ok += (co_await r->ExchangeContext(Context::Background(), q)).has_value();
  co_return ok;
}

void BM_CacheHit(benchmark::State& state) {
  auto r = hitResolver();
  auto q = *NewQuery("hit.test", TypeA);
  int64_t n = 0;
  for (auto _ : state) {
    if (sync(hits(r, q)) != kBatch) state.SkipWithError("a cache hit failed");
    n += kBatch;
  }
  state.SetItemsProcessed(n);
}
// Real time is used because the work runs on executor threads while the benchmark thread sleeps.
BENCHMARK(BM_CacheHit)->Threads(16)->UseRealTime();

// Unique names, so that every query misses the resolver's cache.
std::string uniqueName() {
  // Shared by both miss benchmarks and all their threads, so a name such as n0.bench.test is
  // handed out once per process.
  static std::atomic<uint64_t> seq{0};
  return "n" + std::to_string(seq.fetch_add(1)) + ".bench.test";
}

void BM_MissThroughResolver(benchmark::State& state) {
  if (peer().pid < 0) return state.SkipWithError("dnsmasq is not installed");
  auto r = missResolver();
  for (auto _ : state) {
    auto reply = sync(r->ExchangeContext(Context::Background(), *NewQuery(uniqueName(), TypeA)));
    if (!reply) return state.SkipWithError(reply.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MissThroughResolver)->Threads(1)->Threads(16)->UseRealTime();

void BM_MissDirectUDP(benchmark::State& state) {
  if (peer().pid < 0) return state.SkipWithError("dnsmasq is not installed");
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(peer().port);
  // Connecting a UDP socket sends nothing; it fixes the destination for send and drops datagrams
  // from other senders.
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A lost reply ends the run after 2 seconds instead of blocking recv for good.
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t buf[4096];
  for (auto _ : state) {
    auto q = *NewQuery(uniqueName(), TypeA);
    // With one query outstanding per socket, the next datagram is taken as its reply without
    // comparing IDs.
    if (send(s, q.data(), q.size(), 0) < 0 || recv(s, buf, sizeof buf, 0) <= 0) {
      close(s);
      return state.SkipWithError("no reply from dnsmasq");
    }
  }
  close(s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MissDirectUDP)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace korvel::dns

BENCHMARK_MAIN();
