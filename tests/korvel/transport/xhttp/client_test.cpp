// The client against scripted servers: bad statuses, the batching of packet-up posts, a hung final post, the
// reuse of transports counted by TCP accepts, and download settings to a second address.
#include <gtest/gtest.h>

#include "korvel/common/base/first_of.h"
#include "tests/korvel/transport/xhttp/support.h"

namespace korvel::xhttp {
namespace {

using namespace std::chrono;

// Answers downloads with downloadStatus (200: a stream held open until the request ends) and records every
// post; posts get postStatus, or never an answer while hang is set.
struct Scripted : std::enable_shared_from_this<Scripted> {
  struct Post {
    std::string path, body;
    steady_clock::time_point at;
  };
  int downloadStatus = 200;
  int postStatus = 200;
  std::atomic<bool> hang{false};
  std::mutex mu;
  std::vector<Post> posts;
  std::vector<steady_clock::time_point> ended;  // when hung posts were given up by the client

  std::vector<Post> Posts() {
    std::lock_guard lk(mu);
    return posts;
  }
  // Waits until n posts came (at most 10 s).
  bool WaitPosts(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Posts().size() >= n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  static http::Handler handler(std::shared_ptr<Scripted> self) {
    return [self](http::ResponseWriter& w, http::ServerRequest& r) -> net::Task<void> {
      return self->serve(w, r);
    };
  }
  net::Task<void> serve(http::ResponseWriter& w, http::ServerRequest& r) {
    auto keep = shared_from_this();
    {
      if (r.Method == "GET") {
        w.WriteHeader(downloadStatus);
        co_await w.Flush();
        if (downloadStatus == 200 && r.Done) co_await r.Done->Wait();
        co_return;
      }
      std::string body, buf(65536, '\0');
      for (;;) {
        auto n = co_await r.Body->Read(std::as_writable_bytes(std::span(buf)));
        if (!n) break;
        body.append(buf.data(), *n);
      }
      {
        std::lock_guard lk(mu);
        posts.push_back(Post{r.Path, std::move(body), steady_clock::now()});
      }
      if (hang) {
        if (r.Done) co_await r.Done->Wait();
        std::lock_guard lk(mu);
        ended.push_back(steady_clock::now());
        co_return;
      }
      w.WriteHeader(postStatus);
    };
  }
};

// The script is shared with the handler: exchanges may still run after the server object is gone.
struct ScriptedServer {
  ScriptedServer() : scriptPtr(std::make_shared<Scripted>()), script(*scriptPtr), srv(scriptPtr->handler(scriptPtr)) {}
  std::shared_ptr<Scripted> scriptPtr;
  Scripted& script;
  OwnServer srv;
};

std::shared_ptr<Config> packetUp(const std::string& host) {
  auto c = std::make_shared<Config>();
  c->Host = host;
  c->Mode = "packet-up";
  c->ScMinPostsIntervalMs = "50";
  return c;
}

TEST(XhttpClient, BadStatusesSurface) {
  {
    ScriptedServer s;
    s.script.postStatus = 500;
    auto client = clientTo(packetUp(s.srv.Addr()), s.srv.Addr(), "h2");
    auto c = await(client->Dial(Context::Background()));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(await((*c)->Write(bytesOf("x"))));
    ASSERT_TRUE(s.script.WaitPosts(1));
    // The failed post is recorded once its answer is in; the next write sees it.
    Result<size_t> w;
    for (int i = 0; i < 200; ++i) {
      w = await((*c)->Write(bytesOf("y")));
      if (!w) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "xhttp packet-up bad status: 500 Internal Server Error");
    EXPECT_EQ(await((*c)->Write(bytesOf("z"))).error().Text(), w.error().Text());
    (*c)->Close();
  }
  for (std::string alpn : {"http/1.1", "h2"}) {
    ScriptedServer s;
    s.script.downloadStatus = 206;
    auto cfg = std::make_shared<Config>();
    cfg->Host = s.srv.Addr();
    cfg->Mode = "stream-up";
    auto client = clientTo(cfg, s.srv.Addr(), alpn);
    auto c = await(client->Dial(Context::Background()));
    ASSERT_TRUE(c) << c.error().Text();
    std::string b(8, '\0');
    auto r = await((*c)->Read(std::as_writable_bytes(std::span(b))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "xhttp stream-up download bad status: 206 Partial Content") << alpn;
    (*c)->Close();
  }
}

TEST(XhttpClient, PacketUpBatchesWrites) {
  ScriptedServer s;
  auto cfg = packetUp(s.srv.Addr());
  cfg->ScMaxEachPostBytes = "1000000";
  auto client = clientTo(cfg, s.srv.Addr(), "h2");
  auto c = await(client->Dial(Context::Background()));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(await((*c)->Write(bytesOf("a"))));
  ASSERT_TRUE(s.script.WaitPosts(1));
  ASSERT_TRUE(await((*c)->Write(bytesOf("b"))));
  ASSERT_TRUE(s.script.WaitPosts(2));
  auto big = randomBytes(2500000);
  ASSERT_TRUE(await((*c)->Write(bytesOf(big))));
  // The write returns once two full batches went out; the rest follows after another interval.
  EXPECT_EQ(s.script.Posts().size(), 4u);
  ASSERT_TRUE(s.script.WaitPosts(5));
  auto p = s.script.Posts();
  ASSERT_EQ(p.size(), 5u);
  for (size_t i = 0; i < p.size(); ++i) EXPECT_TRUE(p[i].path.ends_with("/" + std::to_string(i))) << p[i].path;
  EXPECT_EQ(p[0].body, "a");
  EXPECT_EQ(p[1].body, "b");
  EXPECT_EQ(p[2].body.size(), 1000000u);
  EXPECT_EQ(p[3].body.size(), 1000000u);
  EXPECT_EQ(p[4].body.size(), 500000u);
  EXPECT_TRUE(p[2].body + p[3].body + p[4].body == big);
  // Each post waits its interval after the one before.
  for (size_t i = 1; i < p.size(); ++i) EXPECT_GE(p[i].at - p[i - 1].at, milliseconds(45));
  (*c)->Close();
}

// A post size drawn as 0 would never take a byte: it counts as 1.
TEST(XhttpClient, PostSizeOfZeroCountsAsOne) {
  ScriptedServer s;
  auto cfg = packetUp(s.srv.Addr());
  cfg->ScMaxEachPostBytes = "0-1";
  cfg->ScMinPostsIntervalMs = "5";
  auto client = clientTo(cfg, s.srv.Addr(), "h2");
  // The size is drawn per connection: eight draws all of 1 are unlikely to miss a 0.
  for (int i = 0; i < 8; ++i) {
    auto c = await(client->Dial(Context::Background()));
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(await((*c)->Write(bytesOf("ab"))));
    ASSERT_TRUE(s.script.WaitPosts(2 * (i + 1)));
    (*c)->Close();
  }
  for (const auto& p : s.script.Posts()) EXPECT_EQ(p.body.size(), 1u);
}

TEST(XhttpClient, DeadlinesCloseTheConnection) {
  Config sc;
  EchoServer echo(sc);
  auto cfg = std::make_shared<Config>();
  cfg->Host = echo.srv.Addr();
  cfg->Mode = "stream-one";
  auto client = clientTo(cfg, echo.srv.Addr(), "h2");
  auto c = *await(client->Dial(Context::Background()));
  c->SetDeadline(net::Clock::now() + milliseconds(50));
  c->SetDeadline({});  // the zero time forgets the pending deadline
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(echoThrough(c, "still open"), "still open");
  c->SetReadDeadline(net::Clock::now() - seconds(1));
  EXPECT_FALSE(await(c->Write(bytesOf("x"))));
}

TEST(XhttpClient, HungFinalPostClosesInAboutASecond) {
  ScriptedServer s;
  s.script.hang = true;
  auto client = clientTo(packetUp(s.srv.Addr()), s.srv.Addr(), "h2");
  auto c = await(client->Dial(Context::Background()));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(await((*c)->Write(bytesOf("a"))));
  ASSERT_TRUE(s.script.WaitPosts(1));
  ASSERT_TRUE(await((*c)->Write(bytesOf("b"))));
  const auto t0 = steady_clock::now();
  (*c)->Close();
  // Close hands the final flush to a task, which gives the hung post up after a second.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
  steady_clock::time_point end{};
  for (int i = 0; i < 500 && end == steady_clock::time_point{}; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    std::lock_guard lk(s.script.mu);
    if (!s.script.ended.empty()) end = s.script.ended.front();
  }
  ASSERT_NE(end, steady_clock::time_point{});
  EXPECT_GE(end - t0, milliseconds(900));
  EXPECT_LT(end - t0, seconds(3));
  client->Close();
}

TEST(XhttpClient, ClosedClientRefusesDials) {
  ScriptedServer s;
  auto client = clientTo(packetUp(s.srv.Addr()), s.srv.Addr(), "h2");
  client->Close();
  auto c = await(client->Dial(Context::Background()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled())) << c.error().Text();
}

TEST(XhttpClient, ReuseCountedByTcpAccepts) {
  struct Case {
    ReuseConfig reuse;
    int conns;
    int accepts;
  };
  ReuseConfig two;
  two.MaxConnections = "2";
  ReuseConfig three;
  three.HMaxRequestTimes = "3";
  for (const auto& tc : {Case{two, 5, 2}, Case{three, 4, 2}}) {
    Config sc;
    EchoServer echo(sc);
    auto cfg = std::make_shared<Config>();
    cfg->Host = echo.srv.Addr();
    cfg->Mode = "stream-one";
    cfg->ReuseConfig = tc.reuse;
    auto client = clientTo(cfg, echo.srv.Addr(), "h2");
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < tc.conns; ++i) {
      auto c = await(client->Dial(Context::Background()));
      ASSERT_TRUE(c) << c.error().Text();
      EXPECT_EQ(echoThrough(*c, "hello"), "hello");
      // With a request limit each connection is closed before the next: the fourth finds its entry used up.
      if (tc.reuse.HMaxRequestTimes.empty()) open.push_back(*c);
      else (*c)->Close();
    }
    EXPECT_EQ(echo.srv.Accepts(), tc.accepts);
    for (auto& c : open) c->Close();
    client->Close();
  }
}

TEST(XhttpClient, DownloadSettingsGoToTheirOwnAddress) {
  Config sc;
  EchoServer up(sc);
  EchoServer down(sc);  // the same handler type; only its accepts matter
  auto cfg = std::make_shared<Config>();
  cfg->Host = up.srv.Addr();
  cfg->Mode = "packet-up";
  auto dc = std::make_shared<Config>(*cfg);
  dc->Host = down.srv.Addr();
  cfg->DownloadConfig = dc;
  ClientOptions o;
  o.Cfg = cfg;
  o.Upload = makerTo(up.srv.Addr(), "h2");
  o.Download = makerTo(down.srv.Addr(), "h2");
  auto client = *Client::New(o);
  auto c = await(client->Dial(Context::Background()));
  ASSERT_TRUE(c) << c.error().Text();
  // Posts went to one server, the download to the other: neither session gets both halves.
  ASSERT_TRUE(await((*c)->Write(bytesOf("x"))));
  for (int i = 0; i < 500 && up.srv.Accepts() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(down.srv.Accepts(), 1);
  EXPECT_EQ(up.srv.Accepts(), 1);
  (*c)->Close();
  client->Close();
}

TEST(XhttpReuse, ManagerChoices) {
  auto made = std::make_shared<int>(0);
  struct fake final : Transport {
    net::Task<Result<http::Response>> RoundTrip(ContextPtr, Request) override { co_return Fail("unused"); }
  };
  TransportMaker maker = [made] {
    ++*made;
    return std::make_shared<fake>();
  };
  auto now = std::make_shared<steady_clock::time_point>(steady_clock::now());
  ReuseManager::ClockFn clock = [now] { return *now; };

  ReuseConfig conc;
  conc.MaxConcurrency = "1";
  conc.MaxConnections = "1";
  auto m = *ReuseManager::New(&conc, maker, clock);
  auto a = m->GetTransport();
  auto b = m->GetTransport();
  EXPECT_EQ(*made, 2);  // beyond max-connections while the first is busy

  *made = 0;
  ReuseConfig secs;
  secs.HMaxReusableSecs = "60";
  auto m2 = *ReuseManager::New(&secs, maker, clock);
  auto t1 = m2->GetTransport();
  auto t2 = m2->GetTransport();
  EXPECT_EQ(*made, 1);
  *now += seconds(61);
  auto t3 = m2->GetTransport();  // still lent while in use
  EXPECT_EQ(*made, 1);
  for (auto& t : {t1, t2, t3}) httputils::CloseTransport(*t);
  httputils::CloseTransport(*t1);  // a second close gives nothing back again
  EXPECT_EQ(m2->EntryCount(), 0u);
  auto t4 = m2->GetTransport();
  EXPECT_EQ(*made, 2);
  EXPECT_FALSE(ReuseManager::New(nullptr, maker).value());
}

}  // namespace
}  // namespace korvel::xhttp
