// Our client downloads from our server across network namespaces, on real sockets with batching on. Over a veth
// whose MTU is 1400 the path MTU probes of both ends stop below it and the datagram sizes only rise. Over a path
// that marks 1 % of ECN-capable datagrams CE instead of dropping them (netem "loss 1% ecn", or, on a kernel
// without netem, a relay doing the same), the marks reach the server's controller as 0-byte congestion events and
// nothing counts as lost. Needs root and ip from iproute2; the namespaces go with the test.
#include <gtest/gtest.h>
#include <netinet/ip.h>

#include <random>

#include "korvel/common/net/socket.h"
#include "korvel/transport/quic/quic.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"
#include "tests/support/netem_path.h"

namespace korvel::quic {
namespace {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::NetemPath;

constexpr uint16_t kServerPort = 4434;
constexpr size_t kBodySize = 4 << 20;

// Namespaces joined by veth pairs, deleted with the object.
struct Netns {
  std::vector<std::string> names;
  std::string why;
  std::thread relay;
  std::atomic<bool> stop{false};

  ~Netns() {
    stop = true;
    if (relay.joinable()) relay.join();
    for (auto& n : names) NetemPath::run("ip netns del " + n);
  }

  static std::string tag() {
    static int n = 0;
    return std::to_string(::getpid()) + "-" + std::to_string(n++);
  }

  bool steps(const std::vector<std::string>& cmds) {
    for (auto& c : cmds)
      if (!NetemPath::run(c)) {
        why = "cannot build the namespaces (" + c + ")";
        return false;
      }
    return true;
  }

  bool add(const std::string& n) {
    names.push_back(n);
    return steps({"ip netns add " + n, "ip -n " + n + " link set lo up"});
  }

  // a.1/24 on a's end and a.2 on b's, both up, with the MTU given.
  bool join(const std::string& a, const std::string& b, const std::string& net, int mtu) {
    std::string m = " mtu " + std::to_string(mtu);
    return steps({"ip link add name qa0 netns " + a + m + " type veth peer name qb0 netns " + b + m,
                  "ip -n " + a + " addr add " + net + ".1/24 dev qa0", "ip -n " + b + " addr add " + net + ".2/24 dev qb0",
                  "ip -n " + a + " link set qa0 up", "ip -n " + b + " link set qb0 up"});
  }
};

bool canMakeNamespaces(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to make network namespaces";
    return false;
  }
  if (!NetemPath::run("ip -V")) {
    why = "needs ip from iproute2";
    return false;
  }
  return true;
}

// Forwards to NewReno and counts losses and 0-byte congestion events; its calls come from the connection's
// driver while the test reads the counts.
struct NetnsWatcher final : CongestionControl {
  NewReno inner{1252, 32 * 1252, 20000 * 1252};
  std::atomic<int> lossEvents{0}, markEvents{0};
  std::mutex mu;
  std::vector<int64_t> sizes;
  void SetRTTStatsProvider(const RTTStatsProvider* r) override { inner.SetRTTStatsProvider(r); }
  Time TimeUntilSend(int64_t b) override { return inner.TimeUntilSend(b); }
  bool HasPacingBudget(Time t) override { return inner.HasPacingBudget(t); }
  void OnPacketSent(Time t, int64_t f, int64_t pn, int64_t b, bool r) override { inner.OnPacketSent(t, f, pn, b, r); }
  bool CanSend(int64_t b) override { return inner.CanSend(b); }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(int64_t pn, int64_t b, int64_t p, Time t) override { inner.OnPacketAcked(pn, b, p, t); }
  void OnCongestionEvent(int64_t pn, int64_t b, int64_t p) override {
    ++(b == 0 ? markEvents : lossEvents);
    inner.OnCongestionEvent(pn, b, p);
  }
  void OnRetransmissionTimeout(bool r) override { inner.OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(int64_t s) override {
    {
      std::lock_guard lk(mu);
      sizes.push_back(s);
    }
    inner.SetMaxDatagramSize(s);
  }
  bool InSlowStart() override { return inner.InSlowStart(); }
  bool InRecovery() override { return inner.InRecovery(); }
  int64_t GetCongestionWindow() override { return inner.GetCongestionWindow(); }
};

struct Served {
  std::mutex mu;
  QuicConnPtr conn;
  NetnsWatcher* watcher = nullptr;
  std::atomic<bool> done{false};
};

// Installs a watcher on the first connection, sends it the body on its first stream, keeps it until it ends.
Task<void> serveOne(std::shared_ptr<Listener> l, const Bytes* body, Served* out) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto w = std::make_unique<NetnsWatcher>();
  {
    std::lock_guard lk(out->mu);
    out->conn = *c;
    out->watcher = w.get();
  }
  (*c)->SetCongestionController(std::move(w));
  auto s = co_await (*c)->AcceptStream();
  if (s) {
    std::vector<std::byte> one(1);
    if (co_await (*s)->Read(one)) {
      if (co_await (*s)->Write(std::as_bytes(std::span(*body)))) (*s)->CloseWrite();
    }
  }
  co_await (*c)->Done();
  out->done = true;
}

Task<Result<size_t>> fetchAll(QuicConnPtr c, const Bytes* want) {
  auto s = c->OpenStream();
  if (!s) co_return Fail(s.error());
  const std::byte go[1] = {std::byte{'g'}};
  if (auto w = co_await (*s)->Write(go); !w) co_return Fail(w.error());
  size_t got = 0;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return got;
      co_return Fail(r.error());
    }
    if (got + *r > want->size() || std::memcmp(buf.data(), want->data() + got, *r) != 0)
      co_return Fail("the body arrived altered");
    got += *r;
  }
}

