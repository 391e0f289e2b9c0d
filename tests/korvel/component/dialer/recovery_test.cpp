// Entry-IP recovery through the system dialer, against real loopback servers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/component/proxydialer/proxydialer.h"
#include "korvel/log/log.h"
#include "tests/korvel/component/dialer/dialer_support.h"
#include "tests/korvel/component/proxydialer/fakes.h"
#include "tests/support/await.h"

extern char** environ;

namespace korvel::dialer {
namespace {

using testsupport::await;
using dialtest::logLines;

// OpenSSL keeps per-thread state under thread-specific keys. Made at start-up, before other tests use up the low
// key numbers, they are stored where the leak checker looks, so the io threads' TLS state is not reported as leaked.
const bool opensslEarly = [] {
  OPENSSL_init_ssl(0, nullptr);
  return RAND_status() == 1;
}();

// One address of the server: after the client's hello it resets the connection, or answers "ok". Its accept
// loop shares the state, so that it may outlive the server object.
struct loopbackServer {
  struct state {
    // Read anew for each connection, after the hello, so a test can change the server's behaviour
    // while the loop runs.
    std::atomic<bool> reset;
    std::atomic<int> accepted{0};
    // Keeps answered connections open until the server is destroyed. The loop adds to it on a
    // runtime thread and the destructor walks it on the test's, hence mu.
    std::vector<net::ConnPtr> held;
    std::mutex mu;
    std::promise<void> ended;
  };
  net::ListenerPtr l;
  std::shared_ptr<state> st = std::make_shared<state>();
  std::atomic<bool>& reset = st->reset;
  std::atomic<int>& accepted = st->accepted;
  std::future<void> ended;
  loopbackServer(const std::string& ip, uint16_t port, bool r) {
    st->reset = r;
    l = *net::ListenTCP(HostPort(*IP::Parse(ip), port));
    ended = st->ended.get_future();
    runtime::Spawn(loop(l, st));
  }
  // The accept loop is over before the test goes on, so that it never runs into the process's exit.
  ~loopbackServer() {
    // Closing the listener fails the pending Accept, which ends the loop and fulfils ended. The
    // wait has a limit because the loop may instead be stuck reading a hello from a client that
    // sends nothing.
    l->Close();
    ended.wait_for(std::chrono::seconds(5));
    std::lock_guard lk(st->mu);
    for (auto& c : st->held) c->Close();
  }
  // Static, with its arguments by value: the coroutine frame owns the listener and the state and
  // does not touch the server object.
  static net::Task<void> loop(net::ListenerPtr l, std::shared_ptr<state> s) {
    struct endMark {
      std::shared_ptr<state> s;
      ~endMark() { s->ended.set_value(); }
    } done{s};
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++s->accepted;
      // Waiting for the hello lets the client's dial and first write succeed, so a reset shows up
      // as a failed handshake and not as a failed dial.
      std::vector<std::byte> hello(2);
      (void)co_await (*c)->Read(hello);
      if (s->reset.load()) {
        // With a zero linger time, close sends RST instead of an orderly FIN, and the client's
        // read fails instead of seeing the end of the stream.
        net::SetLingerZero(**c);
        (*c)->Close();
        continue;
      }
      std::string ok = "ok";
      (void)co_await (*c)->Write(std::as_bytes(std::span(ok)));
      // Locked after the last co_await of the round and released at its end, so the mutex is not
      // held while the coroutine is suspended.
      std::lock_guard lk(s->mu);
      s->held.push_back(*c);
    }
  }
};

using setupFn = std::function<net::Task<Result<net::ConnPtr>>(ContextPtr)>;

// The client's side of the fake handshake: a hello, then the server's answer.
net::Task<Result<net::ConnPtr>> handshake(net::ConnPtr c) {
  std::string hi = "hi";
  Error err;
  if (auto w = co_await c->Write(std::as_bytes(std::span(hi))); !w) err = w.error();
  std::vector<std::byte> b(2);
  // After a failed write the read is skipped, so err keeps the first failure and the shared exit
  // below closes c.
  if (!err) {
    if (auto n = co_await c->Read(b); !n) err = n.error();
  }
  if (err) {
    c->Close();
    co_return Fail(err);
  }
  co_return c;
}

// A name the resolver maps to 127.0.0.2, .3 and .4, one server on each, the first resetting handshakes.
struct threeServers {
  // On the heap so that a test can destroy this server alone and give its address to another one.
  // Member order matters here: first gets a free port from the kernel, port records it, and second
  // and third listen on the same number, since address names one port for three IPs.
  std::unique_ptr<loopbackServer> first = std::make_unique<loopbackServer>("127.0.0.2", 0, true);
  uint16_t port = first->l->Addr().Port();
  loopbackServer second{"127.0.0.3", port, false}, third{"127.0.0.4", port, false};
  std::atomic<int> lookups{0};
  // The resolver captures this and counts its calls, so the object must stay in place while d is
  // in use.
  Dialer d = NewDialer({WithResolver(resolver::NewSystemResolver([this](const std::string&, int) {
    ++lookups;
    return Result<std::vector<IP>>(
        std::vector<IP>{*IP::Parse("127.0.0.2"), *IP::Parse("127.0.0.3"), *IP::Parse("127.0.0.4")});
  }))});
  std::string address = "server.test:" + std::to_string(port);
  std::atomic<int> setups{0};

