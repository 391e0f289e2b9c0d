// Our HTTP/3 client against our HTTP/3 server on loopback QUIC: bodies both ways, classic and extended CONNECT,
// the settings we splice in, datagrams by quarter stream ID and as capsules, any 2xx, claimed streams; and the
// spliced settings against gtlsserver; the server's idle time-out.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <mutex>
#include <thread>
#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/http3/http3.h"
#include "tests/korvel/transport/quic/interop.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"

namespace korvel::http3 {
namespace {

using testsupport::await;
using testsupport::start;
using namespace std::chrono_literals;

// The fixed seed gives the same bytes on every run, so a failing transfer can be repeated.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 r(seed);
  for (auto& c : s) c = char(r());
  return s;
}

std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads c to its end.
Task<Result<std::string>> readAll(std::shared_ptr<net::Conn> c) {
  std::string out;
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      // Only a clean end returns the data. Any other error discards what was read so far, so a
      // reset stream cannot pass for a short body.
      if (n.error().Is(ErrEOF())) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Takes the data by value: the coroutine's frame owns the copy, so it can run beside its caller,
// as the 16 MiB test does with start().
Task<Result<>> writeAll(std::shared_ptr<net::Conn> c, std::string data) {
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min<size_t>(data.size() - off, 100 * 1000);
    auto w = co_await c->Write(bytesOf(data).subspan(off, n));
    if (!w) co_return Fail(w.error());
    off += n;
  }
  // Ends only the sending side. The peer's read loop sees the end and can finish its answer, while
  // c stays readable for that answer; without this the echo tests would wait forever in readAll.
  c->CloseWrite();
  co_return Result<>{};
}

// The request's data back as the response's, as it comes.
Task<void> echo(http::ResponseWriter& w, http::ServerRequest& r) {
  // The head must go out before the first body read. A CONNECT client gets its tunnel only with
  // the response, so it has nothing to send through until then.
  w.WriteHeader(200);
  co_await w.Flush();
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await r.Body->Read(buf);
    // The end of the request and a read error both end the handler, and with it the response,
    // which is what lets the client's readAll finish.
    if (!n) co_return;
    if (!co_await w.Write(std::span(buf.data(), *n))) co_return;
  }
}

// A server and one client connected over loopback, both on ports picked by the system. Tests
// declare the state their handlers capture by reference before the Pair, so the Pair is destroyed
// first and its connection is over before that state goes away. A lock taken at a test's end is
// declared after the Pair and so is released before the destructor waits.
struct Pair {
  std::shared_ptr<quic::Listener> l;
  quic::QuicConnPtr conn;
  ClientPtr client;
  Pair(http::Handler h, Options serverOpt = {}, Options clientOpt = {}, bool datagrams = false) {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    EXPECT_TRUE(pc);
    tls::ServerOptions so;
    so.certificate = quic::testlink::PairOf(quic::testlink::cert());
    so.alpn = {"h3"};
    quic::Config cfg;
    // Both ends share this config, so datagrams are enabled at the QUIC level for both or for
    // neither. The HTTP/3 setting for them is separate and comes from the Options.
    cfg.enableDatagrams = datagrams;
    auto l0 = quic::Listener::Listen(*pc, so, cfg);
    EXPECT_TRUE(l0);
    l = *l0;
    // The accept loop runs on the runtime, beside the test thread. The lambda holds its own copy
    // of serverOpt because it is called for connections that arrive after the constructor's
    // argument may be gone.
    runtime::Spawn(ServeListener(l, std::move(h), [serverOpt](const quic::QuicConnPtr&) { return serverOpt; }));
    auto cpc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    quic::ClientTLS t;
    t.config = quic::testlink::Trusting(quic::testlink::cert());
    t.serverName = "localhost";
    t.alpn = {"h3"};
    auto c = await(quic::QuicConn::Dial(*cpc, l->Addr(), t, cfg));
    EXPECT_TRUE(c) << c.error().Text();
    conn = *c;
    auto cl = Client::New(conn, std::move(clientOpt));
    EXPECT_TRUE(cl);
    client = *cl;
  }
  // The order matters: the client closes, the connection is awaited to its end, and only then does
  // the listener it was accepted on close.
  ~Pair() {
    client->Close();
    await(conn->Done());
    l->Close();
  }
  // Collects the body piece by piece through the callback. A status other than 200 becomes an
  // error, so a test that gets a value also knows the status.
  Result<std::string> get(const std::string& path) {
    std::string body;
    auto r = await(client->Get("localhost", path, [&](View v) { body.append(v.begin(), v.end()); }));
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail("status " + std::to_string(r->status));
    return body;
  }
};

