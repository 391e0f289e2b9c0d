/*
 * Runs chunked bodies through the decoder alone and then through HTTP/1.1 connections on loopback.
 * The table test gives the decoder the same input whole and in small pieces and expects one
 * outcome. The socket tests talk to an echo handler whose answer holds the content length and the
 * body or read error, so the client side can check what the handler saw. The last test runs its
 * own accept loop and checks how connections end once the shutdown context is cancelled.
 */
#include "korvel/component/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <thread>

#include "korvel/common/base/chan.h"
#include "korvel/component/http/chunked.h"
#include "tests/korvel/transport/vmess/ws_support.h"

namespace korvel::http {
namespace {

using namespace std::string_literals;
using transporttest::dialTCP;
using transporttest::OwnServer;
using transporttest::randomBytes;
using transporttest::readHead;
using transporttest::readN;
using transporttest::sendAll;
using transporttest::start;

struct decoded {
  std::string body;
  std::string err;  // empty when the coding held
  bool done = false;
  size_t consumed = 0;
};

// Feeds at most `piece` new bytes at a time (all at once for 0), into an output of `room` bytes.
decoded decode(std::string_view in, size_t piece, size_t room = 5) {
  ChunkedDecoder d;
  decoded out;
  // With the default five bytes, a ten-byte chunk cannot come out in one call even when the input
  // is given whole, so a full output is tested too.
  std::string buf(room, '\0');
  size_t off = 0;
  while (off < in.size() && !d.Done() && !d.Err()) {
    // The window starts at the first unconsumed byte, so input the decoder left is offered again.
    // With piece 3 and off 4 it covers bytes 4 to 6, or fewer at the end of the input.
    size_t end = piece == 0 ? in.size() : std::min(in.size(), off + piece);
    auto in_ = std::as_bytes(std::span(in.data() + off, end - off));
    auto st = d.Decode(in_, std::as_writable_bytes(std::span(buf)));
    out.body.append(buf.data(), st.produced);
    off += st.consumed;
    // A call that neither takes nor gives anything would repeat forever on the same window.
    // Leaving here keeps done false and, without a decoder error, err empty.
    if (st.consumed == 0 && st.produced == 0) break;
  }
  out.err = d.Err() ? d.Err().Text() : "";
  out.done = d.Done();
  out.consumed = off;
  return out;
}

TEST(ChunkedDecoder, BodiesWholeAndSplitAlike) {
  const std::string longExt = "5;" + std::string(kMaxChunkLineBytes, 'a') + "\r\nhello\r\n0\r\n\r\n";
  const std::string bigTrailer = "0\r\nX: " + std::string(kMaxTrailerBytes, 'v') + "\r\n\r\n";
  // A cut body and a malformed one both have done false, but only the malformed one has an error
  // text. The size limit is met from both sides: 7fffffffffffffff is 2^63-1 and is taken,
  // 8000000000000000 is 2^63 and is refused, and a 1 with sixteen zeros is 2^64, which would wrap
  // to 0 in 64 bits. The s suffix on the control byte row keeps what follows the NUL.
  struct tc {
    std::string name, in, body, err;
    bool done;
    std::string rest = "";  // what an ended body leaves untaken
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", "", true},
      {"several", "3\r\nabc\r\n4\r\ndefg\r\n1\r\nh\r\n0\r\n\r\n", "abcdefgh", "", true},
      {"empty body", "0\r\n\r\n", "", "", true},
      {"hex and leading zeros", "000A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n", "0123456789abcdefghijk", "",
       true},
      {"extensions", "5;name=val\r\nhello\r\n2 ; a = \"q;\\\"x\" ;b\r\n!!\r\n0;last\r\n\r\n", "hello!!", "", true},
      {"trailers", "2\r\nhi\r\n0\r\nX-Sum: 12\r\nOther:\ttwo words \r\n\r\n", "hi", "", true},
      {"stops at its end", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "hi", "", true, "GET / HTTP/1.1\r\n\r\n"},
      {"cut in the data", "5\r\nhel", "hel", "", false},
      {"cut in a size line", "5\r\nhello\r\n1", "hello", "", false},
      {"largest size", "7fffffffffffffff\r\nabc", "abc", "", false},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", "", "http: malformed chunked encoding", false},
      {"bare LF after the last chunk", "0\r\n\n", "", "http: malformed chunked encoding", false},
      {"no CR LF after the data", "5\r\nhelloX\r\n0\r\n\r\n", "hello", "http: malformed chunked encoding", false},
      {"LF alone after the data", "5\r\nhello\n0\r\n\r\n", "hello", "http: malformed chunked encoding", false},
      {"CR inside the size line", "5\r\r\nhello\r\n", "", "http: invalid chunk extension", false},
      {"no digits", "\r\nhello\r\n", "", "http: invalid chunk size line", false},
      {"not hex", "g\r\n", "", "http: invalid chunk size line", false},
      {"leading blank", " 5\r\nhello\r\n", "", "http: invalid chunk size line", false},
      {"negative", "-5\r\nhello\r\n", "", "http: invalid chunk size line", false},
      {"0x prefix", "0x5\r\nhello\r\n", "", "http: invalid chunk extension", false},
      {"junk after the size", "5 x\r\nhello\r\n", "", "http: invalid chunk extension", false},
      {"extension without a name", "5;\r\nhello\r\n", "", "http: invalid chunk extension", false},
      {"extension without a value", "5;a=\r\nhello\r\n", "", "http: invalid chunk extension", false},
      {"unterminated quote", "5;a=\"open\r\nhello\r\n", "", "http: invalid chunk extension", false},
      {"size over 2^63", "8000000000000000\r\n", "", "http: chunk size too large", false},
      {"many digits", "1" + std::string(16, '0') + "\r\n", "", "http: chunk size too large", false},
      {"size line too long", longExt, "", "http: chunk size line too long", false},
      {"endless size line", "5" + std::string(kMaxChunkLineBytes, ';'), "", "http: chunk size line too long", false},
      {"trailer without colon", "0\r\nNoColon\r\n\r\n", "", "http: invalid trailer field", false},
      {"trailer with an empty name", "0\r\n: v\r\n\r\n", "", "http: invalid trailer field", false},
      {"folded trailer", "0\r\nA: b\r\n c\r\n\r\n", "", "http: invalid trailer field", false},
      {"control byte in a trailer", "0\r\nA: b\0c\r\n\r\n"s, "", "http: invalid trailer field", false},
      {"trailers too large", bigTrailer, "", "http: chunked trailer too large", false},
  };
  for (const auto& c : cases) {
    // Where a piece ends must not show in the result. Single bytes put a break between CR and LF,
    // and threes move the breaks through size lines and data.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      auto got = decode(c.in, piece);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.err, c.err);
      EXPECT_EQ(got.done, c.done);
      if (c.done) {
        // The decoder has to stop right after the final CR LF: in the row with a GET behind the
        // body, consumed is 12 and the request text remains.
        EXPECT_EQ(c.in.substr(got.consumed), c.rest);
      }
    }
  }
}

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Answers with what the body held: "<content length>|<body>", or "<content length>|error: <text>"; /skip reads
// nothing of it.
struct echoServer {
  // Declared ahead of srv, so it exists before the server can run the handler and is destroyed
  // after the server is gone.
  std::atomic<int> requests{0};
  OwnServer srv{[this](ResponseWriter& w, ServerRequest& r) -> Task<void> {
    ++requests;
    std::string got = std::to_string(r.ContentLength) + "|";
    if (r.Path != "/skip") {
      std::byte b[7];
      for (;;) {
        auto n = co_await r.Body->Read(b);
        if (!n) {
          if (!n.error().Is(ErrEOF())) got += "error: " + n.error().Text();
          break;
        }
        got.append(reinterpret_cast<const char*>(b), *n);
      }
    }
    w.WriteHeader(200);
    co_await w.Write(bytes(got));
  }};
};

struct response {
  std::string head, body;
};

response readResponse(const net::ConnPtr& c) {
  response r;
  r.head = readHead(c);
  auto at = r.head.find("Content-Length: ");
  // Reading by count leaves a following response in the socket for the next call. The 16 skips
  // "Content-Length: ", and stoul stops at the CR after the digits.
  if (at != std::string::npos) r.body = readN(c, std::stoul(r.head.substr(at + 16)));
  return r;
}

bool closedByPeer(const net::ConnPtr& c) { return readN(c, 1).empty(); }

TEST(ServerChunked, KeepsTheConnectionAfterAChunkedBody) {
  echoServer s;
  auto c = dialTCP(s.srv.Addr());
  // Both requests in one write: the chunked reader must leave the second one's bytes alone.
  sendAll(c,
          "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "6\r\nhello \r\n5;ext=1\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n"
          "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto first = readResponse(c);
  EXPECT_TRUE(first.head.starts_with("HTTP/1.1 200 OK\r\n")) << first.head;
  EXPECT_EQ(first.body, "-1|hello world");
  EXPECT_EQ(readResponse(c).body, "3|abc");
  // And once more after a body that came in pieces.
  sendAll(c, "POST /c HTTP/1.1\r\nHost: x\r\ntransfer-encoding:  Chunked \r\n\r\n3\r\n");
  sendAll(c, "xyz\r");
  sendAll(c, "\n0\r\n\r\n");
  EXPECT_EQ(readResponse(c).body, "-1|xyz");
  EXPECT_EQ(s.requests, 3);
}

TEST(ServerChunked, MalformedBodyFailsTheRequestWith400) {
  // The bodies break the coding after the data, in the size digits, at the end of a size line and
  // in a trailer. The GET behind them must not be served, because where the next request starts is
  // no longer known.
  for (std::string body : {"5\r\nhelloXX", "zz\r\n", "5\nhello\r\n0\r\n\r\n", "0\r\nbad trailer\r\n\r\n"}) {
    SCOPED_TRACE(body);
    echoServer s;
    auto c = dialTCP(s.srv.Addr());
    sendAll(c, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                   "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = readResponse(c);
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r.head;
    EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
    // The handler still calls WriteHeader(200) and writes its echo after the failed read, so this
    // text shows that the server's own answer took their place.
    EXPECT_EQ(r.body, "400 Bad Request");
    EXPECT_TRUE(closedByPeer(c));
    EXPECT_EQ(s.requests, 1);
  }
}

TEST(ServerChunked, UnreadOrCutBodyEndsTheConnection) {
  echoServer s;
  auto c = dialTCP(s.srv.Addr());
  sendAll(c, "POST /skip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  // The body arrives complete but the handler leaves it unread, so the connection ends and those
  // bytes are not taken for a next request.
  EXPECT_EQ(readResponse(c).body, "-1|");
  EXPECT_TRUE(closedByPeer(c));

  // The peer ends inside the body: the handler sees the cut, nothing more is served.
  auto d = dialTCP(s.srv.Addr());
  sendAll(d, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
  // Only the sending side is shut, so the server sees the end of input while its answer can still
  // come back.
  d->CloseWrite();
  auto r = readResponse(d);
  EXPECT_EQ(r.body, "-1|helerror: unexpected EOF");
  EXPECT_TRUE(closedByPeer(d));
}

TEST(ServerChunked, OtherTransferCodingsGet501) {
  // Chunked is refused too when another coding or a second chunked stands in the list, and the
  // handler must not run at all.
  for (std::string te : {"gzip", "gzip, chunked", "chunked, chunked"}) {
    SCOPED_TRACE(te);
    echoServer s;
    auto c = dialTCP(s.srv.Addr());
    sendAll(c, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_TRUE(readHead(c).starts_with("HTTP/1.1 501 Not Implemented\r\n"));
    EXPECT_TRUE(closedByPeer(c));
    EXPECT_EQ(s.requests, 0);
  }
}

TEST(ServerChunked, ExpectContinueIsAnsweredOnTheFirstRead) {
  echoServer s;
  auto c = dialTCP(s.srv.Addr());
  sendAll(c, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  // The client holds the body back until this arrives, while the handler waits in its first read;
  // without the interim answer both would wait.
  EXPECT_EQ(readHead(c), "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(c, "4\r\nbody\r\n0\r\n\r\n");
  auto r = readResponse(c);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << r.head;
  EXPECT_EQ(r.body, "-1|body");
  // Not when the handler does not read the body.
  sendAll(c, "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(readResponse(c).head.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(ServerChunked, CurlPostsAChunkedBody) {
  echoServer s;
  auto dir = std::filesystem::temp_directory_path() / ("chunked-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Several of curl's upload chunks, read back seven bytes at a time (each read costs the sanitizer build about
  // 0.2 ms: a whole MiB needed more than curl's 20 s on a loaded machine).
  auto data = randomBytes(256 << 10, 11);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before curl opens it.
  std::ofstream(dir / "in.bin", std::ios::binary) << data;
  // --data-binary keeps curl from stripping line ends. At seven bytes a read, 262144 bytes take at
  // least 37450 reads, about 7.5 s at 0.2 ms each, well inside the limit.
  std::string cmd = "curl -sS --max-time 60 -H 'Transfer-Encoding: chunked' --data-binary @" + (dir / "in.bin").string() +
                    " -o " + (dir / "out.bin").string() + " http://" + s.srv.Addr() + "/up";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream got(dir / "out.bin", std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(got)), {});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out.starts_with("-1|")) << out.substr(0, 80);
  EXPECT_TRUE(out.substr(3) == data) << "echoed " << out.size() - 3 << " bytes";
}

// The peer closed c well before readN's own limit would have ended the read.
bool closedSoon(const net::ConnPtr& c) {
  // An empty read can also mean that the wait ran out. The limit is 20 s and only an end within 10
  // s counts, so a connection left open fails.
  const auto t0 = std::chrono::steady_clock::now();
  const bool closed = readN(c, 1, std::chrono::seconds(20)).empty();
  return closed && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10);
}

TEST(ServerShutdown, IdleConnectionsCloseAtOnceAndARequestInProgressFinishes) {
  auto [stopCtx, stop] = Context::WithCancel(Context::Background());
  Chan<int> release{1};
  std::atomic<bool> slowIn{false};
  Handler h = [&](ResponseWriter& w, ServerRequest& r) -> Task<void> {
    if (r.Path == "/slow") {
      // The flag goes up before the wait, so once the test sees it the request is in progress and
      // stays so until release has a value.
      slowIn = true;
      co_await release.Recv();
    }
    co_await w.Write(bytes("done"));
  };
  auto l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  ServerOptions so;
  so.Shutdown = stopCtx;
  // The lambda captures nothing and takes copies: the closure is a temporary that dies with this
  // statement while its coroutine runs on, and parameters live in the coroutine frame where
  // captures would not.
  auto loop = start([](net::ListenerPtr l, Handler h, ServerOptions so) -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(ServeConn(*c, h, so));
    }
  }(l, h, so));
  const std::string addr = "127.0.0.1:" + std::to_string(l->Addr().Port());
  auto idle = dialTCP(addr);
  sendAll(idle, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readResponse(idle).body, "done");
  auto busy = dialTCP(addr);
  sendAll(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 1000 && !slowIn; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(slowIn);

  stop();
  // Checked while /slow is still held, which shows that the idle connection does not wait for the
  // busy one.
  EXPECT_TRUE(closedSoon(idle));
  release.TrySend(0);
  auto r = readResponse(busy);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200 OK\r\n")) << r.head;
  EXPECT_EQ(r.body, "done");
  EXPECT_TRUE(closedSoon(busy));
  // A connection that comes in after the shutdown is served nothing.
  auto after = dialTCP(addr);
  EXPECT_TRUE(closedSoon(after));
  // Closing the listener makes the pending Accept fail, which is the loop's way out; without it
  // the wait would hang.
  l->Close();
  loop.wait();
}

}  // namespace
}  // namespace korvel::http
