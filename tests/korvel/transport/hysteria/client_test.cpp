// The "hysteria" outbound against the test node on loopback: TCP and UDP with fragments over each socket layer,
// refusals, a dropped connection and its replacement, a grant of 0, the Brutal window, and the entry's options.
#include <dirent.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <thread>

#include "korvel/adapter/outbound/hysteria.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/transport/hysteria/congestion/brutal.h"
#include "tests/support/await.h"
#include "tests/support/hysteria_node.h"

namespace korvel::outbound {
namespace {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::hynode::Node;
using testsupport::hynode::NodeOptions;

// The count takes in "." and ".." and the descriptor that opendir itself holds, so it lies a
// little above the real number. The surplus is the same in each call, which is why a caller
// compares two results and doesn't use one alone. A directory that can't be opened gives 0.
int openFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A loopback TCP echo and a UDP echo on one port number each.
struct echoes {
  // Port 0 lets the kernel pick a free port, so tests read the real one back through Addr() and
  // LocalAddr(). Both sockets exist before the constructor body hands them to its coroutines.
  net::ListenerPtr tcp = *net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
  net::PacketConnPtr udp = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  echoes() {
    // The listener comes in as a parameter because a coroutine keeps its parameters in its own
    // frame. A capture would live in the temporary lambda, which is gone after this statement
    // while the loop still runs.
    runtime::Spawn([](net::ListenerPtr l) -> net::Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        runtime::Spawn([](net::ConnPtr c) -> net::Task<void> {
          std::vector<std::byte> b(16384);
          for (;;) {
            auto r = co_await c->Read(b);
            // A failed read or write ends this one connection; the accept loop goes on.
            if (!r || !co_await c->Write(std::span(b).first(*r))) break;
          }
          c->Close();
        }(*c));
      }
    }(tcp));
    runtime::Spawn([](net::PacketConnPtr u) -> net::Task<void> {
      std::vector<std::byte> b(65536);
      for (;;) {
        auto r = co_await u->ReadFrom(b);
        if (!r) co_return;
        // The result is not looked at, so a failed reply doesn't stop the echo; a failed read
        // does.
        co_await u->WriteTo(std::span(b).first(r->first), r->second);
      }
    }(udp));
  }
  // The loops have no stop flag and return when Accept or ReadFrom fails, so they rely on these
  // closes to finish.
  ~echoes() {
    tcp->Close();
    udp->Close();
  }
};

// The baseline entry, which tests alter before they pass it to NewHysteria. The node must already
// be running because its port goes in here. Bare rates count in megabits: "100" becomes 100 *
// 125000 = 12500000 bytes per second.
HysteriaOption optionFor(const Node& n, const std::string& auth = "secret") {
  HysteriaOption o;
  o.Name = "hy";
  o.Server = "127.0.0.1";
  o.Port = n.Port();
  o.Up = "50";
  o.Down = "100";
  o.AuthString = auth;
  o.SNI = "localhost";
  o.Fingerprint = testsupport::hynode::NodeFingerprint();
  return o;
}

constant::MetadataPtr dest(constant::NetWork n, std::string host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = n;
  if (auto ip = IP::Parse(host)) m->DstIP = *ip;
  else m->Host = host;
  m->DstPort = port;
  return m;
}

// Dials anew on each call, so repeated calls also show whether the client reuses its connection.
// The whole message is written before the first read, so a long echo has to be buffered on the
// way. Errors come back to the caller, which prints them.
Result<std::string> echoTCP(Hysteria& h, uint16_t port, const std::string& msg) {
  auto c = await(h.DialContext(Context::Background(), dest(constant::NetWork::TCP, "127.0.0.1", port)));
  if (!c) return Fail(c.error());
  auto w = await((*c)->Write(std::as_bytes(std::span(msg))));
  if (!w) return Fail(w.error());
  std::string got(msg.size(), '\0');
  (*c)->SetReadDeadline(net::Clock::now() + 10s);
  // ReadFull has to fill the whole string, so a short echo comes back as an error and not as
  // shorter text.
  auto e = await(net::ReadFull(**c, std::as_writable_bytes(std::span(got))));
  (*c)->Close();
  if (e) return Fail(e);
  return got;
}

