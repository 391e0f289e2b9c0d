// gRPC streams: the message format, the own client against NewServerHandler on the own server (cleartext and
// through nginx's grpc_pass, plain and TLS), the fallback, the pool by TCP accepts, and the failure paths.
#include "korvel/transport/gun/gun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "korvel/component/ca/ca.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/korvel/transport/vmess/ws_support.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"
#include "tests/support/test_certs.h"

namespace korvel::gun {
namespace {

using namespace transporttest;

// Gives bytes as upper-case pairs with single spaces, such as "0A 7F", to match the literals in
// the tests below.
std::string hex(std::string_view s) {
  std::string out;
  // Two digits, a space and the terminating zero fill the four bytes exactly.
  char b[4];
  // Unsigned, because a negative char such as 0x80 would print as more than two digits.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Takes the place of the request body: it gathers what a Conn writes, so that the framing can be
// checked without a network.
class captureWriter final : public msgWriter {
 public:
  net::Task<Error> Write(std::span<const std::byte> b) override {
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return Error();
  }
  std::string got;
};

// A message is a zero flag byte, a four-byte big-endian length, the tag 0A, the payload size as a
// varint, and the payload. The length counts the tag and the varint too: for 200 bytes it is 1 + 2
// + 200 = 203, or CB, and the varint is C8 01.
TEST(GunMessages, PrefixOfEachPayloadSize) {
  struct Case {
    size_t n;
    std::string head;
  };
  for (const auto& tc : {Case{0, "00 00 00 00 02 0A 00"}, Case{127, "00 00 00 00 81 0A 7F"},
                         Case{128, "00 00 00 00 83 0A 80 01"}, Case{200, "00 00 00 00 CB 0A C8 01"},
                         Case{70000, "00 00 01 11 74 0A F0 A2 04"}}) {
    SCOPED_TRACE(tc.n);
    // Write and WriteBuffer build the prefix in different ways but must put the same bytes on the
    // wire.
    for (bool buffer : {false, true}) {
      auto w = std::make_shared<captureWriter>();
      // The reader is never asked for here, since the test only writes.
      auto c = std::make_shared<Conn>([](NetAddr&) -> net::Task<Result<std::shared_ptr<msgReader>>> {
        co_return Fail("unused");
      }, w, nullptr);
      auto data = randomBytes(tc.n);
      if (buffer) {
        auto b = buf::NewSize(kFrontHeadroom + tc.n);
        // Leaves kFrontHeadroom bytes free before the payload, so that the prefix can go in front
        // without moving the data.
        b.Resize(kFrontHeadroom, 0);
        b.Write(bytesOf(data));
        ASSERT_FALSE(await(c->WriteBuffer(std::move(b))));
      } else {
        ASSERT_TRUE(await(c->Write(bytesOf(data))));
      }
      // Flag, length and tag take 6 bytes. With the varint the prefix is 7 bytes for a payload of
      // 127 and 8 for 128.
      size_t h = 6 + UVarintLen(tc.n);
      ASSERT_EQ(w->got.size(), h + tc.n);
      EXPECT_EQ(hex(w->got.substr(0, h)), tc.head);
      EXPECT_TRUE(w->got.substr(h) == data);
    }
  }
}

// A varint holds 7 bits in each byte, so 127 fits in one, 128 needs two, and 64 bits need ten.
TEST(GunMessages, VarintsAndPaths) {
  EXPECT_EQ(UVarintLen(127), 1u);
  EXPECT_EQ(UVarintLen(128), 2u);
  EXPECT_EQ(UVarintLen(UINT64_MAX), 10u);
  // Ten bytes that all announce another one go past the longest valid varint, so this is an error
  // and not a request for more input.
  std::string tooLong(10, '\xff');
  tooLong += '\x01';
  EXPECT_FALSE(parseUVarint(bytesOf(tooLong)));
  // Nine bytes give 63 one bits and the final 01 gives the last, which makes the largest value.
  std::string max(9, '\xff');
  max += '\x01';
  auto m = parseUVarint(bytesOf(max));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->first, UINT64_MAX);
  // Two continuation bytes are only the start of a varint. The Result holds no error but an empty
  // optional, which tells the caller to read on.
  EXPECT_FALSE(*parseUVarint(bytesOf(std::string("\x80\x80", 2))));
  EXPECT_EQ(ServiceNameToPath("abc"), "/abc/Tun");
  // A name that begins with a slash is taken as the whole path, without the "/Tun" ending.
  EXPECT_EQ(ServiceNameToPath("/custom/path"), "/custom/path");
}

// An echo server for one service name; its fallback answers 299 so that a test can tell it from a 404.
struct GunEcho {
  // The stream callback captures this, so a GunEcho has to stay where it was built while its
  // server runs.
  explicit GunEcho(std::string name, bool withFallback = true)
      : srv(NewServerHandler(
            std::move(name),
            [this](net::ConnPtr c) -> net::Task<void> {
              ++streams;
              co_await echoLoop(c);
            },
            withFallback ? http::Handler([](http::ResponseWriter& w, http::ServerRequest&) -> net::Task<void> {
              w.WriteHeader(299);
              co_return;
            })
                         : http::Handler())) {}
  // Declared before srv, so the counter exists before the server starts and outlives it at
  // destruction.
  std::atomic<int> streams{0};
  OwnServer srv;
};

// Dials the given address and ignores the context and the network name. The address must parse, as
// the result is used unchecked.
DialFn tcpDial() {
  return [](ContextPtr, const std::string&, const std::string& addr) -> net::Task<Result<net::ConnPtr>> {
    co_return co_await net::DialTCP(*HostPort::Parse(addr));
  };
}

// Without a TLS config the transport speaks HTTP/2 in cleartext.
TransportPtr transportTo(const std::string& addr, std::string service, std::optional<tls::TLSConfig> t = {}) {
  Config cfg;
  cfg.ServiceName = std::move(service);
  cfg.Host = addr;
  return NewTransport(tcpDial(), std::move(t), cfg);
}

TEST(GunTransport, EchoOverCleartextForEachServiceName) {
  for (std::string name : {"", "abc", "/custom/path"}) {
    SCOPED_TRACE(name);
    // The client keeps the empty name while the server is told "GunService", which shows that this
    // is the default on the client side.
    GunEcho echo(name.empty() ? "GunService" : name);
    auto t = transportTo(echo.srv.Addr(), name);
    auto c = await(t->Dial());
    // 4 MiB spans many messages, so the echo also covers reassembly across reads.
    auto data = randomBytes(4 << 20);
    EXPECT_TRUE(echoThrough(c, data) == data);
    c->Close();
    t->Close();
    // One Dial must make exactly one stream at the server.
    EXPECT_EQ(echo.streams.load(), 1);
  }
}

// Each case breaks one of the three conditions for a stream: the method, the exact path or the
// content type.
TEST(GunServer, OtherRequestsReachTheFallbackElse404) {
  GunEcho withFallback("abc");
  GunEcho without("abc", false);
  struct Case {
    const char* args;
    const char* path;
    std::string withFb, without;
  };
  // curl prints the body, then a bar and the status. The fallback sends no body, so its answer is
  // just "|299".
  const std::string notFound = "404 page not found|404";
  for (const auto& tc : {Case{"-X GET -H 'Content-Type: application/grpc'", "/abc/Tun", "|299", notFound},
                         Case{"-X POST -H 'Content-Type: application/grpc'", "/abc/Tun/x", "|299", notFound},
                         Case{"-X POST -H 'Content-Type: text/plain'", "/abc/Tun", "|299", notFound}}) {
    SCOPED_TRACE(std::string(tc.args) + " " + tc.path);
    for (auto [srv, want] : {std::pair{&withFallback, tc.withFb}, std::pair{&without, tc.without}}) {
      auto out = testsupport::sh(std::string("curl -s -w '|%{http_code}' --http2-prior-knowledge ") + tc.args +
                                 " http://" + srv->srv.Addr() + tc.path).out;
      EXPECT_EQ(out, want);
    }
  }
  // None of the six requests may have reached the stream callback.
  EXPECT_EQ(withFallback.streams.load() + without.streams.load(), 0);
}

// Three streams at once per case; the pool's choices show as TCP accepts at the server.
TEST(GunClient, PoolLimitsByTcpAccepts) {
  struct Case {
    const char* name;
    int maxConn, minStreams, maxStreams;
    int streams, transports;
  };
  // With a minimum of 3, the first three streams share a transport and the fourth opens a second,
  // which is the limit, so the fifth must share. With a maximum of 2, five streams split as 2 + 2
  // + 1 over three transports.
  for (const auto& tc : {Case{"all zero", 0, 0, 0, 5, 1}, Case{"2 connections, 3 streams min", 2, 3, 0, 3, 1},
                         Case{"2 connections, 3 streams min, a fourth", 2, 3, 0, 5, 2},
                         Case{"a transport per busy stream", 0, 1, 0, 3, 3},
                         Case{"2 streams per transport", 0, 0, 2, 5, 3}}) {
    SCOPED_TRACE(tc.name);
    GunEcho echo("abc");
    Client client([&] { return transportTo(echo.srv.Addr(), "abc"); }, tc.maxConn, tc.minStreams, tc.maxStreams);
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < tc.streams; ++i) {
      open.push_back(await(client.Dial()));
      // The echo proves the stream is up before the next Dial, so each choice of the pool is made
      // with the earlier streams in place.
      EXPECT_EQ(echoThrough(open.back(), "ping"), "ping");
    }
    EXPECT_EQ(client.Transports(), static_cast<size_t>(tc.transports));
    // Checked against the server's own count, so that a transport that connected twice would show.
    EXPECT_EQ(echo.srv.Accepts(), tc.transports);
    // An idle transport is taken again before a new one is made.
    open.front()->Close();
    auto again = await(client.Dial());
    EXPECT_EQ(echoThrough(again, "ping"), "ping");
    // The count stays the same in every case, since the closed stream left room on a transport
    // that was already there.
    EXPECT_EQ(client.Transports(), static_cast<size_t>(tc.transports));
    again->Close();
    for (auto& c : open) c->Close();
    client.Close();
  }
}

TEST(GunServer, AWriteAfterTheCallbackFails) {
  // Carries the server's connection out of the callback. It can be set only once, so the test
  // opens a single stream.
  std::promise<net::ConnPtr> kept;
  OwnServer srv(NewServerHandler("abc", [&kept](net::ConnPtr c) -> net::Task<void> {
    kept.set_value(c);
    co_return;
  }));
  auto t = transportTo(srv.Addr(), "abc");
  auto c = await(t->Dial());
  auto k = kept.get_future().get();
  // The response ends once the callback has returned.
  std::byte b[8];
  // The failed read tells the client that the response is over, so the write below surely comes
  // after the callback's end.
  EXPECT_FALSE(await(c->Read(b)));
  // The shared pointer keeps the connection object alive, but its response is gone: the write must
  // report a closed connection and not touch the ended response.
  auto w = await(k->Write(bytesOf("late")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrNetClosing())) << w.error().Text();
  c->Close();
  t->Close();
}

TEST(GunTransport, AFailedRoundTripFreesABlockedWrite) {
  // Nothing is ever sent on this channel. Recv returns when the channel is closed, which lets the
  // test choose the moment the dial fails.
  auto release = std::make_shared<Chan<int>>(0);
  Config cfg;
  // Only a placeholder, as the dial function below ignores the address it is given.
  cfg.Host = "127.0.0.1:9";
  auto t = NewTransport(
      [release](ContextPtr, const std::string&, const std::string&) -> net::Task<Result<net::ConnPtr>> {
        co_await release->Recv();
        co_return Fail("dial refused for the test");
      },
      std::nullopt, cfg);
  // Dial hands back a connection while the TCP dial is still held up, so its failure can only
  // surface in later reads and writes.
  auto c = await(t->Dial());
  // The write starts later, on the pool: its bytes must outlive this statement.
  const std::string payload = "blocked until the dial fails";
  auto w = start(c->Write(bytesOf(payload)));
  // A timeout here means the write is really waiting, so the release below tests waking it.
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release->Close();
  auto r = w.get();
  ASSERT_FALSE(r);
  // Both directions must report the dial's own error, not a general message about a closed pipe.
  EXPECT_EQ(r.error().Text(), "dial refused for the test");
  std::byte b[8];
  auto rd = await(c->Read(b));
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().Text(), "dial refused for the test");
  c->Close();
  t->Close();
}