// Room for a window's worth of datagrams, whatever the system's default: a receiver behind its sender under the
// sanitizers would otherwise lose datagrams at its socket, which is no loss of the path's.
void roomyBuffers(const net::PacketConnPtr& pc) {
  auto* raw = dynamic_cast<net::RawConn*>(pc.get());
  ASSERT_TRUE(raw);
  raw->Control([](int fd) {
    int big = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  });
}

struct NetnsOutcome {
  Connection::Stats client, server;
  int lossEvents = 0, markEvents = 0;
  std::vector<int64_t> sizes;
};

// The server listens on serverIP in serverNs, the client dials dialIP from clientNs and downloads the body.
void downloadAcross(const std::string& serverNs, const std::string& serverIP, const std::string& clientNs,
              const std::string& dialIP, NetnsOutcome& run) {
  Bytes body(kBodySize);
  std::mt19937 rng(6);
  for (auto& b : body) b = uint8_t(rng());
  Config cfg;
  cfg.handshakeIdleTimeout = 30s;
  std::shared_ptr<Listener> listener;
  ASSERT_TRUE(NetemPath::In(serverNs, [&] {
    auto pc = net::ListenUDP(HostPort(*IP::Parse(serverIP), kServerPort));
    ASSERT_TRUE(pc) << pc.error().Text();
    roomyBuffers(*pc);
    tls::ServerOptions so;
    so.certificate = testlink::PairOf(testlink::cert());
    so.alpn = {"h3"};
    auto l = Listener::Listen(*pc, so, cfg);
    ASSERT_TRUE(l) << l.error().Text();
    listener = *l;
  }));
  ASSERT_TRUE(listener);
  Served served;
  runtime::Spawn(serveOne(listener, &body, &served));
  net::PacketConnPtr socket;
  ASSERT_TRUE(NetemPath::In(clientNs, [&] {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("0.0.0.0"), 0));
    ASSERT_TRUE(pc) << pc.error().Text();
    roomyBuffers(*pc);
    socket = *pc;
  }));
  ClientTLS t;
  t.config = testlink::Trusting(testlink::cert());
  t.alpn = {"h3"};
  auto c = await(QuicConn::Dial(socket, HostPort(*IP::Parse(dialIP), kServerPort), t, cfg));
  ASSERT_TRUE(c) << c.error().Text();
  auto got = await(fetchAll(*c, &body));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, body.size());
  run.client = (*c)->Stats();
  {
    std::lock_guard lk(served.mu);
    ASSERT_TRUE(served.conn);
    run.server = served.conn->Stats();
    // The watcher lives as long as the connection's core, which the reference above keeps.
    run.lossEvents = served.watcher->lossEvents;
    run.markEvents = served.watcher->markEvents;
    std::lock_guard wl(served.watcher->mu);
    run.sizes = served.watcher->sizes;
  }
  (*c)->CloseWithError(0, "");
  await((*c)->Done());
  listener->Close();
  for (int i = 0; i < 400 && listener->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lk(served.mu);
    served.conn.reset();
  }
  // The server's task looks at `served` until it ends.
  for (int i = 0; i < 1000 && !served.done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(served.done);
}

TEST(QuicNetns, ProbesStopBelowAVethMTUOf1400AndSizesOnlyRise) {
  std::string why;
  if (!canMakeNamespaces(why)) GTEST_SKIP() << why;
  Netns ns;
  std::string c = "tvp-c-" + Netns::tag(), s = "tvp-s-" + Netns::tag();
  ASSERT_TRUE(ns.add(c) && ns.add(s) && ns.join(c, s, "10.81.0", 1400)) << ns.why;
  NetnsOutcome run;
  downloadAcross(s, "10.81.0.2", c, "10.81.0.2", run);
  // 1400 bytes of IPv4 less 20 of its header and 8 of UDP's.
  constexpr size_t kPath = 1400 - 28;
  for (const auto* side : {&run.server, &run.client}) {
    SCOPED_TRACE(side == &run.server ? "server" : "client");
    const auto& sizes = side->datagramSizes;
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_GT(sizes[i], sizes[i - 1]);
    EXPECT_LE(sizes.back(), kPath);
    EXPECT_GE(sizes.back() + 16, kPath);
    EXPECT_TRUE(side->mtuSearchDone);
    EXPECT_GE(side->mtuProbesLost, 3u);  // the sizes above the path were tried and given up
  }
  EXPECT_EQ(std::vector<int64_t>(run.server.datagramSizes.begin(), run.server.datagramSizes.end()), run.sizes);
}

