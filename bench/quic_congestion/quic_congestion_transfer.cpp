// A download of 30 s per controller across two network namespaces under netem "rate 100mbit delay 25ms loss 1%"
// (a tbf-shaped relay where the kernel has no netem): goodput, and the queueing delay as ping's RTT above its
// idle minimum, sampled every 100 ms across the bottleneck during the transfer. Our server sends with each of the
// kernel's controllers and with the transport's default NewReno; gtlsclient fetching from gtlsserver with
// --cc=cubic and --cc=bbr2 is measured alike. Needs root, iproute2, openssl and the ngtcp2 examples.
// Usage: [SEND_BUFFER_MIB=n] [RECEIVE_WINDOW_MIB=n] quic_congestion_transfer [seconds] [only-this-label]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/hysteria/congestion/brutal.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/tuic/common/quic.h"
#include "tests/support/netem_path.h"

namespace {

using namespace korvel;
using namespace std::chrono_literals;
using testsupport::NetemPath;
using Clock = std::chrono::steady_clock;
using quic::Duration;

// The same port serves each run in turn, so a run has to end its server before the next one can
// bind.
constexpr uint16_t kPort = 4433;
uint64_t kSendBuffer = quic::Config{}.streamSendBuffer;  // as the kernel's connections have it
// Also raises the connection and maximum windows in ours() where they would be smaller; see there.
uint64_t kReceiveWindow = quic::Config{}.initialStreamReceiveWindow;

// Drives a task from a plain thread: it is spawned on a strand of the runtime and the caller
// blocks on the future until it ends, an exception inside being rethrown by get(). Not for use
// inside a coroutine, where it would hold up a runtime thread.
template <class T>
T run(net::Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Declared ahead of Pinger, which starts and stops its ping through these two; the default for
// outFd lives here alone.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int outFd = -1);
void stop(pid_t pid);

// Pings the server from the client namespace every 100 ms while it lives; the RTTs in ms.
class Pinger {
 public:
  Pinger(const NetemPath& p, const std::string& ip) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Only ping may hold the write end once it runs. The parent closes its copy right after this,
    // or fgets in the reader would never see the end of the pipe and the destructor's join would
    // hang.
    pid_ = spawn({"ip", "netns", "exec", p.client, "ping", "-n", "-i", "0.1", ip}, "/dev/null", fds[1]);
    ::close(fds[1]);
    pipe_ = ::fdopen(fds[0], "r");
    reader_ = std::thread([this] {
      char line[512];
      while (pipe_ && std::fgets(line, sizeof line, pipe_)) {
        const char* t = std::strstr(line, "time=");
        // Banner and summary lines carry no "time=", and a lost ping prints no reply, so an index
        // into rtts_ counts replies, not 100 ms ticks. From "time=51.3 ms" atof takes 51.3 and
        // stops at the blank.
        if (!t) continue;
        std::lock_guard l(mu_);
        rtts_.push_back(std::atof(t + 5));
      }
    });
  }
  // Samples so far, from the given index.
  std::vector<double> Since(size_t from) {
    std::lock_guard l(mu_);
    // Returns a copy, so the caller works without the lock while the reader goes on appending; an
    // index at or past the end gives an empty vector.
    return from < rtts_.size() ? std::vector<double>(rtts_.begin() + long(from), rtts_.end()) : std::vector<double>{};
  }
  // Marks a moment in the sample stream: the value taken now, handed to Since later, leaves out
  // what came before.
  size_t Count() {
    std::lock_guard l(mu_);
    return rtts_.size();
  }
  ~Pinger() {
    // The order matters: ending ping closes the last write end, which ends the reader's loop, and
    // only after the join is the stream it read from closed.
    stop(pid_);
    if (reader_.joinable()) reader_.join();
    if (pipe_) std::fclose(pipe_);
  }

 private:
  pid_t pid_ = -1;
  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::vector<double> rtts_;
};

struct Figures {
  std::string label;
  double mbps = 0;
  double queueMean = 0, queueP95 = 0;  // ms above the idle minimum
  // Negative means not measured, which main prints as "-".
  double senderQueue = -1;             // ms, the sender's mean latest RTT above its minimum (ours only)
  std::string note;
};

// Turns RTTs into delay above base, on its own copy of the samples. With base 50, the samples 49,
// 52 and 60 become 0, 2 and 10: the mean is 4, and the 95th percentile is index 3 * 95 / 100 = 2,
// so 10. Without samples the figures stay 0.
void queueFigures(Figures& f, std::vector<double> rtts, double base) {
  if (rtts.empty()) return;
  double sum = 0;
  for (auto& r : rtts) {
    // A ping can beat the idle minimum slightly; it counts as no queue, not as a negative one.
    r = std::max(0.0, r - base);
    sum += r;
  }
  std::sort(rtts.begin(), rtts.end());
  f.queueMean = sum / double(rtts.size());
  f.queueP95 = rtts[std::min(rtts.size() - 1, rtts.size() * 95 / 100)];
}

// dir also holds the served file, the downloads and the logs of the gtls programs.
struct Certs {
  std::string dir, key, cert;
};

// Sends for `secs` on the first stream of each connection, after installing the controller.
net::Task<void> sendFor(quic::QuicConnPtr c, Duration secs, std::function<void(const quic::QuicConnPtr&)> install,
                        std::shared_ptr<std::vector<double>> senderRtt) {
  // Before the first stream is accepted, so that the whole body goes out under the controller
  // being measured.
  install(c);
  auto s = co_await c->AcceptStream();
  if (s) {
    // The one byte that fetch writes; its arrival starts the clock.
    std::vector<std::byte> req(1);
    auto r = co_await (*s)->Read(req);
    if (r) {
      std::vector<std::byte> chunk(64 * 1024, std::byte{0x5a});
      auto end = Clock::now() + secs;
      // The first 2 s are left out as startup, as the ping figures leave them out.
      auto nextSample = Clock::now() + 2s;
      // The time is checked between writes only, so a transfer overruns secs by however long the
      // last write waits.
      while (Clock::now() < end) {
        auto w = co_await (*s)->Write(chunk);
        if (!w) break;
        if (Clock::now() >= nextSample) {
          // Steps from the planned time, not from now: after a write that blocked for 350 ms, the
          // next few writes each take a sample until the schedule has caught up.
          nextSample += 100ms;
          c->WithCore([&](quic::Connection& x) {
            double lat = std::chrono::duration<double, std::milli>(x.RTT().LatestRTT()).count();
            double min = std::chrono::duration<double, std::milli>(x.RTT().MinRTT()).count();
            senderRtt->push_back(lat - min);
          });
        }
      }
      (*s)->CloseWrite();
    }
  }
  // Keeps the coroutine and its hold on the connection until the client has closed, so that the
  // tail of the body can still be delivered.
  co_await c->Done();
}

net::Task<void> serve(std::shared_ptr<quic::Listener> l, Duration secs,
                      std::function<void(const quic::QuicConnPtr&)> install,
                      std::shared_ptr<std::vector<double>> senderRtt) {
  // One connection per listener is enough, as ours() builds a new listener for each controller.
  auto c = co_await l->Accept();
  if (!c) co_return;
  co_await sendFor(*c, secs, install, senderRtt);
}

net::Task<Result<uint64_t>> fetch(quic::QuicConnPtr c) {
  auto s = c->OpenStream();
  if (!s) co_return Fail(s.error());
  // A QUIC peer learns of a stream from its first frame, so the client has to send something
  // before the server's AcceptStream can return.
  const std::byte go[1] = {std::byte{'g'}};
  auto w = co_await (*s)->Write(go);
  if (!w) co_return Fail(w.error());
  std::vector<std::byte> buf(256 * 1024);
  uint64_t n = 0;
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) {
      // The end of the stream is the success case and yields the byte count; with another error
      // the count so far is dropped.
      if (r.error().Is(ErrEOF())) co_return n;
      co_return Fail(r.error());
    }
    n += *r;
  }
}

