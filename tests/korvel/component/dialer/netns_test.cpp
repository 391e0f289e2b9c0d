// Interface binding against real interfaces, in two network namespaces made by the test:
//
//   client ns: c1 10.77.1.1/24 ── veth ── s1 10.77.1.2/24 :server ns
//              c2 10.77.2.1/24 ── veth ── s2 10.77.2.2/24
//                                         lo 10.77.9.9 (the server)
//
// The client reaches 10.77.9.9 by c1 (metric 10) or c2 (metric 100), so the server sees from the source
// address which interface a connection left by. Everything runs inside the namespaces; the dials and
// sockets of the client are made on threads that joined the client namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/iface/iface.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korvel::testing::Sync;

const IP kServer = IP::V4(10, 77, 9, 9);
const IP kViaC1 = IP::V4(10, 77, 1, 1);
const IP kViaC2 = IP::V4(10, 77, 2, 1);

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The two namespaces and their links; removed (with the links) when it goes.
class topology {
 public:
  static std::unique_ptr<topology> Make(std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root to make network namespaces";
      return nullptr;
    }
    if (!sh("ip -V")) {
      why = "needs ip from iproute2";
      return nullptr;
    }
    auto t = std::make_unique<topology>();
    const std::string nc = "ip -n " + t->client + " ", ns = "ip -n " + t->server + " ";
    const std::string steps[] = {
        "ip netns add " + t->client,
        "ip netns add " + t->server,
        "ip link add name c1 netns " + t->client + " type veth peer name s1 netns " + t->server,
        "ip link add name c2 netns " + t->client + " type veth peer name s2 netns " + t->server,
        nc + "addr add 10.77.1.1/24 dev c1",
        nc + "addr add 10.77.2.1/24 dev c2",
        ns + "addr add 10.77.1.2/24 dev s1",
        ns + "addr add 10.77.2.2/24 dev s2",
        ns + "addr add 10.77.9.9/32 dev lo",
        nc + "link set lo up", nc + "link set c1 up", nc + "link set c2 up",
        ns + "link set lo up", ns + "link set s1 up", ns + "link set s2 up",
        nc + "route add 10.77.9.9/32 via 10.77.1.2 dev c1 metric 10",
        nc + "route add 10.77.9.9/32 via 10.77.2.2 dev c2 metric 100",
        // Answers to c2 arrive on c2 while the best route back is by c1.
        "ip netns exec " + t->client +
            " sh -c 'echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter && echo 0 > /proc/sys/net/ipv4/conf/c2/rp_filter'",
    };
    for (auto& step : steps) {
      if (!sh(step)) {
        why = "cannot build the namespaces (" + step + ")";
        return nullptr;
      }
    }
    return t;
  }
  ~topology() {
    sh("ip netns del " + client);
    sh("ip netns del " + server);
  }

  std::string client = "tvdial-c-" + std::to_string(::getpid());
  std::string server = "tvdial-s-" + std::to_string(::getpid());
};

// Runs fn on a thread inside the namespace; nothing when the thread cannot join it (fn never runs outside).
template <class F>
auto inNs(const std::string& ns, F fn) -> std::optional<decltype(fn())> {
  std::optional<decltype(fn())> out;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (!joined) return;
    // The interface table is per namespace: this thread's view, not one cached elsewhere.
    iface::FlushCache();
    out.emplace(fn());
    iface::FlushCache();
  });
  t.join();
  return out;
}

// Runs a to the end on the calling thread, so that the sockets it makes belong to this thread's namespace.
template <class T>
T awaitHere(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

class NetnsBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    topo = topology::Make(why);
    if (!topo) GTEST_SKIP() << why;
  }
  void TearDown() override {
    topo.reset();
    iface::FlushCache();
  }

  Result<net::ConnPtr> dialFromClient(std::string address, std::vector<Option> opts) {
    auto r = inNs(topo->client, [&] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
      auto c = awaitHere(DialContext(ctx, "tcp", address, opts));
      cancel();
      return c;
    });
    if (!r) return Fail("cannot join the client namespace");
    return *r;
  }

  std::unique_ptr<topology> topo;
};