  // Dials the server with the system dialer and runs the handshake.
  setupFn setup(std::function<void(const ContextPtr&)> afterDial = {}) {
    // The captures live in the returned function, not in the coroutine frame, so both that
    // function and this object must outlive the task.
    return [this, afterDial](ContextPtr ctx) -> net::Task<Result<net::ConnPtr>> {
      ++setups;
      auto c = co_await d.DialContext(ctx, "tcp", address);
      if (!c) co_return Fail(c.error());
      // Runs between the connect and the hello, with the context the wrapper supplied, so a test
      // can mark the handshake complete before the reset arrives.
      if (afterDial) afterDial(ctx);
      co_return co_await handshake(*c);
    };
  }
  int othersAccepted() const { return second.accepted + third.accepted; }
};

// The resolver lists .2, .3 and .4, of which .2 resets. The wrapper runs setup, sees its read
// fail, and runs it again; the second dial for the same name must land on .3 using the addresses
// already looked up.
TEST(EntryRecoveryDial, AResetHandshakeMovesToTheNextAddressWithoutANewLookup) {
  logLines logs;
  auto first = std::make_unique<loopbackServer>("127.0.0.2", 0, true);
  uint16_t port = first->l->Addr().Port();
  loopbackServer second("127.0.0.3", port, false), third("127.0.0.4", port, false);
  std::atomic<int> lookups{0};
  auto r = resolver::NewSystemResolver([&](const std::string&, int) -> Result<std::vector<IP>> {
    ++lookups;
    return std::vector<IP>{*IP::Parse("127.0.0.2"), *IP::Parse("127.0.0.3"), *IP::Parse("127.0.0.4")};
  });
  auto d = NewDialer({WithResolver(r)});
  std::string address = "server.test:" + std::to_string(port);
  std::function<net::Task<Result<net::ConnPtr>>(ContextPtr)> setup =
      [d, address](ContextPtr ctx) -> net::Task<Result<net::ConnPtr>> {
    auto c = co_await d.DialContext(ctx, "tcp", address);
    if (!c) co_return Fail(c.error());
    std::string hi = "hi";
    if (auto w = co_await (*c)->Write(std::as_bytes(std::span(hi))); !w) co_return Fail(w.error());
    std::vector<std::byte> b(2);
    auto n = co_await (*c)->Read(b);
    if (!n) {
      (*c)->Close();
      co_return Fail(n.error());
    }
    co_return *c;
  };
  auto conn = await(DialEntryWithRecovery<net::ConnPtr>(Context::Background(), "proxy", address, setup));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr().Addr(), *IP::Parse("127.0.0.3"));
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(logs.Count("[TCP entry] proxy: setup I/O failed at 127.0.0.2:" + std::to_string(port) +
                       "; try another IP within the original deadline"),
            1);
  (*conn)->Close();

