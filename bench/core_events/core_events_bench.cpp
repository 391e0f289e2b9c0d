// Connections per second through the core's mixed port (SOCKS5 to a loopback nginx, rule MATCH to DIRECT) with
// the kernel's hooks filled and a "request" event per connection: to an application that reads its pipe, to one
// that has stopped reading (events beyond the bound are dropped), and with no hooks at all. The kernel and the
// core host run in this process; the application's end of the pipe is a thread of it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/host/events.h"
#include "core/host/housekeeping.h"
#include "core/host/link.h"
#include "core/host/listeners.h"
#include "core/host/setup.h"
#include "korvel/adapter/adapter.h"
#include "korvel/component/updater/updater.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/tunnel/statistic/manager.h"
#include "platform/ipc/pipe_client.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"

using testsupport::lowFreePort;

namespace {

namespace fs = std::filesystem;
using namespace tarvolen;

// The numbers are the benchmark's arguments, cast back in BM_MixedPortConnections and spelled out
// in its argument name, so the three places have to agree.
enum Mode : int { noHooks = 0, reading = 1, stopped = 2 };

// The application's end: accepts the core's link and reads frames while `read` is set.
struct App {
  int listenFd = -1, fd = -1;
  // Set from the benchmark's threads and polled by the reader thread, hence atomic.
  std::atomic<bool> read{true}, done{false};
  std::atomic<std::uint64_t> bytes{0};
  std::thread reader;

  // Listens already in the constructor, so that the core's side can connect before start()
  // accepts; the connection waits in the backlog meanwhile.
  explicit App(const std::string& path) {
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated; a longer one
    // would be cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd, 1);
  }
  // The accept blocks until a peer has connected, so World dials first and calls this afterwards
  // on the same thread.
  void start() {
    fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    reader = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (!done) {
        // While paused the thread leaves the data in the socket, so its buffers fill and the
        // sender feels an application that has stopped reading.
        if (!read) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit lets the thread notice `done` or a pause when nothing arrives; a plain
        // blocking read could hold up the join in the destructor for good.
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) return;
        bytes += std::uint64_t(r);
      }
    });
  }
  // Joins before closing, so the reader never polls a descriptor that is already closed or reused.
  ~App() {
    done = true;
    if (reader.joinable()) reader.join();
    if (fd >= 0) ::close(fd);
    ::close(listenFd);
  }
};

// Everything a run needs, started in order of dependence. Any step that fails returns early and
// leaves `ok` false, which the benchmark checks before its loop.
struct World {
  std::string dir;
  int web = 0, mixed = 0;
  testsupport::PeerProcess nginx;
  std::unique_ptr<App> app;
  bool ok = false;

  World() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/core-events-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/www");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // nginx starts. connection() looks for this same text.
    std::ofstream(dir + "/www/page.txt") << "a page\n";
    web = lowFreePort();
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
        << "/nginx-error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir << "/b;\n  proxy_temp_path " << dir << "/p;\n  fastcgi_temp_path "
        << dir << "/f;\n  uwsgi_temp_path " << dir << "/u;\n  scgi_temp_path " << dir << "/s;\n"
        << "  server {\n    listen 127.0.0.1:" << web << ";\n    root " << dir << "/www;\n  }\n}\n";
    nginx.Start({"nginx", "-e", dir + "/nginx-error.log", "-p", dir, "-c", dir + "/nginx.conf"});
    if (!testsupport::WaitListening("127.0.0.1", web)) return;
    // Picked once nginx is listening, so its port is already taken and cannot be chosen again.
    mixed = lowFreePort();
    std::ofstream(dir + "/config.yaml") << "mixed-port: " << mixed
                                        << "\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n";

