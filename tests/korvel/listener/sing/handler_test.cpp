/*
 * Drives the listener handler from the client side and checks what reaches the tunnel and what
 * comes back. Bytes enter through a SOCKS5 front or one end of a socket pair, the handler unpacks
 * multiplexed streams or UDP over TCP, and a fake tunnel echoes them along the same path while
 * logging their metadata. Tests read that log after a reply or after the connection has ended, so
 * the entries are there. The last test replaces the fake with the process-wide tunnel and a real
 * dnsmasq, and closes its connections at the end.
 */
#include "korvel/listener/sing/handler.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <future>

#include "korvel/adapter/parser/parser.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/constant/metadata.h"
#include "korvel/constant/special_fqdn.h"
#include "korvel/transport/muxcool/muxcool.h"
#include "korvel/transport/socks5/socks5.h"
#include "korvel/transport/uot/uot.h"
#include "tests/korvel/transport/peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include <unistd.h>

namespace korvel::listener::sing {
namespace {

// The comma expression yields true, so the constant exists for its side effect: OpenSSL is set up
// during static initialization, before the tests start their threads.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), true);

using socktest::await;
using socktest::bytes;
using socktest::readN;
using socktest::send;

// One call into the tunnel. The key is the packet's local address, which serves as NAT key, and
// stays empty for streams. note() fills the fields by position, so their order matters.
struct seen {
  std::string dst, inName, inUser, specialRules, key;
  constant::NetWork nw;
};

// A tunnel that echoes streams and answers every datagram with its own bytes, and keeps what it was given.
class echoTunnel final : public constant::Tunnel {
 public:
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    // Logged before the first echo, so a client that has its bytes back will find its entry.
    note(*m, "");
    // A message of 50000 bytes is larger than three buffers, so it takes at least four rounds of
    // the loop.
    std::vector<std::byte> b(16384);
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) break;
      if (co_await net::WriteFull(*conn, std::span(b).first(*n))) break;
    }
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    note(*m, p->LocalAddr().String());
    // The flag is read outside the lock, so a test sets it before it sends the first packet.
    if (hold) {
      std::lock_guard lk(mu);
      // The packet is kept with neither an answer nor a Drop, which lets a test write back after
      // its connection has ended.
      held.push_back({p, m});
      return;
    }
    // The packet and metadata are parameters because a coroutine copies those into its frame.
    // Captures would live in the lambda object, which is gone once this statement ends, while the
    // task may still be running.
    runtime::Spawn([](constant::UDPPacketPtr p, constant::MetadataPtr m) -> net::Task<void> {
      std::vector<std::byte> d(p->Data().begin(), p->Data().end());
      // The packet's destination becomes the source of the reply. This is why a version 1 reply,
      // which carries its source, equals its request byte for byte.
      co_await p->WriteBack(d, HostPort::Parse(m->RemoteAddress()).value_or(HostPort()));
      p->Drop();
    }(p, m));
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return {}; }

  void note(const constant::Metadata& m, std::string key) {
    std::lock_guard lk(mu);
    log.push_back({m.RemoteAddress(), m.InName, m.InUser, m.SpecialRules, std::move(key), m.NetWork});
  }
  // Returns a copy, so callers can walk it without the lock while other connections are still
  // being logged.
  std::vector<seen> snapshot() {
    std::lock_guard lk(mu);
    return log;
  }

  std::mutex mu;
  std::vector<seen> log;
  bool hold = false;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> held;
};

ListenerHandlerPtr newHandler(std::shared_ptr<echoTunnel> t) {
  ListenerConfig c;
  c.Tunnel = t;
  c.Type = constant::Type::SOCKS5;
  // These are the listener's defaults. The user "listener" should give way to the one that
  // HandleSocket gets for a single connection.
  c.Additions = {inbound::WithInName("front"), inbound::WithSpecialRules("sub"), inbound::WithInUser("listener")};
  return NewListenerHandler(std::move(c));
}

// Takes the version byte off the stream before the handshake reads the rest. On a failed read or
// handshake it returns and the tunnel sees nothing.
net::Task<void> socksClient(net::ConnPtr c, ListenerHandlerPtr h) {
  uint8_t ver = 0;
  if (co_await net::ReadFull(*c, std::span(&ver, 1))) co_return;
  auto r = co_await socks5::ServerHandshake(*c, nullptr);
  if (!r) co_return;
  inbound::Additions adds;
  adds.push_back(inbound::WithInUser("alice"));
  co_await h->HandleSocket(r->Target, c, std::move(adds));
}