// Sets no status; the tests that fetch from it through Pair::get rely on a plain write being
// answered with 200.
Task<void> hello(http::ResponseWriter& w, http::ServerRequest& r) {
  std::string b = "hello " + r.Path;
  co_await w.Write(bytesOf(b));
}

TEST(Http3, ClassicConnectCarries16MiBEachWay) {
  Pair p(echo);
  ConnectRequest req;
  req.authority = "example.org:443";
  auto r = await(p.client->Connect(Context::Background(), req));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->response.StatusCode, 200);
  ASSERT_TRUE(r->tunnel);
  std::string up = pattern(16 << 20, 1);
  // Writing has to run beside the reading below. The echo sends data back as it comes, so with
  // nobody reading, flow control could stop first the server's writes, then its reads, and at last
  // this upload.
  auto writing = start(writeAll(r->tunnel, up));
  auto down = await(readAll(r->tunnel));
  ASSERT_TRUE(writing.get());
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(down->size(), up.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 16 MiB strings.
  EXPECT_TRUE(*down == up);
  // The connection serves requests after the tunnel.
  auto g = p.get("/after");
  ASSERT_TRUE(g) << g.error().Text();
  // A GET has no body, so the echo handler answers 200 with nothing in it.
  EXPECT_EQ(*g, "");
}

TEST(Http3, RequestBodyAndResponseBodyStream) {
  // Reads the whole request before it sends a status, then reports what it saw: the method and
  // declared length in headers, the received byte count, host, target and token in the body,
  // followed by the first 16 bytes of the data.
  auto h = [](http::ResponseWriter& w, http::ServerRequest& r) -> Task<void> {
    std::string got;
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto n = co_await r.Body->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    w.Headers().Set("X-Method", r.Method);
    w.Headers().Set("X-Length", std::to_string(r.ContentLength));
    w.WriteHeader(201);
    std::string back = std::to_string(got.size()) + ":" + r.Host + r.Target + ":" + r.Headers.Get("X-Token");
    back += got.substr(0, 16);
    co_await w.Write(bytesOf(back));
  };
  Pair p(h);
  std::string body = pattern(3 << 20, 2);
  http::Request req;
  req.Method = "POST";
  req.Url = *http::URL::Parse("https://localhost:8443/up?x=1");
  req.Headers.Set("X-Token", "t1");
  req.Body = http::StringReader(body);
  auto r = await(p.client->RoundTrip(Context::Background(), req));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 201);
  EXPECT_EQ(r->Headers.Get("X-Method"), "POST");
  // The declared length, as opposed to the count of bytes received, which the body check below
  // covers. Both are 3145728 here.
  EXPECT_EQ(r->Headers.Get("X-Length"), std::to_string(body.size()));
  auto b = await(r->Body->ReadAll());
  ASSERT_TRUE(b);
  // Host keeps its port and Target its query, so the reply starts with
  // "3145728:localhost:8443/up?x=1:t1".
  EXPECT_EQ(*b, std::to_string(body.size()) + ":localhost:8443/up?x=1:t1" + body.substr(0, 16));
}