// Measures one controller: the server socket is made in one namespace and the client socket in the
// other, both ends then run in this process, and the pinger shares the bottleneck with the
// transfer. A failure before the transfer returns with a note and zero figures.
Figures ours(const NetemPath& path, const Certs& certs, const std::string& label, int secs, double base,
             std::function<void(const quic::QuicConnPtr&)> install) {
  Figures f;
  f.label = label;
  std::shared_ptr<quic::Listener> listener;
  // A socket stays in the network namespace it was created in, so only its creation has to happen
  // inside; the listener can be used from outside afterwards.
  NetemPath::In(path.server, [&] {
    auto pc = net::ListenUDP(HostPort(*IP::Parse(path.serverIP), kPort));
    if (!pc) return;
    tls::ServerOptions so;
    auto kp = ca::X509KeyPair(readFile(certs.cert), readFile(certs.key));
    if (!kp) return;
    so.certificate = *kp;
    so.alpn = {"bench"};
    // A stream holds 1 MiB by default, unacknowledged bytes included; SEND_BUFFER_MIB tries others.
    quic::Config cfg;
    cfg.streamSendBuffer = kSendBuffer;
    cfg.handshakeIdleTimeout = 30s;  // at 1 % loss each way a flight is now and then lost twice
    auto l = quic::Listener::Listen(*pc, so, cfg);
    if (l) listener = *l;
  });
  if (!listener) {
    f.note = "server did not start";
    return f;
  }
  auto senderRtt = std::make_shared<std::vector<double>>();
  runtime::Spawn(serve(listener, std::chrono::seconds(secs), install, senderRtt));
  net::PacketConnPtr sock;
  NetemPath::In(path.client, [&] {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("0.0.0.0"), 0));
    if (pc) sock = *pc;
  });
  quic::ClientTLS t;
  t.config = std::make_shared<ca::TLSConfig>();
  t.config->InsecureSkipVerify = true;
  t.alpn = {"bench"};
  Pinger ping(path, path.serverIP);
  quic::Config ccfg;
  ccfg.handshakeIdleTimeout = 30s;
  ccfg.initialStreamReceiveWindow = kReceiveWindow;
  // The connection window gets half as much again as the stream's: 8 MiB for the stream asks for
  // 12 MiB here. The max keeps a small RECEIVE_WINDOW_MIB from lowering the defaults, while the
  // initial stream window above takes the value as given.
  ccfg.initialConnectionReceiveWindow = std::max(ccfg.initialConnectionReceiveWindow, kReceiveWindow * 3 / 2);
  ccfg.maxStreamReceiveWindow = std::max(ccfg.maxStreamReceiveWindow, kReceiveWindow);
  ccfg.maxConnectionReceiveWindow = std::max(ccfg.maxConnectionReceiveWindow, kReceiveWindow * 3 / 2);
  auto c = run(quic::QuicConn::Dial(sock, HostPort(*IP::Parse(path.dialIP), kPort), t, ccfg));
  if (!c) {
    f.note = "dial: " + c.error().Text();
    listener->Close();
    return f;
  }
  auto started = Clock::now();
  size_t pingFrom = 0;
  // Runs beside the blocking fetch to note how many pings had been answered after 2 s.
  std::thread mark([&] {
    std::this_thread::sleep_for(2s);  // past startup
    pingFrom = ping.Count();
  });
  auto got = run(fetch(*c));
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  // pingFrom is written by that thread without a lock, so it may be read only after the join. A
  // fetch that fails early still waits out the 2 s here.
  mark.join();
  queueFigures(f, ping.Since(pingFrom), base);
  if (!got) f.note = "transfer: " + got.error().Text();
  // Averaged over the whole transfer, startup and the draining of the queue included: 350,000,000
  // bytes in 30 s are 93.3 Mbit/s.
  f.mbps = got ? double(*got) * 8 / elapsed / 1e6 : 0;
  if (!senderRtt->empty()) {
    double sum = 0;
    for (double v : *senderRtt) sum += v;
    f.senderQueue = sum / double(senderRtt->size());
  }
  (*c)->CloseWithError(0, "");
  run((*c)->Done());
  listener->Close();
  // Gives the closed connections up to 2 s to go before the next run binds the same port.
  for (int i = 0; i < 200 && listener->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  return f;
}

