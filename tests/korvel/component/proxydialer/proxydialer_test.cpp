/*
 * Tests dialers that send traffic through a proxy, either found by name in a tunnel or given
 * directly, and the wrappers that turn addresses into text, adapt listens and slow down repeated
 * failures. Each test prepares a fake, runs a dial to its end with await, then checks both the
 * result and what the layer below received. In the by-name tests the address text becomes
 * metadata, the tunnel's table yields the proxy, and the connection from the proxy's function
 * comes back wrapped for the statistics. The statistics manager is shared by the whole process, so
 * its totals are compared before and after rather than with fixed numbers.
 */
#include "korvel/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <tuple>

#include "korvel/common/base/runtime.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/tunnel/statistic/manager.h"
#include "tests/korvel/component/proxydialer/fakes.h"

namespace korvel::proxydialer {
namespace {

namespace asio = boost::asio;
using testing::fakePacketConn;
using testing::fakeProxy;
using testing::fakeTunnel;

// Runs the coroutine on the runtime's executor and blocks until it ends; get rethrows an exception
// that escaped from it. Call it from the test's thread only: blocking a thread of the executor
// could keep the coroutine from running at all. Because it blocks, locals captured by reference
// outlive the dial.
template <class T>
T await(asio::awaitable<T> a) {
  return asio::co_spawn(runtime::Executor(), std::move(a), asio::use_future).get();
}

class streamConn final : public constant::Conn {
 public:
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  // Claims every byte as written, which makes the upload count in the statistics check exact.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
};

// A dialer for the name exit, over a tunnel whose table holds one proxy under that name. Tests
// change the proxy's functions or the table afterwards and keep using the same dialer.
struct byNameFixture {
  std::shared_ptr<fakeProxy> proxy = std::make_shared<fakeProxy>("exit");
  std::shared_ptr<fakeTunnel> tunnel = std::make_shared<fakeTunnel>();
  constant::DialerPtr d;
  bool noRecovery = false;
  byNameFixture() {
    tunnel->Set({{"exit", proxy}});
    d = NewByName("exit", tunnel);
  }
};

TEST(ByName, StreamDialGoesThroughTheNamedProxyAsTheKernelsOwn) {
  byNameFixture f;
  auto conn = std::make_shared<streamConn>();
  // A coroutine lambda reads its captures from the lambda object, here the one stored in onDial,
  // so onDial must not be replaced while a dial is running.
  f.proxy->onDial = [conn, &f](ContextPtr ctx, constant::MetadataPtr) -> Task<Result<constant::ConnPtr>> {
    // The setting travels in the context, so it can only be observed from inside the proxy's dial.
    f.noRecovery = dialer::entryRecoveryDisabled(ctx);
    co_return constant::ConnPtr(conn);
  };
  auto r = await(f.d->DialContext(Context::Background(), "tcp", "example.test:443"));
  ASSERT_TRUE(r) << r.error().Text();
  // The caller gets a wrapper, not the proxy's connection itself; Upstream leads back to the
  // latter.
  EXPECT_EQ((*r)->Upstream(), conn.get());
  EXPECT_TRUE(f.noRecovery) << "a by-name stream dial must not try the proxy's other server addresses";

  // Listed in the statistics, its bytes in its own totals only.
  auto& mgr = statistic::DefaultManager();
  auto tracker = statistic::AsTracker(*r);
  ASSERT_TRUE(tracker);
  EXPECT_EQ(mgr.Get(tracker->ID()), tracker);
  // Read just before the write, because earlier traffic in the process may already have counted.
  // The 1000 bytes must raise the tracker's total to 1000 and leave this one unchanged.
  auto before = mgr.Total();
  std::vector<std::byte> payload(1000);
  ASSERT_TRUE(await((*r)->Write(payload)));
  EXPECT_EQ(tracker->Info()->UploadTotal.load(), 1000);
  EXPECT_EQ(mgr.Total(), before);
  (*r)->Close();
  // Close of streamConn does nothing, so it is the wrapper that takes the entry out of the
  // manager.
  EXPECT_EQ(mgr.Get(tracker->ID()), nullptr);
  ASSERT_EQ(f.proxy->seen.size(), 1u);
  auto& m = *f.proxy->seen[0];
  EXPECT_EQ(m.Type, constant::Type::INNER);
  EXPECT_EQ(m.NetWork, constant::NetWork::TCP);
  EXPECT_EQ(m.Host, "example.test");
  EXPECT_EQ(m.DstPort, 443);

  // The text has no port and fails to parse. The proxy records even dials that it refuses, so a
  // count still at 1 proves that it was never asked.
  auto bad = await(f.d->DialContext(Context::Background(), "tcp", "no-port"));
  EXPECT_FALSE(bad);
  EXPECT_EQ(f.proxy->seen.size(), 1u) << "an unparsable address must not reach the proxy";
}

// A UDP dial opens a packet connection through the proxy and returns it bound to the destination; a name is
// resolved by that packet connection first.
TEST(ByName, UdpDialIsBoundToTheResolvedDestination) {
  struct tc {
    std::string address;
    bool wantResolve;
    std::string wantRemote;
  };
  for (const tc& c : {tc{"ntp.example:123", true, "192.0.2.7:123"}, tc{"198.51.100.1:123", false, "198.51.100.1:123"},
                      tc{"[2001:db8::1]:123", false, "[2001:db8::1]:123"}}) {
    SCOPED_TRACE(c.address);
    // A new fixture for each case, so that seen starts empty and must hold exactly one entry.
    byNameFixture f;
    auto pc = std::make_shared<fakePacketConn>();
    bool resolved = false;
    pc->resolve = [&resolved](constant::MetadataPtr m) -> Task<Error> {
      resolved = true;
      m->DstIP = *IP::Parse("192.0.2.7");
      co_return Error();
    };
    f.proxy->onListen = [pc](ContextPtr, constant::MetadataPtr) -> Task<Result<constant::PacketConnPtr>> {
      co_return constant::PacketConnPtr(pc);
    };
    auto r = await(f.d->DialContext(Context::Background(), "udp", c.address));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(resolved, c.wantResolve);
    EXPECT_EQ((*r)->RemoteAddr().String(), c.wantRemote);
    ASSERT_EQ(f.proxy->seen.size(), 1u);
    EXPECT_EQ(f.proxy->seen[0]->NetWork, constant::NetWork::UDP);
    EXPECT_EQ(f.proxy->seen[0]->Type, constant::Type::INNER);

    std::string msg = "hello";
    auto w = await((*r)->Write(std::as_bytes(std::span(msg))));
    ASSERT_TRUE(w);
    ASSERT_EQ(pc->written.size(), 1u);
    EXPECT_EQ(pc->written[0].first, "hello");
    // Write takes no destination, so the address recorded here is the one that the returned
    // connection was bound to.
    EXPECT_EQ(pc->written[0].second.String(), c.wantRemote);
  }
}

TEST(ByName, FailedResolutionClosesThePacketConnection) {
  byNameFixture f;
  auto pc = std::make_shared<fakePacketConn>();
  pc->resolve = [](constant::MetadataPtr) -> Task<Error> { co_return Error("no such host"); };
  f.proxy->onListen = [pc](ContextPtr, constant::MetadataPtr) -> Task<Result<constant::PacketConnPtr>> {
    co_return constant::PacketConnPtr(pc);
  };
  // The address has to be a name, as a literal would skip the resolve function and the dial would
  // succeed.
  auto r = await(f.d->DialContext(Context::Background(), "udp", "ntp.example:123"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no such host");
  // The caller receives only an error and no connection to close, so the dialer has to close the
  // one it opened.
  EXPECT_TRUE(pc->closed);
}

// One dialer is kept while the table changes under it: the name is present, then missing, then
// present again with another proxy. A dialer that remembered the first proxy would fail the last
// two stages.
TEST(ByName, NameIsLookedUpAtEveryDial) {
  byNameFixture f;
  f.proxy->onDial = [](ContextPtr, constant::MetadataPtr) -> Task<Result<constant::ConnPtr>> {
    co_return constant::ConnPtr(std::make_shared<streamConn>());
  };
  EXPECT_TRUE(await(f.d->DialContext(Context::Background(), "tcp", "example.test:80")));

  // A reload that removes the proxy.
  f.tunnel->Set({{"other", std::make_shared<fakeProxy>("other")}});
  auto gone = await(f.d->DialContext(Context::Background(), "tcp", "example.test:80"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "proxyName[exit] not found");
  auto gonePacket = await(f.d->ListenPacket(Context::Background(), "udp", "", *AddrPort::Parse("192.0.2.1:53")));
  ASSERT_FALSE(gonePacket);
  EXPECT_EQ(gonePacket.error().Text(), "proxyName[exit] not found");

  // And one that brings a new proxy under the name.
  auto replacement = std::make_shared<fakeProxy>("exit");
  replacement->onDial = f.proxy->onDial;
  f.tunnel->Set({{"exit", replacement}});
  EXPECT_TRUE(await(f.d->DialContext(Context::Background(), "tcp", "example.test:80")));
  // The new proxy saw the dial, so it was not sent to the old one, which still exists in the
  // fixture.
  EXPECT_EQ(replacement->seen.size(), 1u);

  // A null tunnel is accepted at construction and reported only when a dial needs it.
  auto noTunnel = await(NewByName("exit", nullptr)->DialContext(Context::Background(), "tcp", "example.test:80"));
  ASSERT_FALSE(noTunnel);
  EXPECT_EQ(noTunnel.error().Text(), "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");
}

TEST(ByName, ListenPacketTakesTheRemoteAddressAndOnlyUdp) {
  byNameFixture f;
  auto pc = std::make_shared<fakePacketConn>();
  f.proxy->onListen = [pc](ContextPtr, constant::MetadataPtr) -> Task<Result<constant::PacketConnPtr>> {
    co_return constant::PacketConnPtr(pc);
  };
  auto tcp = await(f.d->ListenPacket(Context::Background(), "tcp", "", *AddrPort::Parse("192.0.2.1:53")));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Text(), "proxyDialer only support udp network, but got: tcp");
  // The network is checked before the proxy is asked, so the refused call leaves no record.
  EXPECT_TRUE(f.proxy->seen.empty());

  auto r = await(f.d->ListenPacket(Context::Background(), "udp4", "ignored:1", *AddrPort::Parse("192.0.2.1:53")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->Upstream(), pc.get());
  EXPECT_TRUE(statistic::AsTracker(*r));
  (*r)->Close();
  ASSERT_EQ(f.proxy->seen.size(), 1u);
  auto& m = *f.proxy->seen[0];
  EXPECT_EQ(m.Type, constant::Type::INNER);
  EXPECT_EQ(m.NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m.DstIP.String(), "192.0.2.1");
  EXPECT_EQ(m.DstPort, 53);
  // The destination came as an IP, so there is no name to pass on.
  EXPECT_TRUE(m.Host.empty());
}

// Records each dial and answers with a fixed result.
class recordingDialer final : public constant::Dialer {
 public:
  std::vector<std::pair<std::string, std::string>> dials;
  // Starts as a failure, so a test that forgets to set it does not pass by accident. Each dial
  // returns a copy, which lets one connection answer several dials.
  Result<net::ConnPtr> answer = Fail("unset");
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string network, std::string address) override {
    dials.emplace_back(network, address);
    co_return answer;
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    co_return Fail("unused");
  }
};

TEST(AddrDialer, DialsTheHostPortTextAndPassesResultsThrough) {
  struct tc {
    HostPort dst;
    std::string want;
  };
  // The text must be fit for parsing again: ::1 with port 123 needs brackets and becomes
  // [::1]:123, while a name stays a name and is not resolved here.
  for (const tc& c : {tc{HostPort(*IP::Parse("::1"), 123), "[::1]:123"},
                      tc{HostPort(*IP::Parse("192.0.2.9"), 123), "192.0.2.9:123"},
                      tc{HostPort(std::string("time.example"), 4123), "time.example:4123"}}) {
    SCOPED_TRACE(c.want);
    auto rec = std::make_shared<recordingDialer>();
    auto conn = std::make_shared<streamConn>();
    rec->answer = net::ConnPtr(conn);
    auto d = NewAddrDialer(rec);
    auto r = await(d->DialContext(Context::Background(), "udp", c.dst));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get(), conn.get());
    ASSERT_EQ(rec->dials.size(), 1u);
    EXPECT_EQ(rec->dials[0], std::make_pair(std::string("udp"), c.want));

    Error boom("boom");
    rec->answer = Fail(boom);
    auto e = await(d->DialContext(Context::Background(), "udp", c.dst));
    ASSERT_FALSE(e);
    // Compares with Is rather than by text, so the error must still be recognisable as the one the
    // inner dialer returned.
    EXPECT_TRUE(e.error().Is(boom));
  }
}


// Over a given adapter: a UDP dial to a name resolves through the proxy's own packet connection.
TEST(ProxyDialer, Udp4ToADomainResolvesThroughThePacketConnection) {
  auto proxy = std::make_shared<fakeProxy>("exit");
  auto pc = std::make_shared<fakePacketConn>();
  std::string resolvedHost;
  pc->resolve = [&resolvedHost](constant::MetadataPtr m) -> Task<Error> {
    resolvedHost = m->Host;
    m->DstIP = *IP::Parse("192.0.2.8");
    co_return Error();
  };
  proxy->onListen = [pc](ContextPtr, constant::MetadataPtr) -> Task<Result<constant::PacketConnPtr>> {
    co_return constant::PacketConnPtr(pc);
  };
  // The false turns the statistics off, so the result carries no tracker, unlike the by-name dials
  // above.
  auto d = New(proxy, false);
  auto r = await(d->DialContext(Context::Background(), "udp4", "dns.example:53"));
  ASSERT_TRUE(r) << r.error().Text();
  // The name must still be in the metadata when the packet connection is asked to resolve it.
  EXPECT_EQ(resolvedHost, "dns.example");
  EXPECT_EQ((*r)->RemoteAddr().String(), "192.0.2.8:53");
  EXPECT_FALSE(statistic::AsTracker(*r)) << "without statistic nothing is tracked";
  // Checked before the failing dial below, which reuses pc and leaves its flag set.
  EXPECT_FALSE(pc->closed);

  // Safe to replace here, since the first dial has ended and no coroutine still uses the old
  // function's captures.
  pc->resolve = [](constant::MetadataPtr) -> Task<Error> { co_return Error("lookup failed"); };
  auto bad = await(d->DialContext(Context::Background(), "udp4", "dns.example:53"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "lookup failed");
  EXPECT_TRUE(pc->closed);

  auto tcp = await(d->ListenPacket(Context::Background(), "tcp", "", *AddrPort::Parse("192.0.2.1:53")));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Text(), "proxyDialer only support udp network, but got: tcp");
}

// Records each listen as well, answering with a fixed packet result.
class listeningDialer final : public constant::Dialer {
 public:
  // Network, local address and remote address, in that order.
  std::vector<std::tuple<std::string, std::string, std::string>> listens;
  std::vector<std::string> dials;
  Result<net::PacketConnPtr> packet = Fail("unset");
  // Fails unless a test changes it, which gives the slow-down test its run of failed dials without
  // further setup.
  Result<net::ConnPtr> stream = Fail("down");
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string address) override {
    dials.push_back(address);
    co_return stream;
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string network, std::string address,
                                                AddrPort r) override {
    listens.emplace_back(network, address, r.String());
    co_return packet;
  }
};

TEST(SingDialer, ListenPacketUsesUdpNoLocalAddressAndTheDestination) {
  auto rec = std::make_shared<listeningDialer>();
  auto pc = std::make_shared<fakePacketConn>();
  rec->packet = net::PacketConnPtr(pc);
  auto d = NewSingDialer(rec);
  auto r = await(d->ListenPacket(Context::Background(), HostPort(*IP::Parse("2001:db8::5"), 51820)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get(), pc.get());
  ASSERT_EQ(rec->listens.size(), 1u);
  // The destination goes into the remote address, and the local one stays empty.
  EXPECT_EQ(rec->listens[0], std::make_tuple(std::string("udp"), std::string(), std::string("[2001:db8::5]:51820")));
}

TEST(SlowDownDialer, ElevenFailuresPassAndTheTwelfthWaitsTheMinimum) {
  using namespace std::chrono_literals;
  std::vector<std::chrono::nanoseconds> waits;
  // Takes the place of the real wait: it notes the requested time and returns at once, so the test
  // can count waits without spending them.
  auto gate = slowdown::New([&waits](ContextPtr, std::chrono::nanoseconds d) -> Task<Error> {
    waits.push_back(d);
    co_return Error();
  });
  auto rec = std::make_shared<listeningDialer>();
  auto d = NewSlowDownDialer(rec, gate);
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(await(d->DialContext(Context::Background(), "tcp", "a.test:1")));
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(await(d->DialContext(Context::Background(), "tcp", "a.test:1")));
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], 10ms) << "the first delay is the minimum, jitter or not";
  // A wait only delays: all twelve dials, the eleven free ones and the one that waited, reached
  // the inner dialer.
  EXPECT_EQ(rec->dials.size(), 12u);