    app = std::make_unique<App>(dir + "/app.sock");
    // Has to come between the App's constructor, which listens, and start(), which accepts.
    auto link = ipc::PipeClient::Dial(dir + "/app.sock");
    if (!link) return;
    app->start();
    core::setLink(*link);
    if (!core::handleInitVexlo(boost::json::serialize(boost::json::object{{"home-dir", dir}}))) return;
    // The setup runs as a coroutine on the kernel's strand while get() blocks this thread, so a
    // World must not be built on that strand. An empty string means success.
    auto setup =
        boost::asio::co_spawn(korvel::runtime::Strand(), core::handleSetupConfig("{}"), boost::asio::use_future);
    if (!setup.get().empty()) return;
    ok = core::handleStartListenerDetailed().empty();
  }
  ~World() {
    core::handleStopListener();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One SOCKS5 connection through the mixed port: CONNECT, a GET, the whole answer, close.
  bool connection() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(mixed));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Without this, Nagle's algorithm could hold back the small handshake writes and the delay
    // would be measured as the core's.
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A short send counts as failure. MSG_NOSIGNAL turns a closed peer into an error instead of a
    // signal that ends the process.
    auto put = [&](const std::string& b) {
      return ok && ::send(s, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    };
    // Loops because recv may return less than asked. Failure gives an empty string, but with `ok`
    // already false it gives n zero bytes, so callers test `ok` or put() first.
    auto get = [&](std::size_t n) {
      std::string b(n, '\0');
      std::size_t got = 0;
      while (ok && got < n) {
        const ssize_t r = ::recv(s, b.data() + got, n - got, 0);
        if (r <= 0) return std::string();
        got += std::size_t(r);
      }
      return b;
    };
    // Offers one method, no authentication, and expects it to be chosen. The explicit lengths are
    // needed because the texts contain zero bytes.
    ok = put(std::string("\x05\x01\x00", 3)) && get(2) == std::string("\x05\x00", 2);
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
    req += char(web >> 8);
    req += char(web & 0xff);
    // An IPv4 reply is 4 bytes of header, 4 of address and 2 of port. Reading exactly ten leaves
    // the HTTP answer untouched.
    ok = ok && put(req) && get(10).substr(0, 2) == std::string("\x05\x00", 2);
    // HTTP/1.0 without keep-alive makes nginx close after the page, which is what ends the loop
    // below.
    ok = ok && put("GET /page.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::string answer;
    char buf[4096];
    for (ssize_t r; ok && (r = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(r));
    ::close(s);
    return ok && answer.ends_with("a page\n");
  }
};

// Eight threads may arrive at once; the first builds the World and the others wait for the
// static's initialisation.
World& world() {
  static World* w = new World();  // the kernel's listeners live until the process ends
  return *w;
}

// The hooks are global to the process, so a run without them has to clear what an earlier run
// installed.
void clearHooks() {
  korvel::adapter::SetDelayResultHook(nullptr);
  korvel::statistic::SetConnectionJoinHook(nullptr);
  korvel::hub::executor::SetProviderLoadedHook(nullptr);
  korvel::updater::SetGeoUpdateStatusHook(nullptr);
}

// Thread 0 alone sets the hooks and the reading flag. The library holds all threads at the start
// of the loop until each has arrived, so no connection is made before that is done.
void BM_MixedPortConnections(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("the core's kernel or nginx did not start");
    return;
  }
  const auto mode = static_cast<Mode>(state.range(0));
  if (state.thread_index() == 0) {
    if (mode == noHooks) clearHooks();
    else core::installEventHooks();
    w.app->read = mode != stopped;
  }
  // The core's count keeps running across runs, so only the difference belongs to this one.
  const auto droppedBefore = core::droppedEvents();
  std::int64_t failed = 0;
  for (auto _ : state)
    if (!w.connection()) ++failed;
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["failed"] = double(failed);
    state.counters["dropped"] = double(core::droppedEvents() - droppedBefore);
  }
}
// Wall-clock time is used because the work happens in other threads and the client mostly waits on
// sockets, which its own CPU time would not show.
BENCHMARK(BM_MixedPortConnections)
    ->ArgName("mode(0=no hooks,1=reading,2=stopped)")
    ->Arg(noHooks)
    ->Arg(reading)
    ->Arg(stopped)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