// Sends the same message twice over one session and reads the replies by two routes, ReadFrom and
// then WaitReadFrom. The replies are compared only with each other here; the caller checks the
// returned text against what it sent.
Result<std::string> echoUDP(Hysteria& h, uint16_t port, const std::string& msg) {
  auto to = dest(constant::NetWork::UDP, "127.0.0.1", port);
  auto pc = await(h.ListenPacketContext(Context::Background(), to));
  if (!pc) return Fail(pc.error());
  auto w = await((*pc)->WriteTo(std::as_bytes(std::span(msg)), HostPort(IP::V4(127, 0, 0, 1), port)));
  if (!w) return Fail(w.error());
  std::vector<std::byte> buf(65536);
  (*pc)->SetReadDeadline(net::Clock::now() + 10s);
  auto r = await((*pc)->ReadFrom(buf));
  if (!r) return Fail(r.error());
  // The sender reported must be the echo's own address, not that of the node that relayed the
  // reply.
  if (r->second != HostPort(IP::V4(127, 0, 0, 1), port)) return Fail("reply from " + r->second.String());
  std::string got(reinterpret_cast<const char*>(buf.data()), r->first);
  // The kernel's own read hands out the message whole, the same as the copying one.
  if (!await((*pc)->WriteTo(std::as_bytes(std::span(msg)), HostPort(IP::V4(127, 0, 0, 1), port))))
    return Fail("second write");
  auto wr = await((*pc)->WaitReadFrom());
  (*pc)->Close();
  if (wr.err) return Fail(wr.err);
  if (wr.addr != r->second) return Fail("second reply from " + wr.addr.String());
  if (std::string(reinterpret_cast<const char*>(wr.data.data()), wr.data.size()) != got) return Fail("second reply differs");
  return got;
}