TEST(GunTransport, APastDeadlineClosesBothWays) {
  GunEcho echo("abc");
  auto t = transportTo(echo.srv.Addr(), "abc");
  auto c = await(t->Dial());
  // A working echo first, so that the failure below can come only from the deadline.
  ASSERT_EQ(echoThrough(c, "x"), "x");
  // Only the read deadline is set, yet the write must fail as well, because a passed deadline ends
  // the whole stream.
  c->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(await(c->Write(bytesOf("y"))));
  t->Close();
}

// Runs nginx in front of the echo server on a cleartext and a TLS port, and openssl s_server on a
// third port as a TLS peer that agrees on no protocol.
class GunNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("gun-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto d = dir_.string();
    leaf_ = testsupport::MakeCert("grpc.test", nullptr, false, -1, 30, "DNS:grpc.test");
    testsupport::WriteFile(d + "/c.pem", leaf_.CertPEM());
    testsupport::WriteFile(d + "/k.pem", leaf_.KeyPEM());
    plain_ = testsupport::lowFreePort();
    tls_ = testsupport::lowFreePort();
    noAlpn_ = testsupport::lowFreePort();
    // A stream is one request body of unbounded length.
    std::string loc = "    client_max_body_size 0;\n    location / {\n      grpc_pass grpc://" + echo_.srv.Addr() + ";\n    }\n";
    // Both servers forward to the same cleartext echo server, so the two paths differ only in the
    // client's side of nginx.
    std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(plain_) + " http2;\n" + loc + "  }\n" +
                          "  server {\n    listen 127.0.0.1:" + std::to_string(tls_) +
                          " ssl http2;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " + d +
                          "/c.pem;\n    ssl_certificate_key " + d + "/k.pem;\n" + loc + "  }\n";
    testsupport::WriteFile(d + "/nginx.conf", testsupport::NginxConf(d, servers));
    ASSERT_TRUE(nginx_.Start({"nginx", "-p", d, "-c", d + "/nginx.conf"}));
    // Started without an -alpn option, s_server selects no application protocol.
    ASSERT_TRUE(sserver_.Start({"openssl", "s_server", "-www", "-quiet", "-accept", "127.0.0.1:" + std::to_string(noAlpn_),
                                "-cert", d + "/c.pem", "-key", d + "/k.pem"}));
    // Starting a process does not mean that it listens yet, so a test that dialled at once could
    // be refused.
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", plain_) && testsupport::WaitListening("127.0.0.1", tls_) &&
                testsupport::WaitListening("127.0.0.1", noAlpn_));
  }
  void TearDown() override {
    // The processes go first, since their configuration and certificates lie in the directory
    // removed below.
    nginx_.Stop();
    sserver_.Stop();
    std::filesystem::remove_all(dir_);
  }
  // Trusts the test's own certificate by the fingerprint of its DER form, as no public authority
  // has signed it.
  tls::TLSConfig pin() const {
    tls::TLSConfig t;
    t.Host = "grpc.test";
    t.FingerPrint = ca::CalculateFingerprint(leaf_.DER());
    return t;
  }

  // Built with the fixture, before SetUp runs, so its address is known when the nginx
  // configuration is written.
  GunEcho echo_{"abc"};
  std::filesystem::path dir_;
  testsupport::TestCert leaf_;
  int plain_ = 0, tls_ = 0, noAlpn_ = 0;
  testsupport::PeerProcess nginx_, sserver_;
};

