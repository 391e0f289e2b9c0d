// The disguise's bytes on the wire and its two modes end to end over loopback pairs: record sizes and layout,
// what the server skips (also a long server name), the HTTP request's Host and header order, the refusals that
// end a stream, and a request body handed out while it still arrives.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <thread>

#include "korvel/transport/simple-obfs/obfs.h"
#include "tests/korvel/transport/peer.h"

namespace korvel::obfs {
namespace {

// The random source set up once on the main thread, before the pool threads draw from it.
[[maybe_unused]] const bool kRand = (RAND_status(), true);

using socktest::await;
using socktest::pair;
using socktest::readAll;
using socktest::readN;
using socktest::send;

std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

size_t u16at(const std::string& s, size_t at) {
  return size_t{static_cast<uint8_t>(s[at])} << 8 | static_cast<uint8_t>(s[at + 1]);
}

std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

// One read of at most n bytes.
std::string readOnce(const net::ConnPtr& c, size_t n) {
  std::vector<std::byte> b(n);
  auto r = await(c->Read(b));
  if (!r) return "error: " + r.error().Text();
  return std::string(reinterpret_cast<const char*>(b.data()), *r);
}

TEST(TLSObfs, FirstWriteSplitsIntoHelloAndRecord) {
  auto [a, b] = pair();
  auto c = NewTLSObfs(a, "host.test");  // 9 bytes
  const std::string data = pattern(20000);
  auto w = await(c->Write(bytesOf(data)));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 20000u);
  const size_t hello = 5 + 212 + 16384 + 9;
  const std::string wire = readN(b, hello + 5 + 3616);
  ASSERT_EQ(wire.size(), hello + 5 + 3616);
  EXPECT_EQ(wire.substr(0, 3), std::string("\x16\x03\x01", 3));
  EXPECT_EQ(u16at(wire, 3), 212u + 16384 + 9);
  EXPECT_EQ(u16at(wire, 7), 208u + 16384 + 9);
  EXPECT_EQ(wire[43], 32);
  EXPECT_EQ(u16at(wire, 136), 79u + 16384 + 9);
  EXPECT_EQ(u16at(wire, 138), 0x0023u);
  EXPECT_EQ(u16at(wire, 140), 16384u);
  EXPECT_EQ(wire.substr(142, 16384), data.substr(0, 16384));
  const size_t sni = 142 + 16384;
  EXPECT_EQ(u16at(wire, sni + 2), 14u);
  EXPECT_EQ(u16at(wire, sni + 7), 9u);
  EXPECT_EQ(wire.substr(sni + 9, 9), "host.test");
  EXPECT_EQ(wire.substr(hello - 8, 8), std::string("\x00\x16\x00\x00\x00\x17\x00\x00", 8));
  EXPECT_EQ(wire.substr(hello, 5), std::string("\x17\x03\x03\x0e\x20", 5));
  EXPECT_EQ(wire.substr(hello + 5), data.substr(16384));
}

TEST(TLSObfs, EmptyWriteSendsNothingAndKeepsTheHello) {
  auto [a, b] = pair();
  auto c = NewTLSObfs(a, "h");
  ASSERT_TRUE(await(c->Write({})));
  ASSERT_TRUE(await(c->Write(bytesOf("xy"))));
  const std::string wire = readN(b, 5 + 212 + 2 + 1);
  EXPECT_EQ(wire[0], 0x16);
  EXPECT_EQ(wire.substr(142, 2), "xy");
}

// The server's first read is the ticket whatever follows it; its second is the client's next record, also when
// the server name is longer than the 256 bytes the skip once read.
TEST(TLSObfs, ServerReadsTicketThenNextRecord) {
  for (size_t nameLen : {9u, 300u}) {
    SCOPED_TRACE(nameLen);
    auto [a, b] = pair();
    auto client = NewTLSObfs(a, std::string(nameLen, 'n'));
    auto server = NewTLSObfsServer(b);
    const std::string first = pattern(700, 1), second = pattern(90, 2);
    ASSERT_TRUE(await(client->Write(bytesOf(first))));
    ASSERT_TRUE(await(client->Write(bytesOf(second))));
    EXPECT_EQ(readOnce(server, 4096), first);
    EXPECT_EQ(readOnce(server, 4096), second);
  }
}

// A record longer than the caller's buffer is drained by later reads before a new record header is read.
TEST(TLSObfs, ShortBufferDrainsTheRecord) {
  auto [a, b] = pair();
  auto client = NewTLSObfs(a, "h");
  auto server = NewTLSObfsServer(b);
  const std::string reply = pattern(100, 3), next = pattern(40, 4);
  ASSERT_TRUE(await(server->Write(bytesOf(reply))));
  ASSERT_TRUE(await(server->Write(bytesOf(next))));
  std::string got;
  while (got.size() < reply.size()) {
    auto piece = readOnce(client, 10);
    ASSERT_FALSE(piece.empty());
    ASSERT_LE(piece.size(), 10u);
    got += piece;
  }
  EXPECT_EQ(got, reply);
  EXPECT_EQ(readOnce(client, 4096), next);
}

TEST(TLSObfs, ServerHelloLayout) {
  auto hello = makeServerHello(std::vector<uint8_t>{1, 2, 3});
  ASSERT_EQ(hello.size(), 110u);
  const std::string s(hello.begin(), hello.end());
  EXPECT_EQ(s.substr(0, 11), std::string("\x16\x03\x01\x00\x5b\x02\x00\x00\x57\x03\x03", 11));
  EXPECT_EQ(s.substr(76, 5), std::string("\xcc\xa8\x00\x00\x00", 5));
  EXPECT_EQ(s.substr(96, 11), std::string("\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x03", 11));
}

TEST(HTTPObfs, RequestHeadHostAndOrder) {
  struct Case {
    std::string port, host;
  } cases[] = {{"80", "Host: example.test\r\n"}, {"8388", "Host: example.test:8388\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const std::string head = httpRequestHead("example.test", c.port, 5);
    EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\n" + c.host + "User-Agent: curl/7.")) << head;
    const size_t ua = head.find("User-Agent");
    const size_t len = head.find("Content-Length: 5\r\n");
    const size_t conn = head.find("Connection: Upgrade\r\n");
    const size_t key = head.find("Sec-Websocket-Key: ");
    const size_t up = head.find("Upgrade: websocket\r\n");
    ASSERT_NE(key, std::string::npos) << head;
    EXPECT_LT(ua, len);
    EXPECT_LT(len, conn);
    EXPECT_LT(conn, key);
    EXPECT_LT(key, up);
    EXPECT_EQ(head.substr(key + 19, 26).size(), 26u);
    EXPECT_EQ(head.substr(key + 19 + 22, 4), "==\r\n");
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  }
}

TEST(HTTPObfs, RoundTripBothWays) {
  auto [a, b] = pair();
  auto client = NewHTTPObfs(a, "example.test", "80");
  auto server = NewHTTPObfsServer(b);
  ASSERT_TRUE(await(client->Write(bytesOf("hello"))));
  ASSERT_TRUE(await(client->Write(bytesOf(" again"))));
  EXPECT_EQ(readN(server, 11), "hello again");
  ASSERT_TRUE(await(server->Write(bytesOf("reply"))));
  EXPECT_EQ(readN(client, 5), "reply");
}

TEST(HTTPObfs, ServerVersionFixedForTheProcess) {
  auto version = [](const std::string& head) {
    const size_t at = head.find("Server: ");
    return head.substr(at, head.find("\r\n", at) - at);
  };
  const std::string a = httpResponseHead(), b = httpResponseHead();
  EXPECT_TRUE(a.starts_with("HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.")) << a;
  EXPECT_EQ(version(a), version(b));
  EXPECT_NE(a.find("Sec-WebSocket-Accept: "), std::string::npos);
}

TEST(HTTPObfs, RefusalsEndTheStream) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"post", "POST / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n"},
      {"no upgrade", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = pair();
    auto server = NewHTTPObfsServer(b);
    send(a, c.request);
    std::vector<std::byte> buf(64);
    auto r = await(server->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Text();
  }
  // A reply without the end of its head.
  auto [a, b] = pair();
  auto client = NewHTTPObfs(a, "h", "80");
  send(b, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n");
  std::vector<std::byte> buf(64);
  auto r = await(client->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF()));
}

// A 1 MiB body: its first bytes come out before the rest has been sent, so nothing waits for the whole body.
TEST(HTTPObfs, BodyHandedOutAsItArrives) {
  auto [a, b] = pair();
  auto server = NewHTTPObfsServer(b);
  const size_t total = 1u << 20;
  send(a, "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: " +
              std::to_string(total) + "\r\n\r\n" + pattern(1000));
  EXPECT_EQ(readN(server, 1000), pattern(1000));
  const std::string rest = pattern(total - 1000, 5);
  auto writer = socktest::start(a->Write(bytesOf(rest)));
  std::string got;
  std::vector<std::byte> buf(16384);
  while (got.size() < rest.size()) {
    auto r = await(server->Read(buf));
    ASSERT_TRUE(r);
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, rest);
}

}  // namespace
}  // namespace korvel::obfs