// A SOCKS5 front: every accepted stream goes to HandleSocket with the user it logged in as.
net::Task<void> socksFront(net::ListenerPtr l, ListenerHandlerPtr h) {
  for (;;) {
    auto c = co_await l->Accept();
    // A failed Accept ends the loop. Closing the listener causes this, and the test relies on it
    // to join the task.
    if (!c) co_return;
    runtime::Spawn(socksClient(*c, h));
  }
}

constant::MetadataPtr to(std::string hostport) {
  auto m = std::make_shared<constant::Metadata>();
  m->SetRemoteAddress(hostport);
  return m;
}

// Sends a message whose length and letter depend on i, so bytes from a mixed-up stream show as a
// difference. For i = 7 it sends 50007 times 'h' to host7.test:2007. Streams 26 apart share a
// letter but not a length. An empty Error means success.
net::Task<Error> echoThrough(constant::ProxyPtr p, int i) {
  auto c = co_await p->DialContext(Context::Background(), to("host" + std::to_string(i) + ".test:" + std::to_string(2000 + i)));
  if (!c) co_return c.error();
  std::string msg(50000 + i, static_cast<char>('a' + i % 26));
  if (auto r = co_await (*c)->Write(std::as_bytes(std::span(msg))); !r) co_return r.error();
  std::string got(msg.size(), '\0');
  if (auto e = co_await net::ReadFull(**c, std::as_writable_bytes(std::span(got)))) co_return e;
  (*c)->Close();
  co_return got == msg ? Error() : Error("echo differs");
}

TEST(ListenerHandler, MultiplexedSocksNodeThroughTheTunnel) {
  for (std::string proto : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(proto);
    auto t = std::make_shared<echoTunnel>();
    auto l = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    auto front = testsupport::start(socksFront(*l, newHandler(t)));
    auto node = YAML::Load("{name: m, type: socks5, server: 127.0.0.1, port: " + std::to_string((*l)->Addr().Port()) +
                           ", smux: {enabled: true, protocol: " + proto + ", padding: true}}");
    auto p = adapter::ParseProxy(*structure::FromYAML(node));
    ASSERT_TRUE(p) << p.error().Text();
    std::vector<std::future<Error>> fs;
    // All fifty dials start before the first result is awaited, so the streams share the node at
    // the same time.
    for (int i = 0; i < 50; i++) fs.push_back(testsupport::start(echoThrough(*p, i)));
    for (auto& f : fs) {
      auto e = f.get();
      EXPECT_FALSE(e) << e.Text();
    }
    auto log = t->snapshot();
    // One entry for each inner stream: the multiplexed connections that carry them must not be
    // logged as streams of their own.
    ASSERT_EQ(log.size(), 50u);
    bool found = false;
    for (auto& s : log) {
      EXPECT_EQ(s.inName, "front");
      EXPECT_EQ(s.specialRules, "sub");
      // The connection's own user comes after the listener's.
      EXPECT_EQ(s.inUser, "alice");
      if (s.dst == "host7.test:2007") found = true;
    }
    EXPECT_TRUE(found);
    (*p)->Close();
    (*l)->Close();
    // Must follow the closing of the listener, because the accept loop would otherwise never
    // finish and this would wait forever.
    front.get();
  }
}

// Runs NewConnection for a special destination on one end of a pair; the test speaks on the other.
struct special {
  // Declared before the handler, since members are initialized in this order and the handler is
  // built from it.
  std::shared_ptr<echoTunnel> t = std::make_shared<echoTunnel>();
  ListenerHandlerPtr h = newHandler(t);
  net::ConnPtr client;
  std::future<Error> served;
  special(std::string_view fqdn, HostPort source = HostPort(IP::V4(192, 0, 2, 1), 5000)) {
    auto [a, b] = socktest::pair();
    client = a;
    // The destination name selects the protocol the handler speaks on this connection. The future
    // holds the final error and can be read once.
    served = testsupport::start(h->NewConnection(Context::Background(), b,
                                                 {"Socks5", source, HostPort(std::string(fqdn), 0)}));
  }
};