// The alphabet repeats every 26 bytes, so index 26 is 'a' again. The text depends on n alone, so a
// test can build the expected value with a second call. A piece that moves by a distance that is
// no multiple of 26 changes the result.
std::string bigText(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

TEST(HysteriaOutbound, RelaysOverEachLayer) {
  echoes e;
  struct C {
    const char* name;
    NodeOptions node;
    std::function<void(HysteriaOption&, const Node&)> client;
  };
  std::vector<C> cases = {
      {"plain", {}, [](HysteriaOption&, const Node&) {}},
      {"obfs", {.obfs = "xplus key"}, [](HysteriaOption& o, const Node&) { o.Obfs = "xplus key"; }},
      {"wechat", {.wechat = true}, [](HysteriaOption& o, const Node&) { o.Protocol = "wechat-video"; }},
      {"wechat obfs", {.obfs = "k2", .wechat = true},
       [](HysteriaOption& o, const Node&) {
         // ObfsProtocol takes precedence over Protocol, so this client speaks "wechat-video"
         // although Protocol says "udp".
         o.Protocol = "udp";
         o.ObfsProtocol = "wechat-video";
         o.Obfs = "k2";
       }},
      {"ports", {.obfs = "k3", .ports = 3},
       [](HysteriaOption& o, const Node& n) {
         o.Ports = n.PortSet();
         o.Obfs = "k3";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node for each case starts its counters at zero, which the checks on accepted
    // connections and fragments below depend on.
    Node n(c.node);
    auto o = optionFor(n);
    // Runs after optionFor so that the case's settings override the baseline, and before
    // NewHysteria, which takes the finished entry.
    c.client(o, n);
    auto h = NewHysteria(o);
    ASSERT_TRUE(h) << h.error().Text();
    // 200000 bytes are more than twelve of the echo's 16384-byte reads, so the relay is tested
    // over many reads and writes.
    auto t = echoTCP(**h, e.tcp->Addr().Port(), bigText(200000));
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, bigText(200000));
    // 3000 bytes go as fragments both ways.
    auto u = echoUDP(**h, e.udp->LocalAddr().Port(), bigText(3000));
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(*u, bigText(3000));
    EXPECT_GT(n.seen->fragmentedRequests.load(), 0);
    EXPECT_GT(n.seen->fragmentedReplies.load(), 0);
    auto small = echoUDP(**h, e.udp->LocalAddr().Port(), "tiny");
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, "tiny");
    // One TCP dial and two UDP sessions have run by now, and they must all have shared a single
    // connection.
    EXPECT_EQ(n.seen->accepted.load(), 1);
    if (c.node.wechat) {
      std::lock_guard lk(n.seen->mu);
      ASSERT_GE(n.seen->wechatHeaders.size(), 2u);
      // Reads the four bytes at offset 2 of a recorded header. Two datagrams in a row must differ
      // there by exactly one.
      auto sn = [](const std::string& h) { return testsupport::hynode::be(reinterpret_cast<const uint8_t*>(h.data()) + 2, 4); };
      EXPECT_EQ(sn(n.seen->wechatHeaders[1]), sn(n.seen->wechatHeaders[0]) + 1);
    }
    (*h)->Close();
  }
}

// Covers failures at three levels: the hello, a single request, and the rate granted by the node.
// At the end it compares the close codes that the nodes recorded.
TEST(HysteriaOutbound, RefusalsAndGrantOfZero) {
  echoes e;
  Node n({});
  {
    // Port 1 needs no listener, since the hello is refused before any request is made.
    auto h = *NewHysteria(optionFor(n, "wrong"));
    auto c = await(h->DialContext(Context::Background(), dest(constant::NetWork::TCP, "127.0.0.1", 1)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "auth error: wrong password");
    // A refused hello leaves no connection: the next dial tries again.
    n.SetAuth("wrong");
    auto t = echoTCP(*h, e.tcp->Addr().Port(), "again");
    ASSERT_TRUE(t) << t.error().Text();
    // Back to the password that optionFor uses, or the clients below would be refused too.
    n.SetAuth("secret");
  }
  auto h = *NewHysteria(optionFor(n));
  auto r = await(h->DialContext(Context::Background(), dest(constant::NetWork::TCP, "refuse.test", 80)));
  ASSERT_FALSE(r);
  // The client puts its own prefix before the reason that the node sent.
  EXPECT_EQ(r.error().Text(), "connection rejected: blocked by the node");
  // Fast open: the dial returns at once and the refusal shows on the first read.
  auto fo = optionFor(n);
  fo.FastOpen = true;
  auto hf = *NewHysteria(fo);
  auto c = await(hf->DialContext(Context::Background(), dest(constant::NetWork::TCP, "refuse.test", 80)));
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::byte> buf(16);
  auto rd = await((*c)->Read(buf));
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().Text(), "connection rejected: blocked by the node");
  // The same client relays after a refusal, so a rejected request must not take the connection
  // down with it.
  auto ok = echoTCP(*hf, e.tcp->Addr().Port(), "fast open");
  ASSERT_TRUE(ok) << ok.error().Text();

  // The password is accepted here, but the Brutal factory refuses a rate of 0, and its error comes
  // out of the dial.
  Node zero({.grant = 0});
  auto hz = *NewHysteria(optionFor(zero));
  auto z = await(hz->DialContext(Context::Background(), dest(constant::NetWork::TCP, "127.0.0.1", 1)));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Text(), "brutal: rate must be above 0");
  // The close reaches the node some time after the dial has failed, so this polls for up to 500 *
  // 10 ms = 5 s. The lambda releases the lock before each sleep; holding it would keep the node
  // from recording the close.
  for (int i = 0; i < 500 && [&] { std::lock_guard lk(n.seen->mu); return n.seen->clientCloses.empty(); }(); ++i)
    std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && [&] { std::lock_guard lk(zero.seen->mu); return zero.seen->clientCloses.empty(); }(); ++i)
    std::this_thread::sleep_for(10ms);
  std::lock_guard lk(n.seen->mu), lz(zero.seen->mu);
  // Exact equality also shows that the rejected requests to "refuse.test" closed no connection on
  // this node.
  EXPECT_EQ(n.seen->clientCloses, std::vector<std::string>{"2 auth error"});
  EXPECT_EQ(zero.seen->clientCloses, std::vector<std::string>{"1 protocol error"});
}

