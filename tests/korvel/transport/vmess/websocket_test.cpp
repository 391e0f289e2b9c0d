// The WebSocket transport: own client against the own server layer (directly and through nginx), and both
// sides against scripted raw peers for the exact bytes on the wire.
#include "korvel/transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "korvel/common/base/base64.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/wrappers.h"
#include "korvel/component/ca/ca.h"
#include "korvel/transport/tls/tls.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/korvel/transport/vmess/ws_support.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace korvel::vmess {
namespace {

using namespace transporttest;

// The echo server of the tests: every upgrade becomes a stream that is echoed; the last head is kept.
struct WsEcho {
  std::mutex mu;
  std::string lastPath, lastProtocol;
  bool lastHadKey = false;
  OwnServer srv{[this](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
    {
      // The lock lives in its own block so that it is released before the first co_await; a
      // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
      // locked it.
      std::lock_guard l(mu);
      lastPath = r.Target;
      lastProtocol = r.Headers.Get("Sec-WebSocket-Protocol");
      lastHadKey = r.Headers.Has("Sec-WebSocket-Key");
    }
    if (r.Path != "/ws") {
      w.WriteHeader(404);
      co_return;
    }
    auto c = co_await StreamUpgradedWebsocketConn(w, r);
    if (!c) co_return;
    // The handler stays in the echo until the stream ends, and echoLoop closes the stream itself.
    co_await echoLoop(*c);
  }};
};

WebsocketConfig configFor(const std::string& addr, std::string path) {
  WebsocketConfig cfg;
  auto hp = *HostPort::Parse(addr);
  cfg.Host = hp.AddrString();
  cfg.Port = std::to_string(hp.Port());
  cfg.Path = std::move(path);
  return cfg;
}

// Takes the config by reference because the dial rewrites it: a path of "/ws?ed=2048" comes back
// as "/ws". A failed dial closes the raw stream here and throws, so callers get a usable stream or
// none.
net::ConnPtr wsDial(const std::string& addr, WebsocketConfig& cfg) {
  auto raw = dialTCP(addr);
  auto c = await(StreamWebsocketConn(Context::Background(), raw, cfg));
  if (!c) {
    raw->Close();
    throw std::runtime_error(c.error().Text());
  }
  return *c;
}

struct Mode {
  const char* name;
  std::string path;
  bool upgrade, fastOpen;
};
const Mode kModes[] = {
    {"framed", "/ws", false, false},
    {"early data", "/ws?ed=2048", false, false},
    {"http upgrade", "/ws", true, false},
    {"http upgrade, fast open", "/ws", true, true},
};

void echo16MiB(const std::string& addr) {
  auto data = randomBytes(16 << 20);
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    // Each mode gets a fresh config, since the dial may have changed the path of the last one.
    auto cfg = configFor(addr, m.path);
    cfg.V2rayHttpUpgrade = m.upgrade;
    cfg.V2rayHttpUpgradeFastOpen = m.fastOpen;
    auto c = wsDial(addr, cfg);
    // The 16 MiB go out as 512 writes of 32768 bytes, and one 10 s read deadline covers the whole
    // echo. Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings.
    EXPECT_TRUE(echoThrough(c, data) == data);
    c->Close();
  }
}

TEST(WebsocketTransport, EchoOfSixteenMiBIsExactInEveryMode) {
  WsEcho echo;
  echo16MiB(echo.srv.Addr());
}