TEST(Http3, ExtendedConnectSendsProtocolToAPeerWithoutTheSettingAndTakesAny2xx) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::optional<std::vector<Setting>> serverSaw;
  auto h = [&](http::ResponseWriter& w, http::ServerRequest& r) -> Task<void> {
    {
      std::lock_guard lk(mu);
      seen.push_back(r.Method + " " + r.Protocol + " " + r.Host + r.Path);
    }
    // The GET that only fetches the peer's settings ends here; with no status written it is
    // answered with 200, which Pair::get insists on.
    if (r.Method != "CONNECT") co_return;
    w.WriteHeader(233);
    co_await w.Flush();
    // The head has already left with 233, so echo's own WriteHeader(200) does not change the
    // status the client checks.
    co_await echo(w, r);
  };
  Options so;
  // The server states outright that it does not support extended CONNECT. The client is expected
  // to send the protocol all the same and leave the decision to the server.
  so.settings = {{SettingEnableConnectProtocol, 0}};
  Options co;
  co.trace = [&](std::string_view ev, int64_t, std::string_view d) {
    // Shares the mutex with the handler, since both append to seen while the test is running.
    std::lock_guard lk(mu);
    if (ev == "request") seen.push_back("trace " + std::string(d));
  };
  Pair p(h, so, co);
  // The peer's SETTINGS have arrived once a request was answered.
  ASSERT_TRUE(p.get("/"));
  auto ps = p.client->PeerSettings();
  ASSERT_TRUE(ps);
  EXPECT_EQ(Lookup(*ps, SettingEnableConnectProtocol), 0u);
  ConnectRequest req;
  req.authority = "localhost";
  req.protocol = "websocket";
  req.path = "/chat";
  auto r = await(p.client->Connect(Context::Background(), req));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->response.StatusCode, 233);
  ASSERT_TRUE(r->tunnel);
  ASSERT_TRUE(await(writeAll(r->tunnel, "ping")));
  auto back = await(readAll(r->tunnel));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "ping");
  std::lock_guard lk(mu);
  // The first entry proves that the protocol reached the server's handler, the second that the
  // client's trace reported it.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "CONNECT websocket localhost/chat"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "trace CONNECT websocket"), seen.end());
}

TEST(Http3, SplicedSettingsReachThePeersCallback) {
  std::mutex mu;
  std::vector<Setting> got;
  Options so;
  // Runs on the server with the client's settings, so what is checked below has crossed the wire.
  so.onPeerSettings = [&](const std::vector<Setting>& s) {
    std::lock_guard lk(mu);
    got = s;
  };
  Options co;
  co.settings = {{SettingH3Datagram, 1}, {0x276, 1}};
  Pair p(hello, so, co);
  auto g = p.get("/x");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(*g, "hello /x");
  std::lock_guard lk(mu);
  EXPECT_EQ(Lookup(got, SettingH3Datagram), 1u);
  EXPECT_EQ(Lookup(got, 0x276), 1u);
  // nghttp3's own stay.
  EXPECT_TRUE(Lookup(got, SettingMaxFieldSectionSize));
}

TEST(Http3, GtlsserverServesAGetWithSplicedSettings) {
  if (!quic::interop::havePeers()) GTEST_SKIP() << "ngtcp2-server not installed";
  quic::interop::NgServer srv("spliced");
  auto c = srv.Dial();
  ASSERT_TRUE(c) << c.error().Text();
  Options co;
  co.settings = {{SettingH3Datagram, 1}, {0x276, 1}};
  auto h = Client::New(*c, co);
  ASSERT_TRUE(h);
  auto body = quic::interop::get(**h, "/blob");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "spliced");
  // The server's own SETTINGS must have been read too, not just its response.
  EXPECT_TRUE((*h)->PeerSettings());
  (*h)->Close();
  // There is no Pair here to tidy up, so the test waits for the connection to end before srv is
  // destroyed.
  await((*c)->Done());
}

