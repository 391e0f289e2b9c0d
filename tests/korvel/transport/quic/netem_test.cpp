// Our client downloads 4 MiB from our server across two network namespaces whose veth ends run netem
// "rate 100mbit delay 25ms loss 1%", once per controller name the server installs: the bytes arrive intact
// whichever controller sends them. Needs root and iproute2; the namespaces go with the test.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

#include "korvel/common/net/socket.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/tuic/common/quic.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/support/await.h"
#include "tests/support/netem_path.h"

namespace korvel::quic {
namespace {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::NetemPath;

constexpr uint16_t kPort = 4433;
constexpr size_t kSize = 4 << 20;

std::string netemSha(const uint8_t* p, size_t n) {
  uint8_t d[32];
  SHA256(p, n, d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

// Answers the connection's first stream with the body, and keeps the connection until the client closes it.
Task<void> answer(QuicConnPtr c, const Bytes* body) {
  auto s = co_await c->AcceptStream();
  if (s) {
    std::vector<std::byte> req(1);
    auto r = co_await (*s)->Read(req);
    if (r) {
      auto w = co_await (*s)->Write(std::as_bytes(std::span(*body)));
      if (w) (*s)->CloseWrite();
    }
  }
  co_await c->Done();
}

// The server: installs the named controller on each connection it accepts.
Task<void> serve(std::shared_ptr<Listener> l, std::string name, const Bytes* body) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    tuic::common::SetCongestionController(*c, name, 0, "");
    runtime::Spawn(answer(*c, body));
  }
}

struct Download {
  Bytes got;
  Error err;
};

Task<Download> download(QuicConnPtr c) {
  Download d;
  auto s = c->OpenStream();
  if (!s) {
    d.err = s.error();
    co_return d;
  }
  const std::byte go[1] = {std::byte{'g'}};
  auto w = co_await (*s)->Write(go);
  if (!w) {
    d.err = w.error();
    co_return d;
  }
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) {
      if (!r.error().Is(ErrEOF())) d.err = r.error();
      break;
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    d.got.insert(d.got.end(), p, p + *r);
  }
  co_return d;
}

// At 1 % loss each way a handshake now and then loses a flight twice over: time for a few probe time-outs.
Config patient() {
  Config c;
  c.handshakeIdleTimeout = 30s;
  return c;
}

TEST(QuicNetem, EachControllerMovesTheBodyIntact) {
  std::string why;
  auto path = NetemPath::Make(why, kPort);
  if (!path) GTEST_SKIP() << why;
  std::printf("path: %s\n", path->Describe().c_str());
  Bytes body(kSize);
  std::mt19937 rng(3);
  for (auto& b : body) b = uint8_t(rng());
  const std::string want = netemSha(body.data(), body.size());

  for (const char* name : {"bbr", "bbr_kalvo_v2", "bbr_kalvo_v1", "cubic", "new_reno"}) {
    SCOPED_TRACE(name);
    std::shared_ptr<Listener> listener;
    ASSERT_TRUE(NetemPath::In(path->server, [&] {
      auto pc = net::ListenUDP(HostPort(*IP::Parse(path->serverIP), kPort));
      ASSERT_TRUE(pc) << pc.error().Text();
      tls::ServerOptions so;
      so.certificate = testlink::PairOf(testlink::cert());
      so.alpn = {"h3"};
      auto l = Listener::Listen(*pc, so, patient());
      ASSERT_TRUE(l) << l.error().Text();
      listener = *l;
    }));
    ASSERT_TRUE(listener);
    runtime::Spawn(serve(listener, name, &body));
    net::PacketConnPtr clientSocket;
    ASSERT_TRUE(NetemPath::In(path->client, [&] {
      auto pc = net::ListenUDP(HostPort(*IP::Parse("0.0.0.0"), 0));
      ASSERT_TRUE(pc) << pc.error().Text();
      clientSocket = *pc;
    }));
    ClientTLS t;
    t.config = testlink::Trusting(testlink::cert());
    t.alpn = {"h3"};
    auto started = std::chrono::steady_clock::now();
    auto c = await(QuicConn::Dial(clientSocket, HostPort(*IP::Parse(path->dialIP), kPort), t, patient()));
    ASSERT_TRUE(c) << c.error().Text();
    auto d = await(download(*c));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %zu bytes in %.2f s (%.1f Mbit/s)\n", name, d.got.size(), secs,
                double(d.got.size()) * 8 / secs / 1e6);
    EXPECT_FALSE(d.err) << d.err.Text();
    EXPECT_EQ(d.got.size(), kSize);
    EXPECT_TRUE(netemSha(d.got.data(), d.got.size()) == want) << "the body arrived altered";
    (*c)->CloseWithError(0, "");
    await((*c)->Done());
    listener->Close();
    for (int i = 0; i < 400 && listener->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

}  // namespace
}  // namespace korvel::quic
