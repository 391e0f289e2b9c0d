/*
 * Exercises the HTTP-masked Sudoku tunnel from the in-memory half pipe upwards: request refusals,
 * sessions, stream, poll and WebSocket modes, and the client dial. Server tests feed HandleConn
 * either a scripted memConn, whose written bytes are then compared, or a real loopback socket
 * accepted by tunnelFront, which acts on the returned result and records it under a mutex. Test
 * bodies run on the gtest thread: await blocks on one coroutine, while start lets one run beside
 * the test and returns a future. That split matters because a half pipe holds no bytes of its own,
 * so a write has to be started before the read that drains it, or the read before the write.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/net/listener.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/sudoku/crypto/keys.h"
#include "korvel/transport/sudoku/handshake.h"
#include "korvel/transport/sudoku/obfs/httpmask/server.h"
#include "korvel/transport/sudoku/obfs/httpmask/stream.h"
#include "korvel/transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "korvel/transport/sudoku/obfs/httpmask/ws.h"
#include "tests/korvel/component/http/test_server.h"
#include "tests/korvel/transport/sudoku/mem_conn.h"
#include "tests/support/await.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace tunnelsrv {

using namespace korvel;
using namespace korvel::sudoku;
using namespace korvel::sudoku::httpmask;
using sudokutest::await;
using sudokutest::bytesOf;
using testsupport::start;

// Both ends derive from this one key: tokenFor signs with it, the servers built here verify with
// it, and tunnelCfg takes the table seed from it.
const char* kKey = "tunnel test key";

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- half pipe ----

std::vector<size_t> readSizes(net::Conn& c, size_t buf, size_t want, Bytes* got) {
  // Reads until at least `want` bytes have come and returns the size of each read, so a test can
  // check where reads split as well as what they carried.
  return await([&]() -> net::Task<std::vector<size_t>> {
    std::vector<size_t> sizes;
    std::vector<std::byte> b(buf);
    size_t total = 0;
    while (total < want) {
      auto r = co_await c.Read(b);
      if (!r) {
        // ADD_FAILURE instead of an ASSERT macro: those leave by a plain return, which a coroutine
        // may not contain. The break then hands back the sizes read so far.
        ADD_FAILURE() << "read: " << r.error().Text();
        break;
      }
      sizes.push_back(*r);
      auto p = reinterpret_cast<const uint8_t*>(b.data());
      got->insert(got->end(), p, p + *r);
      total += *r;
    }
    co_return sizes;
  }());
}

// Covers the rendezvous of writer and reader: partial reads of one write, two competing writers,
// and a write of no bytes.
TEST(HalfPipe, AWriteEndsWhenReadsTookEveryByteAndWritesNeverMix) {
  auto [a, b] = newHalfPipe();
  const auto data = sudokutest::randomBytes(100, 7);
  // Started, not awaited: the write finishes when reads have taken its 100 bytes, and those reads
  // come later on this same thread, so awaiting it here would block for good.
  auto w = start(a->Write(bytesOf(data)));
  Bytes got;
  // With a 40-byte buffer, 100 bytes arrive as 40, 40 and 20: the last read returns what is left
  // and does not wait for a full buffer.
  EXPECT_EQ(readSizes(*b, 40, 100, &got), (std::vector<size_t>{40, 40, 20}));
  EXPECT_EQ(got, data);
  auto wr = w.get();
  ASSERT_TRUE(wr.has_value());
  EXPECT_EQ(*wr, 100u);

  // Two writers at once, read in small pieces: one write's bytes come whole before the other's.
  const Bytes x(1000, 'x'), y(1000, 'y');
  auto w1 = start(a->Write(bytesOf(x)));
  auto w2 = start(a->Write(bytesOf(y)));
  Bytes both;
  // 1000 is 142 times 7 plus 6, so the first write cannot end on a full 7-byte read. The seam
  // between the two writes is where a mix-up would show.
  readSizes(*b, 7, 2000, &both);
  ASSERT_EQ(both.size(), 2000u);
  Bytes xy = x, yx = y;
  xy.insert(xy.end(), y.begin(), y.end());
  yx.insert(yx.end(), x.begin(), x.end());
  // Either order is right, because nothing fixes which of the two started writes gets the pipe
  // first.
  EXPECT_TRUE(both == xy || both == yx);
  EXPECT_TRUE(w1.get().has_value());
  EXPECT_TRUE(w2.get().has_value());

  // An empty write is one empty view, taken by one read.
  auto empty = start(b->Write({}));
  std::vector<std::byte> one(1);
  auto r = await(a->Read(one));
  // A read of zero bytes is a success here and differs from the end of the stream, which arrives
  // as the error ErrEOF.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(empty.get().has_value());
}

// Three fresh pairs, one for each way to close: the write half, the read half, and both. The
// closing side sees ErrClosedPipe on its own calls, while its peer's reads see ErrEOF and its
// peer's writes see ErrClosedPipe.
TEST(HalfPipe, HalfCloseEndsOneDirectionOnly) {
  std::vector<std::byte> buf(8);
  {
    auto [a, b] = newHalfPipe();
    b->CloseWrite();
    EXPECT_TRUE(await(a->Read(buf)).error().Is(ErrEOF()));
    // The temporary string lives to the end of the full expression, which includes the await, so
    // it can back this write. A write handed to start needs a named string that lives until its
    // future is read.
    EXPECT_TRUE(await(b->Write(bytesOf(std::string("x")))).error().Is(ErrClosedPipe()));
    // The other direction still carries bytes.
    const std::string ok = "ok";  // outlives the started write
    auto w = start(a->Write(bytesOf(ok)));
    auto r = await(b->Read(buf));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 2u);
    EXPECT_TRUE(w.get().has_value());
  }
  {
    auto [a, b] = newHalfPipe();
    // A write already waiting fails when the peer stops reading, after the bytes it took.
    const Bytes data(10, 'd');
    auto w = start(a->Write(bytesOf(data)));
    std::vector<std::byte> four(4);
    // Four of the ten bytes are taken, so the started write is certainly under way and still
    // waiting with six left when the read half closes.
    ASSERT_EQ(*await(b->Read(four)), 4u);
    b->CloseRead();
    EXPECT_TRUE(w.get().error().Is(ErrClosedPipe()));
    // The side that stopped reading gets ErrClosedPipe from its own read, not ErrEOF: the stream
    // did not end, this end gave it up.
    EXPECT_TRUE(await(b->Read(buf)).error().Is(ErrClosedPipe()));
    EXPECT_TRUE(await(a->Write(bytesOf(data))).error().Is(ErrClosedPipe()));
  }
  {
    auto [a, b] = newHalfPipe();
    a->Close();
    a->Close();  // a second close changes nothing
    EXPECT_TRUE(await(a->Read(buf)).error().Is(ErrClosedPipe()));
    EXPECT_TRUE(await(b->Read(buf)).error().Is(ErrEOF()));
    EXPECT_TRUE(await(b->Write(bytesOf(std::string("x")))).error().Is(ErrClosedPipe()));
  }
}

// Walks one pair through the states of a deadline: already past, cleared, reached while waiting,
// moved into the past under a waiting read, and set ahead again. The steps share the pair on
// purpose, since each must undo what the one before left behind.
TEST(HalfPipe, DeadlinesPastClearedAndAhead) {
  std::vector<std::byte> buf(8);
  auto [a, b] = newHalfPipe();
  a->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
  auto past = await(a->Read(buf));
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().Is(ErrTimeout()));
  // The error has to match the sentinel and also answer Timeout(), so both ways a caller may test
  // for a time-out work.
  EXPECT_TRUE(past.error().Timeout());

  // Cleared: the read waits for the write.
  a->SetReadDeadline({});
  // The written bytes outlive the started writes.
  const std::string abc = "abc", q = "q";
  auto w = start(b->Write(bytesOf(abc)));
  auto r = await(a->Read(buf));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3u);
  EXPECT_TRUE(w.get().has_value());

  // 50 ms ahead: a waiting read and a waiting write end with the time-out.
  a->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(50));
  EXPECT_TRUE(await(a->Read(buf)).error().Is(ErrTimeout()));
  b->SetWriteDeadline(net::Clock::now() + std::chrono::milliseconds(50));
  EXPECT_TRUE(await(b->Write(bytesOf(std::string("zz")))).error().Is(ErrTimeout()));

  // A deadline moved into the past wakes a read that already waits.
  a->SetReadDeadline({});
  auto waiting = start(a->Read(buf));
  // Gives the started read time to begin waiting. Without the pause the past deadline could be set
  // first, and the step would only repeat the opening check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(waiting.get().error().Is(ErrTimeout()));
  // Set again ahead after passing: the signal is fresh.
  a->SetReadDeadline(net::Clock::now() + std::chrono::seconds(30));
  // The write deadline set 50 ms ahead has passed by now. Unless it is cleared, the next write
  // would end with that old time-out.
  b->SetWriteDeadline({});
  auto w2 = start(b->Write(bytesOf(q)));
  EXPECT_EQ(*await(a->Read(buf)), 1u);
  EXPECT_TRUE(w2.get().has_value());
}

// ---- a stand-in for the listener: what it does with each result ----

// Plain blocking socket client: sends, half-closes, reads to the end.
std::string exchange(int port, const std::string& req, bool shut = true) {
  // Uses plain system calls on the test thread, apart from the coroutine runtime that serves the
  // other end. A failed connect returns a text that matches no expected answer, so it shows up in
  // the test's message.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Ten seconds without data end the receive loop below, so a server that neither answers nor
  // closes gives a failed comparison and not a hung test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < req.size()) {
    // send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a peer that has
    // already closed into an error return where the default would be a SIGPIPE that kills the
    // process.
    auto n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    // A failed send does not skip the receive loop: a server may refuse and answer before it has
    // read the whole request, and that answer is what the caller wants.
    if (n <= 0) break;
    off += size_t(n);
  }
  // The half close gives the server an end of input while the answer can still come back.
  // tunnelFront reads a passed-through connection to its end before it records it, so those cases
  // depend on this.
  if (shut) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// What the connections came to, by the branch tunnelFront::handle took for each. It is written
// through frontState::note and read as a copy from WaitFor.
struct frontRecord {
  std::vector<Bytes> passed;       // unrejected pass-throughs, read to their end
  // Holding the pointers keeps the tunnel ends open after HandleConn has returned, until the
  // front's destructor closes them.
  std::vector<net::ConnPtr> tunnels;
  std::vector<Error> done;
  // Counts refusals that were meant for the fallback, noted before the fallback is dialled.
  int rejected = 0;
  int handshakes = 0;
};

// Its state outlives it: a connection's task may still note its outcome after the test has what it waited for.
struct frontState {
  TunnelServerPtr srv;
  // A port on 127.0.0.1. It stays 0 in tests that expect no refused connection to be passed on.
  int fallback = 0;
  // Borrowed, so the caller's config must outlive the handshakes. When set, a pass-through that
  // was not rejected gets a Sudoku server handshake; when null, its bytes are read to the end and
  // recorded.
  const ProtocolConfig* cfg = nullptr;
  // Guards rec alone. The three fields above are set before the accept loop is spawned and stay
  // unchanged afterwards.
  std::mutex mu;
  std::condition_variable cv;
  frontRecord rec;

  // Runs f on the record under the lock, then notifies with the lock released so that a woken
  // WaitFor can take it at once.
  template <class F>
  void note(F f) {
    {
      std::lock_guard lk(mu);
      f(rec);
    }
    cv.notify_all();
  }
};

// Accepts on a loopback port and does with each HandleConn outcome what a listener would: keep a
// started tunnel, relay a refused request to the fallback, handshake or drain other pass-throughs,
// and only note a connection the server has finished itself.
class tunnelFront {
 public:
  tunnelFront(TunnelServerPtr srv, int fallbackPort = 0, const ProtocolConfig* sudokuCfg = nullptr)
      : st_(std::make_shared<frontState>()) {
    st_->srv = std::move(srv);
    st_->fallback = fallbackPort;
    st_->cfg = sudokuCfg;
    // Port 0 lets the system pick a free one, which Port() then reports.
    auto l = net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
    EXPECT_TRUE(l.has_value());
    l_ = *l;
    port_ = l_->Addr().Port();
    // The loop gets its own shared pointers to the listener and the state and never touches
    // `this`, so it may still be winding down after the front is destroyed.
    boost::asio::co_spawn(runtime::Strand(), acceptLoop(l_, st_), boost::asio::detached);
  }
  // Closing the listener makes the pending Accept fail, which ends acceptLoop. The recorded
  // tunnels are closed under the lock, because a handler may still be adding to the record.
  ~tunnelFront() {
    l_->Close();
    std::lock_guard lk(st_->mu);
    for (auto& t : st_->rec.tunnels) t->Close();
  }
  int Port() const { return port_; }
  // Waits until `pred` holds for the record (or 10 s passed) and returns a copy.
  template <class P>
  frontRecord WaitFor(P pred) {
    // The predicate runs with the mutex held, so it must not call note or WaitFor. On a time-out
    // the record comes back as it stands, which is why callers check the copy again.
    std::unique_lock lk(st_->mu);
    st_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return pred(st_->rec); });
    return st_->rec;
  }

 private:
  static net::Task<void> acceptLoop(net::ListenerPtr l, std::shared_ptr<frontState> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Each connection gets a task of its own, so one that waits for bytes does not hold up the
      // next Accept.
      boost::asio::co_spawn(runtime::Strand(), handle(*c, st), boost::asio::detached);
    }
  }
  static net::Task<void> handle(net::ConnPtr c, std::shared_ptr<frontState> st) {
    auto o = co_await st->srv->HandleConn(c);
    // With HandleDone the server has dealt with the connection itself, so only its error is kept.
    if (o.result == HandleDone) {
      st->note([&](frontRecord& r) { r.done.push_back(o.err); });
      co_return;
    }
    if (o.result == HandleStartTunnel) {
      st->note([&](frontRecord& r) { r.tunnels.push_back(o.conn); });
      co_return;
    }
    // A pass-through may arrive in another connection type, in which case the cast gives null and
    // the connection counts as not rejected.
    auto* pb = dynamic_cast<httpmask::preBufferedConn*>(o.conn.get());
    if (pb && pb->IsHTTPMaskRejected()) {
      // Noted before the dial, so a test can see the refusal even when the fallback cannot be
      // reached.
      st->note([](frontRecord& r) { ++r.rejected; });
      const HostPort to(IP::V4(127, 0, 0, 1), uint16_t(st->fallback));
      auto up = co_await net::DialTCP(to);
      if (!up) {
        o.conn->Close();
        co_return;
      }
      co_await net::Relay(o.conn, *up);
      co_return;
    }
    if (st->cfg) {
      auto hs = co_await ServerHandshake(o.conn, st->cfg);
      if (hs) st->note([](frontRecord& r) { ++r.handshakes; });
      o.conn->Close();
      co_return;
    }
    // A read error of either kind, end of stream included, finishes the collection. The client
    // therefore has to half-close, as exchange does by default.
    Bytes all;
    std::vector<std::byte> buf(8192);
    for (;;) {
      auto r = co_await o.conn->Read(buf);
      if (!r) break;
      auto p = reinterpret_cast<const uint8_t*>(buf.data());
      all.insert(all.end(), p, p + *r);
    }
    o.conn->Close();
    st->note([&](frontRecord& r) { r.passed.push_back(all); });
  }

  std::shared_ptr<frontState> st_;
  net::ListenerPtr l_;
  int port_ = 0;
};

// nginx answering every request with its request line and the two tunnel headers it received.
class echoNginx {
 public:
  echoNginx() {
    // The process id in the name keeps test processes that run side by side out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("sudoku-tunnel-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port_ = testsupport::lowFreePort();
    auto d = dir_.string();
    // The echo joins three values with bars: a request for /session?x=1 with tunnel header stream
    // and token AAAA comes back as "GET /session?x=1 HTTP/1.1|stream|Bearer AAAA". A header that
    // did not arrive would leave its field empty.
    std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                          ";\n    large_client_header_buffers 4 64k;\n    location / {\n      default_type text/plain;\n"
                          "      return 200 \"$request|$http_x_sudoku_tunnel|$http_authorization\";\n    }\n  }\n";
    testsupport::WriteFile(d + "/nginx.conf", testsupport::NginxConf(d, servers));
    // True only when nginx was started and its port accepts connections. The constructor cannot
    // assert for the test, so the test asks Ok() first.
    ok_ = proc_.Start({"nginx", "-p", d, "-c", d + "/nginx.conf"}) &&
          testsupport::WaitListening("127.0.0.1", port_);
  }
  ~echoNginx() {
    // nginx is stopped before its directory goes, since its config and working files live there.
    // The error_code form of remove_all reports a failure without throwing out of the destructor.
    proc_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ok() const { return ok_; }
  int Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  bool ok_ = false;
  testsupport::PeerProcess proc_;
};

// Signs a token for one mode, method and path, dated `age` before now. The path is the bare mask
// path, with neither path root nor query: a request for /cdn/session?ed=x is signed as /session.
std::string tokenFor(std::string_view mode, std::string_view method, std::string_view path,
                     std::chrono::seconds age = std::chrono::seconds(0)) {
  auto a = newTunnelAuth(kKey, std::chrono::seconds(0));
  return a->token(mode, method, path, std::chrono::system_clock::now() - age);
}

// Builds a request head that ends in the blank line. An empty tunnel or token leaves that header
// out altogether, and withBody and pollBody cut the final CRLF again to add more headers.
std::string request(std::string_view method, std::string_view target, std::string_view tunnel,
                    std::string_view token) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t.example\r\n";
  if (!tunnel.empty()) r += "X-Sudoku-Tunnel: " + std::string(tunnel) + "\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + std::string(token) + "\r\n";
  return r + "\r\n";
}

// The four skipped bytes are the CRLF CRLF that ends the head. An answer without it gives an empty
// body.
std::string bodyOf(const std::string& resp) {
  auto at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

// Collects the command's standard output only. If the command cannot run the string is empty,
// which the caller's check on the status line then reports.
std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Follows one session through its life: opened by curl as an independent HTTP client, left alone
// by a row of refused requests, then half-closed and closed by upload requests.
TEST(TunnelEntry, AuthorisedSessionOpensOverCurlAndRefusalsAnswer) {
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  tunnelFront front(srv);
  auto port = std::to_string(front.Port());
  auto resp = shell("curl -s -i -H 'X-Sudoku-Tunnel: stream' -H 'Authorization: Bearer " +
                    tokenFor("stream", "GET", "/session") + "' http://127.0.0.1:" + port + "/session");
  ASSERT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
  auto body = bodyOf(resp);
  ASSERT_TRUE(body.starts_with("token=")) << body;
  // Six is the length of "token=". The rest of the body is the session token, and the size check
  // below also shows that no newline follows it.
  auto tok = body.substr(6);
  EXPECT_EQ(tok.size(), 22u);
  for (char c : tok) EXPECT_TRUE(isTunnelTokenByte(c)) << tok;
  EXPECT_TRUE(srv->sessionHas(tok));
  EXPECT_EQ(front.WaitFor([](auto& r) { return r.tunnels.size() == 1; }).tunnels.size(), 1u);

  // The refusals are compared byte for byte, so the header order and the lengths 9 and 11 are part
  // of what is pinned here.
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
      "bad request";
  // The two answers follow a pattern: a bad token, a foreign mode or an unknown path gives 404,
  // while a properly signed request that is wrong in method or parameters gives 400. Most cases
  // therefore carry a token that is valid for exactly what they ask.
  struct {
    const char* name;
    std::string req;
    std::string want;
  } cases[] = {
      {"bad token", request("GET", "/session", "stream", "AAAA"), notFound},
      {"61 s old token", request("GET", "/session", "stream", tokenFor("stream", "GET", "/session", std::chrono::seconds(61))),
       notFound},
      {"token of another mode", request("GET", "/session", "stream", tokenFor("poll", "GET", "/session")), notFound},
      {"token parameter on /session", request("GET", "/session?token=abc", "stream", tokenFor("stream", "GET", "/session")),
       badRequest},
      {"poll request to a stream server", request("GET", "/session", "poll", tokenFor("poll", "GET", "/session")), notFound},
      {"poll token without the header", request("GET", "/session", "", tokenFor("poll", "GET", "/session")), notFound},
      {"not a mask path", request("GET", "/other", "stream", tokenFor("stream", "GET", "/other")), notFound},
      {"other method", request("PUT", "/session", "stream", tokenFor("stream", "PUT", "/session")), badRequest},
      {"GET of the upload path without a token", request("GET", "/api/v1/upload", "stream", tokenFor("stream", "GET", "/api/v1/upload")),
       badRequest},
      {"ws request", request("GET", "/ws", "ws", tokenFor("ws", "GET", "/ws")), notFound},
      {"poll pull to a stream server", request("GET", "/stream?token=" + tok, "poll", tokenFor("poll", "GET", "/stream")),
       notFound},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(front.Port(), c.req), c.want) << c.name;
  EXPECT_TRUE(srv->sessionHas(tok));  // none of those touched the session

  // fin keeps the session, close removes it, a second close still answers 200.
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
  // One token serves all three uploads below, though their queries differ, because the query is
  // not part of what is signed.
  auto up = tokenFor("stream", "POST", "/api/v1/upload");
  EXPECT_EQ(exchange(front.Port(), request("POST", "/api/v1/upload?token=" + tok + "&fin=1", "stream", up)), ok);
  EXPECT_TRUE(srv->sessionHas(tok));
  EXPECT_EQ(exchange(front.Port(), request("POST", "/api/v1/upload?token=" + tok + "&close=1", "stream", up)), ok);
  EXPECT_FALSE(srv->sessionHas(tok));
  EXPECT_EQ(exchange(front.Port(), request("POST", "/api/v1/upload?token=" + tok + "&close=1", "stream", up)), ok);
  // The tunnel end learnt the session ended: the fin, then the close.
  auto rec = front.WaitFor([](auto& r) { return !r.tunnels.empty(); });
  std::vector<std::byte> buf(8);
  // The end of stream is already there to be read, so a fin or close from the client reaches the
  // Sudoku side as an ordinary ErrEOF.
  EXPECT_TRUE(await(rec.tunnels[0]->Read(buf)).error().Is(ErrEOF()));
}

TEST(TunnelEntry, PollTokenWithoutHeaderAndPathRoot) {
  auto poll = NewTunnelServer("poll", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  tunnelFront pf(poll);
  // A poll server takes a poll token even without the X-Sudoku-Tunnel header. The same request to
  // a stream server is refused in the test above.
  auto resp = exchange(pf.Port(), request("GET", "/session", "", tokenFor("poll", "GET", "/session")));
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
  EXPECT_EQ(poll->sessionCount(), 1u);
  // In poll mode a POST outside the upload path is refused with 400, not a duplex stream.
  EXPECT_TRUE(exchange(pf.Port(), request("POST", "/stream", "poll", tokenFor("poll", "POST", "/stream")))
                  .starts_with("HTTP/1.1 400 Bad Request"));

  // The root is given with slashes on both sides. Requests must then start with /cdn, while the
  // token still signs /session alone.
  auto rooted = NewTunnelServer("stream", "/cdn/", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  tunnelFront rf(rooted);
  auto good = exchange(rf.Port(), request("GET", "/cdn/session", "stream", tokenFor("stream", "GET", "/session")));
  EXPECT_TRUE(good.starts_with("HTTP/1.1 200 OK\r\n")) << good;
  // The first target is a mask path without the root, the second has the root but is no mask path.
  // Both carry a token that works for /cdn/session, so the path alone is what gets them refused.
  for (auto target : {"/session", "/cdn/other"})
    EXPECT_TRUE(exchange(rf.Port(), request("GET", target, "stream", tokenFor("stream", "GET", "/session")))
                    .starts_with("HTTP/1.1 404 Not Found"))
        << target;
}

// With the fallback flag set, refusals are not answered by the tunnel server: they come back
// marked as rejected, and the front relays them to nginx, whose echo shows which request line and
// headers arrived.
TEST(TunnelEntry, RefusalsGoToTheFallbackWithEveryByte) {
  echoNginx nginx;
  ASSERT_TRUE(nginx.Ok());
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), true, {}, {}, nullptr);
  tunnelFront front(srv, nginx.Port());
  auto st = tokenFor("stream", "GET", "/session"), pt = tokenFor("poll", "GET", "/session"),
       ut = tokenFor("stream", "POST", "/api/v1/upload");
  // The last case has a valid token but names no live session, and it goes to the fallback too.
  // That differs from the server without a fallback, which answers 200 to the second close of a
  // session.
  struct {
    const char* name;
    std::string req;
    std::string echoed;
  } cases[] = {
      {"bad token", request("GET", "/session?x=1", "stream", "AAAA"), "GET /session?x=1 HTTP/1.1|stream|Bearer AAAA"},
      {"token parameter", request("GET", "/session?token=abc", "stream", st),
       "GET /session?token=abc HTTP/1.1|stream|Bearer " + st},
      {"poll to a stream server", request("GET", "/session", "poll", pt), "GET /session HTTP/1.1|poll|Bearer " + pt},
      {"close of an unknown session", request("POST", "/api/v1/upload?token=nope&close=1", "stream", ut),
       "POST /api/v1/upload?token=nope&close=1 HTTP/1.1|stream|Bearer " + ut},
  };
  for (const auto& c : cases) {
    auto resp = exchange(front.Port(), c.req);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << ": " << resp;
    EXPECT_EQ(bodyOf(resp), c.echoed) << c.name;
  }
  EXPECT_EQ(front.WaitFor([](auto& r) { return r.rejected == 4; }).rejected, 4);
  // None of the four opened a session on its way to the fallback.
  EXPECT_EQ(srv->sessionCount(), 0u);
}

// Input that does not parse as a tunnel request has to reach the next protocol with every byte it
// came with, including those the server consumed while looking at it.
TEST(TunnelEntry, WhatIsNoTunnelRequestPassesThroughUntouched) {
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  tunnelFront front(srv);
  // Starts at 39 bytes and grows by lines of 110, so the loop ends at 40079 bytes, a head far
  // larger than a tunnel client sends in these tests.
  std::string bigHead = "POST /api/v1/upload HTTP/1.1\r\nHost: h\r\n";
  while (bigHead.size() < 40000) bigHead += "X-Fill: " + std::string(100, 'f') + "\r\n";
  bigHead += "\r\nbody";
  // The binary case is built with an explicit length of 9 because it contains zero bytes, at which
  // a plain string literal would be cut off.
  const std::string cases[] = {
      bigHead,
      "GET /" + std::string(5000, 'l') + " HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /session\r\nHost: h\r\n\r\n",                          // a request line of two parts
      "GE",                                                        // two bytes and the end
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9),     // not an HTTP start
      request("POST", "/api/v1/upload", "", "") + "legacy body",  // a legacy mask head: no header, no token
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    exchange(front.Port(), cases[i]);
    // Cases run one at a time, and each waits for its record before the next is sent, so passed[i]
    // belongs to cases[i].
    auto rec = front.WaitFor([&](auto& r) { return r.passed.size() == i + 1; });
    ASSERT_EQ(rec.passed.size(), i + 1);
    EXPECT_EQ(str(rec.passed[i]), cases[i]) << "case " << i;
  }
}

// One config for both ends of a handshake. The table is built from the seed that ClientAEADSeed
// derives from the shared key, so client and server agree on it without further set-up.
ProtocolConfig tunnelCfg() {
  auto t = sudoku::obfs::NewTableWithCustom(ClientAEADSeed(kKey), "prefer_entropy", "");
  EXPECT_TRUE(t.has_value());
  auto c = DefaultConfig();
  c.Key = kKey;
  c.AEADMethod = "chacha20-poly1305";
  c.Table = *t;
  c.HTTPMaskMode = "stream";
  c.ServerAddress = "sudoku.example:443";
  c.TargetAddress = "example.com:443";
  return c;
}

// First a client that speaks Sudoku directly, without an HTTP mask, gets through the tunnel server
// to a normal handshake; then a client that says nothing runs into the head time-out.
TEST(TunnelEntry, RawSudokuClientHandshakesAndSilenceTimesOut) {
  auto cfg = tunnelCfg();
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  tunnelFront front(srv, 0, &cfg);
  auto c = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), uint16_t(front.Port()))));
  ASSERT_TRUE(c.has_value());
  auto hs = await(ClientHandshake(*c, &cfg));
  ASSERT_TRUE(hs.has_value()) << hs.error().Text();
  EXPECT_EQ(front.WaitFor([](auto& r) { return r.handshakes == 1; }).handshakes, 1);
  (*c)->Close();

  // Shortened so that the silent half of the test takes a tenth of a second.
  srv->headReadTimeout = std::chrono::milliseconds(100);
  // The pair stays in scope during HandleConn, so the other end is open but silent. Were it
  // dropped, the server would see an end of stream and not a time-out.
  auto pair = await(net::LoopbackPair());
  ASSERT_TRUE(pair.has_value());
  auto out = await(srv->HandleConn(pair->first));
  EXPECT_EQ(out.result, HandleDone);
  EXPECT_TRUE(out.err.Timeout()) << out.err.Text();
  EXPECT_EQ(await(srv->HandleConn(nullptr)).err.Text(), "nil conn");
}

// ---- sessions ----

// A clock whose time the test sets; each wait ends only when the test releases it.
struct handClock {
  // Guards `now` and `waits`, which the test thread and the server's tasks both use.
  std::mutex mu;
  // Taken from the system clock, like the time stamped into tokenFor's tokens, so the two begin
  // close together.
  const SysTime start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  SysTime now = start;
  std::vector<std::chrono::nanoseconds> waits;
  // One slot, so a release sent just before the wait begins is kept and not lost.
  Chan<bool> gate{1};

  // Hands out the two calls a server makes on its clock: the time, and a wait that records its
  // length and then blocks. Both capture `this`, so the handClock must live as long as a session
  // may still call them.
  TunnelClock get() {
    return {[this] {
              std::lock_guard lk(mu);
              return now;
            },
            [this](ContextPtr ctx, std::chrono::nanoseconds d) -> net::Task<bool> {
              {
                // The inner block gives up the lock before the coroutine suspends. Held across the
                // wait, it would block set() and waitNo(), and the wait could never be released.
                std::lock_guard lk(mu);
                waits.push_back(d);
              }
              auto released = gate.Recv();
              auto ended = ctx->Wait();
              auto r = co_await FirstOf(std::move(released), std::move(ended));
              // True means the gate delivered a value, that is, the time is up. If the context
              // ends first the result is false.
              co_return r.index() == 0 && std::get<0>(r).has_value();
            }};
  }
  // The time is an offset from the start, not a step, so set(420 s) means the same whatever was
  // set before.
  void set(std::chrono::seconds sinceStart) {
    std::lock_guard lk(mu);
    now = start + sinceStart;
  }
  // Waits until the n-th wait (from 0) has begun and returns its length.
  std::chrono::nanoseconds waitNo(size_t n) {
    // Looks 500 times at 10 ms intervals, about 5 s in all, and then returns -1 ns, which equals
    // no length a test expects.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (waits.size() > n) return waits[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::chrono::nanoseconds(-1);
  }
};

// Builds a stream-mode session request. An early handshake message goes into the query as "ed",
// which the token does not cover.
std::string sessionRequest(std::string_view ed = "") {
  std::string target = "/session";
  if (!ed.empty()) target += "?ed=" + std::string(ed);
  return request("GET", target, "stream", tokenFor("stream", "GET", "/session"));
}

// Opens one session through HandleConn over a scripted connection; the token from the answer.
std::string openSession(const TunnelServerPtr& srv, net::ConnPtr* tunnel = nullptr) {
  auto c = std::make_shared<sudokutest::memConn>(bytes(sessionRequest()));
  auto out = await(srv->HandleConn(c));
  // On a mismatch the message shows what the server wrote, usually the refusal that explains it.
  EXPECT_EQ(out.result, HandleStartTunnel) << str(c->written());
  // Without a `tunnel` argument the tunnel end is let go when this function returns. Tests that
  // need to read or write it must ask for it.
  if (tunnel) *tunnel = out.conn;
  auto body = bodyOf(str(c->written()));
  return body.starts_with("token=") ? body.substr(6) : "";
}

// Drives the idle check of a session by hand: the watcher wakes when the gate is released,
// compares the clock with the last use, and either waits again or removes the session.
TEST(TunnelSessions, TouchedSessionsLiveIdleOnesAreReaped) {
  {
    auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
    auto a = openSession(srv), b = openSession(srv);
    EXPECT_EQ(a.size(), 22u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(srv->sessionHas(a) && srv->sessionHas(b));
  }
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  handClock clk;
  // Has to come before the session is opened, because opening one starts its first wait on the
  // server's clock.
  srv->clock = clk.get();
  net::ConnPtr tunnel;
  auto tok = openSession(srv, &tunnel);
  ASSERT_EQ(tok.size(), 22u);
  // Wait 0 is the whole idle limit, 120 s, which applies here with no other value given.
  EXPECT_EQ(clk.waitNo(0), std::chrono::seconds(120));

  // A request every 100 s: each wake finds it 20 s idle and waits the remaining 100 s.
  for (int round = 1; round <= 3; ++round) {
    // In round 1 the session is touched at 100 s and the watcher released at 120 s. Round 3
    // touches it at 300 s, which puts the end of its life at 420 s, the moment used below.
    clk.set(std::chrono::seconds(100 * round));
    ASSERT_TRUE(srv->sessionGet(tok).has_value());
    clk.set(std::chrono::seconds(100 * round + 20));
    clk.gate.TrySend(true);
    EXPECT_EQ(clk.waitNo(size_t(round)), std::chrono::seconds(100)) << round;
    EXPECT_TRUE(srv->sessionHas(tok));
  }
  // Left alone until just short of the limit: the next wait is the 50 ms floor.
  clk.set(std::chrono::seconds(420));
  {
    // set() takes whole seconds, so the last 10 ms are taken off by hand under the clock's lock.
    std::lock_guard lk(clk.mu);
    clk.now -= std::chrono::milliseconds(10);
  }
  clk.gate.TrySend(true);
  // At 419.99 s the session has been idle for 119.99 s. The 10 ms left are raised to 50 ms, so the
  // watcher does not spin through tiny waits near the limit.
  EXPECT_EQ(clk.waitNo(4), std::chrono::milliseconds(50));
  EXPECT_TRUE(srv->sessionHas(tok));
  clk.set(std::chrono::seconds(420));
  clk.gate.TrySend(true);
  // Reaped: gone from the table, and the tunnel end sees its stream end.
  std::vector<std::byte> buf(4);
  // This read blocks until the watcher has ended the stream, so the look at the table that follows
  // needs no sleep.
  EXPECT_TRUE(await(tunnel->Read(buf)).error().Is(ErrEOF()));
  EXPECT_FALSE(srv->sessionHas(tok));
}

// Takes the request, then fails every write.
class failingWriter final : public net::Conn {
 public:
  explicit failingWriter(Bytes in) : in_(std::move(in)) {}
  // Serves the request in as many reads as the server likes, then reports the end of the stream.
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF());
    size_t n = std::min(b.size(), in_.size() - off_);
    std::memcpy(b.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrNetClosing()); }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Bytes in_;
  size_t off_ = 0;
};

// If the answer with the token cannot be written, the client never learns it and could not use the
// session, so the server has to drop it again and hand out no tunnel.
TEST(TunnelSessions, AnAuthorizeAnswerThatFailedLeavesNoSession) {
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  auto out = await(srv->HandleConn(std::make_shared<failingWriter>(bytes(sessionRequest()))));
  EXPECT_EQ(out.result, HandleDone);
  EXPECT_EQ(out.conn, nullptr);
  EXPECT_EQ(srv->sessionCount(), 0u);
}

// The client's first Sudoku handshake message travels in the session request and the reply in its
// answer. The first half checks refusal with and without a fallback, the second an accepted
// handshake up to the opened target.
TEST(TunnelSessions, EarlyHandshakeRidesTheSessionRequest) {
  auto cfg = tunnelCfg();
  auto codec = newHTTPMaskEarlyCodecConfig(cfg, ClientAEADSeed(kKey));
  auto user = kipUserHashFromKey(kKey);
  // One handshake object is shared by the three servers of this test.
  auto eh = std::make_shared<const TunnelServerEarlyHandshake>(
      NewHTTPMaskServerEarlyHandshake(codec, {cfg.Table}, handshakeReplayAllow()));
  for (bool passThrough : {false, true}) {
    auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), passThrough, {}, {}, eh);
    // Refused payload: no session, and nothing to replay for a fallback.
    auto bad = std::make_shared<sudokutest::memConn>(bytes(sessionRequest(encodeBase64URL(Bytes(40, 1)))));
    auto refused = await(srv->HandleConn(bad));
    EXPECT_EQ(srv->sessionCount(), 0u);
    if (passThrough) {
      // ASSERT, since the cast below needs a connection to look at.
      ASSERT_EQ(refused.result, HandlePassThrough);
      auto* pb = dynamic_cast<httpmask::preBufferedConn*>(refused.conn.get());
      ASSERT_NE(pb, nullptr);
      EXPECT_TRUE(pb->IsHTTPMaskRejected());
      EXPECT_FALSE(pb->GetBufferedAndRecorded().has_value());
    } else {
      EXPECT_EQ(refused.result, HandleDone);
      EXPECT_TRUE(str(bad->written()).starts_with("HTTP/1.1 404 Not Found\r\n"));
    }
  }

  // Accepted through the client's own session dial.
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, eh);
  tunnelFront front(srv);
  auto client = NewHTTPMaskClientEarlyHandshake(codec, cfg.Table, cfg.Table->Hint(), true, user, kipSupportedFeatures);
  ASSERT_TRUE(client.has_value());
  TunnelDialOptions o;
  o.Mode = "stream";
  o.AuthKey = kKey;
  o.EarlyHandshake = std::make_shared<ClientEarlyHandshake>(*client);
  o.DialContext = [](ContextPtr, std::string, std::string addr) -> net::Task<Result<net::ConnPtr>> {
    const HostPort to = *HostPort::Parse(addr);
    co_return co_await net::DialTCP(to);
  };
  // Performs the session request alone, with none of the upload or download requests that
  // DialTunnel would add, so the test can take the raw session from the server's table.
  auto info = await(dialSession(Context::Background(), "127.0.0.1:" + std::to_string(front.Port()), "stream", o));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_TRUE(o.EarlyHandshake->Ready());
  auto rec = front.WaitFor([](auto& r) { return r.tunnels.size() == 1; });
  ASSERT_EQ(rec.tunnels.size(), 1u);
  // The user hash learnt from the early message travels with the tunnel connection, so the later
  // ServerHandshake can report the user without another key exchange.
  auto [hash, has] = EarlyHandshakeUserHash(rec.tunnels[0]);
  EXPECT_TRUE(has);
  EXPECT_EQ(hash, userHashHex(user));

  // The server handshake over the handed connection goes straight to the session request.
  auto tok = info->pushURL.substr(info->pushURL.find("token=") + 6);
  // The session's table entry holds the other end of the half pipe behind rec.tunnels[0]. Used
  // directly as the client's connection, it leaves HTTP out of the rest of the test.
  auto sessionEnd = srv->sessionGet(tok);
  ASSERT_TRUE(sessionEnd.has_value());
  auto clientConn = await(applyEarlyHandshakeOrUpgrade(sessionEnd->conn, o));
  ASSERT_TRUE(clientConn.has_value()) << clientConn.error().Text();
  auto hs = await(ServerHandshake(rec.tunnels[0], &cfg));
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(hs->Meta.UserHash, userHashHex(user));
  // Started, because its bytes go through the half pipe and wait for ReadServerSession to take
  // them.
  auto sent = start(WriteOpenTCP(**clientConn, "example.org:443"));
  auto session = await(ReadServerSession(hs->Conn, &hs->Meta));
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  EXPECT_EQ(session->Target, "example.org:443");
  // An Error converts to true when it holds one, so false means the write went through.
  EXPECT_FALSE(sent.get());
}

// ---- stream mode ----

// A stream-mode request with a body: the head of `request` with the body headers and the body behind it.
std::string withBody(std::string_view method, std::string_view target, std::string_view path, std::string_view headers,
                     std::string_view body) {
  std::string r = request(method, target, "stream", tokenFor("stream", method, path));
  // Takes off the CRLF of the blank line so that more headers fit in. Each line in `headers` must
  // bring its own CRLF; the blank line is put back after them.
  r.resize(r.size() - 2);
  return r + std::string(headers) + "\r\n" + std::string(body);
}

// Reads n bytes from c on a task of its own (a half pipe's write waits for its reader).
std::future<Bytes> readN(net::ConnPtr c, size_t n) {
  // The connection and length are parameters of the lambda, not captures. A coroutine copies its
  // parameters into its frame, while captures would sit in a temporary lambda that is gone before
  // the task ends.
  return start([](net::ConnPtr c, size_t n) -> net::Task<Bytes> {
    Bytes out(n);
    // A stream that ends or fails before n bytes gives an empty result, so the caller's comparison
    // fails, or shows that the stream was closed.
    if (co_await net::ReadFull(*c, std::span<uint8_t>(out))) out.clear();
    co_return out;
  }(std::move(c), n));
}

TEST(TunnelStream, DownloadsStreamChunksUntilTheSessionIsIdle) {
  EXPECT_EQ(kTunnelResponseHead.size(), 177u);
  // The 300 ms is the pull time-out: how long a download waits without new bytes before it ends.
  // It keeps this test short.
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, std::chrono::milliseconds(300), {},
                             nullptr);
  net::ConnPtr tunnel;
  const auto tok = openSession(srv, &tunnel);
  ASSERT_FALSE(tok.empty());
  const std::string hello = "hello";
  // The write waits in the half pipe until the download request below reads it.
  auto wrote = start(tunnel->Write(bytesOf(hello)));
  auto c = std::make_shared<sudokutest::memConn>(
      bytes(request("GET", "/stream?token=" + tok, "stream", tokenFor("stream", "GET", "/stream"))));
  auto out = await(srv->HandleConn(c));
  EXPECT_EQ(out.result, HandleDone);
  EXPECT_TRUE(wrote.get().has_value());
  // The bytes as one chunk, then the pull time-out ends the body; the session stays for the next pull.
  EXPECT_EQ(str(c->written()), std::string(kTunnelResponseHead) + "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_TRUE(srv->sessionHas(tok));

  // The request is properly signed and only the session is unknown. That gives 403, where a bad
  // token would give 404.
  auto unknown = std::make_shared<sudokutest::memConn>(
      bytes(request("GET", "/stream?token=nosuchsession", "stream", tokenFor("stream", "GET", "/stream"))));
  await(srv->HandleConn(unknown));
  EXPECT_TRUE(str(unknown->written()).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_TRUE(str(unknown->written()).ends_with("\r\n\r\nforbidden"));
}

TEST(TunnelStream, UploadsGoIntoTheSessionUpToOneMiB) {
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  net::ConnPtr tunnel;
  const auto tok = openSession(srv, &tunnel);
  ASSERT_FALSE(tok.empty());
  const std::string target = "/api/v1/upload?token=" + tok;
  // Sends one upload on a fresh connection and returns just the status line of the answer.
  auto push = [&](const std::string& headers, const std::string& body) {
    auto c = std::make_shared<sudokutest::memConn>(bytes(withBody("POST", target, "/api/v1/upload", headers, body)));
    await(srv->HandleConn(c));
    auto resp = str(c->written());
    return resp.substr(0, resp.find("\r\n"));
  };
  const std::string mib(1048576, 'm');
  // The reader starts first, because the server answers an upload once the session has taken its
  // bytes, and the half pipe makes that wait for a reader.
  auto got = readN(tunnel, mib.size());
  EXPECT_EQ(push("Content-Length: 1048576\r\n", mib), "HTTP/1.1 200 OK");
  EXPECT_EQ(str(got.get()), mib);
  // One byte above 1 MiB. No reader is waiting now, so the refusal has to come without the body
  // being put into the session.
  EXPECT_EQ(push("Content-Length: 1048577\r\n", mib + "x"), "HTTP/1.1 413 Request Entity Too Large");

  auto abc = readN(tunnel, 3);
  // Chunks of one and two bytes, which the reader gets as the three bytes "abc" with the framing
  // gone.
  EXPECT_EQ(push("Transfer-Encoding: chunked\r\n", "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(str(abc.get()), "abc");
  // "zz" is no hexadecimal chunk size. The two lines below try a negative length and a body that
  // stops after 5 of its 10 bytes; none of the three ends the session.
  EXPECT_EQ(push("Transfer-Encoding: chunked\r\n", "zz\r\nabc"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(push("Content-Length: -1\r\n", ""), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(push("Content-Length: 10\r\n", "short"), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(srv->sessionHas(tok));

  // The session's reader gone: the bytes cannot be delivered, the session ends.
  auto* end = dynamic_cast<halfPipeConn*>(tunnel.get());
  ASSERT_NE(end, nullptr);
  end->CloseRead();
  EXPECT_EQ(push("Content-Length: 3\r\n", "xyz"), "HTTP/1.1 410 Gone");
  EXPECT_FALSE(srv->sessionHas(tok));

  // The Sudoku server closing its end ends the session at once: the client's next request is refused.
  net::ConnPtr other;
  const auto second = openSession(srv, &other);
  ASSERT_TRUE(srv->sessionHas(second));
  other->CloseWrite();
  EXPECT_TRUE(srv->sessionHas(second));  // a half close keeps it
  other->Close();
  // Checked without a wait: Close on the tunnel end removes the session before it returns.
  EXPECT_FALSE(srv->sessionHas(second));
}

// The duplex form: a signed POST to /stream becomes the tunnel itself, its body carrying the
// upward bytes and its answer the downward ones, with no session token.
TEST(TunnelStream, OnePostCarriesBothDirections) {
  auto srv = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  auto c = std::make_shared<sudokutest::memConn>(
      bytes(withBody("POST", "/stream", "/stream", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n")));
  auto out = await(srv->HandleConn(c));
  ASSERT_EQ(out.result, HandleStartTunnel) << str(c->written());
  auto [up, end] = sudokutest::readAll(*out.conn, 2);
  EXPECT_EQ(str(up), "hello");
  EXPECT_TRUE(end.Is(ErrEOF())) << end.Text();
  ASSERT_TRUE(await(out.conn->Write(bytesOf(std::string("world")))).has_value());
  // The terminating zero chunk is still absent, since the answer stays open for as long as the
  // tunnel may write.
  EXPECT_EQ(str(c->written()), std::string(kTunnelResponseHead) + "5\r\nworld\r\n");
  out.conn->Close();
  const std::string whole = std::string(kTunnelResponseHead) + "5\r\nworld\r\n0\r\n\r\n";
  // The last chunk goes out on a task of its own after Close, so the test looks for it for up to
  // about 5 s.
  for (int i = 0; i < 500 && str(c->written()) != whole; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(str(c->written()), whole);

  // A length of -1: the head has gone out already; then the connection is closed.
  auto bad = std::make_shared<sudokutest::memConn>(bytes(withBody("POST", "/stream", "/stream", "Content-Length: -1\r\n", "")));
  auto badOut = await(srv->HandleConn(bad));
  EXPECT_EQ(badOut.result, HandleDone);
  EXPECT_EQ(badOut.err.Text(), "invalid content-length");
  EXPECT_EQ(str(bad->written()), std::string(kTunnelResponseHead));
}

// ---- poll mode ----

std::string pollBody(std::string_view method, std::string_view target, std::string_view path, std::string_view body) {
  // The poll twin of withBody: `target` is what the request line shows, `path` what the token
  // signs, and the length is counted from the body.
  std::string r = request(method, target, "poll", tokenFor("poll", method, path));
  r.resize(r.size() - 2);
  return r + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(TunnelPoll, DownloadsAreBase64LinesAndAnIdlePollEndsWithAnEmptyOne) {
  auto srv = NewTunnelServer("poll", "", kKey, std::chrono::seconds(0), false, std::chrono::milliseconds(300), {},
                             nullptr);
  net::ConnPtr tunnel;
  // Opened by hand, because openSession sends a stream-mode request that a poll server would not
  // take.
  auto c0 = std::make_shared<sudokutest::memConn>(
      bytes(request("GET", "/session", "poll", tokenFor("poll", "GET", "/session"))));
  auto opened = await(srv->HandleConn(c0));
  ASSERT_EQ(opened.result, HandleStartTunnel);
  tunnel = opened.conn;
  const auto tok = bodyOf(str(c0->written())).substr(6);
  const std::string hello = "hello";
  auto wrote = start(tunnel->Write(bytesOf(hello)));
  auto c = std::make_shared<sudokutest::memConn>(
      bytes(request("GET", "/stream?token=" + tok, "poll", tokenFor("poll", "GET", "/stream"))));
  EXPECT_EQ(await(srv->HandleConn(c)).result, HandleDone);
  EXPECT_TRUE(wrote.get().has_value());
  // "hello" becomes the 8 base64 characters aGVsbG8= and a newline, hence the chunk size 9. After
  // 300 ms of silence comes a lone newline as a chunk of 1, then the zero chunk that ends the
  // body.
  EXPECT_EQ(str(c->written()), std::string(kTunnelResponseHead) + "9\r\naGVsbG8=\n\r\n1\r\n\n\r\n0\r\n\r\n");
  EXPECT_TRUE(srv->sessionHas(tok));

  // Uploads: lines decoded in order, blank ones skipped; a bad line stops after the lines before it.
  const std::string up = "/api/v1/upload?token=" + tok;
  auto push = [&](const std::string& body) {
    auto pc = std::make_shared<sudokutest::memConn>(bytes(pollBody("POST", up, "/api/v1/upload", body)));
    await(srv->HandleConn(pc));
    auto resp = str(pc->written());
    return resp.substr(0, resp.find("\r\n"));
  };
  auto six = readN(tunnel, 6);
  // Decodes to "abc" and "def": the spaces before the second line and the CR after it are dropped
  // as well as the blank line between them.
  EXPECT_EQ(push("YWJj\n\n  ZGVm\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(str(six.get()), "abcdef");
  auto three = readN(tunnel, 3);
  EXPECT_EQ(push("YWJj\n%%%\nZGVm\n"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(str(three.get()), "abc");
  // 1100000 bytes of lines of 16384 bytes each: the text is cut at 1048576, inside the 48th line, which then
  // fails to decode; the 47 before it arrive.
  const std::string line = EncodeBase64(std::string(16384, 'p'), Base64::Std) + "\n";
  std::string many;
  while (many.size() < 1100000) many += line;
  many.resize(1100000);
  // 16384 bytes make 21848 base64 characters, 21849 with the newline. 47 lines take 1026903 bytes
  // of the 1048576, and 21673 bytes of the 48th are left, so 47 times 16384, or 770048 bytes,
  // should arrive.
  const size_t whole = 1048576 / line.size();
  // Guards the test's own arithmetic: 21673 leaves 1 when divided by 4, so the cut line cannot be
  // valid base64. A line length that happened to cut on a multiple of 4 would decode and change
  // the outcome.
  ASSERT_NE((1048576 % line.size()) % 4, 0u);
  auto cut = readN(tunnel, whole * 16384);
  EXPECT_EQ(push(many), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(cut.get().size(), whole * 16384);

  auto unknown = std::make_shared<sudokutest::memConn>(
      bytes(pollBody("POST", "/api/v1/upload?token=nosuchsession", "/api/v1/upload", "YWJj\n")));
  await(srv->HandleConn(unknown));
  EXPECT_TRUE(str(unknown->written()).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_TRUE(str(unknown->written()).ends_with("forbidden"));
}

// ---- stream and poll modes, client and server ----

net::Task<Error> writeInPieces(net::ConnPtr c, Bytes data, size_t piece) {
  // The coroutine owns its connection and data as by-value parameters, so it can be started and
  // left running. It stops at the first failed write and returns that error; an empty Error means
  // the whole of the data was written.
  for (size_t off = 0; off < data.size(); off += piece) {
    auto n = std::min(piece, data.size() - off);
    auto r = co_await c->Write(std::as_bytes(std::span(data.data() + off, n)));
    if (!r) co_return r.error();
  }
  co_return Error();
}

// Runs the real client against the real server over loopback sockets, in both modes, with no
// scripted connection between them.
TEST(TunnelClientConn, StreamAndPollCarryBothDirectionsAndTheLastBytesBeforeTheClose) {
  for (const char* mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    auto srv = NewTunnelServer(mode, "", kKey, std::chrono::seconds(0), false, std::chrono::milliseconds(500), {},
                               nullptr);
    tunnelFront front(srv);
    TunnelDialOptions o;
    o.Mode = mode;
    o.AuthKey = kKey;
    o.DialContext = [](ContextPtr, std::string, std::string addr) -> net::Task<Result<net::ConnPtr>> {
      const HostPort to = *HostPort::Parse(addr);
      co_return co_await net::DialTCP(to);
    };
    auto c = await(DialTunnel(Context::Background(), "127.0.0.1:" + std::to_string(front.Port()), o));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto rec = front.WaitFor([](auto& r) { return r.tunnels.size() == 1; });
    ASSERT_EQ(rec.tunnels.size(), 1u);
    auto tunnel = rec.tunnels[0];

    // Up: 600 KB in 6 KB writes, batched into uploads; down: 1 MiB, streamed in chunks.
    const auto up = sudokutest::randomBytes(600000, 3), down = sudokutest::randomBytes(1 << 20, 4);
    // Readers are started before the writers in both directions, so that neither side waits for a
    // reader that has yet to begin.
    auto upGot = readN(tunnel, up.size());
    auto upSent = start(writeInPieces(*c, up, 6000));
    EXPECT_FALSE(upSent.get());
    EXPECT_EQ(upGot.get(), up);
    auto downGot = readN(*c, down.size());
    auto downSent = start(writeInPieces(tunnel, down, 65536));
    EXPECT_FALSE(downSent.get());
    EXPECT_EQ(downGot.get(), down);

    // Closed right after a write: those bytes arrive, then the session ends.
    const std::string last = "last bytes";
    auto lastGot = readN(tunnel, last.size());
    ASSERT_TRUE(await((*c)->Write(bytesOf(last))).has_value());
    (*c)->Close();
    EXPECT_EQ(str(lastGot.get()), last);
    // The client's close reaches the server through a request of its own, some time after Close
    // has returned, so the count is polled for up to about 5 s.
    for (int i = 0; i < 500 && srv->sessionCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(srv->sessionCount(), 0u);
    // After Close the client connection refuses writes itself.
    EXPECT_TRUE(await((*c)->Write(bytesOf(last))).error().Is(ErrClosedPipe()));
  }
}

TEST(TunnelClientConn, TheServerClosingItsEndEndsTheClientsConn) {
  // Without it the client would poll a finished session for as long as the conn lives.
  for (const char* mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    auto srv = NewTunnelServer(mode, "", kKey, std::chrono::seconds(0), false, std::chrono::milliseconds(500), {},
                               nullptr);
    tunnelFront front(srv);
    TunnelDialOptions o;
    o.Mode = mode;
    o.AuthKey = kKey;
    o.DialContext = [](ContextPtr, std::string, std::string addr) -> net::Task<Result<net::ConnPtr>> {
      const HostPort to = *HostPort::Parse(addr);
      co_return co_await net::DialTCP(to);
    };
    auto c = await(DialTunnel(Context::Background(), "127.0.0.1:" + std::to_string(front.Port()), o));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto rec = front.WaitFor([](auto& r) { return r.tunnels.size() == 1; });
    ASSERT_EQ(rec.tunnels.size(), 1u);
    const std::string bye = "bye";
    auto sent = start(rec.tunnels[0]->Write(bytesOf(bye)));
    std::vector<std::byte> buf(16);
    auto r = await((*c)->Read(buf));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(sent.get().has_value());
    // Closing removes the session from the table, so the client's next pull names an unknown
    // session and gets 403. The read below reports that status, which is how the client learns
    // that the tunnel is over.
    rec.tunnels[0]->Close();
    auto after = await((*c)->Read(buf));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().Text(), std::string(mode) + " pull bad status: 403 Forbidden");
    (*c)->Close();
  }
}

// ---- WebSocket mode ----

namespace tunnelws {

// Keeps every byte written through it.
class tapConn final : public net::Conn {
 public:
  explicit tapConn(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    {
      // The bytes are noted at the moment Write is called, before the inner connection takes them,
      // and the lock is dropped before the call is passed on.
      std::lock_guard lk(mu_);
      sent_.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return c_->Write(b);
  }
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  std::string sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  net::ConnPtr c_;
  // Writes come from the runtime's tasks while the test thread reads the copy, so both go through
  // this lock.
  std::mutex mu_;
  std::string sent_;
};

// Dials 127.0.0.1:port whatever it is asked for, keeping the address asked and a tap of the connection.
struct tapDial {
  explicit tapDial(int p) : port(p) {}
  int port = 0;
  std::mutex mu;
  std::vector<std::string> asked;
  std::shared_ptr<tapConn> last;
  TunnelDialFunc fn() {
    // The returned function captures `this`, so the tapDial must outlive the dials made with it.
    // The lock is taken after the last suspension point, `asked` grows with each successful dial,
    // and `last` holds the newest tap.
    return [this](ContextPtr, std::string, std::string addr) -> net::Task<Result<net::ConnPtr>> {
      const HostPort to(IP::V4(127, 0, 0, 1), uint16_t(port));
      auto c = co_await net::DialTCP(to);
      if (!c) co_return Fail(c.error());
      auto t = std::make_shared<tapConn>(*c);
      std::lock_guard lk(mu);
      asked.push_back(addr);
      last = t;
      co_return net::ConnPtr(t);
    };
  }
};

TEST(TunnelWS, DialTargetsAndHeaderHosts) {
  struct {
    std::string server;
    bool tls;
    std::string override_;
    std::string scheme, urlHost, dialAddr, serverName, headerHost;
  } cases[] = {
      {"wss://edge.example:8443", false, "", "wss", "edge.example:8443", "edge.example:8443", "edge.example",
       "edge.example:8443"},
      {" edge.example ", true, "", "wss", "edge.example:443", "edge.example:443", "edge.example", "edge.example"},
      {"edge.example", false, "", "ws", "edge.example:80", "edge.example:80", "edge.example", "edge.example"},
      {"[2001:db8::1]:443", true, "", "wss", "[2001:db8::1]:443", "[2001:db8::1]:443", "2001:db8::1", "[2001:db8::1]"},
      {"203.0.113.5:80", false, "cdn.example", "ws", "cdn.example:80", "203.0.113.5:80", "cdn.example", "cdn.example"},
      {"203.0.113.5:443", true, "cdn.example:9443", "wss", "cdn.example:9443", "203.0.113.5:9443", "cdn.example",
       "cdn.example:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.override_);
    auto t = normalizeWSDialTarget(c.server, c.tls, c.override_);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->scheme, c.scheme);
    EXPECT_EQ(t->urlHost, c.urlHost);
    EXPECT_EQ(t->dialAddr, c.dialAddr);
    EXPECT_EQ(t->serverName, c.serverName);
    // The Host header drops a port that is the default of the scheme, 80 or 443, and keeps others
    // such as 8443. An IPv6 address keeps its brackets here but loses them in the server name.
    EXPECT_EQ(canonicalHeaderHost(t->urlHost, t->scheme == "wss" ? "https" : "http"), c.headerHost);
  }
  // A bare IPv6 address is refused: without brackets its last colon cannot be told from the one
  // before a port.
  auto bad = normalizeWSDialTarget("2001:db8::1", true, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid server address \"2001:db8::1\": ")) << bad.error().Text();
  TunnelDialOptions none;
  none.Mode = "ws";
  EXPECT_EQ(await(DialTunnel(Context::Background(), "127.0.0.1:1", none)).error().Text(),
            "httpmask: DialContext is nil");
}

TEST(TunnelWS, UpgradeCarriesTheStreamTheTokenAndTheEarlyHandshake) {
  auto cfg = tunnelCfg();
  auto codec = newHTTPMaskEarlyCodecConfig(cfg, ClientAEADSeed(kKey));
  auto user = kipUserHashFromKey(kKey);
  auto eh = std::make_shared<const TunnelServerEarlyHandshake>(
      NewHTTPMaskServerEarlyHandshake(codec, {cfg.Table}, handshakeReplayAllow()));
  // A server in "auto" mode accepts the WebSocket request, with the path root written without
  // slashes this time.
  auto srv = NewTunnelServer("auto", "cdn", kKey, std::chrono::seconds(0), false, {}, {}, eh);
  tunnelFront front(srv);
  tapDial d(front.Port());
  TunnelDialOptions o;
  o.Mode = "ws";
  o.AuthKey = kKey;
  o.PathRoot = "cdn";
  o.HostOverride = "edge.example";
  o.DialContext = d.fn();

  {
    // Without an early handshake: the frames carry the bytes both ways, whole.
    auto c = await(DialTunnel(Context::Background(), "127.0.0.1:" + std::to_string(front.Port()), o));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto rec = front.WaitFor([](auto& r) { return r.tunnels.size() == 1; });
    ASSERT_EQ(rec.tunnels.size(), 1u);
    auto tunnel = rec.tunnels[0];
    const auto up = sudokutest::randomBytes(600000, 5), down = sudokutest::randomBytes(1 << 20, 6);
    auto upGot = readN(tunnel, up.size());
    EXPECT_FALSE(start(writeInPieces(*c, up, 6000)).get());
    EXPECT_EQ(upGot.get(), up);
    auto downGot = readN(*c, down.size());
    EXPECT_FALSE(start(writeInPieces(tunnel, down, 65536)).get());
    EXPECT_EQ(downGot.get(), down);

    // The request: rooted path, the override as Host, the token in the header and the query, no session.
    const std::string req = d.last->sent();
    EXPECT_TRUE(req.starts_with("GET /cdn/ws?auth=")) << req.substr(0, 200);
    const std::string port = std::to_string(front.Port());
    EXPECT_NE(req.find("\r\nHost: edge.example:" + port + "\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nX-Sudoku-Tunnel: ws\r\n"), std::string::npos);
    auto bearer = req.find("\r\nAuthorization: Bearer ");
    ASSERT_NE(bearer, std::string::npos);
    // 24 is the length of CRLF plus "Authorization: Bearer ", and the token takes the next 32
    // characters. In the request line it starts at 17, after "GET /cdn/ws?auth=".
    auto tok = req.substr(bearer + 24, 32);
    EXPECT_EQ(req.substr(17, 32), tok);
    // Verified against /ws: as with the other modes, the path root is not part of what the token
    // signs.
    EXPECT_TRUE(newTunnelAuth(kKey, std::chrono::seconds(0))
                    ->verifyValue(tok, "ws", "GET", "/ws", std::chrono::system_clock::now()));
    EXPECT_EQ(req.find("Connection: keep-alive"), std::string::npos);
    // The WebSocket itself is the tunnel, so no entry goes into the session table.
    EXPECT_EQ(srv->sessionCount(), 0u);
    EXPECT_EQ(d.asked.at(0), "127.0.0.1:" + port);  // the override moves the name, not the address

    // Closing sends close 1000: the server's read ends with it.
    auto closedRead = readN(tunnel, 1);
    (*c)->Close();
    // readN returns nothing when the stream ends before its one byte, so an empty result shows
    // that the close got through.
    EXPECT_TRUE(closedRead.get().empty());
  }

  // The early handshake: its message in "ed" after "auth", the reply in X-Sudoku-Early before the dial returns.
  auto client = NewHTTPMaskClientEarlyHandshake(codec, cfg.Table, cfg.Table->Hint(), true, user, kipSupportedFeatures);
  ASSERT_TRUE(client.has_value());
  o.EarlyHandshake = std::make_shared<ClientEarlyHandshake>(*client);
  auto c = await(DialTunnel(Context::Background(), "127.0.0.1:" + std::to_string(front.Port()), o));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE(o.EarlyHandshake->Ready());
  const std::string req = d.last->sent();
  auto line = req.substr(0, req.find("\r\n"));
  EXPECT_TRUE(line.starts_with("GET /cdn/ws?auth=")) << line;
  EXPECT_NE(line.find("&ed="), std::string::npos) << line;
  // Two, because the record still holds the tunnel of the first part.
  auto rec = front.WaitFor([](auto& r) { return r.tunnels.size() == 2; });
  ASSERT_EQ(rec.tunnels.size(), 2u);
  auto [hash, has] = EarlyHandshakeUserHash(rec.tunnels[1]);
  EXPECT_TRUE(has);
  EXPECT_EQ(hash, userHashHex(user));
  auto hs = await(ServerHandshake(rec.tunnels[1], &cfg));
  ASSERT_TRUE(hs.has_value());
  auto sent = start(WriteOpenTCP(**c, "example.org:443"));
  auto session = await(ReadServerSession(hs->Conn, &hs->Meta));
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  EXPECT_EQ(session->Target, "example.org:443");
  EXPECT_FALSE(sent.get());
  (*c)->Close();
}

// The default key matches the Sec-WebSocket-Accept value that ServerChecksTheUpgrade expects, so
// the two have to be changed together. Connection lists two values to show that Upgrade is found
// inside a list. Without `upgrade` three headers go, while the key stays.
std::string wsRequest(std::string_view method, std::string_view target, std::string_view token, bool upgrade = true,
                      std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t.example\r\nX-Sudoku-Tunnel: ws\r\n";
  if (upgrade) r += "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  r += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + std::string(token) + "\r\n";
  return r + "\r\n";
}

TEST(TunnelWS, ServerChecksTheUpgrade) {
  const std::string good = tokenFor("ws", "GET", "/ws");
  // The expected start of the answer also decides which result is checked: a case with " 101 "
  // must start a tunnel, the others must end in HandleDone.
  struct {
    const char* name;
    std::string req;
    std::string wantStart;  // of the answer; "101": the tunnel starts
  } cases[] = {
      {"an upgrade", wsRequest("GET", "/ws", good), "HTTP/1.1 101 Switching Protocols\r\n"},
      {"no Upgrade header", wsRequest("GET", "/ws", good, false), "HTTP/1.1 400 Bad Request\r\n"},
      {"a POST", wsRequest("POST", "/ws", tokenFor("ws", "POST", "/ws")), "HTTP/1.1 400 Bad Request\r\n"},
      {"a bad token", wsRequest("GET", "/ws", tokenFor("stream", "GET", "/ws")), "HTTP/1.1 404 Not Found\r\n"},
      {"another path", wsRequest("GET", "/stream", good), "HTTP/1.1 404 Not Found\r\n"},
      {"a key that is no 16 bytes", wsRequest("GET", "/ws", good, true, "c2hvcnQ="), "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so nothing carries over from the one before.
    auto srv = NewTunnelServer("ws", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
    auto conn = std::make_shared<sudokutest::memConn>(bytes(c.req));
    auto out = await(srv->HandleConn(conn));
    auto answer = str(conn->written());
    EXPECT_TRUE(answer.starts_with(c.wantStart)) << answer;
    if (c.wantStart.find(" 101 ") != std::string::npos) {
      EXPECT_EQ(out.result, HandleStartTunnel);
      EXPECT_NE(answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(out.result, HandleDone);
    }
  }
  // With a fallback the refusals before the upgrade go there with every byte; a stream listener refuses ws.
  auto fallback = NewTunnelServer("ws", "", kKey, std::chrono::seconds(0), true, {}, {}, nullptr);
  const std::string bad = wsRequest("GET", "/ws", "nope");
  auto out = await(fallback->HandleConn(std::make_shared<sudokutest::memConn>(bytes(bad))));
  ASSERT_EQ(out.result, HandlePassThrough);
  auto* pb = dynamic_cast<httpmask::preBufferedConn*>(out.conn.get());
  ASSERT_NE(pb, nullptr);
  EXPECT_TRUE(pb->IsHTTPMaskRejected());
  // The recorded bytes equal the request exactly, so the fallback can be given it as if the tunnel
  // server had never read it.
  EXPECT_EQ(str(*pb->GetBufferedAndRecorded()), bad);
  auto stream = NewTunnelServer("stream", "", kKey, std::chrono::seconds(0), false, {}, {}, nullptr);
  // The same token opened a tunnel on the ws server above, so here the server's mode is what
  // refuses it.
  auto conn = std::make_shared<sudokutest::memConn>(bytes(wsRequest("GET", "/ws", good)));
  await(stream->HandleConn(conn));
  EXPECT_TRUE(str(conn->written()).starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(TunnelWS, TheDialFailsOnARefusalOrABadEarlyReply) {
  // Atomic because the test thread switches it while the server's handler reads it.
  std::atomic<int> mode{0};
  http::testing::TestServer srv("127.0.0.1", [&](const http::testing::ServerRequest& r) {
    http::testing::ServerResponse resp;
    if (mode == 0) {
      resp.result(boost::beast::http::status::forbidden);
      resp.body() = "no";
      return resp;
    }
    resp.result(boost::beast::http::status::switching_protocols);
    resp.set("Upgrade", "websocket");
    resp.set("Connection", "Upgrade");
    // The accept value is computed from the client's own key, so the upgrade is in order and the
    // early reply is the one thing wrong with this answer.
    resp.set("Sec-WebSocket-Accept", net::GetWebSocketSecAccept(std::string(r["Sec-WebSocket-Key"])));
    resp.set("X-Sudoku-Early", "%%not base64%%");
    return resp;
  });
  tapDial d(srv.Port());
  TunnelDialOptions o;
  o.Mode = "ws";
  o.DialContext = d.fn();
  // Port 1 is just the address asked for; tapDial connects to the test server whatever it is
  // given.
  auto refused = await(DialTunnel(Context::Background(), "127.0.0.1:1", o));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "websocket: bad handshake status: 403 Forbidden");
  // Without a key there is no token anywhere.
  EXPECT_EQ(d.last->sent().find("auth"), std::string::npos);
  EXPECT_EQ(d.last->sent().find("Authorization"), std::string::npos);

  mode = 1;
  auto handled = std::make_shared<std::atomic<int>>(0);
  o.EarlyHandshake = std::make_shared<ClientEarlyHandshake>();
  o.EarlyHandshake->RequestPayload = {1, 2, 3};
  // Counts its calls. It must stay at 0, since a reply that is not base64 has to fail the dial
  // before there is anything to hand over.
  o.EarlyHandshake->HandleResponse = [handled](std::span<const uint8_t>) -> Error {
    ++*handled;
    return {};
  };
  auto badEarly = await(DialTunnel(Context::Background(), "127.0.0.1:1", o));
  ASSERT_FALSE(badEarly.has_value());
  EXPECT_EQ(*handled, 0);
  // The bytes 1, 2, 3 encode to AQID. With no key there is no "auth" parameter, so "ed" comes
  // first in the query.
  EXPECT_NE(d.last->sent().find("GET /ws?ed=AQID HTTP/1.1\r\n"), std::string::npos);
}

// Frames as a peer writes them: FIN, opcode, a short payload, masked with key 0x01020304 when `masked`.
std::string frame(uint8_t op, std::string_view payload, bool masked) {
  // The payload must stay below 126 bytes, since the length is written straight into the 7 bits
  // beside the mask flag. Masking XORs byte i with key byte i mod 4: 'a', 0x61, goes out as 0x60
  // under the first key byte.
  std::string f;
  f += char(0x80 | op);
  f += char((masked ? 0x80 : 0) | payload.size());
  const uint8_t key[4] = {1, 2, 3, 4};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += masked ? char(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

TEST(TunnelWS, ThePeersPingIsAnsweredMidReadAndItsCloseEndsTheStream) {
  // An empty binary frame between them carries nothing and ends nothing.
  const std::string in = frame(0x2, "ab", true) + frame(0x9, "hi", true) + frame(0x2, "", true) +
                         frame(0xA, "x", true) + frame(0x2, "cd", true) + frame(0x8, "\x03\xe8", true);
  auto raw = std::make_shared<sudokutest::memConn>(bytes(in), 3);
  // Control frames lie between the two data frames, so the reader has to answer or skip them and
  // go on until data or the close arrives.
  auto ws = newWSStreamConn(raw, wsSide::server);
  auto got = sudokutest::readAll(*ws, 64);
  EXPECT_EQ(str(got.first), "abcd");
  // The peer's close ends the stream with an error that is not ErrEOF, so a caller can tell it
  // from a plain end of the connection.
  EXPECT_FALSE(got.second.Is(ErrEOF())) << got.second.Text();
  // The pong carries the ping's payload, the pong is ignored, the close is answered; the server never masks.
  EXPECT_EQ(str(raw->written()), frame(0xA, "hi", false) + frame(0x8, "\x03\xe8", false));

  auto out = std::make_shared<sudokutest::memConn>();
  auto client = newWSStreamConn(out, wsSide::client);
  // An empty write still sends a frame, with length 0, so the peer can see it.
  ASSERT_EQ(*await(client->Write({})), 0u);
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_EQ(str(out->writes[0]).substr(0, 2), std::string("\x82\x80", 2));  // an empty, masked binary frame
  client->Close();
  // The close frame is sent after Close has returned, so the test waits for the second write for
  // up to about 5 s.
  for (int i = 0; i < 500 && out->writes.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(out->writes.size(), 2u);
  auto closeFrame = str(out->writes[1]);
  // Two header bytes, four bytes of mask key and the two-byte close code. Bytes 6 and 7 are
  // unmasked with key bytes 2 and 3 of the frame and give 0x03E8, which is 1000.
  ASSERT_EQ(closeFrame.size(), 8u);
  EXPECT_EQ(closeFrame.substr(0, 2), std::string("\x88\x82", 2));
  EXPECT_EQ(uint8_t(closeFrame[6] ^ closeFrame[2]), 0x03);
  EXPECT_EQ(uint8_t(closeFrame[7] ^ closeFrame[3]), 0xE8);
}

}  // namespace tunnelws

}  // namespace tunnelsrv