// Between two sockets of the middle namespace: 1 % of ECN-capable datagrams go on marked CE, 1 % of the others
// are dropped, as netem "loss 1% ecn" does; every other datagram keeps its codepoint.
void markingRelay(Netns* ns, const std::string& middle, std::atomic<int>* ready) {
  int fd = ::open(("/run/netns/" + middle).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    *ready = -1;
    return;
  }
  auto addr = [](const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  };
  int front = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0), back = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in fa = addr("10.82.1.2", kServerPort), ba = addr("10.82.2.1", 0), sa = addr("10.82.2.2", kServerPort);
  int one = 1, big = 16 << 20;
  for (int s : {front, back}) {
    ::setsockopt(s, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  }
  if (::bind(front, reinterpret_cast<sockaddr*>(&fa), sizeof fa) != 0 ||
      ::bind(back, reinterpret_cast<sockaddr*>(&ba), sizeof ba) != 0) {
    *ready = -1;
    return;
  }
  *ready = 1;
  std::mt19937 rng(8);
  std::bernoulli_distribution hit(0.01);
  sockaddr_in peer{};
  bool havePeer = false;
  std::vector<char> buf(65536);
  while (!ns->stop) {
    pollfd pf[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    ::poll(pf, 2, 5);
    for (int in : {front, back}) {
      for (;;) {
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char ctl[64];
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        ssize_t n = ::recvmsg(in, &m, 0);
        if (n < 0) break;
        int tos = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *CMSG_DATA(c);
        if (in == front) peer = from, havePeer = true;
        if (hit(rng)) {
          if ((tos & 3) == 0) continue;  // not ECN-capable: lost
          tos |= 3;                      // ECN-capable: marked instead
        }
        iov.iov_len = size_t(n);
        msghdr o{};
        o.msg_iov = &iov;
        o.msg_iovlen = 1;
        sockaddr_in to = in == front ? sa : peer;
        if (in == back && !havePeer) continue;
        o.msg_name = &to;
        o.msg_namelen = sizeof to;
        alignas(cmsghdr) char octl[CMSG_SPACE(sizeof(int))] = {};
        o.msg_control = octl;
        o.msg_controllen = sizeof octl;
        cmsghdr* c = CMSG_FIRSTHDR(&o);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TOS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
        (void)::sendmsg(in == front ? back : front, &o, 0);
      }
    }
  }
  ::close(front);
  ::close(back);
}

TEST(QuicNetns, CongestionMarksReachTheControllerAsZeroByteEventsAndNothingIsLost) {
  std::string why;
  if (!canMakeNamespaces(why)) GTEST_SKIP() << why;
  Netns ns;
  std::string c = "tve-c-" + Netns::tag(), s = "tve-s-" + Netns::tag(), m = "tve-m-" + Netns::tag();
  ASSERT_TRUE(ns.add(c) && ns.add(s)) << ns.why;
  // netem on a throw-away pair first: a kernel without it says "Specified qdisc kind is unknown".
  bool netem = ns.join(c, s, "10.82.0", 1500) && NetemPath::run("ip netns exec " + c + " tc qdisc add dev qa0 root netem loss 1% ecn") &&
               NetemPath::run("ip netns exec " + s + " tc qdisc add dev qb0 root netem loss 1% ecn");
  std::string serverIP = "10.82.0.2", dialIP = "10.82.0.2";
  if (!netem) {
    NetemPath::run("ip -n " + c + " link del qa0");
    ASSERT_TRUE(ns.add(m) && ns.join(c, m, "10.82.1", 1500) && ns.join(m, s, "10.82.2", 1500)) << ns.why;
    serverIP = "10.82.2.2";
    dialIP = "10.82.1.2";
    std::atomic<int> ready{0};
    ns.relay = std::thread(markingRelay, &ns, m, &ready);
    while (ready == 0) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ready, 1) << "cannot start the relay";
  }
  std::printf("path: %s\n", netem ? "netem loss 1% ecn"
                                   : "relay marking 1% of ECN-capable datagrams CE (no netem in this kernel)");
  NetnsOutcome run;
  downloadAcross(s, serverIP, c, dialIP, run);
  EXPECT_TRUE(run.server.ecnValidated);
  EXPECT_TRUE(run.client.ecnValidated);
  EXPECT_GT(run.client.ecnCEReceived, 0u);
  EXPECT_GT(run.markEvents, 0);
  EXPECT_LE(uint64_t(run.markEvents), run.server.ecnCEReported);
  EXPECT_EQ(run.lossEvents, 0);
  EXPECT_EQ(run.server.packetsLost, 0u);
  EXPECT_EQ(run.client.packetsLost, 0u);
  if (run.lossEvents > 0) std::printf("lost: %d events, server %llu client %llu packets\n", run.lossEvents,
                                      (unsigned long long)run.server.packetsLost, (unsigned long long)run.client.packetsLost);
}

}  // namespace
}  // namespace korvel::quic
