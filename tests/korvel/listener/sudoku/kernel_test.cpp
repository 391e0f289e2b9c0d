// A running kernel with a "sudoku" listener and a "sudoku" proxy to it: curl through the mixed port over every
// table, cipher, downlink and padding form, the multiplex session, UDP through a udp tunnel and UoT sessions, and
// the fallback for what is no Sudoku client.
#include <fstream>

#include "korvel/common/net/socket.h"
#include "korvel/transport/sudoku/handshake.h"
#include "tests/korvel/listener/sudoku/fixture.h"

namespace korvel::sudokutest {
namespace {

TEST_F(SudokuKernel, CurlThroughTheMixedPortForEveryForm) {
  struct tc {
    const char* name;
    std::string both;  // keys for the listener and the proxy alike
    std::string proxyOnly;
  };
  const std::string tables = "table-type: up_ascii_down_entropy, custom-tables: [xpxvvpvv, vvxpvxpv]";
  for (const auto& c : {tc{"defaults", "", ""}, tc{"no http mask", "", "http-mask: false"},
                        tc{"prefer_ascii", "table-type: prefer_ascii", ""}, tc{"two custom tables", tables, ""},
                        tc{"aes-128-gcm", "aead-method: aes-128-gcm", ""}, tc{"none", "aead-method: none", ""},
                        tc{"packed", "enable-pure-downlink: false", ""},
                        tc{"padding 0/0", "padding-min: 0, padding-max: 0", ""},
                        tc{"padding 100/100", "padding-min: 100, padding-max: 100", ""},
                        tc{"stream tunnel", "http-mask-mode: stream", ""},
                        tc{"stream tunnel, multiplex auto", "http-mask-mode: stream", "http-mask-multiplex: auto"},
                        tc{"poll tunnel", "http-mask-mode: poll", ""},
                        tc{"auto tunnel, packed", "http-mask-mode: auto, enable-pure-downlink: false", ""}}) {
    SCOPED_TRACE(c.name);
    const uint16_t port = lowFreePort(), mixed = lowFreePort();
    std::string proxyKeys = c.both;
    if (!c.proxyOnly.empty()) proxyKeys += (proxyKeys.empty() ? "" : ", ") + c.proxyOnly;
    apply(mixed, lowFreePort(), proxyEntry(port, proxyKeys), "a", {listenerEntry(port, c.both)});
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
    EXPECT_EQ(curlBig(mixed), wantBig());
  }
}

TEST_F(SudokuKernel, TrackersShowTheInboundAndTheEntryName) {
  const uint16_t port = lowFreePort();
  apply(lowFreePort(), lowFreePort(), proxyEntry(port), "DIRECT", {listenerEntry(port)});
  auto out = outbound::NewSudoku(option(port));
  ASSERT_TRUE(out) << out.error().Text();
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = web_;
  auto c = await((*out)->DialContext(Context::Background(), m));
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<constant::MetadataPtr> seen;
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    seen = tracked([&](const constant::Metadata& md) { return md.DstPort == web_; });
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::string(constant::String(seen[0]->Type)), "Sudoku");
  EXPECT_EQ(seen[0]->InName, "sd-in");
  EXPECT_EQ(seen[0]->SrcIP, IP::V4(127, 0, 0, 1));
  (*c)->Close();
  (*out)->Close();
}

TEST_F(SudokuKernel, MultiplexCarriesParallelCurlsOnOneConnection) {
  const uint16_t port = lowFreePort(), mixed = lowFreePort();
  apply(mixed, lowFreePort(), proxyEntry(port, "http-mask-multiplex: 'on'"), "a", {listenerEntry(port)});
  // 128 KiB each: the per-byte codec in a sanitizer build on two loaded cores moves 20 MiB too slowly for the
  // curls' limit, and the parallel streams are what this case is about.
  {
    std::string part(128 * 1024, '\0');
    for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>(i * 131 + 7);
    std::ofstream(dir() + "/www/part.bin", std::ios::binary) << part;
  }
  const std::string partSha = sh("sha256sum " + dir() + "/www/part.bin | cut -c1-64").out;
  std::string cmd = "cd " + dir() + " && for i in $(seq 1 20); do (curl -sS --max-time 120 -o got-$i.bin -x "
                    "socks5h://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) +
                    "/part.bin; sha256sum got-$i.bin | cut -c1-64; rm -f got-$i.bin) & done; wait";
  auto r = sh(cmd);
  std::string want;
  for (int i = 0; i < 20; ++i) want += partSha;
  EXPECT_EQ(r.out, want);
  // The session outlives the curls: one connection to the listener carried them all.
  auto conns = sh("ss -Htn state established '( dport = :" + std::to_string(port) + " )' | wc -l");
  EXPECT_EQ(conns.out, "1\n");
  // Closing the proxy ends the session at both ends while the kernel runs: the listener's end of one still open
  // when the process exits has its coroutines abandoned on their strands, which LeakSanitizer reports. The
  // listener closes its socket last, once its session has ended.
  tunnel::Proxies().at("a")->Close();
  auto listenerSide = [&] {
    return sh("ss -Htn state connected '( sport = :" + std::to_string(port) + " )' | wc -l").out;
  };
  std::string left = listenerSide();
  for (int i = 0; i < 200 && left != "0\n"; ++i) {
    std::this_thread::sleep_for(50ms);
    left = listenerSide();
  }
  EXPECT_EQ(left, "0\n");
}

TEST_F(SudokuKernel, UDPThroughATunnelAndTwoSessionsStayApart) {
  const uint16_t port = lowFreePort(), udpTunnel = lowFreePort();
  apply(lowFreePort(), udpTunnel, proxyEntry(port), "DIRECT", {listenerEntry(port)});
  auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
  EXPECT_EQ(dig.out, "10.1.2.5\n");

  auto out = outbound::NewSudoku(option(port));
  ASSERT_TRUE(out);
  auto session = [&]() -> constant::PacketConnPtr {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = dns_;
    auto pc = await((*out)->ListenPacketContext(Context::Background(), m));
    EXPECT_TRUE(pc) << pc.error().Text();
    return pc ? *pc : nullptr;
  };
  auto asks = [&](const constant::PacketConnPtr& pc, uint16_t id) {
    const std::string q = dnsQuery(id);
    if (!await(pc->WriteTo(std::as_bytes(std::span(q.data(), q.size())), HostPort(IP::V4(127, 0, 0, 1), dns_))))
      return false;
    pc->SetReadDeadline(net::Clock::now() + 10s);
    std::vector<std::byte> buf(2048);
    auto r = await(pc->ReadFrom(buf));
    if (!r) return false;
    std::string a(reinterpret_cast<const char*>(buf.data()), r->first);
    return a.size() > 2 && uint8_t(a[1]) == (id & 0xFF) && a.find(std::string("\x0a\x01\x02\x05", 4)) != a.npos &&
           r->second == HostPort(IP::V4(127, 0, 0, 1), dns_);
  };
  auto serverFlows = [&] {
    return tracked([&](const constant::Metadata& m) {
             return m.NetWork == constant::NetWork::UDP && m.Type == constant::Type::SUDOKU && m.DstPort == dns_;
           }).size();
  };
  const size_t before = serverFlows();  // the dig's session may still be tracked
  auto a = session(), b = session();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(asks(a, 1));
  EXPECT_TRUE(asks(b, 2));
  EXPECT_EQ(serverFlows(), before + 2);
  a->Close();
  b->Close();
  (*out)->Close();
}

TEST_F(SudokuKernel, AnAutoTunnelFallsBackToPollAndCarriesUDP) {
  // A poll listener refuses the stream attempt: the auto proxy goes over to poll, for TCP and for UDP.
  const uint16_t port = lowFreePort(), mixed = lowFreePort(), udpTunnel = lowFreePort();
  apply(mixed, udpTunnel, proxyEntry(port, "http-mask-mode: auto"), "a",
        {listenerEntry(port, "http-mask-mode: poll")});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  EXPECT_EQ(curlBig(mixed), wantBig());
  auto dig = sh("dig +short +time=5 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
  EXPECT_EQ(dig.out, "10.1.2.5\n");
}

// A connection that keeps every byte written through it.
class tapConn final : public net::Conn {
 public:
  explicit tapConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    sent.append(reinterpret_cast<const char*>(b.data()), b.size());
    return c_->Write(b);
  }
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  std::string sent;

 private:
  net::ConnPtr c_;
};

// What a raw TCP client sending bytes gets back within the wait.
std::string exchange(uint16_t port, const std::string& bytes, std::chrono::seconds wait, size_t want = SIZE_MAX) {
  auto c = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port)));
  if (!c) return "dial failed";
  if (!bytes.empty() && !await((*c)->Write(std::as_bytes(std::span(bytes.data(), bytes.size()))))) return "write failed";
  (*c)->SetReadDeadline(net::Clock::now() + wait);
  std::string out;
  std::vector<std::byte> buf(65536);
  while (out.size() < want) {
    auto r = await((*c)->Read(buf));
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (*c)->Close();
  return out;
}