TEST_F(GunNginx, EchoThroughGrpcPassPlainAndTls) {
  auto data = randomBytes(4 << 20);
  for (auto fp : {"", "chrome"}) {
    SCOPED_TRACE(fp);
    auto t = pin();
    // Run once with no client fingerprint and once with "chrome". It matters only on the TLS port,
    // as the plain one gets no TLS config.
    t.ClientFingerprint = fp;
    for (auto [port, tlsCfg] : {std::pair{plain_, std::optional<tls::TLSConfig>()}, std::pair{tls_, std::optional(t)}}) {
      auto tr = transportTo("127.0.0.1:" + std::to_string(port), "abc", tlsCfg);
      auto c = await(tr->Dial());
      EXPECT_TRUE(echoThrough(c, data) == data);
      c->Close();
      tr->Close();
    }
  }
}

TEST_F(GunNginx, AServerThatAgreesNoH2IsRefused) {
  auto tr = transportTo("127.0.0.1:" + std::to_string(noAlpn_), "abc", pin());
  // Dial succeeds here too; the refusal shows at the first read, once the handshake has run.
  auto c = await(tr->Dial());
  std::byte b[8];
  auto r = await(c->Read(b));
  ASSERT_FALSE(r);
  // The gap before the comma is the protocol the server chose: an empty name.
  EXPECT_EQ(r.error().Text(), "http2: unexpected ALPN protocol , want h2");
  c->Close();
  tr->Close();
}

}  // namespace
}  // namespace korvel::gun