TEST(ListenerHandler, UDPOverTCP) {
  // Version 2, connected to 1.1.1.1:53: length-framed packets routed there, replies framed alike.
  {
    special s(constant::UOTV2Fqdn);
    send(s.client, bytes({1, 1, 1, 1, 1, 1, 0, 53}) + bytes({0, 3}) + "q53");
    EXPECT_EQ(readN(s.client, 5), bytes({0, 3}) + "q53");
    s.client->Close();
    EXPECT_FALSE(s.served.get());
    auto log = s.t->snapshot();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].dst, "1.1.1.1:53");
    EXPECT_EQ(log[0].nw, constant::NetWork::UDP);
  }
  // Version 1: every packet its own address; replies carry their source.
  {
    special s(constant::UOTFqdn);
    // Version 1 numbers its address types differently: 0 is IPv4 here, and 2 in the next packet is
    // a name with its length in front. So 2, 6, "b.test", 0, 9, 0, 2 means b.test:9 with two bytes
    // of data.
    std::string p1 = bytes({0, 127, 0, 0, 1, 0, 7, 0, 1}) + "a";
    std::string p2 = bytes({2, 6}) + "b.test" + bytes({0, 9, 0, 2}) + "bb";
    send(s.client, p1 + p2);
    EXPECT_EQ(readN(s.client, p1.size()), p1);
    EXPECT_EQ(readN(s.client, p2.size()), p2);
    s.client->Close();
    EXPECT_FALSE(s.served.get());
    auto log = s.t->snapshot();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].dst, "127.0.0.1:7");
    EXPECT_EQ(log[1].dst, "b.test:9");
    // One connection, one NAT key.
    EXPECT_EQ(log[0].key, log[1].key);
  }
  // A malformed version 2 request.
  {
    special s(constant::UOTV2Fqdn);
    // The 1 asks for a connected stream as before, and 9 stands where the address type belongs, so
    // parsing fails before any packet is read.
    send(s.client, bytes({1, 9}));
    s.client->Close();
    EXPECT_EQ(s.served.get().Text(), "read UoT request: unknown address type: 9");
  }
}

TEST(ListenerHandler, PacketConnectionsAndWriteBack) {
  // Two connections from one source get two NAT keys.
  std::vector<std::string> keys;
  for (int i = 0; i < 2; i++) {
    // Both rounds use the default source and the same destination, so the keys can't be derived
    // from those addresses alone.
    special s(constant::UOTV2Fqdn);
    send(s.client, bytes({1, 1, 10, 0, 0, 1, 0, 53, 0, 1}) + "x");
    // Two bytes of length and one of data. Waiting for them makes sure the packet was logged
    // before the connection is closed.
    readN(s.client, 3);
    s.client->Close();
    s.served.get();
    keys.push_back(s.t->snapshot().at(0).key);
  }
  EXPECT_NE(keys[0], keys[1]);

  // A reply after the connection ended is refused; so is one without address.
  special s(constant::UOTV2Fqdn);
  s.t->hold = true;
  send(s.client, bytes({1, 1, 10, 0, 0, 1, 0, 53, 0, 1}) + "x");
  // A held packet gets no reply to wait for, so the log is polled instead, for about a second at
  // most.
  for (int i = 0; i < 100 && s.t->snapshot().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.client->Close();
  EXPECT_FALSE(s.served.get());
  ASSERT_EQ(s.t->held.size(), 1u);
  auto& p = s.t->held[0].first;
  std::vector<std::byte> d(1);
  EXPECT_EQ(await(p->WriteBack(d, HostPort(IP::V4(10, 0, 0, 1), 53))).error().Text(), "writeBack to closed connection");
  // The connection is closed here too, so this error shows that the address is checked first.
  EXPECT_EQ(await(p->WriteBack(d, HostPort())).error().Text(), "address is invalid");
}

TEST(ListenerHandler, SpecialNamesAndPacketErrors) {
  {
    // Mux.Cool: a sub-stream to its own destination comes back echoed in a Keep frame of its session.
    special cool(constant::MuxCoolFqdn);
    muxcool::FrameMeta m;
    m.SessionID = 7;
    m.Status = muxcool::StatusNew;
    m.Network = muxcool::NetworkTCP;
    m.Target = HostPort(IP::V4(10, 0, 0, 9), 80);
    const std::string ping = "ping";
    auto f = muxcool::EncodeFrame(m, std::as_bytes(std::span(ping)));
    ASSERT_TRUE(f);
    send(cool.client, std::string(reinterpret_cast<const char*>(f->data()), f->size()));
    // The reply is 12 bytes: 0, 4 is the length of the frame's header, 0, 7 the session, then
    // status and option, and 0, 4 the length of "ping".
    EXPECT_EQ(readN(cool.client, 12), bytes({0, 4, 0, 7, muxcool::StatusKeep, muxcool::OptionData, 0, 4}) + "ping");
    cool.client->Close();
    EXPECT_FALSE(cool.served.get());
    auto log = cool.t->snapshot();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].dst, "10.0.0.9:80");
  }
  EXPECT_TRUE(ListenerHandler::IsSpecialFqdn("sp.mux.sing-box.arpa"));
  EXPECT_FALSE(ListenerHandler::IsSpecialFqdn(PacketAddrFqdn));
  EXPECT_TRUE(ShouldIgnorePacketError(ErrEOF()));
  EXPECT_TRUE(ShouldIgnorePacketError(ErrTimeout()));
  // This error has neither a code nor a wrapped cause, so it can be recognized by its text alone.
  EXPECT_TRUE(ShouldIgnorePacketError(Error("read tcp: connection reset by peer")));
  EXPECT_FALSE(ShouldIgnorePacketError(Error("unknown address type: 9")));
}

}  // namespace
}  // namespace korvel::listener::sing