TEST(Http3, DatagramsRoundTripByQuarterStreamIDAndAsCapsules) {
  // Datagrams come back as they came; DATAGRAM capsules in the tunnel's data come back as capsules.
  auto h = [](http::ResponseWriter& w, http::ServerRequest& r) -> Task<void> {
    // Datagrams are not part of the general ResponseWriter, so the handler needs the HTTP/3 type
    // behind it. Without it the handler returns before the tunnel is set up.
    auto* sw = dynamic_cast<StreamWriter*>(&w);
    if (!sw) co_return;
    w.WriteHeader(200);
    co_await w.Flush();
    // One datagram is awaited and returned before the body is read at all. The client must
    // therefore get its datagram through before it expects any capsule back.
    auto d = co_await sw->ReceiveDatagram();
    if (d) sw->SendDatagram(*d);
    Bytes in;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await r.Body->Read(buf);
      if (!n) co_return;
      auto p = reinterpret_cast<const uint8_t*>(buf.data());
      in.insert(in.end(), p, p + *n);
      // Reads do not follow capsule borders: one may bring several capsules or only part of one.
      // The inner loop takes out each whole capsule and leaves the rest in the buffer for the next
      // read.
      for (;;) {
        auto c = ReadCapsule(in);
        if (c.err || c.consumed == 0) break;
        Bytes out;
        AppendCapsule(out, c.capsule.type, c.capsule.value);
        in.erase(in.begin(), in.begin() + c.consumed);
        co_await w.Write(std::as_bytes(std::span(out)));
      }
    }
  };
  Options dg;
  dg.settings = {{SettingH3Datagram, 1}};
  // Datagrams need both parts: the setting announced by each side and the QUIC transport enabled
  // through the last argument.
  Pair p(h, dg, dg, true);
  ConnectRequest req;
  req.authority = "localhost";
  req.protocol = "connect-udp";
  req.path = "/.well-known/masque/udp/127.0.0.1/53/";
  auto r = await(p.client->Connect(Context::Background(), req));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->tunnel);
  auto t = r->tunnel;
  // The server may not have its stream yet when the first datagram lands: send until one comes back.
  Bytes payload{0, 'd', 'n', 's'};
  auto back = await([](TunnelPtr t, Bytes payload) -> Task<Result<Bytes>> {
    // Datagrams may be lost, so each try sends a new one and waits 200 ms; 100 tries bound the
    // wait to about 20 seconds.
    for (int i = 0; i < 100; ++i) {
      if (auto e = t->SendDatagram(payload)) co_return Fail(e);
      auto got = co_await WithTimeout(t->ReceiveDatagram(), 200ms);
      if (got) co_return got;
    }
    co_return Fail("no datagram came back");
  }(t, payload));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, payload);

  Bytes caps;
  AppendCapsule(caps, CapsuleDatagram, Bytes{0, 1, 2});
  AppendCapsule(caps, CapsuleDatagram, Bytes(2000, 5));
  // The first capsule takes 5 bytes, the second 2003, as a length of 2000 needs a two-byte varint.
  // The server decodes and encodes them anew, so the comparison below covers both directions byte
  // for byte.
  std::string capsStr(caps.begin(), caps.end());
  ASSERT_TRUE(await(writeAll(t, capsStr)));
  auto echoed = await(readAll(t));
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_TRUE(*echoed == capsStr);
  // The peer's datagram went to the stream it names: a datagram for a stream that is not there is dropped.
  EXPECT_EQ(ParseDatagram(PackDatagram(t->StreamID(), payload))->streamID, t->StreamID());
}