TEST_F(NetnsBinding, BoundStreamLeavesByTheInterface) {
  auto ln = inNs(topo->server, [] { return net::ListenTCP(HostPort(kServer, 0)); });
  ASSERT_TRUE(ln && *ln) << "server listener";
  auto listener = **ln;
  std::string address = HostPort(kServer, listener->Addr().Port()).String();

  struct {
    const char* why;
    std::vector<Option> opts;
    IP source;
  } cases[] = {
      {"unbound: the best route", {}, kViaC1},
      {"bound to c2", {WithInterface("c2")}, kViaC2},
      {"bound to c1", {WithInterface("c1")}, kViaC1},
      {"c2's address as the local address", {WithInterface("c2"), WithFallbackBind(true)}, kViaC2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto accepted = asio::co_spawn(runtime::Executor(), listener->Accept(), asio::use_future);
    auto conn = dialFromClient(address, c.opts);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto peer = accepted.get();
    ASSERT_TRUE(peer) << peer.error().Text();
    EXPECT_EQ((*peer)->RemoteAddr().Addr(), c.source);
    EXPECT_EQ((*conn)->LocalAddr().Addr(), c.source);
    (*peer)->Close();
    (*conn)->Close();
  }

  // The process default binds the same way.
  SetDefaultBindInterface("c2");
  auto accepted = asio::co_spawn(runtime::Executor(), listener->Accept(), asio::use_future);
  auto conn = dialFromClient(address, {});
  SetDefaultBindInterface("");
  ASSERT_TRUE(conn) << conn.error().Text();
  auto peer = accepted.get();
  ASSERT_TRUE(peer);
  EXPECT_EQ((*peer)->RemoteAddr().Addr(), kViaC2);
  (*peer)->Close();
  (*conn)->Close();
  listener->Close();
}

// Whether a socket pinned to c2 can reach 127.0.0.1:port at all (it cannot on Linux: loopback is not on c2).
bool pinnedSocketReachesLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "c2", 3);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t n = sizeof err;
    ok = ::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(NetnsBinding, LoopbackIsNeverBound) {
  auto ln = inNs(topo->client, [] { return net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0)); });
  ASSERT_TRUE(ln && *ln);
  auto listener = **ln;
  uint16_t port = listener->Addr().Port();
  auto reaches = inNs(topo->client, [&] { return pinnedSocketReachesLoopback(port); });
  ASSERT_TRUE(reaches);
  if (*reaches) GTEST_SKIP() << "a socket bound to c2 reaches loopback here: the dial would prove nothing";

  auto accepted = asio::co_spawn(runtime::Executor(), listener->Accept(), asio::use_future);
  auto conn = dialFromClient("127.0.0.1:" + std::to_string(port), {WithInterface("c2")});
  ASSERT_TRUE(conn) << conn.error().Text();
  auto peer = accepted.get();
  ASSERT_TRUE(peer);
  (*peer)->Close();
  (*conn)->Close();
  listener->Close();
}

TEST_F(NetnsBinding, PacketSocketsBindToo) {
  auto srv = inNs(topo->server, [] { return net::ListenUDP(HostPort(kServer, 0)); });
  ASSERT_TRUE(srv && *srv);
  auto server = **srv;
  AddrPort to(kServer, server->LocalAddr().Port());
  auto loop = inNs(topo->client, [] { return net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0)); });
  ASSERT_TRUE(loop && *loop);
  auto loopback = **loop;
  AddrPort toLoop(IP::V4(127, 0, 0, 1), loopback->LocalAddr().Port());

  struct {
    const char* why;
    AddrPort remote;
    net::EnhancePacketConnPtr receiver;
    std::vector<Option> opts;
    IP source;
  } cases[] = {
      {"unbound", to, server, {}, kViaC1},
      {"bound to c2", to, server, {WithInterface("c2")}, kViaC2},
      {"c2's address as the local address", to, server, {WithInterface("c2"), WithFallbackBind(true)}, kViaC2},
      {"loopback peer with c2 named", toLoop, loopback, {WithInterface("c2")}, IP::V4(127, 0, 0, 1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto pc = inNs(topo->client, [&] { return ListenPacket(Context::Background(), "udp", "", c.remote, c.opts); });
    ASSERT_TRUE(pc && *pc) << (pc ? pc->error().Text() : "namespace");
    auto sender = **pc;
    const char msg[] = "hello";
    auto w = Sync(sender->WriteTo(std::as_bytes(std::span(msg, 5)), HostPort(c.remote)));
    ASSERT_TRUE(w) << w.error().Text();
    c.receiver->SetReadDeadline(net::Clock::now() + 3s);
    std::byte b[16];
    auto r = Sync(c.receiver->ReadFrom(b));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->first, 5u);
    EXPECT_EQ(r->second.Addr().Unmap(), c.source);
    sender->Close();
  }
  server->Close();
  loopback->Close();
}

}  // namespace
}  // namespace korvel::dialer