namespace korvel::listener::sing {
namespace {

// dnsmasq with one record on a port of its own.
struct dnsmasq {
  uint16_t port = testsupport::lowFreePort();
  // Started as root, dnsmasq would switch to another user unless told to stay. Otherwise a
  // harmless option fills that place in the argument list. Without resolver and hosts files, the
  // answer can come from the one record.
  testsupport::PeerProcess p{{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                              "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                              "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                              "--host-record=h.test,10.1.2.4", ::geteuid() == 0 ? "--user=root" : "--local-ttl=1"}};
  bool ready = testsupport::WaitListening("127.0.0.1", port);
};

TEST(ListenerHandler, UDPOverTCPv2ReachesDnsmasqThroughTheTunnel) {
  dnsmasq d;
  ASSERT_TRUE(d.ready);
  ::korvel::tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
  ::korvel::tunnel::UpdateRules({}, {}, {});
  ::korvel::tunnel::OnRunning();
  // The tunnel is the process-wide one, configured just above, so the query leaves through a real
  // socket instead of being echoed.
  ListenerConfig c;
  c.Tunnel = ::korvel::tunnel::Tunnel();
  c.Type = constant::Type::SHADOWSOCKS;
  auto h = NewListenerHandler(std::move(c));
  auto [client, server] = socktest::pair();
  auto served = testsupport::start(h->NewConnection(
      Context::Background(), server, {"Shadowsocks", HostPort(IP::V4(127, 0, 0, 1), 40000),
                                      HostPort(std::string(constant::UOTV2Fqdn), 0)}));
  // Connected to dnsmasq; one A query for h.test, length-framed.
  std::string q = bytes({0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
  // The port goes out high byte first: 5353, for instance, becomes 20, 233.
  send(client, bytes({1, 1, 127, 0, 0, 1, d.port >> 8, d.port & 0xff}) +
                   bytes({0, static_cast<int>(q.size())}) + q);
  auto len = readN(client, 2);
  ASSERT_EQ(len.size(), 2u) << "no answer through the tunnel";
  // The casts matter where char is signed: a length byte of 200 would otherwise count as -56 and
  // spoil the sum.
  auto answer = readN(client, static_cast<uint8_t>(len[0]) << 8 | static_cast<uint8_t>(len[1]));
  EXPECT_EQ(answer.substr(0, 2), bytes({0x12, 0x34}));
  EXPECT_NE(answer.find(bytes({10, 1, 2, 4})), std::string::npos);
  client->Close();
  EXPECT_FALSE(served.get());
  // The manager outlives this test, so connections it still tracks are closed before the tunnel is
  // suspended.
  statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
    t->Close();
    return true;
  });
  ::korvel::tunnel::OnSuspend();
}

}  // namespace
}  // namespace korvel::listener::sing
