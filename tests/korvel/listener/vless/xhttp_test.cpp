// VLESS over XHTTP through a running kernel: the own outbound's "xhttp" network against the server's
// xhttp-config, every mode over HTTP/1.1 and HTTP/2, with TLS and in the clear; what New and NewVless refuse.
#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/component/ca/ca.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/xhttp/xhttp.h"
#include "tests/korvel/listener/vless/fixture.h"
#include "tests/support/nginx.h"

namespace korvel::vlesstest {
namespace {

class VlessXhttpTest : public VlessKernel {};

// Once told that the next connection resumes, holds its Initial until the client's first 0-RTT packet has come
// behind it: the server cannot answer before, so what the client sends right after its early dial goes before the
// handshake completes, however slowly the client gets to it. Without 0-RTT the Initial goes on after 2 s (within the
// dial's time-out), alone, and early() says so.
class earlyBeforeHandshake final : public net::PacketConn {
 public:
  explicit earlyBeforeHandshake(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  void ExpectEarly() { expect_ = true; }
  // Only the listener's read loop reads.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    if (held_.empty()) {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r || !isLong(buf.first(r->first), kInitial) || !expect_.exchange(false)) co_return r;
      held_.emplace_back(std::vector<std::byte>(buf.begin(), buf.begin() + r->first), r->second);
      std::vector<std::byte> b(65536);
      pc_->SetReadDeadline(net::Clock::now() + 2s);
      for (;;) {
        auto n = co_await pc_->ReadFrom(b);
        if (!n) break;  // the bound, or the socket's close (the next read says so)
        held_.emplace_back(std::vector<std::byte>(b.begin(), b.begin() + n->first), n->second);
        if (isLong(std::span(b).first(n->first), k0RTT)) break;
      }
      pc_->SetReadDeadline({});
    }
    auto [d, from] = std::move(held_.front());
    held_.pop_front();
    const size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return std::pair{n, from};
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    return pc_->WriteTo(buf, to);
  }
  Error Close() override { return pc_->Close(); }
  HostPort LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }

 private:
  // QUIC v1's long header packet types.
  static constexpr uint8_t kInitial = 0, k0RTT = 1;
  static bool isLong(std::span<const std::byte> d, uint8_t type) {
    return !d.empty() && (uint8_t(d[0]) & 0x80) && ((uint8_t(d[0]) >> 4) & 3) == type;
  }
  net::PacketConnPtr pc_;
  std::atomic<bool> expect_{false};
  std::deque<std::pair<std::vector<std::byte>, HostPort>> held_;
};

