// The server handler driven by curl and by raw requests: the routes, padding, limits, ordering of posts,
// sessions and their end, Host matching and the session cap.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "tests/korvel/transport/xhttp/support.h"
#include "tests/support/shell.h"

namespace korvel::xhttp {
namespace {

using testsupport::sh;

// 150 characters lie inside the accepted 100 to 1000, so a request carrying this gets past the
// padding check. Tests of the check itself pass their own query instead.
const std::string kPad = "?x_padding=" + std::string(150, 'X');

// "<code>|<body>" and the response head of a curl run.
struct Reply {
  std::string code, body, head;
};
// The arguments go to a shell unescaped, so callers quote them. The status is printed after the
// body behind a '|', as in "ping|200", and the split is made at the last bar so that a body may
// contain one. A later --max-time in the arguments overrides the 20 seconds.
Reply curl(const std::string& args) {
  // Atomic because one test runs curl on two threads at once; with the process id it gives each
  // run its own head file.
  static std::atomic<int> n{0};
  const std::string head =
      ::testing::TempDir() + "/xhttp_head" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".txt";
  auto out = sh("curl -s --max-time 20 -D " + head + " -w '|%{http_code}' " + args).out;
  Reply r;
  auto bar = out.rfind('|');
  r.body = out.substr(0, bar);
  r.code = out.substr(bar + 1);
  r.head = sh("cat " + head).out;
  std::remove(head.c_str());
  return r;
}

struct Server : EchoServer {
  explicit Server(Config c = base(), ServerOptions o = {}) : EchoServer(std::move(c), o) {}
  static Config base() {
    Config c;
    c.Path = "/abc";
    return c;
  }
  std::string url(const std::string& path, const std::string& query = kPad) const {
    // The single quotes keep the shell from treating the '?' as a pattern.
    return "'http://" + srv.Addr() + path + query + "'";
  }
};

TEST(XhttpServer, DownloadGetsPostsInOrder) {
  Server s;
  Reply down;
  std::thread t([&] {
    // The download does not end by itself, so --max-time cuts it off after 3 seconds. Its padding
    // travels in the Referer, hence the empty query.
    down = curl("-N --max-time 3 -H 'Referer: http://x/abc/?x_padding=" + std::string(150, 'X') + "' " +
                s.url("/abc/s1", ""));
  });
  // The posts come before or after the download: the queue holds them either way.
  EXPECT_EQ(curl("--data-binary world " + s.url("/abc/s1/1")).code, "200");
  EXPECT_EQ(curl("--data-binary 'hello ' " + s.url("/abc/s1/0")).code, "200");
  // The thread writes the reply, so it may be read only after the join. Post 1 was sent before
  // post 0, yet the echo must be "hello world".
  t.join();
  EXPECT_EQ(down.body, "hello world");
  EXPECT_NE(down.head.find("Content-Type: text/event-stream"), std::string::npos) << down.head;
  EXPECT_NE(down.head.find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_EQ(s.conns(), 1);
}

TEST(XhttpServer, RefusalsByTable) {
  Server s;
  const std::string pid = std::to_string(::getpid());
  const std::string big = ::testing::TempDir() + "/xhttp_big" + pid + ".bin";
  const std::string exact = ::testing::TempDir() + "/xhttp_exact" + pid + ".bin";
  // One byte over the body limit and exactly at it.
  sh("head -c 1000001 /dev/zero > " + big + "; head -c 1000000 /dev/zero > " + exact);
  struct Case {
    std::string args, code, body;
  };
  // A GET needs a session id and no sequence number, so "/abc/" and "/abc/s/3" are both unknown
  // pages. "/abcd/s" shows that the base must match as a whole segment. OPTIONS is answered even
  // without padding.
  for (const auto& tc : std::vector<Case>{
           {"-X POST " + s.url("/abc/s/0", "?x_padding=" + std::string(99, 'X')), "400", "invalid xpadding\n"},
           {"-X POST " + s.url("/abc/s/0", "?x_padding=" + std::string(1001, 'X')), "400", "invalid xpadding\n"},
           {"--data-binary @" + big + " " + s.url("/abc/s/0"), "413", "body too large\n"},
           {"--data-binary @" + exact + " " + s.url("/abc/s/1"), "200", ""},
           {"--data-binary x " + s.url("/abc/s/-1"), "400", "invalid xhttp seq\n"},
           {s.url("/abc/"), "404", "404 page not found\n"},
           {s.url("/abc/s/3"), "404", "404 page not found\n"},
           {s.url("/abcd/s"), "404", "404 page not found\n"},
           {"-X OPTIONS " + s.url("/abc/s", ""), "200", ""},
       }) {
    SCOPED_TRACE(tc.args);
    auto r = curl(tc.args);
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(r.body, tc.body);
    // Refusals carry the padding and cross-origin headers as well; only the 404 replies are left
    // out of this check.
    if (tc.code != "404") {
      EXPECT_NE(r.head.find("X-Padding: XXX"), std::string::npos) << r.head;
      EXPECT_NE(r.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << r.head;
    }
  }
  // One post was accepted, but without a download no connection is handed on.
  EXPECT_EQ(s.conns(), 0);
}

TEST(XhttpServer, StreamOneOverPriorKnowledgeHTTP2AndHostMatching) {
  Config c = Server::base();
  c.Host = "example.com";
  Server s(c);
  // The Host is matched without regard to case or port. No session id in the path means that
  // upload and response share this one request.
  auto r = curl("--http2-prior-knowledge -H 'Host: EXAMPLE.COM:8443' --data-binary ping " + s.url("/abc/"));
  EXPECT_EQ(r.code, "200");
  EXPECT_EQ(r.body, "ping");
  // HTTP/2 sends header names in lowercase, so the search is for that form.
  EXPECT_EQ(r.head.find("content-type"), std::string::npos) << r.head;
  EXPECT_EQ(curl("-H 'Host: other.com' --data-binary ping " + s.url("/abc/")).code, "404");

  Config m = Server::base();
  // A server fixed to one mode answers the others like an unknown page.
  m.Mode = "packet-up";
  Server p(m);
  EXPECT_EQ(curl("--data-binary ping " + p.url("/abc/")).code, "404");
}

// A stream-up upload that stays open: a raw chunked POST.
net::ConnPtr openUpload(const Server& s, const std::string& sid) {
  auto c = dialTCP(s.srv.Addr());
  // The five-byte chunk is not followed by the closing zero-size chunk, so the server sees a body
  // that is still running.
  sendAll(c, "POST /abc/" + sid + kPad + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  return c;
}

TEST(XhttpServer, SecondStreamUpAndPostAgainstAStream) {
  Server s;
  auto up = openUpload(s, "su");
  auto head = readHead(up);
  EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  // Without a sequence number this is a second stream for the same session and gets 409. The
  // numbered post below meets the same queue error but is answered with 500.
  auto second = curl("-H 'Transfer-Encoding: chunked' --data-binary x " + s.url("/abc/su"));
  EXPECT_EQ(second.code, "409");
  EXPECT_EQ(second.body, "uploadQueue.reader already exists\n");
  auto post = curl("--data-binary x " + s.url("/abc/su/0"));
  EXPECT_EQ(post.code, "500");
  EXPECT_EQ(post.body, "uploadQueue.reader already exists\n");
  up->Close();
}

TEST(XhttpServer, SessionWithoutDownloadExpiresAndTheCap) {
  ServerOptions o;
  o.SessionTimeout = std::chrono::milliseconds(300);
  // Sessions "e" and "f" fill the cap. The second post to "e" joins its existing session and does
  // not count again, so "g" is the first to be refused.
  o.MaxUnconnectedSessions = 2;
  Server s(Server::base(), o);
  EXPECT_EQ(curl("--data-binary a " + s.url("/abc/e/0")).code, "200");
  EXPECT_EQ(curl("--data-binary b " + s.url("/abc/e/1")).code, "200");
  EXPECT_EQ(curl("--data-binary x " + s.url("/abc/f/0")).code, "200");
  auto cap = curl("--data-binary x " + s.url("/abc/g/0"));
  EXPECT_EQ(cap.code, "503");
  EXPECT_EQ(cap.body, "too many xhttp sessions\n");
  // Gone after its time: the same id starts over with an empty queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(curl("--data-binary c " + s.url("/abc/e/0")).code, "200");
  // Had the old session survived, its "a" and "b" would come first; "c" alone proves that the
  // queue is new.
  auto down = curl("-N --max-time 2 " + s.url("/abc/e"));
  EXPECT_EQ(down.body, "c");
}

}  // namespace
}  // namespace korvel::xhttp