// Starts argv in a process group of its own, output to log (or to outFd when given).
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int outFd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = outFd >= 0 ? outFd : ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With outFd given, stderr goes to /dev/null, so that only ping's standard output reaches the
    // pipe.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 1);
    ::dup2(outFd >= 0 ? devnull : fd, 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::setpgid(0, 0);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  // -1 when the fork failed, which stop ignores. A program that cannot be executed still yields a
  // pid; its child exits with 127.
  return pid;
}

// Signals the whole group that spawn set up, so helpers of the program go too. It has 100 * 20 ms
// = 2 s to leave on SIGTERM before SIGKILL; either way the child is reaped.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Runs both ends as separate programs and reads the goodput off the growing download, as they
// report nothing to this process. The transfer is cut off, not finished: 2 GiB last about 172 s at
// 100 Mbit/s, so secs has to stay below that.
Figures ngtcp2(const NetemPath& path, const Certs& certs, const std::string& cc, int secs, double base) {
  Figures f;
  f.label = "gtlsclient from gtlsserver --cc=" + cc;
  std::string htdocs = certs.dir + "/htdocs", down = certs.dir + "/down-" + cc;
  ::mkdir(htdocs.c_str(), 0755);
  ::mkdir(down.c_str(), 0755);
  // Sparse: more than 30 s at the link rate, read as zeros without taking memory.
  std::system(("truncate -s 2G " + htdocs + "/blob").c_str());
  pid_t server = spawn({"ip", "netns", "exec", path.server, "gtlsserver", "-q", "--cc=" + cc, "-d", htdocs,
                        path.serverIP, std::to_string(kPort), certs.key, certs.cert},
                       certs.dir + "/gtlsserver.log");
  // The server gives no sign of being ready, so it gets a fixed time to bind.
  std::this_thread::sleep_for(500ms);
  Pinger ping(path, path.serverIP);
  std::string url = "https://" + path.dialIP + ":" + std::to_string(kPort) + "/blob";
  pid_t client = spawn({"ip", "netns", "exec", path.client, "gtlsclient", "-q", "--cc=" + cc, "--download=" + down,
                        "--exit-on-all-streams-close", path.dialIP, std::to_string(kPort), url},
                       certs.dir + "/gtlsclient.log");
  std::this_thread::sleep_for(2s);
  size_t from = ping.Count();
  // Zeroed so that a file not created yet counts as 0 bytes.
  struct stat st{};
  ::stat((down + "/blob").c_str(), &st);
  uint64_t at2 = uint64_t(st.st_size);
  std::this_thread::sleep_for(std::chrono::seconds(secs - 2));
  st = {};
  ::stat((down + "/blob").c_str(), &st);
  uint64_t atEnd = uint64_t(st.st_size);
  queueFigures(f, ping.Since(from), base);
  // Only after the final size and the pings are taken, so the time spent stopping is not measured.
  stop(client);
  stop(server);
  // From 2 s to the end, as the sizes of the downloaded file tell.
  f.mbps = double(atEnd - at2) * 8 / double(secs - 2) / 1e6;
  if (atEnd == 0) f.note = "nothing downloaded (see " + certs.dir + "/gtlsclient.log)";
  // Up to about 375 MB after 30 s at the link rate, freed before the next run.
  std::remove((down + "/blob").c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::string only = argc > 2 ? argv[2] : "";
  // A count of MiB: 4 becomes 4 << 20 = 4,194,304 bytes. Unset, the library's default stays.
  if (const char* b = std::getenv("SEND_BUFFER_MIB")) kSendBuffer = uint64_t(std::atoi(b)) << 20;
  if (const char* w = std::getenv("RECEIVE_WINDOW_MIB")) kReceiveWindow = uint64_t(std::atoi(w)) << 20;
  std::string why;
  auto path = NetemPath::Make(why, kPort);
  if (!path) {
    std::fprintf(stderr, "cannot build the path: %s\n", why.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/tvqbench.XXXXXX";
  Certs certs{::mkdtemp(tmpl), "", ""};
  certs.key = certs.dir + "/key.pem";
  certs.cert = certs.dir + "/cert.pem";
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                   "/CN=localhost -keyout " + certs.key + " -out " + certs.cert + " >/dev/null 2>&1")
                      .c_str()) != 0) {
    std::fprintf(stderr, "openssl req failed\n");
    return 1;
  }
  // The idle RTT, the base the queueing delay is measured from.
  double base = 0;
  {
    // Scoped so that this ping has stopped before the first transfer. 3 s at ten a second give
    // some 30 samples, and their minimum is taken because jitter only adds to the path's delay.
    Pinger idle(*path, path->serverIP);
    std::this_thread::sleep_for(3s);
    auto rtts = idle.Since(0);
    base = rtts.empty() ? 0 : *std::min_element(rtts.begin(), rtts.end());
  }
  std::printf("# path: %s; idle ping RTT %.2f ms; %d s per transfer; our stream send buffer %.2f MiB, initial "
              "stream receive window %.2f MiB\n",
              path->Describe().c_str(), base, secs, double(kSendBuffer) / (1 << 20), double(kReceiveWindow) / (1 << 20));
  std::printf("# %-40s %10s %14s %14s %16s\n", "sender", "Mbit/s", "queue mean ms", "queue p95 ms", "sender RTT-min");
  // Captures by value, as the returned function outlives these arguments.
  auto named = [](std::string name, std::string profile) {
    return [name, profile](const quic::QuicConnPtr& c) { tuic::common::SetCongestionController(c, name, 0, profile); };
  };
  // The labels are also what the second argument is matched against, as a substring: "bbr" picks
  // the four bbr rows here and gtlsserver's bbr2. Brutal takes bytes per second, 90,000,000 / 8 =
  // 11,250,000, which is a little under the link rate.
  struct Ours {
    std::string label;
    std::function<void(const quic::QuicConnPtr&)> install;
  } runs[] = {
      {"ours: transport default NewReno", [](const quic::QuicConnPtr&) {}},
      {"ours: new_reno", named("new_reno", "")},
      {"ours: cubic", named("cubic", "")},
      {"ours: bbr (standard)", named("bbr", "")},
      {"ours: bbr aggressive", named("bbr", "aggressive")},
      {"ours: bbr conservative", named("bbr", "conservative")},
      {"ours: bbr_kalvo_v1", named("bbr_kalvo_v1", "")},
      {"ours: brutal 90 Mbit/s",
       [](const quic::QuicConnPtr& c) { c->SetCongestionController((*hysteria::congestion::NewBrutalFactory(90000000 / 8))()); }},
  };
  auto print = [](const Figures& f) {
    char sq[32] = "-";
    if (f.senderQueue >= 0) std::snprintf(sq, sizeof sq, "%.1f", f.senderQueue);
    std::printf("  %-40s %10.2f %14.1f %14.1f %16s %s\n", f.label.c_str(), f.mbps, f.queueMean, f.queueP95, sq,
                f.note.c_str());
    // Shows each row as it is ready even when the output is piped; all ten take over five minutes
    // at 30 s each.
    std::fflush(stdout);
  };
  for (auto& r : runs)
    if (only.empty() || r.label.find(only) != std::string::npos) print(ours(*path, certs, r.label, secs, base, r.install));
  // Both programs are needed; if either is absent, the rows say so and the run still succeeds.
  bool haveNg = std::system("command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null") == 0;
  for (const char* cc : {"cubic", "bbr2"}) {
    std::string label = std::string("gtlsclient from gtlsserver --cc=") + cc;
    if (!only.empty() && label.find(only) == std::string::npos) continue;
    if (!haveNg) {
      std::printf("  %-40s not installed\n", label.c_str());
      continue;
    }
    print(ngtcp2(*path, certs, cc, secs, base));
  }
  std::system(("rm -rf " + certs.dir).c_str());
  runtime::Shutdown();
  return 0;
}