  // Listens go through the same gate: still failing, each waits; a success resets it.
  EXPECT_FALSE(await(d->ListenPacket(Context::Background(), "udp", "", *AddrPort::Parse("192.0.2.1:53"))));
  EXPECT_EQ(waits.size(), 2u);
  rec->packet = net::PacketConnPtr(std::make_shared<fakePacketConn>());
  EXPECT_TRUE(await(d->ListenPacket(Context::Background(), "udp", "", *AddrPort::Parse("192.0.2.1:53"))));
  // The successful listen waited too, because the gate learns the outcome only after the call; the
  // reset helps the next one.
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_FALSE(await(d->DialContext(Context::Background(), "tcp", "a.test:1")));
  EXPECT_EQ(waits.size(), 3u) << "after a success the gate lets failures through again";

  // A context that ends during the wait: the dial is not made.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto real = slowdown::New();
  // Each dial gets a new dialer over the same gate. The failures are counted in the gate, so
  // eleven of them still make the next dial wait.
  for (int i = 0; i < 11; ++i) (void)await(NewSlowDownDialer(rec, real)->DialContext(Context::Background(), "tcp", "a.test:1"));
  // Taken after the eleven failures, so any increase could come only from the cancelled dial.
  size_t before = rec->dials.size();
  auto r = await(NewSlowDownDialer(rec, real)->DialContext(ctx, "tcp", "a.test:1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(rec->dials.size(), before);
}

}  // namespace
}  // namespace korvel::proxydialer