TEST(WebsocketTransport, EchoThroughNginxIsExact) {
  WsEcho echo;
  auto dir = std::filesystem::temp_directory_path() / ("ws-nginx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int port = testsupport::lowFreePort();
  // nginx does not pass the Upgrade and Connection headers on by itself, so both are set again
  // here, and the proxied request has to be HTTP/1.1 for an upgrade to work.
  std::string server = "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                       ";\n    location /ws {\n      proxy_pass http://" + echo.srv.Addr() +
                       ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
                       "      proxy_set_header Connection \"upgrade\";\n      proxy_buffering off;\n    }\n  }\n";
  testsupport::WriteFile(dir.string() + "/nginx.conf", testsupport::NginxConf(dir.string(), server));
  testsupport::PeerProcess nginx;
  ASSERT_TRUE(nginx.Start({"nginx", "-p", dir.string(), "-c", dir.string() + "/nginx.conf"}));
  // Start returns once the process is launched, not once it listens, so dialling without this wait
  // could be refused.
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  echo16MiB("127.0.0.1:" + std::to_string(port));
  // nginx works out of this directory, so it is stopped before the directory is removed.
  nginx.Stop();
  std::filesystem::remove_all(dir);
}

// ws over TLS with a browser hello: the hello offers "http/1.1" alone, and nginx terminates it and forwards the
// upgrade to the own server.
TEST(WebsocketTransport, TlsWithABrowserHelloOffersHttp11AloneAndReachesNginx) {
  WsEcho echo;
  auto dir = std::filesystem::temp_directory_path() / ("wss-nginx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto d = dir.string();
  auto leaf = testsupport::MakeCert("ws.test", nullptr, false, -1, 30, "DNS:ws.test");
  testsupport::WriteFile(d + "/c.pem", leaf.CertPEM());
  testsupport::WriteFile(d + "/k.pem", leaf.KeyPEM());
  int port = testsupport::lowFreePort();
  std::string server = "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " + d +
                       "/c.pem;\n    ssl_certificate_key " + d + "/k.pem;\n    location /ws {\n      proxy_pass http://" +
                       echo.srv.Addr() + ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
                       "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n";
  testsupport::WriteFile(d + "/nginx.conf", testsupport::NginxConf(d, server));
  testsupport::PeerProcess nginx;
  ASSERT_TRUE(nginx.Start({"nginx", "-p", d, "-c", d + "/nginx.conf"}));
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));

  tls::TLSConfig pin;
  pin.Host = "ws.test";
  // The pin is taken from the DER form of the very leaf that nginx serves, which ties the client
  // config to this test's certificate.
  pin.FingerPrint = ca::CalculateFingerprint(leaf.DER());
  for (bool early : {false, true}) {
    SCOPED_TRACE(early);
    auto addr = "127.0.0.1:" + std::to_string(port);
    // With ed=64 the first write of 32768 bytes is split: 64 bytes travel in the request and the
    // other 32704 follow in frames.
    auto cfg = configFor(addr, early ? "/ws?ed=64" : "/ws");
    // The name has to be that of the certificate, while the TCP connection still goes to the
    // loopback address in addr.
    cfg.Host = "ws.test";
    cfg.TLS = true;
    cfg.TLSConfig = *pin.ToStdConfig();
    cfg.ClientFingerprint = "chrome";
    auto c = wsDial(addr, cfg);
    auto data = randomBytes(1 << 20);
    EXPECT_TRUE(echoThrough(c, data) == data);
    // The early-data stream's chain leads to the dialled stream, not to the TLS client.
    if (!early) {
      auto st = tls::GetTLSConnectionState(c.get());
      ASSERT_TRUE(st);
      EXPECT_EQ(st->NegotiatedProtocol, "http/1.1");
    }
    c->Close();
  }

  // What the hello offers, seen by a server that logs it.
  int sport = testsupport::lowFreePort();
  testsupport::PeerProcess sserver;
  // The exec makes the shell give way to the server, so stopping the process stops the server and
  // not just a shell around it. Line buffering gets the log into the file while the server is
  // still running, and -www makes it answer with a status page.
  ASSERT_TRUE(sserver.Start({"sh", "-c", "exec stdbuf -oL openssl s_server -www -accept 127.0.0.1:" + std::to_string(sport) +
                                             " -cert " + d + "/c.pem -key " + d + "/k.pem -alpn h2,http/1.1 > " + d +
                                             "/s.txt 2>&1"}));
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", sport));
  auto saddr = "127.0.0.1:" + std::to_string(sport);
  auto cfg = configFor(saddr, "/ws");
  cfg.Host = "ws.test";
  cfg.TLS = true;
  // A local called std does not hide the namespace for uses such as std::string below, because a
  // name in front of :: is looked up among namespaces and types only.
  auto std = pin.ToStdConfig();
  (*std)->NextProtos = {"h2", "http/1.1"};  // replaced by the WebSocket step
  cfg.TLSConfig = *std;
  cfg.ClientFingerprint = "chrome";
  auto raw = dialTCP(saddr);
  auto r = await(StreamWebsocketConn(Context::Background(), raw, cfg));
  ASSERT_FALSE(r);  // s_server answers with a page, not an upgrade
  EXPECT_TRUE(r.error().Text().starts_with("unexpected status: 200")) << r.error().Text();
  raw->Close();
  std::string log, line;
  // Another process writes the log, so it is polled for up to 100 rounds of 20 ms, about 2 s. The
  // file is read from the start each time.
  for (int i = 0; i < 100 && log.empty(); ++i) {
    std::ifstream in(d + "/s.txt");
    while (std::getline(in, line)) {
      // 41 is the length of the prefix, its trailing space included, so log holds just the list of
      // protocols.
      if (line.starts_with("ALPN protocols advertised by the client: ")) log = line.substr(41);
    }
    if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(log, "http/1.1");
  sserver.Stop();
  nginx.Stop();
  std::filesystem::remove_all(dir);
}

TEST(WebsocketTransport, EarlyDataTravelsInTheProtocolHeaderAndTheRestInTheFirstFrame) {
  WsEcho echo;
  auto cfg = configFor(echo.srv.Addr(), "/ws?ed=2048");
  auto c = wsDial(echo.srv.Addr(), cfg);
  EXPECT_EQ(cfg.Path, "/ws");
  // With early data the request is held back until there is something to put in it, so the stream
  // still reports an open handshake after the dial.
  EXPECT_TRUE(net::NeedHandshake(c.get()));
  auto data = randomBytes(3000);
  // The chunk size puts all 3000 bytes into one write, so the header can take its full 2048 and
  // 952 are left for the first frame.
  EXPECT_TRUE(echoThrough(c, data, data.size()) == data);
  std::lock_guard l(echo.mu);
  EXPECT_EQ(echo.lastPath, "/ws");
  auto ed = decodeEd(echo.lastProtocol);
  ASSERT_TRUE(ed);
  EXPECT_TRUE(*ed == data.substr(0, 2048));
}

TEST(WebsocketTransport, EarlyDataOnTheWire) {
  // With a header name the early data goes into that header; with an empty one it is appended to
  // the path.
  for (std::string header : {"Sec-WebSocket-Protocol", ""}) {
    SCOPED_TRACE(header);
    auto [client, peer] = loopPair();
    auto cfg = configFor("127.0.0.1:80", "/ws");
    // Sets the limit directly, where the test above gets it from the ed parameter of the path.
    cfg.MaxEarlyData = 2048;
    cfg.EarlyDataHeaderName = header;
    auto c = await(StreamWebsocketConn(Context::Background(), client, cfg));
    ASSERT_TRUE(c);
    auto data = randomBytes(3000);
    // The write runs as its own task because the reply it may wait for is sent only further down,
    // after the request has been read here.
    auto w = start((*c)->Write(bytesOf(data)));
    auto head = readHead(peer);
    // 2048 bytes are 682 groups of three and two left over, so the unpadded text is 682 * 4 + 3 =
    // 2731 characters.
    auto ed = EncodeBase64(std::string_view(data).substr(0, 2048), Base64::RawURL);
    if (header.empty()) {
      EXPECT_TRUE(head.starts_with("GET /ws" + ed + " HTTP/1.1\r\n"));
    } else {
      EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\n"));
      EXPECT_NE(head.find("Sec-Websocket-Protocol: " + ed + "\r\n"), std::string::npos);
    }
    auto keyAt = head.find("Sec-Websocket-Key: ");
    ASSERT_NE(keyAt, std::string::npos);
    // The key starts behind the 19 characters of the header name, colon and space; 16 bytes in
    // padded base64 are 24 characters.
    auto key = head.substr(keyAt + 19, 24);
    // The accept value has to be derived from the key just read, as the client picks it and a
    // fixed reply would not match.
    sendAll(peer, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Accept: " + net::GetWebSocketSecAccept(key) + "\r\n\r\n");
    ASSERT_TRUE(w.get());
    // 952 bytes: 2 + 2 length bytes, a key, then the masked rest.
    auto frame = readN(peer, 8 + 952);
    ASSERT_EQ(frame.size(), 960u);
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x82);
    // The top bit says the payload is masked, and a length of 126 says the real one follows in two
    // bytes: 952 is 0x03B8.
    EXPECT_EQ(static_cast<uint8_t>(frame[1]), 0x80 | 126);
    EXPECT_EQ((static_cast<uint8_t>(frame[2]) << 8) | static_cast<uint8_t>(frame[3]), 952);
    std::string payload = frame.substr(8);
    // Undoes the mask: the four key bytes sit at 4 to 7, right behind the length, and repeat over
    // the payload.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= frame[4 + (i & 3)];
    EXPECT_TRUE(payload == data.substr(2048));
    (*c)->Close();
    peer->Close();
  }
}

TEST(WebsocketTransport, HttpUpgradeSendsNoKeyAndFastOpenReturnsBeforeTheReply) {
  WsEcho echo;
  auto cfg = configFor(echo.srv.Addr(), "/ws");
  cfg.V2rayHttpUpgrade = true;
  auto c = wsDial(echo.srv.Addr(), cfg);
  {
    std::lock_guard l(echo.mu);
    EXPECT_FALSE(echo.lastHadKey);
  }
  c->Close();

  auto [client, peer] = loopPair();
  cfg.V2rayHttpUpgradeFastOpen = true;
  // No reply is written before the call returns: the call must not wait for one.
  auto fast = await(StreamWebsocketConn(Context::Background(), client, cfg));
  ASSERT_TRUE(fast);
  auto head = readHead(peer);
  EXPECT_EQ(head.find("Sec-Websocket-Key"), std::string::npos);
  EXPECT_EQ(head.find("Sec-Websocket-Version"), std::string::npos);
  ASSERT_TRUE(await((*fast)->Write(bytesOf("raw"))));
  // Exactly the three bytes arrive, with no frame header or mask: after an HTTP upgrade the stream
  // is raw.
  EXPECT_EQ(readN(peer, 3), "raw");
  // The first stream bytes share a send with the reply head, so a client that reads past the blank
  // line must keep what it got for the next read.
  sendAll(peer, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\nafter");
  EXPECT_EQ(readN(*fast, 5), "after");

  // A refusing reply fails the first read of a fast-open stream.
  auto [client2, peer2] = loopPair();
  auto refused = await(StreamWebsocketConn(Context::Background(), client2, cfg));
  ASSERT_TRUE(refused);
  readHead(peer2);
  sendAll(peer2, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  std::byte b[8];
  // The dial has already succeeded, so this read is the first call that can report the refusal; it
  // has to take in the reply head before any data.
  auto r = await((*refused)->Read(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected status: 403 Forbidden");
}

// An ECH list that cannot be had ends the dial before the TLS step writes anything.
TEST(WebsocketTransport, AFailedECHLookupSendsNothing) {
  auto [client, peer] = loopPair();
  auto cfg = configFor("127.0.0.1:443", "/ws");
  cfg.TLS = true;
  cfg.ECH = ech::Config{[](ContextPtr, std::string) -> net::Task<Result<std::vector<uint8_t>>> {
    co_return Fail(Error("no HTTPS record"));
  }};
  auto r = await(StreamWebsocketConn(Context::Background(), client, cfg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "resolve ECH config error: no HTTPS record");
  // Closing the client ends the peer's read below. Bytes sent earlier would still arrive ahead of
  // the end of the stream and make that read succeed.
  client->Close();
  std::byte b[64];
  auto n = await(peer->Read(b));
  EXPECT_FALSE(n) << "the peer got " << (n ? *n : 0) << " bytes";
}

TEST(WebsocketTransport, ANonUpgradeReplyFailsWithItsStatus) {
  auto [client, peer] = loopPair();
  // The path has no leading slash here; the request line checked below has one.
  auto cfg = configFor("[::1]:443", "ws");
  // Started as a task because the call does not return before the reply, which this test writes
  // only after reading the head.
  auto f = start(StreamWebsocketConn(Context::Background(), client, cfg));
  auto head = readHead(peer);
  EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\nHost: ::1\r\n")) << head;
  EXPECT_NE(head.find("Sec-Websocket-Version: 13\r\n"), std::string::npos);
  sendAll(peer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected status: 200 OK");
}

// Frame header length for each payload size, on the client (masked) and the server side, through Write and
// through WriteBuffer with front room.
TEST(WebsocketFrames, HeaderLengthsFollowThePayloadSize) {
  struct Case {
    size_t n, header;
  };
  // The sizes lie on both sides of each step in the length field. Up to 125 the length fits the
  // second byte, up to 65535 it takes two more bytes, and from 65536 on eight more, so 2 + 8 = 10.
  // The mask key is not counted in these numbers.
  for (Case tc : {Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
    for (bool client : {true, false}) {
      for (bool buffer : {false, true}) {
        SCOPED_TRACE(::testing::Message() << tc.n << (client ? " client" : " server") << (buffer ? " buffer" : ""));
        auto [a, b] = loopPair();
        auto ws = std::make_shared<websocketConn>(a, client);
        auto data = randomBytes(tc.n, static_cast<unsigned>(tc.n));
        std::future<Error> w;
        if (buffer) {
          auto buf = buf::NewSize(kWebsocketFrontHeadroom + tc.n);
          // Moves the start of the buffer behind the front room, so the payload lands after it and
          // the frame header can be placed directly in front without moving the payload.
          buf.Resize(kWebsocketFrontHeadroom, 0);
          buf.Write(bytesOf(data));
          w = start(ws->WriteBuffer(std::move(buf)));
        } else {
          // The lambda captures nothing and takes its inputs as parameters on purpose: parameters
          // are copied into the coroutine's frame, while captures would die with the temporary
          // lambda at the end of this statement. The pointer to data stays good because w.get()
          // waits for the task within the same scope.
          w = start([](std::shared_ptr<websocketConn> ws, std::string* d) -> net::Task<Error> {
            auto r = co_await ws->Write(bytesOf(*d));
            co_return r ? Error() : r.error();
          }(ws, &data));
        }
        size_t h = tc.header + (client ? 4 : 0);
        // Reads while the write is still running, as 65536 bytes and a header may not fit the
        // socket buffers. The write is waited for only after this.
        auto frame = readN(b, h + tc.n);
        ASSERT_FALSE(w.get());
        ASSERT_EQ(frame.size(), h + tc.n);
        EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x82);
        EXPECT_EQ((static_cast<uint8_t>(frame[1]) & 0x80) != 0, client);
        std::string payload = frame.substr(h);
        if (client) {
          // The key is the last four bytes of the header whatever its length: a 126-byte client
          // frame has h = 4 + 4 = 8, so the key is at 4 to 7.
          for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= frame[h - 4 + (i & 3)];
        }
        EXPECT_TRUE(payload == data);
        a->Close();
        b->Close();
      }
    }
  }
}

// Builds an unmasked frame from a first byte that carries the final bit and the opcode. The length
// goes into a single byte, so the payload must not be over 125 bytes.
std::string serverFrame(uint8_t first, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(first));
  f.push_back(static_cast<char>(payload.size()));
  return f + payload;
}

TEST(WebsocketFrames, ControlFramesAreAnsweredAndOversizedOnesEndTheRead) {
  auto [a, b] = loopPair();
  auto ws = std::make_shared<websocketConn>(a, true);
  std::byte buf[64];
  // A ping between two data frames is answered with the same payload; the data reads on in order.
  sendAll(b, serverFrame(0x02, "abc") + serverFrame(0x89, "hello") + serverFrame(0x82, "def"));
  std::string got;
  // A read may return one frame's data at a time, so the six bytes are gathered over as many reads
  // as it takes.
  while (got.size() < 6) {
    auto r = await(ws->Read(buf));
    ASSERT_TRUE(r);
    got.append(reinterpret_cast<const char*>(buf), *r);
  }
  EXPECT_EQ(got, "abcdef");
  auto pong = readN(b, 2 + 4 + 5);
  // A client masks its control frames too: two header bytes, four key bytes and the five of
  // "hello" make 11.
  ASSERT_EQ(pong.size(), 11u);
  EXPECT_EQ(static_cast<uint8_t>(pong[0]), 0x8A);
  std::string p = pong.substr(6);
  for (size_t i = 0; i < p.size(); ++i) p[i] ^= pong[2 + (i & 3)];
  EXPECT_EQ(p, "hello");

  // A close is echoed with its code and ends the read.
  sendAll(b, serverFrame(0x88, std::string("\x0f\xa1", 2) + "bye"));
  auto r = await(ws->Read(buf));
  ASSERT_FALSE(r);
  // The close payload begins with its code in network order: 0x0fa1 is 4001.
  EXPECT_NE(r.error().Text().find("4001"), std::string::npos);
  auto close = readN(b, 2 + 4 + 2);
  // Only the code comes back, without the reason "bye": 2 header bytes, 4 key bytes and 2 of code.
  ASSERT_EQ(close.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(close[0]), 0x88);
  // In the second byte 0x82 is the mask bit and a length of 2; the same value in a first byte
  // would mean a final binary frame.
  EXPECT_EQ(static_cast<uint8_t>(close[1]), 0x82);
  EXPECT_EQ(static_cast<uint8_t>(close[6] ^ close[2]), 0x0f);
  EXPECT_EQ(static_cast<uint8_t>(close[7] ^ close[3]), 0xa1);
}

TEST(WebsocketFrames, AControlFrameOver125BytesOrFragmentedGetsClose1002) {
  struct Case {
    const char* name;
    std::string frame;
  };
  // The length is passed to the string because the literal contains a zero byte, where a plain
  // conversion would stop. 0x7e is 126, which announces a two-byte length, here again 126.
  std::string ping126 = std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p');
  // 0x89 is a ping with the final bit set; 0x09 lacks that bit, which makes it a fragment, and
  // control frames may not be fragmented.
  Case cases[] = {{"126-byte ping", ping126}, {"fragmented ping", serverFrame(0x09, "abc")}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [a, b] = loopPair();
    // The connection plays the server side, so its close is unmasked and can be compared byte for
    // byte: 0x03ea is 1002.
    auto ws = std::make_shared<websocketConn>(a, false);
    sendAll(b, tc.frame);
    std::byte buf[256];
    auto r = await(ws->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrWebsocketControlFrame()));
    // Nothing is echoed: the only reply is the close with 1002.
    EXPECT_EQ(readN(b, 4), std::string("\x88\x02\x03\xea", 4));
    // Silence is the expected result, so the wait is kept to 200 ms; a pong sent after the close
    // would show up as a successful read.
    b->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(200));
    std::byte more[8];
    EXPECT_FALSE(await(b->Read(more)));
    // The read stays ended.
    EXPECT_FALSE(await(ws->Read(buf)));
  }
}

TEST(WebsocketTransport, ServerDeliversEarlyDataBeforeTheFirstFrame) {
  auto [client, srvSide] = loopPair();
  std::promise<net::ConnPtr> up;
  auto serve = start(http::ServeConn(srvSide, [&up](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
    auto c = co_await StreamUpgradedWebsocketConn(w, r);
    // The promise is also set when the upgrade fails, so the test gets a null stream to assert on
    // and does not wait for a value that never comes.
    up.set_value(c ? *c : nullptr);
  }));
  // A final binary frame as a client sends it: 0x83 is the mask bit and a length of 3, followed by
  // four key bytes and the payload.
  std::string frame = std::string("\x82\x83\x00\x00\x00\x00", 6) + "xyz";
  // The frame goes out in the same send as the request, so the server may have buffered it before
  // the upgrade and has to carry it over into the stream.
  sendAll(client, "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " +
                      EncodeBase64(std::string_view("early+"), Base64::RawURL) + "\r\n\r\n" + frame);
  auto head = readHead(client);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  // This value belongs to the key in the request above; change one and the other has to follow.
  EXPECT_NE(head.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Sec-Websocket-Protocol"), std::string::npos);
  auto c = up.get_future().get();
  ASSERT_TRUE(c);
  // The six bytes from the header come first and the three from the frame after them, as one
  // stream.
  EXPECT_EQ(readN(c, 9), "early+xyz");
  // The handler has returned and the server's task is over before the stream is closed: an
  // upgraded stream outlives both.
  serve.get();
  c->Close();
}

TEST(WebsocketTransport, DecodeEdTakesBothAlphabetsPaddedOrNot) {
  // The first three bytes encode to the digits 62, 63, 63, 62, which are "+//+" in one alphabet
  // and "-__-" in the other. The fourth byte leaves an incomplete group, so the padded forms end
  // in "==" and all four variants differ.
  std::string raw = "\xfb\xff\xfe?";
  for (auto v : {Base64::Std, Base64::RawStd, Base64::URL, Base64::RawURL}) {
    auto d = decodeEd(EncodeBase64(std::string_view(raw), v));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, raw);
  }
  EXPECT_FALSE(decodeEd("a b"));
  // A request without the header yields empty early data and not an error.
  EXPECT_EQ(decodeXray0rtt(http::Header()), "");
}

}  // namespace
}  // namespace korvel::vmess