TEST_F(SudokuKernel, FallbackGetsWhatIsNoSudokuClient) {
  echoServer echo;
  const uint16_t legacyNginx = lowFreePort(), legacyEcho = lowFreePort(), streamNginx = lowFreePort(),
                 bare = lowFreePort(), bareStream = lowFreePort();
  const std::string fast = "handshake-timeout: 1";
  apply(lowFreePort(), lowFreePort(), proxyEntry(legacyNginx), "DIRECT",
        {listenerEntry(legacyNginx, fast + ", fallback: ' 127.0.0.1:" + std::to_string(web_) + " '"),
         "{name: e, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(legacyEcho) +
             ", key: 'shared key', handshake-timeout: 1, fallback: 127.0.0.1:" + std::to_string(echo.port) + "}",
         "{name: st, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(streamNginx) +
             ", key: 'shared key', http-mask-mode: stream, handshake-timeout: 1, fallback: 127.0.0.1:" +
             std::to_string(web_) + "}",
         "{name: b, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(bare) +
             ", key: 'shared key', handshake-timeout: 1}",
         "{name: bs, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(bareStream) +
             ", key: 'shared key', http-mask-mode: stream, handshake-timeout: 1}"});
  for (auto p : {legacyNginx, legacyEcho, streamNginx, bare, bareStream}) ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", p));

  // A browser's GET to the legacy listener gets nginx's page.
  auto page = sh("curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(legacyNginx) + "/index.html");
  EXPECT_EQ(page.out, "the fallback page\n");

  // Random bytes reach the echo byte-exact, the bytes read during the handshake first.
  std::mt19937 rng(5);
  std::string noise(3000, '\0');
  for (auto& ch : noise) ch = char(rng());
  auto back = exchange(legacyEcho, noise, 10s, noise.size());
  EXPECT_TRUE(back == noise) << back.size() << " bytes back";
  EXPECT_TRUE(echo.received() == noise) << echo.received().size() << " bytes at the echo";

  // A real client's handshake replayed: the server takes it for a replay and hands it over whole.
  auto raw = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), legacyEcho)));
  ASSERT_TRUE(raw);
  auto tap = std::make_shared<tapConn>(*raw);
  auto out = outbound::NewSudoku(option(legacyEcho));
  ASSERT_TRUE(out);
  auto cfg = (*out)->baseConfig();
  auto rc = await(sudoku::ClientHandshake(tap, &cfg));
  ASSERT_TRUE(rc) << rc.error().Text();
  (*rc)->Close();
  const std::string replayed = tap->sent;
  const int before = echo.accepted.load();
  EXPECT_TRUE(exchange(legacyEcho, replayed, 10s, replayed.size()) == replayed);
  EXPECT_EQ(echo.accepted.load(), before + 1);

  // A request the stream listener refuses reaches nginx whole; so does one that is no tunnel request.
  auto refused = sh("curl -sS --max-time 10 -H 'X-Sudoku-Tunnel: poll' http://127.0.0.1:" +
                    std::to_string(streamNginx) + "/index.html");
  EXPECT_EQ(refused.out, "the fallback page\n");
  auto plain = sh("curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(streamNginx) + "/index.html");
  EXPECT_EQ(plain.out, "the fallback page\n");

  // Without a fallback: closed unanswered, or answered by the tunnel server itself.
  EXPECT_EQ(exchange(bare, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s), "");
  EXPECT_EQ(exchange(bare, noise, 5s), "");
  auto answered = exchange(bareStream, "GET /session HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: poll\r\n\r\n", 5s);
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 ")) << answered;
  (*out)->Close();
}

}  // namespace
}  // namespace korvel::sudokutest