// Compares descriptor counts around a reconnect. The baseline is taken with the first connection
// up, so the count can only come back down to it if the replacement doesn't leave the old socket
// open.
TEST(HysteriaOutbound, ReconnectAfterDropClosesTheOldSocket) {
  echoes e;
  Node n({});
  auto h = *NewHysteria(optionFor(n));
  ASSERT_TRUE(echoTCP(*h, e.tcp->Addr().Port(), "first"));
  auto pc = await(h->ListenPacketContext(Context::Background(), dest(constant::NetWork::UDP, "127.0.0.1", e.udp->LocalAddr().Port())));
  ASSERT_TRUE(pc);
  // Holding the session allows its Err() to be polled after the drop. It also keeps the address
  // from being reused, so the pointer comparison below is meaningful.
  auto first = h->Client()->Session();
  const int fds = openFds();
  n.DropConnections();
  for (int i = 0; i < 500 && !first->Err(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first->Err());
  // The session of the dropped connection ends.
  std::vector<std::byte> buf(64);
  auto rd = await((*pc)->ReadFrom(buf));
  EXPECT_FALSE(rd);
  auto t = echoTCP(*h, e.tcp->Addr().Port(), "second");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(n.seen->accepted.load(), 2);
  EXPECT_NE(h->Client()->Session(), first);
  // Dropped before the count so that the test's own reference can't keep the old session's
  // resources alive.
  first.reset();
  for (int i = 0; i < 500 && openFds() > fds; ++i) std::this_thread::sleep_for(10ms);
  // At most, not equal: sockets of the first echo may still have been open when the baseline was
  // taken.
  EXPECT_LE(openFds(), fds);
  // Closed: later dials fail.
  h->Close();
  auto after = await(h->DialContext(Context::Background(), dest(constant::NetWork::TCP, "127.0.0.1", 1)));
  ASSERT_FALSE(after);
  // A closed client must refuse the dial and not reconnect as it did after the drop.
  EXPECT_EQ(after.error().Text(), "closed");
}

TEST(HysteriaOutbound, BrutalWindowFollowsTheGrant) {
  echoes e;
  // 40 megabits, or 5000000 bytes per second. This is below the client's own "50", so the window
  // shows that the grant sets the rate.
  const uint64_t grant = 40 * 125000;
  Node n({.grant = grant});
  auto h = *NewHysteria(optionFor(n));
  // Traffic has to flow first, because without an RTT sample the sender reports a fixed window.
  ASSERT_TRUE(echoTCP(*h, e.tcp->Addr().Port(), bigText(500000)));
  int64_t cwnd = 0;
  double rtt = 0;
  bool brutal = false;
  h->Client()->Session()->WithCore([&](quic::Connection& c) {
    brutal = dynamic_cast<hysteria::congestion::BrutalSender*>(&c.Congestion()) != nullptr;
    // The sender also takes the larger of the two values, so the expected window has to start from
    // the same one.
    auto r = std::max(c.RTT().LatestRTT(), c.RTT().SmoothedRTT());
    rtt = std::chrono::duration<double>(r).count();
    cwnd = c.Congestion().GetCongestionWindow();
    // Losses on the way raise the window by 1 / ackRate (at most 1.25).
    if (auto* b = dynamic_cast<hysteria::congestion::BrutalSender*>(&c.Congestion())) rtt /= b->AckRate();
  });
  EXPECT_TRUE(brutal);
  // With an RTT of 2 ms and no loss this is 0.002 * 5000000 * 1.5 = 15000 bytes. The margin of 2
  // allows for rounding to whole bytes.
  EXPECT_NEAR(double(cwnd), rtt * double(grant) * 1.5, 2.0);
}

TEST(HysteriaOutbound, EntryOptions) {
  Node n({});
  // "up-speed" replaces "up" in the hello, which must still be a rate text.
  auto o = optionFor(n);
  o.UpSpeed = 100;
  auto h = *NewHysteria(o);
  // 100 * 125000; the baseline "50" would have given 6250000.
  EXPECT_EQ(h->ClientOptions().sendBPS, 12500000u);
  EXPECT_EQ(h->ClientOptions().recvBPS, 100u * 125000);
  echoes e;
  // The node has a hello to look at only after a dial.
  ASSERT_TRUE(echoTCP(*h, e.tcp->Addr().Port(), "x"));
  {
    std::lock_guard lk(n.seen->mu);
    ASSERT_FALSE(n.seen->hellos.empty());
    // The first rate fills the eight bytes after the leading one. With the second rate and a
    // two-byte length, the password starts at 1 + 8 + 8 + 2 = 19.
    EXPECT_EQ(testsupport::hynode::be(reinterpret_cast<const uint8_t*>(n.seen->hellos[0].data()) + 1, 8), 12500000u);
    EXPECT_EQ(n.seen->hellos[0].substr(19), "secret");
  }
  // UpSpeed is still 100 here, so the error shows that the text is parsed even when its value is
  // replaced.
  o.Up = "x";
  EXPECT_EQ(NewHysteria(o).error().Text(), "invaild upload speed: x");
  o = optionFor(n);
  o.Down = "fast";
  EXPECT_EQ(NewHysteria(o).error().Text(), "invaild download speed: fast");

  o = optionFor(n, "ignored");
  // Auth is base64 and wins over AuthString: the text decodes to 0, 1, 2, 255. The same text
  // without its padding is refused below.
  o.Auth = "AAEC/w==";
  auto ha = *NewHysteria(o);
  EXPECT_EQ(ha->ClientOptions().auth, (std::vector<uint8_t>{0, 1, 2, 255}));
  o.Auth = "AAEC/w";
  EXPECT_FALSE(NewHysteria(o));

  // With no windows in the entry, the initial ones are a tenth of the maximum, rounded down:
  // 67108864 / 10 gives 6710886.
  auto d = (*NewHysteria(optionFor(n)))->ClientOptions().transport;
  EXPECT_EQ(d.quicConfig.initialStreamReceiveWindow, 1572864u);
  EXPECT_EQ(d.quicConfig.maxStreamReceiveWindow, 15728640u);
  EXPECT_EQ(d.quicConfig.initialConnectionReceiveWindow, 6710886u);
  EXPECT_EQ(d.quicConfig.maxConnectionReceiveWindow, 67108864u);
  EXPECT_EQ(d.quicConfig.keepAlivePeriod, std::chrono::seconds(10));
  EXPECT_TRUE(d.quicConfig.enableDatagrams);
  EXPECT_EQ(d.protocol, "udp");
  EXPECT_EQ(d.hopInterval.min, std::chrono::seconds(10));
  EXPECT_EQ(d.hopInterval.max, std::chrono::seconds(10));
  EXPECT_EQ(d.tlsConfig->NextProtos, std::vector<std::string>{"hysteria"});
  o = optionFor(n);
  // This option sets both the initial and the maximum stream window, with no tenth taken, while
  // the connection windows keep their defaults.
  o.ReceiveWindowConn = 4194304;
  o.ObfsProtocol = "wechat-video";
  o.Protocol = "udp";
  o.HopInterval = 3;
  o.DisableMTUDiscovery = true;
  d = (*NewHysteria(o))->ClientOptions().transport;
  EXPECT_EQ(d.quicConfig.initialStreamReceiveWindow, 4194304u);
  EXPECT_EQ(d.quicConfig.maxStreamReceiveWindow, 4194304u);
  EXPECT_EQ(d.quicConfig.initialConnectionReceiveWindow, 6710886u);
  EXPECT_EQ(d.quicConfig.maxConnectionReceiveWindow, 67108864u);
  EXPECT_TRUE(d.quicConfig.disablePathMTUDiscovery);
  EXPECT_EQ(d.protocol, "wechat-video");
  EXPECT_EQ(d.hopInterval.min, std::chrono::seconds(3));

  for (auto [proto, err] : {std::pair{"faketcp", "faketcp is not supported on this platform"},
                            std::pair{"tcp", "unsupported protocol: tcp"}}) {
    o = optionFor(n);
    o.Protocol = proto;
    // Construction accepts these protocols; the error comes from the dial.
    auto hp = *NewHysteria(o);
    auto c = await(hp->DialContext(Context::Background(), dest(constant::NetWork::TCP, "127.0.0.1", 1)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), err);
  }
  // A wrong ALPN fails the handshake.
  o = optionFor(n);
  // Replaces the default "hysteria", leaving the two sides no protocol in common.
  o.ALPN = {"h3"};
  auto hw = *NewHysteria(o);
  EXPECT_FALSE(await(hw->DialContext(Context::Background(), dest(constant::NetWork::TCP, "127.0.0.1", 1))));
}

TEST(HysteriaOutbound, ParsedFromAnEntry) {
  auto entry = [](const std::string& y) { return *structure::FromYAML(YAML::Load(y)); };
  // A rate may be text with a unit or a bare number.
  auto p = adapter::ParseProxy(entry("{name: h, type: hysteria, server: 127.0.0.1, port: 443, up: '10 Mbps', down: 50}"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Hysteria);
  EXPECT_TRUE((*p)->SupportUDP());
  auto missing = adapter::ParseProxy(entry("{name: h, type: hysteria, server: 127.0.0.1, port: 443}"));
  ASSERT_FALSE(missing);
  // Both absent keys must be named in one message, not just the first one found.
  EXPECT_NE(missing.error().Text().find("down, up"), std::string::npos) << missing.error().Text();
}

}  // namespace
}  // namespace korvel::outbound