// The XHTTP handler on our HTTP/3 server (an early listener), handing each stream to a VLESS server that sends
// everything DIRECT; it counts the QUIC connections it serves and the ones that took 0-RTT data.
struct h3VlessServer {
  struct seenConns {
    std::mutex mu;
    std::vector<quic::QuicConnPtr> all;
  };
  std::shared_ptr<seenConns> seen = std::make_shared<seenConns>();
  std::shared_ptr<listener::vless::Listener> vless;
  std::shared_ptr<quic::Listener> l;
  std::shared_ptr<earlyBeforeHandshake> gate;
  int conns() {
    std::lock_guard lk(seen->mu);
    return int(seen->all.size());
  }
  // Of them, the ones that took 0-RTT packets.
  int early() {
    std::lock_guard lk(seen->mu);
    return int(std::count_if(seen->all.begin(), seen->all.end(),
                             [](const quic::QuicConnPtr& c) { return c->Stats().zeroRTTReceived > 0; }));
  }
  // s: the VLESS server's settings; certPath, keyPath: the QUIC server's certificate.
  h3VlessServer(const std::string& mode, listener::config::VlessServer s, const std::string& certPath,
                const std::string& keyPath) {
    s.AllowInsecure = true;  // the TLS is QUIC's, in front
    auto v = listener::vless::Listener::New(s, ::korvel::tunnel::Tunnel());
    EXPECT_TRUE(v) << v.error().Text();
    if (!v) return;
    vless = *v;
    xhttp::Config xc;
    xc.Path = "/x";
    xc.Mode = mode;
    std::weak_ptr<listener::vless::Listener> weak = vless;
    auto h = xhttp::NewServerHandler(
        xc,
        [weak](net::ConnPtr c) -> net::Task<void> {
          if (auto v = weak.lock()) {
            inbound::Additions additions{inbound::WithSpecialProxy("DIRECT")};
            co_await v->HandleConn(c, std::move(additions));
          }
        },
        nullptr, {});
    EXPECT_TRUE(h) << h.error().Text();
    auto pc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(pc);
    auto pair = ca::X509KeyPair(sh("cat " + certPath).out, sh("cat " + keyPath).out);
    EXPECT_TRUE(pair) << pair.error().Text();
    tls::ServerOptions so;
    so.certificate = *pair;
    so.alpn = {"h3"};
    quic::Config qc;
    qc.acceptEarly = true;
    gate = std::make_shared<earlyBeforeHandshake>(*pc);
    auto ql = quic::Listener::Listen(gate, so, qc);
    EXPECT_TRUE(ql) << ql.error().Text();
    l = *ql;
    runtime::Spawn(http3::ServeListener(l, *h, [n = seen](const quic::QuicConnPtr& c) -> std::optional<http3::Options> {
      std::lock_guard lk(n->mu);
      n->all.push_back(c);
      return http3::Options{};
    }));
  }
  ~h3VlessServer() {
    if (l) {
      l->Close();
      for (int i = 0; i < 500 && l->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
    }
    if (vless) vless->Close();
  }
  uint16_t port() const { return l->Addr().Port(); }
};

// Through the mixed port, the outbound's xhttp over HTTP/3 to our server: the big file exact in each mode, twice,
// the redial going 0-RTT. With reuse-settings a second fetch shares the first one's QUIC connection.
TEST_F(VlessXhttpTest, EveryModeOverHTTP3ThroughTheMixedPort) {
  std::ofstream(dir() + "/www/small.txt") << "small\n";
  const std::string tlsOut = "tls: true, servername: trojan.test, skip-cert-verify: true";
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(mode + (reuse ? " reuse" : " redial"));
      h3VlessServer srv(mode, server(lowFreePort(), false), cert(), key());
      ASSERT_TRUE(srv.l);
      const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort();
      const std::string opts = "xhttp-opts: {path: /x, mode: " + mode +
                               (reuse ? ", reuse-settings: {max-concurrency: '16'}" : "") + "}";
      apply(mixed, udpTunnel, proxyLine(srv.port(), "network: xhttp, alpn: ['h3'], " + tlsOut + ", " + opts), "a");
      for (int i = 0; i < 2; ++i) {
        if (reuse) {
          // What is shared is the connection, not the body: a small page will do.
          EXPECT_EQ(curl(mixed, "http://127.0.0.1:" + std::to_string(web_) + "/small.txt").first, "200 6");
          continue;
        }
        auto [got, same] = curl(mixed, bigURL());
        EXPECT_EQ(got, want());
        EXPECT_TRUE(same);
        if (i == 0) srv.gate->ExpectEarly();
      }
      if (reuse) {
        EXPECT_EQ(srv.conns(), 1) << "both fetches on one QUIC connection";
        EXPECT_EQ(srv.early(), 0);
      } else {
        EXPECT_EQ(srv.conns(), 2);
        EXPECT_EQ(srv.early(), 1) << "the redial resumed and sent its first requests in 0-RTT";
      }
    }
  }
}

