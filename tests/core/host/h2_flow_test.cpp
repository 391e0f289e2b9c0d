// HTTP/2 carriers between two real cores: a client core whose node is a listener of a server core. A reader on
// the client's side that takes 5 MiB/s from a fast source, and a sink behind the server that takes 1 MiB/s from
// a fast writer, must not make either core queue what its reader has not taken: each core's resident size stays
// within a bound of its idle size while the bytes arrive exact. (The bound is on the rise: a sanitizer build's core
// idles at about 145 MiB, a plain one's at about 20.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"
#include "tests/support/memory_peak.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace tarvolen::core::h2flow {
namespace {

using testsupport::CoreProcess;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using hosttest::kCore;
using Clock = std::chrono::steady_clock;

constexpr size_t kTotal = 64u << 20;
// How long the slow side keeps its pace before it takes the rest at full speed: long enough for an unbounded
// queue to pass the bound many times over.
constexpr auto kPaced = 6s;
// Without flow control the slow reader took the client core 81 MiB above idle and the slow sink the server core
// 95 MiB; with it, neither rises by more than about 30 MiB in the sanitizer build.
constexpr int64_t kBound = 40 << 20;

uint8_t patternAt(size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

void fillPattern(std::vector<uint8_t>& b, size_t at) {
  for (size_t i = 0; i < b.size(); ++i) b[i] = patternAt(at + i);
}

// Reads kTotal bytes, at `rate` bytes a second for the first kPaced and then as fast as they come; counts the bytes
// that match the pattern at their offset. False when the stream ended or failed first.
struct PacedReader {
  size_t rate;
  size_t got = 0, exact = 0;
  bool read(int fd) {
    std::vector<uint8_t> b(64 << 10);
    const auto start = Clock::now();
    for (;;) {
      const auto since = Clock::now() - start;
      if (since < kPaced) {
        const auto due = start + std::chrono::microseconds(static_cast<int64_t>(got * 1e6 / double(rate)));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
      }
      if (got == kTotal) return true;
      const size_t want = std::min(since < kPaced ? std::min(b.size(), rate / 20) : b.size(), kTotal - got);
      const ssize_t r = ::read(fd, b.data(), want);
      if (r <= 0) return false;
      for (ssize_t i = 0; i < r; ++i) exact += b[i] == patternAt(got + static_cast<size_t>(i));
      got += static_cast<size_t>(r);
    }
  }
};

// A loopback TCP server that serves one connection at a time on its own thread.
class OneServer {
 public:
  explicit OneServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve_(c);
        ::close(c);
      }
    });
  }
  ~OneServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int socksTo(uint16_t mixed, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(mixed);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const uint8_t hello[] = {5, 1, 0};
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port & 0xff)};
  uint8_t got[10];
  if (::write(fd, hello, 3) != 3 || ::recv(fd, got, 2, MSG_WAITALL) != 2 || ::write(fd, req, 10) != 10 ||
      ::recv(fd, got, 10, MSG_WAITALL) != 10 || got[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, size_t total) {
  std::vector<uint8_t> b(256 << 10);
  for (size_t at = 0; at < total;) {
    b.resize(std::min(b.size(), total - at));
    fillPattern(b, at);
    for (size_t off = 0; off < b.size();) {
      const ssize_t w = ::write(fd, b.data() + off, b.size() - off);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    at += b.size();
  }
  return true;
}

// The highest resident size of the processes while fn runs, sampled every 50 ms.
template <class F>
std::vector<int64_t> peakRss(const std::vector<pid_t>& pids, F&& fn) {
  std::vector<int64_t> peak(pids.size(), 0);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      for (size_t i = 0; i < pids.size(); ++i)
        peak[i] = std::max(peak[i], testsupport::procStatusBytes("VmRSS", std::to_string(pids[i])));
      std::this_thread::sleep_for(50ms);
    }
  });
  fn();
  done = true;
  sampler.join();
  return peak;
}