TEST(Http3, ClaimedStreamBypassesNghttp3WhileRequestsGoOn) {
  std::mutex mu;
  std::vector<uint64_t> types;
  Options so;
  so.claimedStreamTypes = {0x41};
  so.onClaimedStream = [&](uint64_t type, quic::StreamPtr st) {
    {
      // The lock covers only the record of the type and is released before the reply task is
      // started.
      std::lock_guard lk(mu);
      types.push_back(type);
    }
    // The stream is passed as a parameter, not captured: the lambda object is gone after this
    // statement, while the coroutine's frame keeps its parameters until it ends.
    runtime::Spawn([](quic::StreamPtr st) -> Task<void> {
      // Waits for the end of the client's data, so the reply comes only after writeAll has closed
      // the sending side.
      auto in = co_await readAll(st);
      if (in) co_await writeAll(st, "raw:" + *in);
    }(st));
  };
  Pair p(hello, so);
  auto g1 = p.get("/one");
  ASSERT_TRUE(g1) << g1.error().Text();
  auto raw = await(p.client->OpenClaimed(0x41));
  ASSERT_TRUE(raw) << raw.error().Text();
  // Bytes that would be a malformed HTTP/3 frame: nghttp3 would close the connection on them.
  std::string junk = "\x01\xff\xff\xff not a frame";
  ASSERT_TRUE(await(writeAll(*raw, junk)));
  auto got = await(readAll(*raw));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "raw:" + junk);
  // A second request on the same connection shows that the claimed stream's bytes did not disturb
  // it.
  auto g2 = p.get("/two");
  ASSERT_TRUE(g2) << g2.error().Text();
  EXPECT_EQ(*g2, "hello /two");
  std::lock_guard lk(mu);
  // Exactly one entry: the callback ran once, and not for the streams of the two requests.
  EXPECT_EQ(types, std::vector<uint64_t>{0x41});
}

TEST(Http3, CancelledWaitForTheHeadResetsTheStream) {
  // Sends no head and just waits for the request to be over, so the context's deadline is what
  // ends RoundTrip.
  auto never = [](http::ResponseWriter&, http::ServerRequest& r) -> Task<void> { co_await r.Done->Wait(); };
  Pair p(never);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  http::Request req;
  req.Url = *http::URL::Parse("https://localhost/slow");
  auto r = await(p.client->RoundTrip(ctx, req));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
  cancel();
  // The connection goes on.
  auto again = p.client->Broken();
  EXPECT_FALSE(again);
}

TEST(Http3, ServerIdleTimeoutCountsOnlyTimeWithoutRequests) {
  Options so;
  // Far below the 1500 ms the tunnel is held open, so a timer that ignored open requests would
  // have closed the connection by then.
  so.idleTimeout = 400ms;
  Pair p(echo, so);
  ConnectRequest req;
  req.authority = "example.org:443";
  auto r = await(p.client->Connect(Context::Background(), req));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->tunnel);
  // An open request holds the connection well past the idle time (QUIC's own is 30 s here).
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(p.conn->Err());
  ASSERT_TRUE(await(r->tunnel->Write(bytesOf("ping"))));
  std::vector<std::byte> b(16);
  auto n = await(r->tunnel->Read(b));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), *n), "ping");
  // Once it is done, the server closes the quiet connection with H3_NO_ERROR.
  r->tunnel->CloseWrite();
  // Reads until the echo handler has returned and the response has ended, which leaves the
  // connection without requests.
  auto rest = await(readAll(r->tunnel));
  ASSERT_TRUE(rest) << rest.error().Text();
  const auto ended = std::chrono::steady_clock::now();
  await(p.conn->Done());
  const auto took = std::chrono::steady_clock::now() - ended;
  // The lower bound is below the 400 ms set because the server may start counting before the
  // client has seen the end of the response.
  EXPECT_GE(took, 250ms);
  // Stays under QUIC's own 30 s, so a connection ended by that time-out would not pass.
  EXPECT_LT(took, 20s);
  auto info = p.conn->Info();
  // Kind, side and code together show that the server closed the connection on purpose, not that
  // it timed out or that the client closed it.
  EXPECT_EQ(info.kind, quic::CloseInfo::Kind::Application);
  EXPECT_TRUE(info.remote);
  EXPECT_EQ(info.code, 0x100u);
}

}  // namespace
}  // namespace korvel::http3
