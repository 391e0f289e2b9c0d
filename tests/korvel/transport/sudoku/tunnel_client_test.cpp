/*
 * Runs the tunnel client's session dial and its stream and poll conns against a local HTTP server
 * whose answers the tests script. A dial goes through scriptedDial, opens a session, gets a token
 * and builds its upload, download, fin and close URLs from it; background tasks then move payloads
 * between those requests and the conn's queues. uploadScript records under one mutex what the
 * server saw, and a virtual clock holds timers until they are released. These helpers live on the
 * test's stack while the tasks use them, so a conn must be closed and gone before its test
 * returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "korvel/common/base/base64.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/sudoku/obfs/httpmask/queued_conn.h"
#include "korvel/transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "tests/korvel/component/http/test_server.h"
#include "tests/support/await.h"
#include "tests/support/virtual_clock.h"

namespace tunnelcli {

using namespace korvel;
using namespace korvel::sudoku::httpmask;
using korvel::http::testing::Reply;
using korvel::http::testing::ServerRequest;
using korvel::http::testing::TestServer;
using testsupport::await;
namespace bhttp = boost::beast::http;

const char* kKey = "tunnel client key";

// Dials 127.0.0.1 at the given port whatever it is asked, failing the first `failures` dials; keeps the
// addresses it was asked for and when.
struct scriptedDial {
  explicit scriptedDial(int p, int f = 0) : port(p), failures(f) {}
  int port = 0;
  int failures = 0;
  Error failure = Error("dial tcp 127.0.0.1:9: connect: connection refused");
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::chrono::steady_clock::time_point> at;

  // The function keeps a pointer to this object, so the object must outlive every conn dialled
  // through it, background requests included.
  TunnelDialFunc fn() {
    return [this](ContextPtr ctx, std::string, std::string addr) -> net::Task<Result<net::ConnPtr>> {
      bool fail;
      {
        std::lock_guard lk(mu);
        asked.push_back(addr);
        at.push_back(std::chrono::steady_clock::now());
        // With failures at 2, dials 1 and 2 fail and the third goes through. The lock ends before
        // the co_await below, so no mutex is held while the coroutine is suspended.
        fail = int(asked.size()) <= failures;
      }
      // The call is recorded before the context is looked at, so a cancelled dial still counts as
      // one.
      if (ctx->Done()) co_return Fail(ctx->Err());
      if (fail) co_return Fail(failure);
      const HostPort to(IP::V4(127, 0, 0, 1), uint16_t(port));
      co_return co_await net::DialTCP(to);
    };
  }
  size_t calls() {
    std::lock_guard lk(mu);
    return asked.size();
  }
};

// A test that needs another mode, host or clock changes the returned options; DialContext already
// points at d.
TunnelDialOptions options(scriptedDial& d) {
  TunnelDialOptions o;
  o.Mode = "stream";
  o.AuthKey = kKey;
  o.DialContext = d.fn();
  return o;
}

std::string addrOf(const TestServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

TEST(TunnelSessionDial, OpensWithTheTunnelRequestAndItsSessionURLs) {
  // The trailing line feed must not end up in the URLs built from the token.
  TestServer srv("127.0.0.1", [](const ServerRequest&) { return Reply(bhttp::status::ok, "token=abc_DEF-1\n"); });
  scriptedDial d(srv.Port());
  auto o = options(d);
  o.PathRoot = "cdn";
  o.EarlyHandshake = std::make_shared<ClientEarlyHandshake>();
  o.EarlyHandshake->RequestPayload = {1, 2, 3};
  auto info = await(dialSession(Context::Background(), addrOf(srv), "stream", o));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  auto base = "http://" + addrOf(srv);
  EXPECT_EQ(info->pushURL, base + "/cdn/api/v1/upload?token=abc_DEF-1");
  EXPECT_EQ(info->pullURL, base + "/cdn/stream?token=abc_DEF-1");
  EXPECT_EQ(info->finURL, base + "/cdn/api/v1/upload?token=abc_DEF-1&fin=1");
  EXPECT_EQ(info->closeURL, base + "/cdn/api/v1/upload?token=abc_DEF-1&close=1");
  EXPECT_EQ(info->headerHost, addrOf(srv));

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method_string(), "GET");
  std::string target(r.target());
  ASSERT_TRUE(target.starts_with("/cdn/session?auth=")) << target;
  // AQID is the base64 of the bytes 1, 2, 3 set as the early handshake payload.
  EXPECT_NE(target.find("&ed=AQID"), std::string::npos) << target;
  EXPECT_EQ(r["X-Sudoku-Tunnel"], "stream");
  EXPECT_EQ(r["X-Sudoku-Version"], "1");
  EXPECT_EQ(r["Cache-Control"], "no-cache");
  EXPECT_EQ(r[bhttp::field::host], addrOf(srv));
  EXPECT_TRUE(r.body().empty());
  auto server = newTunnelAuth(kKey, std::chrono::seconds(0));
  auto now = std::chrono::system_clock::now();
  // The signature covers the path without its root: the request went to /cdn/session and is
  // verified as /session. The header and the query each carry a value that must verify.
  EXPECT_TRUE(server->verifyValue(std::string(r[bhttp::field::authorization]), "stream", "GET", "/session", now));
  auto q = target.substr(target.find("auth=") + 5, 32);
  EXPECT_TRUE(server->verifyValue(q, "stream", "GET", "/session", now));

  // The close requests: one POST each to its URL, signed for the upload path.
  await(bestEffortCloseSession(info->client, info->closeURL, info->headerHost, "stream", info->auth));
  await(bestEffortCloseWriteSession(info->client, info->finURL, info->headerHost, "stream", info->auth));
  // This replaces the vector that r refers into, so r must not be used from here on.
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(reqs[i].method_string(), "POST");
    EXPECT_TRUE(server->verifyValue(std::string(reqs[i][bhttp::field::authorization]), "stream", "POST",
                                    "/api/v1/upload", std::chrono::system_clock::now()));
  }
  EXPECT_TRUE(std::string(reqs[1].target()).starts_with("/cdn/api/v1/upload?auth=")) << reqs[1].target();
  EXPECT_NE(std::string(reqs[1].target()).find("close=1"), std::string::npos);
  EXPECT_NE(std::string(reqs[2].target()).find("fin=1"), std::string::npos);
}

TEST(TunnelSessionDial, RetriesAndFailures) {
  struct {
    const char* name;
    int dialFailures;
    std::vector<std::pair<bhttp::status, std::string>> answers;  // in order; the last repeats
    bool cancelled;
    std::string wantErr;  // the error's end; empty: success
    // Each repeat after a 503 dials anew, so dials equal requests there. A dial that fails reaches
    // no server and adds no request.
    size_t wantDials, wantRequests;
  } cases[] = {
      {"two dial errors, then the session", 2, {{bhttp::status::ok, "token=t1"}}, false, "", 3, 1},
      {"three dial errors", 3, {{bhttp::status::ok, "token=t1"}}, false,
       "/session?auth=TOKEN\": dial tcp 127.0.0.1:9: connect: connection refused", 3, 0},
      {"503 twice, then the session", 0,
       {{bhttp::status::service_unavailable, "busy"}, {bhttp::status::service_unavailable, "busy"},
        {bhttp::status::ok, "token=t1"}},
       false, "", 3, 3},
      {"503 three times", 0, {{bhttp::status::service_unavailable, " busy \n"}}, false,
       "stream authorize bad status: 503 Service Unavailable (busy)", 3, 3},
      {"404 at once", 0, {{bhttp::status::not_found, "not found"}}, false,
       "stream authorize bad status: 404 Not Found (not found)", 1, 1},
      {"a body that is no authorize answer", 0, {{bhttp::status::ok, "  hello\n"}}, false,
       "stream authorize failed: \"hello\"", 1, 1},
      {"a cancelled context", 0, {{bhttp::status::ok, "token=t1"}}, true, "\": context canceled", 1, 0},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> n{0};
    auto answers = c.answers;
    TestServer srv("127.0.0.1", [&](const ServerRequest&) {
      // The index stops at the last answer, so a single 503 entry answers all three attempts.
      size_t i = std::min(n++, answers.size() - 1);
      return Reply(answers[i].first, answers[i].second);
    });
    scriptedDial d(srv.Port(), c.dialFailures);
    auto o = options(d);
    auto ctx = Context::Background();
    if (c.cancelled) {
      auto wc = Context::WithCancel(ctx);
      ctx = wc.first;
      // Cancelled before the dial starts, so the one attempt ends in scriptedDial with the
      // context's error.
      wc.second();
    }
    auto info = await(dialSession(ctx, addrOf(srv), "stream", o));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(info.has_value()) << c.name << ": " << info.error().Text();
      if (info) {
        EXPECT_TRUE(info->pushURL.ends_with("?token=t1")) << c.name;
      }
    } else {
      ASSERT_FALSE(info.has_value()) << c.name;
      auto text = info.error().Text();
      // The request layer's errors keep the URL with its fresh token.
      if (auto at = text.find("auth="); at != std::string::npos) text.replace(at + 5, 32, "TOKEN");
      EXPECT_TRUE(text.ends_with(c.wantErr)) << c.name << ": " << text;
    }
    EXPECT_EQ(d.calls(), c.wantDials) << c.name;
    EXPECT_EQ(srv.Requests().size(), c.wantRequests) << c.name;
    // Retries are 25 ms apart.
    for (size_t i = 1; i < d.at.size(); ++i)
      EXPECT_GE(d.at[i] - d.at[i - 1], std::chrono::milliseconds(25)) << c.name;
  }

  // An answer longer than 4096 bytes is cut there before it is parsed.
  std::string body = "token=" + std::string(4090, 'x') + "-cut";
  TestServer srv("127.0.0.1", [&](const ServerRequest&) { return Reply(bhttp::status::ok, body); });
  scriptedDial d(srv.Port());
  auto info = await(dialSession(Context::Background(), addrOf(srv), "stream", options(d)));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_TRUE(info->pushURL.ends_with("?token=" + std::string(4090, 'x'))) << info->pushURL.size();
}

TEST(TunnelSessionDial, HostURLAndServerNameTable) {
  struct {
    std::string server;
    bool tls;
    std::string override_;
    std::string urlHost, headerHost, dialAddr, serverName;
  } cases[] = {
      {"203.0.113.5:443", true, "", "203.0.113.5:443", "203.0.113.5", "203.0.113.5:443", "203.0.113.5"},
      {"203.0.113.5:8443", true, "", "203.0.113.5:8443", "203.0.113.5:8443", "203.0.113.5:8443", "203.0.113.5"},
      {"203.0.113.5:443", false, "", "203.0.113.5:443", "203.0.113.5:443", "203.0.113.5:443", "203.0.113.5"},
      {"[2001:db8::1]:443", true, "", "[2001:db8::1]:443", "[2001:db8::1]", "[2001:db8::1]:443", "2001:db8::1"},
      {"203.0.113.5:80", false, "cdn.example", "cdn.example:80", "cdn.example", "203.0.113.5:80", "cdn.example"},
      {"203.0.113.5:443", true, "cdn.example:8443", "cdn.example:8443", "cdn.example:8443", "203.0.113.5:8443",
       "cdn.example"},
      {"203.0.113.5:443", true, ":9443", "203.0.113.5:9443", "203.0.113.5:9443", "203.0.113.5:9443", "203.0.113.5"},
  };
  for (const auto& c : cases) {
    auto t = normalizeHTTPDialTarget(c.server, c.tls, c.override_);
    ASSERT_TRUE(t.has_value()) << c.server << " " << t.error().Text();
    EXPECT_EQ(t->scheme, c.tls ? "https" : "http");
    EXPECT_EQ(t->urlHost, c.urlHost) << c.server << " " << c.override_;
    EXPECT_EQ(canonicalHeaderHost(t->urlHost, t->scheme), c.headerHost) << c.server << " " << c.override_;
    EXPECT_EQ(t->dialAddr, c.dialAddr) << c.server << " " << c.override_;
    EXPECT_EQ(t->serverName, c.serverName) << c.server << " " << c.override_;
  }
  // The server address needs a port; the scheme's default is not filled in.
  auto bad = normalizeHTTPDialTarget("203.0.113.5", false, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid server address \"203.0.113.5\": ")) << bad.error().Text();

  // On the wire: the override's host in the Host header, its port dialled on the server's own address.
  TestServer srv("127.0.0.1", [](const ServerRequest&) { return Reply(bhttp::status::ok, "token=t"); });
  scriptedDial d(srv.Port());
  auto o = options(d);
  o.HostOverride = "cdn.example:" + std::to_string(srv.Port());
  // Port 1 in the server address shows that the override's port wins. scriptedDial connects to srv
  // in any case, so only the recorded address can prove it.
  auto info = await(dialSession(Context::Background(), "127.0.0.1:1", "stream", o));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  ASSERT_EQ(d.calls(), 1u);
  EXPECT_EQ(d.asked[0], "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ(srv.Requests().at(0)[bhttp::field::host], o.HostOverride);
  EXPECT_EQ(info->pushURL, "http://" + o.HostOverride + "/api/v1/upload?token=t");

  // The transport: h2 offered only over TLS, idle limits, the three time-outs, and TLS completed for https.
  auto https = buildHTTPTransport("203.0.113.5:443", true, "cdn.example", d.fn(), 7);
  auto plain = buildHTTPTransport("203.0.113.5:80", false, "", d.fn(), 7);
  ASSERT_TRUE(https.has_value() && plain.has_value());
  EXPECT_TRUE(https->options.ForceAttemptHTTP2);
  EXPECT_FALSE(plain->options.ForceAttemptHTTP2);
  ASSERT_TRUE(https->options.TLSConfig);
  EXPECT_EQ(https->options.TLSConfig->ServerName, "cdn.example");
  EXPECT_FALSE(plain->options.TLSConfig);
  EXPECT_EQ(https->options.MaxIdleConns, 7);
  EXPECT_EQ(https->options.MaxIdleConnsPerHost, 7);
  EXPECT_EQ(https->options.IdleConnTimeout, std::chrono::seconds(30));
  EXPECT_EQ(https->options.ResponseHeaderTimeout, std::chrono::seconds(20));
  EXPECT_EQ(https->options.TLSHandshakeTimeout, std::chrono::seconds(10));
  // Refused when the transport is built, so a missing dial function does not first show up in the
  // middle of a request.
  EXPECT_EQ(buildHTTPTransport("203.0.113.5:80", false, "", nullptr, 7).error().Text(),
            "httpmask: DialContext is nil");
}

TEST(TunnelSessionDial, ModesAndClientReuse) {
  // The test counts on nothing listening on port 1, so dials that get that far are refused. Errors
  // before that come from the mode check, as the count of 0 below proves.
  scriptedDial d(1);
  auto client = NewTunnelClient("203.0.113.5:443", true, "", d.fn(), 0);
  ASSERT_TRUE(client.has_value());
  auto dialWith = [&](const std::string& mode, bool reuse) {
    auto o = options(d);
    o.Mode = mode;
    // With reuse the https client above serves the call; without it the dial starts from the
    // address and the default options. The checks on stream and poll therefore accept either
    // scheme.
    auto r = reuse ? await(DialTunnel(*client, Context::Background(), o))
                   : await(DialTunnel(Context::Background(), "203.0.113.5:443", o));
    return r ? std::string("connected") : r.error().Text();
  };
  // The mode is trimmed and compared without regard to case, and an empty one means legacy.
  EXPECT_EQ(dialWith(" Legacy ", false), "legacy mode does not use http tunnel");
  EXPECT_EQ(dialWith("", true), "legacy mode does not use http tunnel");
  EXPECT_EQ(dialWith(" WS ", true), "ws mode does not support TunnelClient reuse");
  EXPECT_EQ(d.calls(), 0u);
  // The WebSocket dial opens no session: its one connection is the upgrade's.
  EXPECT_TRUE(dialWith("ws", false).ends_with("connection refused"));
  // A refused upgrade is not tried again: the count goes up by one only.
  EXPECT_EQ(d.calls(), 1u);
  // A stream or poll dial opens a session first; here the scripted dial refuses it.
  for (const char* mode : {"STREAM", "poll"}) {
    auto r = dialWith(mode, std::string(mode) == "poll");
    EXPECT_TRUE(r.starts_with("Get \"http")) << r;
    EXPECT_NE(r.find("://203.0.113.5:443/session?auth="), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("connection refused")) << r;
  }
  auto both = dialWith("auto", true);
  // When both attempts fail, auto reports both errors, stream first and then poll.
  EXPECT_TRUE(both.starts_with("auto tunnel failed: stream: Get \"https://203.0.113.5:443/session?auth=")) << both;
  EXPECT_NE(both.find("; poll: Get \"https://203.0.113.5:443/session?auth="), std::string::npos) << both;
  EXPECT_EQ(await(DialTunnel(TunnelClientPtr(), Context::Background(), options(d))).error().Text(),
            "nil tunnel client");
  EXPECT_EQ(await(dialSessionWithClient(Context::Background(), nullptr, {}, "stream", options(d))).error().Text(),
            "nil http client");
}

TEST(TunnelSessionDial, ErrorClassesAndTheResponseHeadLimit) {
  struct {
    Error e;
    // In this table no error is in both classes. Dial failures have retry false although a session
    // dial does try them again, so a caller has to ask both questions. Cancelled and expired
    // contexts are in neither class, because the caller has stopped waiting and another attempt
    // would serve nobody.
    bool dial, retry;
  } cases[] = {
      {Error("dial tcp 1.2.3.4:80: connect: connection refused"), true, false},
      {Error::Wrap("Get \"http://h/session\": dial tcp: lookup h: no such host",
                   {Error("dial tcp: lookup h: no such host")}),
       true, false},
      {ErrEOF(), false, true},
      {Error::Wrap("Get \"http://h/session\": unexpected EOF", {ErrUnexpectedEOF()}), false, true},
      {Error("http: server closed idle connection"), false, true},
      {ErrorFromErrno(ECONNRESET), false, true},
      {ErrorFromErrno(EPIPE), false, true},
      {ErrNetClosing(), false, true},
      {ErrTimeout(), false, true},
      {ErrCanceled(), false, false},
      {Error::Wrap("Get \"http://h/session\": context deadline exceeded", {ErrDeadlineExceeded()}), false, false},
      {Error("tls: bad certificate"), false, false},
  };
  // Some of these errors have only a text and others wrap a cause; both forms must be recognised.
  for (const auto& c : cases) {
    EXPECT_EQ(isDialError(c.e), c.dial) << c.e.Text();
    EXPECT_EQ(isRetryableRequestError(c.e), c.retry) << c.e.Text();
  }
  EXPECT_EQ((httpStatusError{503, "503 Service Unavailable"}.Text()), "bad status: 503 Service Unavailable");
  EXPECT_EQ(httpStatusError{}.Text(), "bad status");

  // A server that accepts and never answers: the head limit ends the exchange.
  auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l.has_value());
  // Keeping the result in accepted holds the server's end open; were it dropped, the client could
  // see the stream end before the 100 ms limit.
  auto accepted = testsupport::start((*l)->Accept());
  http::TransportOptions o;
  o.ResponseHeaderTimeout = std::chrono::milliseconds(100);
  http::Transport t(o);
  http::Request req;
  req.Url = *http::URL::Parse("http://127.0.0.1:" + std::to_string((*l)->Addr().Port()) + "/session");
  auto r = await(t.RoundTrip(Context::Background(), req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "net/http: timeout awaiting response headers");
  (*l)->Close();
}

// ---- the queue-backed conn of the stream and poll clients ----

std::string text(const queuedConn::Payload& p) { return std::string(reinterpret_cast<const char*>(p.data()), p.size()); }
queuedConn::Payload payload(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return queuedConn::Payload(b.begin(), b.end());
}
// The span borrows the string, so the string must live until the write has finished. A temporary
// will do only inside an awaited call.
std::span<const std::byte> view(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(TunnelQueuedConn, WritesQueueWholeUntilTheWriteSideEnds) {
  auto c = std::make_shared<queuedConn>();
  const std::string five = "fives", one = "x";
  EXPECT_EQ(*await(c->Write(view(five))), 5u);
  EXPECT_EQ(*await(c->Write({})), 0u);
  EXPECT_EQ(text(*c->writeCh.TryRecv()), "fives");
  EXPECT_FALSE(c->writeCh.TryRecv());  // the empty write queued nothing
  // 64 payloads fill the queue; the next write waits until the write side ends, then fails whole.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(await(c->Write(view(one))));
  auto blocked = testsupport::start(c->Write(view(one)));
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  c->CloseWrite();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosedPipe()));
  EXPECT_TRUE(await(c->Write(view(one))).error().Is(ErrClosedPipe()));
  // Still 64: the failed writes left nothing in the queue.
  EXPECT_EQ(c->writeCh.Len(), 64u);
  // Reads go on after the write side ended.
  ASSERT_TRUE(c->rxc.TrySend(payload("abc")));
  std::vector<std::byte> buf(2);
  // A payload longer than the buffer is handed out in pieces: first ab, then c.
  EXPECT_EQ(*await(c->Read(buf)), 2u);
  EXPECT_EQ(*await(c->Read(buf)), 1u);
  EXPECT_EQ(char(buf[0]), 'c');
}

TEST(TunnelQueuedConn, TheFirstCloseErrorIsWhatReadsAndWritesGet) {
  auto c = std::make_shared<queuedConn>();
  std::vector<std::byte> buf(8);
  auto reading = testsupport::start(c->Read(buf));
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // True means that this call closed the conn. The second call changes nothing, so the waiting
  // read and the later calls all report the first cause.
  EXPECT_TRUE(c->closeWithError(Error("stream pull bad status: 404 Not Found")));
  EXPECT_FALSE(c->closeWithError(Error("later")));
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stream pull bad status: 404 Not Found");
  const std::string one = "x";
  EXPECT_EQ(await(c->Write(view(one))).error().Text(), "stream pull bad status: 404 Not Found");
  EXPECT_EQ(await(c->Read(buf)).error().Text(), "stream pull bad status: 404 Not Found");

  auto plain = std::make_shared<queuedConn>();
  plain->Close();
  EXPECT_TRUE(await(plain->Read(buf)).error().Is(ErrClosedPipe()));
  EXPECT_TRUE(plain->isClosed());
}

// ---- the stream client against a scripted server ----

// Answers the session request, serves empty downloads, and records every upload with the status it was given
// (taken in turn from `statuses`, 200 once they run out).
struct uploadScript {
  // Guards the fields below, which the test thread and the server's handlers both use.
  std::mutex mu;
  std::condition_variable cv;
  bool holdDownloads = false;  // downloads then stay unanswered until release()
  bool released = false;
  std::string download;  // the body of every download
  std::vector<int> statuses;
  std::vector<std::pair<std::string, int>> uploads;  // body, status
  std::vector<std::string> ends;                     // "fin" and "close" requests, in order

  korvel::http::testing::Handler handler() {
    // The lambda keeps a pointer to the script, so declare the script before the server that runs
    // the handler.
    return [this](const ServerRequest& r) {
      std::string t(r.target());
      if (t.starts_with("/session")) return Reply(bhttp::status::ok, "token=tok\n");
      // Both the stream and the poll client download from this path.
      if (t.starts_with("/stream")) {
        // The wait gives up mu, so uploads are still recorded while a download is held. The 60 s
        // limit ends it if nobody calls release().
        std::unique_lock lk(mu);
        if (holdDownloads) cv.wait_for(lk, std::chrono::seconds(60), [&] { return released; });
        return Reply(bhttp::status::ok, download);
      }
      std::lock_guard lk(mu);
      // Tested before an upload is counted: fin and close requests share the upload path and must
      // not use up a status.
      if (t.find("&fin=1") != t.npos || t.find("&close=1") != t.npos) {
        ends.push_back(t.find("&fin=1") != t.npos ? "fin" : "close");
        return Reply(bhttp::status::ok, "OK");
      }
      int code = 200;
      if (!statuses.empty()) {
        code = statuses.front();
        statuses.erase(statuses.begin());
      }
      uploads.emplace_back(r.body(), code);
      return Reply(bhttp::int_to_status(unsigned(code)), "");
    };
  }
  void release() {
    {
      std::lock_guard lk(mu);
      // Set under mu, so that a handler between its check and its wait cannot miss the notify.
      released = true;
    }
    cv.notify_all();
  }
  // pred runs with mu held, so it must read the fields directly and not lock again. It is tried
  // every 10 ms for about 10 s, then the result is false.
  template <class P>
  bool waitFor(P pred) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Closes c and waits until its tasks have let go of it: they dial through a scriptedDial of the test's stack.
void closeAndWait(net::ConnPtr& c) {
  c->Close();
  // The weak pointer expires when the last owner is gone, and the background tasks are among the
  // owners. A caller that keeps a second copy of the pointer would make this wait its full 10 s
  // and fail.
  std::weak_ptr<net::Conn> w = c;
  c.reset();
  for (int i = 0; i < 1000 && !w.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(w.expired());
}

net::ConnPtr dialStream(const TestServer& srv, scriptedDial& d) {
  auto c = await(DialTunnel(Context::Background(), addrOf(srv), options(d)));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : nullptr;
}

TEST(TunnelStreamClient, UploadsBatchUpToHalfAMiBAndEndWithFinOrClose) {
  uploadScript script;
  TestServer srv("127.0.0.1", script.handler());
  scriptedDial d(srv.Port());
  {
    auto c = dialStream(srv, d);
    ASSERT_TRUE(c);
    const std::string ten = "0123456789";
    ASSERT_TRUE(await(c->Write(view(ten))));
    // Waiting for this upload keeps the ten bytes out of the next batch, so index 0 is theirs and
    // the sums below start at 1.
    EXPECT_TRUE(script.waitFor([&] { return script.uploads.size() == 1; }));
    // 600 KB in 6 KB writes: no body above 512 KiB, every byte once and in order.
    const auto big = std::string(600000, 'b');
    // 100 writes can outrun a queue of 64, so some may have to wait for the upload side. The
    // substring lives until await returns, as long as the view of it is needed.
    for (size_t off = 0; off < big.size(); off += 6000) ASSERT_TRUE(await(c->Write(view(big.substr(off, 6000)))));
    size_t total = 0;
    EXPECT_TRUE(script.waitFor([&] {
      total = 0;
      for (size_t i = 1; i < script.uploads.size(); ++i) total += script.uploads[i].first.size();
      return total == big.size();
    })) << total;
    {
      std::lock_guard lk(script.mu);
      EXPECT_EQ(script.uploads[0].first, ten);
      // 524288 is 512 KiB, so 600000 bytes take at least two uploads.
      for (size_t i = 1; i < script.uploads.size(); ++i) EXPECT_LE(script.uploads[i].first.size(), 524288u);
    }
    // A download cut by the close may send a close request of its own: at least one comes.
    closeAndWait(c);
    EXPECT_TRUE(script.waitFor([&] { return !script.ends.empty(); }));
  }
  {
    // The write side ends with three payloads queued: one upload with all three, then the fin request.
    std::lock_guard lk(script.mu);
    script.uploads.clear();
    script.ends.clear();
  }
  auto c = dialStream(srv, d);
  ASSERT_TRUE(c);
  for (const std::string p : {"a", "b", "c"}) ASSERT_TRUE(await(c->Write(view(p))));
  // Ending the write side does not discard the queue: the payloads go first and fin follows, so
  // their upload is already recorded when fin arrives.
  c->CloseWrite();
  EXPECT_TRUE(script.waitFor([&] { return script.ends.size() == 1; }));
  {
    std::lock_guard lk(script.mu);
    ASSERT_EQ(script.uploads.size(), 1u);
    EXPECT_EQ(script.uploads[0].first, "abc");
    EXPECT_EQ(script.ends, (std::vector<std::string>{"fin"}));
  }
  const std::string late = "late";
  EXPECT_TRUE(await(c->Write(view(late))).error().Is(ErrClosedPipe()));
  closeAndWait(c);
  // The fin request does not replace the close request; Close still sends its own afterwards.
  EXPECT_TRUE(script.waitFor([&] { return script.ends.size() >= 2 && script.ends[1] == "close"; }));
}

TEST(TunnelStreamClient, RefusedUploadsRetryOrCloseTheConn) {
  struct tc {
    const char* name;
    // Once the listed statuses are used up the answer is 200, so a wrong retry after the 404 or
    // 413 would succeed and show as an extra upload.
    int code, times;  // the first `times` uploads get `code`
    size_t bytes;
    size_t wantUploads;
    const char* wantErr;  // empty: the conn stays open
  };
  // One write above 512 KiB travels whole in one body.
  const tc cases[] = {{"503 three times, then 200", 503, 3, 10, 4, ""},
                      {"404 at once", 404, 1, 10, 1, "stream push flush failed: bad status: 404 Not Found"},
                      {"one 600 KB write, 413", 413, 1, 600000, 1,
                       "stream push flush failed: bad status: 413 Payload Too Large"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploadScript script;
    script.statuses.assign(size_t(c.times), c.code);
    TestServer srv("127.0.0.1", script.handler());
    scriptedDial d(srv.Port());
    auto conn = dialStream(srv, d);
    ASSERT_TRUE(conn);
    const std::string data(c.bytes, 'd');
    ASSERT_TRUE(await(conn->Write(view(data))));
    EXPECT_TRUE(script.waitFor([&] { return script.uploads.size() == c.wantUploads; }));
    // No download data ever comes, so Read returns only when the failed push closes the conn, and
    // it gives that push's error.
    if (*c.wantErr) {
      std::vector<std::byte> buf(8);
      auto r = await(conn->Read(buf));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
    // A refusal that closes the conn sends the close request; so does Close.
    closeAndWait(conn);
    EXPECT_TRUE(script.waitFor([&] { return !script.ends.empty(); }));
    // This is the last local declared, so mu is free again before srv is torn down and its
    // handlers have to finish.
    std::lock_guard lk(script.mu);
    // Counted again once the conn is gone, to catch a retry that came late.
    EXPECT_EQ(script.uploads.size(), c.wantUploads);
    for (const auto& u : script.uploads) EXPECT_EQ(u.first.size(), c.bytes);
  }
}

// Lets held handlers go before the server joins its workers: declared after the server, it ends first.
struct releaseOnExit {
  uploadScript& s;
  // It also runs when an ASSERT returns early, which would otherwise leave the server waiting on a
  // held download for up to 60 s.
  ~releaseOnExit() { s.release(); }
};

using korvel::testing::VirtualClock;
using namespace std::chrono_literals;

TEST(TunnelStreamClient, UploadTimerAndRetriesOnTheTestClock) {
  // Downloads are held open, so every wait on the clock is the upload side's.
  uploadScript script;
  script.holdDownloads = true;
  TestServer srv("127.0.0.1", script.handler());
  releaseOnExit release{script};
  scriptedDial d(srv.Port());
  VirtualClock clock;
  auto o = options(d);
  // The client's waits now go to this clock. Wait(i) gives the length of wait i, counted from 0
  // over the whole test, and Release lets the pending one pass.
  o.Clock = clock.Get<TunnelClock>();
  auto c = await(DialTunnel(Context::Background(), addrOf(srv), o));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // Nothing buffered: no timer runs.
  EXPECT_EQ(clock.Count(), 0u);

  // 10 bytes leave as one upload when the 25 ms tick has passed, not before.
  const std::string ten = "0123456789";
  ASSERT_TRUE(await((*c)->Write(view(ten))));
  EXPECT_EQ(clock.Wait(0), std::chrono::nanoseconds(25ms));
  {
    std::lock_guard lk(script.mu);
    // Virtual time stands still until Release, so an empty list here shows that the upload hangs
    // on the timer and not on how fast this thread runs.
    EXPECT_TRUE(script.uploads.empty());
  }
  clock.Release();
  EXPECT_TRUE(script.waitFor([&] { return script.uploads.size() == 1; }));
  {
    std::lock_guard lk(script.mu);
    // Set only after the first upload is recorded, so that it does not use one of them up.
    script.statuses = {503, 503, 503};
  }

  // 503 three times, then 200: the batch is sent again after 10, 20 and 40 ms and delivered once.
  const std::string again = "again";
  ASSERT_TRUE(await((*c)->Write(view(again))));
  EXPECT_EQ(clock.Wait(1), std::chrono::nanoseconds(25ms));
  clock.Release();
  for (size_t i = 0; i < 3; ++i) {
    // Waits 0 and 1 were the two batch ticks, so the retry waits start at 2. 10 << i gives 10, 20
    // and 40.
    auto w = clock.Wait(2 + i);
    EXPECT_EQ(w, std::chrono::nanoseconds(std::chrono::milliseconds(10 << i))) << i;
    clock.Release();
  }
  EXPECT_TRUE(script.waitFor([&] { return script.uploads.size() == 5; }));
  {
    std::lock_guard lk(script.mu);
    // The body is the same in each try, so a batch has to be kept until its upload succeeds.
    std::vector<std::pair<std::string, int>> want{{ten, 200}, {again, 503}, {again, 503}, {again, 503}, {again, 200}};
    EXPECT_EQ(script.uploads, want);
  }
  std::vector<std::byte> buf(4);
  auto idle = testsupport::start((*c)->Read(buf));
  EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout);  // still open
  net::ConnPtr conn = *c;
  // The result is a second owner of the conn. It is overwritten so that closeAndWait can see the
  // last owner go.
  c = Fail(Error("moved"));
  closeAndWait(conn);
  EXPECT_FALSE(idle.get().has_value());
}

TEST(TunnelStreamClient, AnEmptyDownloadWaits25msBeforeTheNextOnTheTestClock) {
  uploadScript script;
  TestServer srv("127.0.0.1", script.handler());
  scriptedDial d(srv.Port());
  VirtualClock clock;
  auto o = options(d);
  o.Clock = clock.Get<TunnelClock>();
  auto c = await(DialTunnel(Context::Background(), addrOf(srv), o));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto downloads = [&] {
    size_t n = 0;
    for (const auto& r : srv.Requests()) n += std::string(r.target()).starts_with("/stream");
    return n;
  };
  // The upload side is idle, so the one wait is the download side's.
  EXPECT_EQ(clock.Wait(0), std::chrono::nanoseconds(25ms));
  // The count is read while the wait is pending, so a second download started too early would show
  // here.
  EXPECT_EQ(downloads(), 1u);
  clock.Release();
  EXPECT_EQ(clock.Wait(1), std::chrono::nanoseconds(25ms));
  EXPECT_EQ(downloads(), 2u);
  // The second wait is never released: closing has to end it, or the download task would keep the
  // conn alive.
  net::ConnPtr conn = *c;
  c = Fail(Error("moved"));
  closeAndWait(conn);
}

TEST(TunnelSessionDial, AutoPollsAtOnceWhenStreamIsRefusedAndAfter3sWhenItHangs) {
  for (bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "stream hangs" : "stream refused");
    uploadScript script;
    script.holdDownloads = true;
    std::atomic<int> streamSessions{0};
    TestServer srv("127.0.0.1", [&](const ServerRequest& r) {
      std::string t(r.target());
      if (t.starts_with("/session") && r["X-Sudoku-Tunnel"] == "stream") {
        ++streamSessions;
        // A 404 is not tried again, so the stream attempt ends here and poll starts without the 3
        // s having to pass.
        if (!hang) return Reply(bhttp::status::not_found, "not found");
        std::unique_lock lk(script.mu);
        script.cv.wait_for(lk, std::chrono::seconds(60), [&] { return script.released; });
        return Reply(bhttp::status::not_found, "too late");
      }
      // All other requests, the poll session among them, are answered by the script.
      return script.handler()(r);
    });
    releaseOnExit release{script};
    scriptedDial d(srv.Port());
    VirtualClock clock;
    auto o = options(d);
    o.Mode = "auto";
    o.Clock = clock.Get<TunnelClock>();
    auto f = testsupport::start(DialTunnel(Context::Background(), addrOf(srv), o));
    // The stream attempt's limit is running; when stream is refused the dial ends without it.
    EXPECT_EQ(clock.Wait(0), std::chrono::nanoseconds(3s));
    if (hang) {
      // Time moves on only after the server has the stream request, so the attempt is cut while it
      // waits for an answer.
      EXPECT_TRUE(script.waitFor([&] { return streamSessions == 1; }));
      clock.Release();
    }
    auto c = f.get();
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(streamSessions, 1);
    size_t pollSessions = 0;
    for (const auto& r : srv.Requests())
      pollSessions += std::string(r.target()).starts_with("/session") && r["X-Sudoku-Tunnel"] == "poll";
    EXPECT_EQ(pollSessions, 1u);
    // Lets the held downloads and the hung session finish before the conn is closed. releaseOnExit
    // later only sets the same flag again.
    script.release();
    net::ConnPtr conn = *c;
    c = Fail(Error("moved"));
    closeAndWait(conn);
  }
}

TEST(TunnelPollClient, UploadsAreLinesOf16KiBWithinHalfAMiBOfBytes) {
  uploadScript script;
  script.holdDownloads = true;
  TestServer srv("127.0.0.1", script.handler());
  releaseOnExit release{script};
  scriptedDial d(srv.Port());
  auto o = options(d);
  o.Mode = "poll";
  auto c = await(DialTunnel(Context::Background(), addrOf(srv), o));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto lineSizes = [](const std::string& body) {
    std::vector<size_t> out;
    // A line counts only once its LF is found. One that does not decode gives SIZE_MAX, which
    // matches no expected size.
    for (size_t at = 0, lf; (lf = body.find('\n', at)) != std::string::npos; at = lf + 1) {
      auto dec = DecodeBase64(std::string_view(body).substr(at, lf - at), Base64::Std, Base64Check::Exact);
      out.push_back(dec.ok ? dec.bytes.size() : SIZE_MAX);
    }
    return out;
  };
  const std::string forty(40000, 'f');
  ASSERT_TRUE(await((*c)->Write(view(forty))));
  EXPECT_TRUE(script.waitFor([&] { return script.uploads.size() == 1; }));
  {
    std::lock_guard lk(script.mu);
    // One write of 40000 bytes is split at 16384: two full lines and 7232 bytes left over.
    EXPECT_EQ(lineSizes(script.uploads[0].first), (std::vector<size_t>{16384, 16384, 7232}));
  }
  const std::string six(6000, 's');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(await((*c)->Write(view(six))));
  size_t total = 0;
  EXPECT_TRUE(script.waitFor([&] {
    total = 0;
    for (size_t i = 1; i < script.uploads.size(); ++i)
      for (auto n : lineSizes(script.uploads[i].first)) total += n;
    return total == 600000;
  })) << total;
  {
    std::lock_guard lk(script.mu);
    for (const auto& u : script.uploads) {
      size_t raw = 0;
      for (auto n : lineSizes(u.first)) raw += n;
      EXPECT_LE(raw, 524288u);
      // Base64 turns 524288 bytes into about 700000 characters, so even with the line feeds a full
      // batch stays under 1 MiB.
      EXPECT_LE(u.first.size(), 1048576u);
    }
  }
  // Its tasks dial through this test's scripted dial: they end before it goes.
  script.release();
  net::ConnPtr cc = *c;
  c = Fail(Error("moved"));
  closeAndWait(cc);
}

TEST(TunnelPollClient, DownloadLinesThatCloseTheConn) {
  struct {
    const char* name;
    std::string body;
    std::string wantRead, wantErr;
  } cases[] = {
      {"a line that is no base64", "YWJj\n%%%%\n", "abc", "poll pull decode failed: illegal base64 data at input byte 0"},
      {"a line of 70000 characters", "YWJj\n" + std::string(70000, 'A') + "\n", "abc",
       "poll pull scan failed: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploadScript script;
    script.download = c.body;
    TestServer srv("127.0.0.1", script.handler());
    scriptedDial d(srv.Port());
    auto o = options(d);
    o.Mode = "poll";
    auto conn = await(DialTunnel(Context::Background(), addrOf(srv), o));
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    std::vector<std::byte> buf(16);
    auto got = await((*conn)->Read(buf));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), c.wantRead);
    // The good line came first and is not lost: the close error is reported only once the data
    // before it has been read.
    auto r = await((*conn)->Read(buf));
    ASSERT_FALSE(r.has_value());
    // The %%%% line fails at its own byte 0, so the position does not count the YWJj line before
    // it.
    EXPECT_EQ(r.error().Text(), c.wantErr);
    net::ConnPtr cc = *conn;
    conn = Fail(Error("moved"));
    closeAndWait(cc);
  }
}

}  // namespace tunnelcli