class H2Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core-h2flow-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* side : {"/server", "/client"}) fs::create_directories(dir_ + side);
    const auto cert = testsupport::MakeCert("tt.test", nullptr, false, -1, 30, "DNS:tt.test,IP:127.0.0.1");
    testsupport::WriteFile(dir_ + "/server/cert.pem", cert.CertPEM());
    testsupport::WriteFile(dir_ + "/server/key.pem", cert.KeyPEM());
  }
  void TearDown() override {
    for (auto* c : {&client_, &server_}) {
      c->CloseSocket();
      c->WaitExit();
    }
    fs::remove_all(dir_);
  }

  // Starts a core on home with config; the allocator's quarantine off, so that freed buffers are not counted as
  // held in the sanitizer build.
  static void start(CoreProcess& core, const std::string& home, const std::string& config) {
    std::ofstream(home + "/config.yaml") << config;
    const char* asan = std::getenv("ASAN_OPTIONS");
    ASSERT_TRUE(core.StartAndAccept(kCore, {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                            "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}));
    const auto call = [&](const std::string& method, json::value data) {
      auto r = core.Call(method, std::move(data));
      const auto* d = r ? r->if_contains("data") : nullptr;
      return d ? (d->is_string() ? std::string(d->get_string()) : json::serialize(*d)) : std::string("<no reply>");
    };
    ASSERT_EQ(call("initVexlo", json::string(json::serialize(json::object{{"home-dir", home}}))), "true");
    ASSERT_EQ(call("setupConfig", json::string("{}")), "");
    ASSERT_EQ(call("startListener", true), "") << core.Stdout();
  }

  std::string dir_;
  CoreProcess server_, client_;
};

TEST_F(H2Flow, ASlowReaderAndASlowSinkKeepBothCoresBounded) {
  OneServer source([](int fd) { (void)writeAll(fd, kTotal); });
  std::atomic<size_t> sunk{0}, sunkExact{0};
  OneServer sink([&](int fd) {
    PacedReader r{1u << 20};
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)r.read(fd);
    sunk = r.got;
    sunkExact = r.exact;
    (void)::write(fd, "k", 1);
  });
  const std::string tlsIn = "certificate: ./cert.pem, private-key: ./key.pem";
  const struct {
    const char* name;
    std::string listener;
    std::string proxy;
  } rows[] = {
      {"TrustTunnel over HTTP/2",
       "{name: in, type: trusttunnel, listen: 127.0.0.1, port: %P, proxy: DIRECT, users: [{username: u, password: "
       "p}], " + tlsIn + "}",
       "{name: a, type: trusttunnel, server: 127.0.0.1, port: %P, username: u, password: p, sni: tt.test, "
       "skip-cert-verify: true}"},
      {"VLESS over XHTTP on HTTP/2",
       "{name: in, type: vless, listen: 127.0.0.1, port: %P, proxy: DIRECT, users: [{username: u, uuid: "
       "'b831381d-6324-4d53-ad4f-8cda48b30811'}], " + tlsIn + ", xhttp-config: {path: /x, mode: stream-one}}",
       "{name: a, type: vless, server: 127.0.0.1, port: %P, uuid: 'b831381d-6324-4d53-ad4f-8cda48b30811', network: "
       "xhttp, alpn: [h2], tls: true, servername: tt.test, skip-cert-verify: true, xhttp-opts: {path: /x, mode: "
       "stream-one}}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string port = std::to_string(testsupport::lowFreePort());
    const uint16_t mixed = testsupport::lowFreePort();
    const auto at = [&](std::string s) {
      s.replace(s.find("%P"), 2, port);
      return s;
    };
    start(server_, dir_ + "/server",
          "mixed-port: " + std::to_string(testsupport::lowFreePort()) + "\nrules:\n  - MATCH,DIRECT\nlisteners:\n  - " +
              at(row.listener) + "\n");
    start(client_, dir_ + "/client",
          "mixed-port: " + std::to_string(mixed) + "\nrules:\n  - MATCH,a\nproxies:\n  - " + at(row.proxy) + "\n");
    const std::vector<pid_t> cores{client_.Pid(), server_.Pid()};
    const int64_t idleClient = testsupport::procStatusBytes("VmRSS", std::to_string(cores[0]));
    const int64_t idleServer = testsupport::procStatusBytes("VmRSS", std::to_string(cores[1]));

    PacedReader reader{5u << 20};
    const auto down = peakRss(cores, [&] {
      const int fd = socksTo(mixed, source.port);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(reader.read(fd));
      ::close(fd);
    });
    EXPECT_EQ(reader.got, kTotal);
    EXPECT_EQ(reader.exact, kTotal);

    sunk = 0;
    const auto up = peakRss(cores, [&] {
      const int fd = socksTo(mixed, sink.port);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(writeAll(fd, kTotal));
      char ack = 0;
      EXPECT_EQ(::read(fd, &ack, 1), 1) << "the sink did not answer";
      ::close(fd);
    });
    EXPECT_EQ(sunk.load(), kTotal);
    EXPECT_EQ(sunkExact.load(), kTotal);

    std::printf("%s: idle client %.1f MiB, server %.1f MiB; slow reader: client %.1f, server %.1f; slow sink: "
                "client %.1f, server %.1f MiB\n",
                row.name, idleClient / 1048576.0, idleServer / 1048576.0, down[0] / 1048576.0, down[1] / 1048576.0,
                up[0] / 1048576.0, up[1] / 1048576.0);
    for (const auto& peak : {down, up}) {
      EXPECT_LT(peak[0] - idleClient, kBound) << "client core";
      EXPECT_LT(peak[1] - idleServer, kBound) << "server core";
    }
    for (auto* c : {&client_, &server_}) {
      c->CloseSocket();
      c->WaitExit();
    }
  }
}

}  // namespace
}  // namespace tarvolen::core::h2flow
