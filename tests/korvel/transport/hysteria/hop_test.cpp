// The hopping socket on real loopback sockets: a hop moves writes to a new local port, the socket before the last
// hop keeps delivering and the one before that is closed, and every read names the server text.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "korvel/common/net/socket.h"
#include "korvel/transport/hysteria/conns/udp/hop.h"
#include "tests/support/await.h"
#include "tests/support/hysteria_node.h"

namespace korvel::hysteria::udp {
namespace {

using namespace std::chrono_literals;
using testsupport::await;

class loopbackDialer final : public utils::PacketDialer {
 public:
  ContextPtr Context() override { return Context::Background(); }
  net::Task<Result<net::PacketConnPtr>> ListenPacket(AddrPort) override {
    ++opened;
    auto pc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    if (!pc) co_return Fail(pc.error());
    std::lock_guard lk(mu);
    made.push_back(*pc);
    co_return net::PacketConnPtr(*pc);
  }
  // SO_RCVBUF of the i-th socket opened.
  int readBuffer(size_t i) {
    std::lock_guard lk(mu);
    int v = -1;
    socklen_t l = sizeof v;
    dynamic_cast<net::RawConn&>(*made.at(i)).Control([&](int fd) { ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &l); });
    return v;
  }
  net::Task<Result<AddrPort>> RemoteAddr(std::string hostport) override {
    auto a = AddrPort::Parse(hostport);
    if (!a) co_return Fail("unresolved " + hostport);
    co_return *a;
  }
  std::atomic<int> opened{0};
  std::mutex mu;
  std::vector<net::PacketConnPtr> made;
};

struct server {
  net::PacketConnPtr pc = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  ~server() { pc->Close(); }
  // The next datagram and its sender.
  std::pair<std::string, HostPort> read() {
    std::vector<std::byte> buf(2048);
    pc->SetReadDeadline(net::Clock::now() + 5s);
    auto r = await(pc->ReadFrom(buf));
    if (!r) return {"error: " + r.error().Text(), {}};
    return {std::string(reinterpret_cast<const char*>(buf.data()), r->first), r->second};
  }
  void send(const std::string& s, const HostPort& to) { await(pc->WriteTo(std::as_bytes(std::span(s)), to)); }
};

// One tick per value sent on the channel.
net::Task<bool> tick(Chan<int> ticks) { co_return (co_await ticks.Recv()).has_value(); }

std::string readHop(ObfsUDPHopClientPacketConn& c, HostPort* from = nullptr) {
  std::vector<std::byte> buf(2048);
  auto r = await([](ObfsUDPHopClientPacketConn& c, std::span<std::byte> b) -> net::Task<Result<std::pair<size_t, HostPort>>> {
    auto x = co_await WithTimeout(c.ReadFrom(b), 3s);
    co_return x;
  }(c, buf));
  if (!r) return "error: " + r.error().Text();
  if (from) *from = r->second;
  return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
}

TEST(HysteriaHop, HopsOnRealSockets) {
  server s;
  auto d = std::make_shared<loopbackDialer>();
  // Ticks on demand: each send on the channel is one hop.
  Chan<int> ticks(8);
  ObfsUDPHopClientPacketConn::Options o;
  o.serverAddr = s.pc->LocalAddr().String();
  o.ports = std::to_string(s.pc->LocalAddr().Port());
  o.hopInterval = {1h, 1h};
  o.dialer = d;
  o.ticker = [ticks](std::chrono::nanoseconds) { return tick(ticks); };
  auto c = await(ObfsUDPHopClientPacketConn::New(o));
  ASSERT_TRUE(c) << c.error().Text();
  auto& hop = **c;
  EXPECT_EQ(hop.ServerAddr().Network(), "udp-hop");
  EXPECT_EQ(hop.ServerAddr().String(), o.serverAddr);

  auto write = [&](const std::string& p) {
    // The address given is ignored: the datagram goes to the server's port of the set.
    return await(hop.WriteTo(std::as_bytes(std::span(p)), HostPort(IP::V4(127, 0, 0, 9), 9)));
  };
  ASSERT_TRUE(write("one"));
  auto [p1, from1] = s.read();
  EXPECT_EQ(p1, "one");
  EXPECT_EQ(from1, hop.LocalAddr());

  auto hopOnce = [&](HostPort before) {
    ticks.TrySend(1);
    for (int i = 0; i < 500 && hop.LocalAddr() == before; ++i) std::this_thread::sleep_for(10ms);
    return hop.LocalAddr();
  };
  const HostPort l2 = hopOnce(from1);
  ASSERT_NE(l2, from1);
  ASSERT_TRUE(write("two"));
  auto [p2, from2] = s.read();
  EXPECT_EQ(p2, "two");
  EXPECT_EQ(from2, l2);
  // The previous socket still delivers, reported as the server text.
  s.send("late", from1);
  HostPort src;
  EXPECT_EQ(readHop(hop, &src), "late");
  EXPECT_EQ(src.String(), o.serverAddr);

  const HostPort l3 = hopOnce(l2);
  ASSERT_NE(l3, l2);
  s.send("lost", from1);  // the socket before the previous one is closed
  s.send("kept", l2);
  EXPECT_EQ(readHop(hop), "kept");
  EXPECT_EQ(d->opened.load(), 3);

  EXPECT_FALSE(hop.Close());
  EXPECT_TRUE(readHop(hop).starts_with("error: "));
  EXPECT_FALSE(write("after"));
  EXPECT_FALSE(hop.Close());
}

TEST(HysteriaHop, PortsOfTheSetAndConstructionErrors) {
  server a, b;
  auto d = std::make_shared<loopbackDialer>();
  Chan<int> ticks(64);
  ObfsUDPHopClientPacketConn::Options o;
  o.serverAddr = "127.0.0.1:1";
  o.ports = std::to_string(a.pc->LocalAddr().Port()) + "," + std::to_string(b.pc->LocalAddr().Port());
  o.hopInterval = {1h, 1h};
  o.dialer = d;
  o.ticker = [ticks](std::chrono::nanoseconds) { return tick(ticks); };
  auto c = await(ObfsUDPHopClientPacketConn::New(o));
  ASSERT_TRUE(c);
  std::set<uint16_t> used;
  for (int i = 0; i < 24 && used.size() < 2; ++i) {
    used.insert((*c)->CurrentServerPort());
    await((*c)->Hop());
  }
  EXPECT_EQ(used.size(), 2u);
  // The socket's handle is there while nothing wraps it.
  int fd = -1;
  EXPECT_FALSE((*c)->SyscallConn([&](int f) { fd = f; }));
  EXPECT_GE(fd, 0);
  EXPECT_FALSE((*c)->SetReadBuffer(1 << 20));
  (*c)->Close();

  o.ports = "1-2-3";
  EXPECT_EQ(await(ObfsUDPHopClientPacketConn::New(o)).error().Text(), "invalid port range");
  o.ports = "443";
  o.serverAddr = "nowhere:1";
  EXPECT_EQ(await(ObfsUDPHopClientPacketConn::New(o)).error().Text(), "unresolved nowhere:1");
  // With obfuscation the sockets are wrapped and offer no handle.
  o.serverAddr = "127.0.0.1:1";
  o.obfs = std::make_shared<obfs::XPlusObfuscator>(std::vector<uint8_t>{'k'});
  auto w = await(ObfsUDPHopClientPacketConn::New(o));
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->SyscallConn([](int) {}).Text(), "not supported");
  // Its buffer sizes still reach the sockets under the obfuscation, the next hop's as well.
  size_t first = d->made.size() - 1;
  int before = d->readBuffer(first);
  EXPECT_FALSE((*w)->SetReadBuffer(1 << 20));
  EXPECT_GT(d->readBuffer(first), before);
  await((*w)->Hop());
  ASSERT_EQ(d->made.size(), first + 2);
  EXPECT_GT(d->readBuffer(first + 1), before);
  (*w)->Close();
}

}  // namespace
}  // namespace korvel::hysteria::udp
