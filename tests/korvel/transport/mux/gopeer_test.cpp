// smux, yamux and h2mux against Debian's Go libraries: a Go peer built offline at test time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "korvel/transport/mux/session.h"
#include "tests/korvel/transport/peer.h"

namespace korvel::mux {
namespace {

using socktest::await;

// Builds the peer on the first call only: the function-local static keeps the path, and later
// calls reuse it. A failed build yields an empty string, which the test asserts against. The
// process id in the directory name keeps concurrent runs apart.
std::string goPeer() {
  static const std::string path = [] {
    auto dir = std::filesystem::temp_directory_path() / ("korvel-mux-gopeer-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto bin = (dir / "peer").string();
    // With modules off, imports resolve from GOPATH, so nothing is downloaded. The build cache
    // sits beside the binary, so removing the one directory clears both.
    std::string cmd = "cd " + dir.string() + " && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOCACHE=" +
                      (dir / "cache").string() + " go build -o " + bin + " " + MUX_GO_PEER + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return bin;
  }();
  return path;
}

// Owns the pipe to a child. pclose waits for the child to exit, so the test declares this first in
// its scope: it is destroyed last, after the session and connection.
struct process {
  FILE* f = nullptr;
  ~process() {
    if (f) pclose(f);
  }
  // End of output gives an empty string, which atoi turns into port 0, so a peer that dies early
  // fails the port check.
  std::string line() {
    char b[256];
    if (!fgets(b, sizeof b, f)) return "";
    std::string s(b);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
};

// Length and letter both depend on i, so mixed-up streams show: streams 0 and 26 both send 'a',
// but 100000 and 100026 bytes of it.
net::Task<Error> echo(SessionPtr s, int i) {
  auto st = co_await s->OpenStream();
  if (!st) co_return st.error();
  std::string msg(100000 + i, static_cast<char>('a' + i % 26));
  if (auto r = co_await (*st)->Write(std::as_bytes(std::span(msg))); !r) co_return r.error();
  std::string got(msg.size(), '\0');
  if (auto e = co_await net::ReadFull(**st, std::as_writable_bytes(std::span(got)))) co_return e;
  (*st)->Close();
  co_return got == msg ? Error() : Error("echo differs");
}

// Serves a single connection, until AcceptStream fails.
net::Task<void> serveEcho(net::ListenerPtr l, std::string proto) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto s = *NewSession(*ParseProtocol(proto), *c, false);
  for (;;) {
    auto st = co_await s->AcceptStream();
    if (!st) break;
    // The stream is a parameter, not a capture: the coroutine frame keeps its own copy, while the
    // temporary closure is gone once the task suspends.
    runtime::Spawn([](net::ConnPtr st) -> net::Task<void> {
      std::vector<std::byte> b(16384);
      for (;;) {
        auto n = co_await st->Read(b);
        if (!n) break;
        if (co_await net::WriteFull(*st, std::span(b).first(*n))) break;
      }
      st->Close();
    }(*st));
  }
}

TEST(MuxGoPeer, EchoBothWays) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "go is not installed";
  auto bin = goPeer();
  ASSERT_FALSE(bin.empty()) << "building the Go peer failed";
  for (std::string proto : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(proto);
    {
      // Our client against the Go server.
      process p{popen((bin + " " + proto + " server").c_str(), "r")};
      ASSERT_TRUE(p.f);
      int port = std::atoi(p.line().c_str());
      ASSERT_GT(port, 0);
      auto c = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port))));
      ASSERT_TRUE(c);
      auto s = *NewSession(*ParseProtocol(proto), *c, true);
      std::vector<std::future<Error>> fs;
      // All 50 start before the first result is awaited, so they share the session concurrently.
      for (int i = 0; i < 50; i++) fs.push_back(testsupport::start(echo(s, i)));
      for (auto& f : fs) {
        auto e = f.get();
        EXPECT_FALSE(e) << e.Text();
      }
      s->Close();
    }
    {
      // The Go client against our server.
      auto l = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
      ASSERT_TRUE(l);
      auto served = testsupport::start(serveEcho(*l, proto));
      // Stderr is merged in, so an error the client prints first appears in the failed comparison
      // with "ok".
      process p{popen((bin + " " + proto + " client " + (*l)->Addr().String() + " 2>&1").c_str(), "r")};
      ASSERT_TRUE(p.f);
      EXPECT_EQ(p.line(), "ok");
      (*l)->Close();
    }
  }
  {
    // A status other than 200 fails the stream's reads.
    process p{popen((bin + " h2mux refuse").c_str(), "r")};
    ASSERT_TRUE(p.f);
    int port = std::atoi(p.line().c_str());
    ASSERT_GT(port, 0);
    auto c = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port))));
    ASSERT_TRUE(c);
    auto s = *NewSession(Protocol::H2Mux, *c, true);
    // Opening succeeds despite the refusal; the status surfaces only at the read.
    auto st = await(s->OpenStream());
    ASSERT_TRUE(st);
    std::vector<std::byte> b(16);
    auto r = await((*st)->Read(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "h2mux: unexpected status: 403");
    s->Close();
  }
  std::filesystem::remove_all(std::filesystem::path(bin).parent_path());
}

}  // namespace
}  // namespace korvel::mux