  // Every address failing: one ordinary dial follows, and its error is terminal for the tunnel.
  second.reset = true;
  third.reset = true;
  auto failed = await(DialEntryWithRecovery<net::ConnPtr>(Context::Background(), "proxy", address, setup));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(StopEntryRetry(failed.error())) << failed.error().Text();
  // The log covers both calls, so a count of 1 also shows that the first, recovered call did not
  // write this line.
  EXPECT_EQ(logs.Count("[TCP entry] proxy: all candidates failed; clear request exclusions and use original dialing "
                       "once"),
            1);
}

// Cases where the wrapper must leave the failure as it is: the setup runs once, the other addresses are never
// tried, and the tunnel may still retry.
TEST(EntryRecoveryDial, FailuresLeftToTheTunnel) {
  struct tc {
    const char* name;
    // The port rows give theirs to the wrapper alone; setup still dials the real server, so the
    // failure is a true reset and not a bad address.
    std::string address;  // the wrapper's; empty: the server's own
    std::function<setupFn(threeServers&)> setup;
  };
  std::vector<tc> cases{
      {"after the handshake completed", "",
       [](threeServers& s) { return s.setup([](const ContextPtr& ctx) { CompleteEntryHandshake(ctx); }); }},
      {"port 0", "server.test:0", [](threeServers& s) { return s.setup(); }},
      {"no port", "server.test", [](threeServers& s) { return s.setup(); }},
      {"a by-name proxy dial",
       "",
       [](threeServers& s) -> setupFn {
         auto proxy = std::make_shared<testing::fakeProxy>("exit");
         auto tunnel = std::make_shared<testing::fakeTunnel>();
         tunnel->Set({{"exit", proxy}});
         // The proxy reaches its server with the system dialer under the context it was given.
         auto inner = s.setup();
         proxy->onDial = [inner](ContextPtr ctx, constant::MetadataPtr) -> net::Task<Result<constant::ConnPtr>> {
           auto c = co_await inner(ctx);
           if (!c) co_return Fail(c.error());
           (*c)->Close();
           // Reached only if a server answered. That would be second or third, so the
           // othersAccepted check would fail the row.
           co_return Fail("the handshake was meant to fail");
         };
         auto byName = proxydialer::NewByName("exit", tunnel);
         return [byName, &s, tunnel](ContextPtr ctx) -> net::Task<Result<net::ConnPtr>> {
           co_return co_await byName->DialContext(ctx, "tcp", s.address);
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each row, so the counters start at 0.
    threeServers s;
    auto r = await(DialEntryWithRecovery<net::ConnPtr>(Context::Background(), "proxy",
                                                       c.address.empty() ? s.address : c.address, c.setup(s)));
    ASSERT_FALSE(r);
    EXPECT_FALSE(StopEntryRetry(r.error())) << r.error().Text();
    EXPECT_TRUE(transientEntryIO(r.error())) << r.error().Text();
    EXPECT_EQ(s.setups.load(), 1);
    EXPECT_EQ(s.othersAccepted(), 0);
  }
}

// A nested wrapper runs its setup once per try of the outer one, which alone moves to the next address.
TEST(EntryRecoveryDial, ANestedCallRunsItsSetupOnce) {
  logLines logs;
  threeServers s;
  int outer = 0;
  auto setup = s.setup();
  setupFn nested = [&](ContextPtr ctx) -> net::Task<Result<net::ConnPtr>> {
    ++outer;
    co_return co_await DialEntryWithRecovery<net::ConnPtr>(ctx, "inner", s.address, setup);
  };
  auto r = await(DialEntryWithRecovery<net::ConnPtr>(Context::Background(), "outer", s.address, nested));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->RemoteAddr().Addr(), *IP::Parse("127.0.0.3"));
  (*r)->Close();
  // One try at .2 and one at .3. Had the inner call moved on by itself, it would have reached .3
  // within the first try and outer would be 1.
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(s.setups.load(), 2);
  EXPECT_EQ(s.lookups.load(), 1);
  EXPECT_EQ(logs.Count("[TCP entry] outer: setup I/O failed at 127.0.0.2:" + std::to_string(s.port) +
                       "; try another IP within the original deadline"),
            1);
}

// openssl s_server on the first address with a certificate nobody trusts.
class tlsServer {
 public:
  tlsServer(const std::string& host, uint16_t port) {
    dir_ = std::filesystem::temp_directory_path() / ("entry-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    // The name is right in both the subject and the alternative name, so the client has just the
    // missing trust to object to.
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                      "/CN=server.test -addext subjectAltName=DNS:server.test -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    std::string accept = host + ":" + std::to_string(port);
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-accept", accept, "-cert", cert, "-key", key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // pid_ is not specified after a failed spawn, so it is set back to 0, which the wait loop and
    // the destructor read as no child.
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // Ready once it accepts.
    for (int i = 0; pid_ && i < 500; ++i) {
      // Up to 500 tries with 10 ms between them, about 5 seconds of waiting. The probe's
      // connection is dropped at once and the server keeps accepting.
      if (probe(host, port)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~tlsServer() {
    // kill with pid 0 would signal the test's whole process group, so a child that was not started
    // must be skipped.
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }

 private:
  static bool probe(const std::string& host, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

TEST(EntryRecoveryDial, ACertificateFailureIsTerminalAtOnce) {
  threeServers s;
  s.first.reset();
  tlsServer tls("127.0.0.2", s.port);
  ASSERT_TRUE(tls.ready()) << "openssl s_server did not start";
  setupFn setup = [&](ContextPtr ctx) -> net::Task<Result<net::ConnPtr>> {
    ++s.setups;
    auto c = co_await s.d.DialContext(ctx, "tcp", s.address);
    if (!c) co_return Fail(c.error());
    // The config is left at its defaults, with no trust added for the test's certificate, so the
    // handshake fails in verification after a good connect.
    auto t = co_await ca::Client(*c, std::make_shared<ca::TLSConfig>(), "server.test");
    if (!t) co_return Fail(t.error());
    co_return net::ConnPtr(*t);
  };
  auto r = await(DialEntryWithRecovery<net::ConnPtr>(Context::Background(), "proxy", s.address, setup));
  ASSERT_FALSE(r);
  // Shows that the certificate check failed and not the connection, which would have sent the
  // wrapper to 127.0.0.3.
  EXPECT_NE(r.error().Text().find("x509"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(StopEntryRetry(r.error())) << r.error().Text();
  EXPECT_EQ(s.setups.load(), 1);
  EXPECT_EQ(s.othersAccepted(), 0);
}

TEST(EntryRecoveryDial, TcpConcurrentSwitchResetsHealth) {
  SetTcpConcurrent(false);
  auto before = defaultTCPDialHealth().prepare("a.test:1", {*IP::Parse("127.0.0.9")}, tcpDialRoute{});
  ASSERT_TRUE(before.second);
  for (int i = 0; i < 20; ++i) before.second->find(*IP::Parse("127.0.0.9"))->track(Context::Background(), Error("x"));
  // A second address gives prepare something to choose: the failing .9 is left out and .8 remains.
  auto cooling = defaultTCPDialHealth().prepare("a.test:1", {*IP::Parse("127.0.0.9"), *IP::Parse("127.0.0.8")},
                                                tcpDialRoute{});
  EXPECT_EQ(cooling.first, std::vector<IP>{*IP::Parse("127.0.0.8")});
  // On and off again ends with the starting value, so it is the change that clears the records,
  // not a particular setting. It also leaves later tests with the switch off.
  SetTcpConcurrent(true);
  SetTcpConcurrent(false);
  auto after = defaultTCPDialHealth().prepare("a.test:1", {*IP::Parse("127.0.0.9")}, tcpDialRoute{});
  EXPECT_EQ(after.first, std::vector<IP>{*IP::Parse("127.0.0.9")}) << "the switch change cleared the records";
}

}  // namespace
}  // namespace korvel::dialer