TEST_F(VlessXhttpTest, EveryModeAndHTTPVersionCarriesTheBigFile) {
  const std::string users = "users: [{username: alice, uuid: '" + std::string(kAlice) + "'}]";
  const std::string tlsIn = "certificate: '" + cert() + "', private-key: '" + key() + "'";
  const std::string tlsOut = "tls: true, servername: trojan.test, skip-cert-verify: true";
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (std::string alpn : {"http/1.1", "h2"}) {
      for (bool tls : {true, false}) {
        SCOPED_TRACE(mode + " " + alpn + (tls ? " tls" : " clear"));
        const uint16_t port = lowFreePort(), mixed = lowFreePort(), udpTunnel = lowFreePort();
        const std::string listener = "{name: vin, type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
                                     ", proxy: DIRECT, " + users + ", " + (tls ? tlsIn : "allow-insecure: true") +
                                     ", xhttp-config: {path: /x, mode: " + mode + "}}";
        const std::string proxy = "network: xhttp, alpn: ['" + alpn + "'], " + (tls ? tlsOut + ", " : "") +
                                  "xhttp-opts: {path: /x, mode: " + mode + "}";
        apply(mixed, udpTunnel, proxyLine(port, proxy), "a", listener);
        ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
        auto [got, same] = curl(mixed, bigURL());
        EXPECT_EQ(got, want());
        EXPECT_TRUE(same);
      }
    }
  }
}

// nginx in front passes every post and the held-open download on to the listener.
TEST_F(VlessXhttpTest, PacketUpThroughNginx) {
  const uint16_t port = lowFreePort(), front = lowFreePort(), mixed = lowFreePort(), udpTunnel = lowFreePort();
  const std::string d = dir() + "/xhttp-nginx";
  std::filesystem::create_directories(d);
  const std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(front) +
                              ";\n    client_max_body_size 0;\n    location /x/ {\n      proxy_pass http://127.0.0.1:" +
                              std::to_string(port) + ";\n      proxy_http_version 1.1;\n      proxy_buffering off;\n    }\n  }\n";
  std::unique_ptr<testsupport::PeerProcess> nginx(testsupport::StartNginx(d, servers));
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", front));
  const std::string listener = "{name: vin, type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
                               ", proxy: DIRECT, users: [{username: alice, uuid: '" + std::string(kAlice) +
                               "'}], allow-insecure: true, xhttp-config: {path: /x, mode: packet-up}}";
  apply(mixed, udpTunnel, proxyLine(front, "network: xhttp, alpn: ['http/1.1'], xhttp-opts: {path: /x, mode: packet-up}"),
        "a", listener);
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  auto [got, same] = curl(mixed, bigURL());
  EXPECT_EQ(got, want());
  EXPECT_TRUE(same);
}

// The listener's refusals are rows of VlessServerTest.WhatNewRefuses.
TEST_F(VlessXhttpTest, WhatTheOutboundRefuses) {
  outbound::VlessOption o;
  o.Name = "a";
  o.Server = "127.0.0.1";
  o.Port = 1;
  o.UUID = kAlice;
  o.Network = "xhttp";
  o.XHTTPOpts.Mode = "stream-one";
  o.XHTTPOpts.DownloadSettings.emplace();
  auto v = outbound::NewVless(o);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "xhttp mode \"stream-one\" cannot be used with download-settings");
  o.XHTTPOpts.DownloadSettings.reset();
  o.XHTTPOpts.Mode = "packet-down";
  v = outbound::NewVless(o);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "xhttp mode packet-down is not implemented yet");

  // HTTP/3 builds; without TLS each dial says why it cannot run.
  o.XHTTPOpts.Mode = "";
  o.ALPN = {"h3"};
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  o.TLS = false;
  auto h3 = outbound::NewVless(o);
  ASSERT_TRUE(h3) << h3.error().Text();
  auto c = await((*h3)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("xhttp HTTP/3 requires TLS"), std::string::npos) << c.error().Text();
  (*h3)->Close();
}

TEST_F(VlessXhttpTest, ALPNOrderOfTheFront) {
  listener::config::VlessServer s = server(lowFreePort());
  s.XHTTPConfig.Path = "/x";
  auto l = listener::vless::Listener::New(s, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->ALPN(), (std::vector<std::string>{"h2", "http/1.1"}));
  (*l)->Close();
  s = server(lowFreePort());
  s.XHTTPConfig.Path = "/x";
  s.GrpcServiceName = "gs";
  l = listener::vless::Listener::New(s, nullptr, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->ALPN(), (std::vector<std::string>{"http/1.1", "h2"}));
  (*l)->Close();
}

}  // namespace
}  // namespace korvel::vlesstest
