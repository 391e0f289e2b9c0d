// The real core's mixed port under fetches, downloads reset part-way and connections of garbage, all at once:
// no fetch is lost, and afterwards the core holds no connection and no descriptor more than when idle. A
// CI-sized run; bench/core_loopback_soak runs the full figures and also compares RSS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"

namespace tarvolen::core {
namespace {

using testsupport::CoreProcess;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// 4 << 20 is 4,194,304 bytes; resetDownload aims for at most half of it, so a reset falls well
// before the end.
constexpr size_t kBig = 4 << 20;

// Returns a blocking socket to a loopback port, or -1 when the connect fails. The 60 s timeouts
// turn a stalled core into a failed read or write, so a job ends and is counted instead of hanging
// its thread.
int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A single send, where anything short of the full length counts as failure. MSG_NOSIGNAL makes a
// connection the core has dropped an error here and not a SIGPIPE that would end the test process.
bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// False when the peer ends, an error comes or the timeout passes before n bytes are there; out may
// then be partly filled.
bool readFull(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Lingering for zero seconds makes close drop unsent data and send a reset in place of the orderly
// end.
void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A SOCKS5 CONNECT to 127.0.0.1:port through the mixed port; the open connection, or -1.
int socksTo(uint16_t mixed, uint16_t port) {
  const int fd = connectTo(mixed);
  if (fd < 0) return -1;
  char got[10];
  const std::string req = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) + char(port & 0xff);
  // The greeting offers one method, no authentication, and the core must pick it with a zero
  // second byte. The reply to the request has 10 bytes for an IPv4 address, and a zero second byte
  // means connected. The order matters, as each step waits for the core's answer to the one
  // before.
  if (!sendAll(fd, std::string("\x05\x01\x00", 3)) || !readFull(fd, got, 2) || got[1] != 0 || !sendAll(fd, req) ||
      !readFull(fd, got, 10) || got[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool fetch(uint16_t mixed, uint16_t web) {
  const int fd = socksTo(mixed, web);
  if (fd < 0) return false;
  std::string got;
  // HTTP/1.0 without keep-alive makes the server close after the page, which is what ends the read
  // loop.
  if (sendAll(fd, "GET /page.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
    char buf[4096];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  // Checks both ends of the reply: the status line, and the page's five bytes as the very last, so
  // a reply cut short counts as lost.
  return got.rfind("HTTP/1.1 200", 0) == 0 && got.size() >= 5 && got.substr(got.size() - 5) == "soak\n";
}

// Starts the large download, takes part of it and resets the connection.
bool resetDownload(uint16_t mixed, uint16_t web, std::mt19937& rng) {
  const int fd = socksTo(mixed, web);
  if (fd < 0) return false;
  // Between 1 byte and 2 MiB. The last read can overshoot by less than 64 KiB, so part of the file
  // is still to come when the reset goes out.
  const size_t want = std::uniform_int_distribution<size_t>(1, kBig / 2)(rng);
  size_t got = 0;
  if (sendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    char buf[65536];
    for (ssize_t r; got < want && (r = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(r);
  }
  resetClose(fd);
  // False when the stream ended before the chosen amount, meaning that the download broke before
  // this side reset it.
  return got >= want;
}

// Bytes that no protocol of the port speaks, in the forms a scanner or a broken client sends.
void garbage(uint16_t mixed, std::mt19937& rng) {
  // A refused connection is passed over, since garbage has no result of its own; fetches running
  // beside it show whether the port still serves.
  const int fd = connectTo(mixed);
  if (fd < 0) return;
  // A string of random bytes whose length lies between lo and hi, both included.
  auto bytes = [&](size_t lo, size_t hi) {
    std::string s(std::uniform_int_distribution<size_t>(lo, hi)(rng), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  char buf[4096];
  switch (rng() % 6) {
    case 0:
      sendAll(fd, bytes(1, 600));
      break;
    case 1:  // a SOCKS5 greeting, then a request of nonsense
      if (sendAll(fd, std::string("\x05\x01\x00", 3)) && readFull(fd, buf, 2)) sendAll(fd, "\x05" + bytes(1, 40));
      break;
    case 2:  // a SOCKS4 request whose host name never ends
      sendAll(fd, std::string("\x04\x01\x00\x50\x00\x00\x00\x01user\x00", 13) + std::string(rng() % 300 + 1, 'x'));
      break;
    case 3:  // an HTTP request head cut short
      // The blank line that would end the head is missing.
      sendAll(fd, "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: " + std::string(rng() % 300 + 1, 'y'));
      break;
    case 4:  // a request line of control bytes, answered or closed by the core
      // An array with sizeof, less the final zero, keeps the zero byte inside the line; a plain
      // string conversion would stop after the G.
      if (static const char line[] = "G\0T /\x01\x02 HTTP/9.9\r\n\r\n"; sendAll(fd, std::string(line, sizeof line - 1)))
        (void)!::read(fd, buf, sizeof buf);
      break;
    default:  // connect and go
      break;
  }
  // About half end with a reset and the rest with an orderly close, so both ways out are covered
  // for each form.
  if (rng() % 2) resetClose(fd);
  else ::close(fd);
}

// count jobs over threads; the number that failed.
int runPool(int threads, int count, const std::function<bool(std::mt19937&)>& job) {
  // Threads draw job numbers from next until it reaches count, so exactly count jobs run: with 3
  // jobs on 2 threads, 0, 1 and 2 run, and 3 and 4 send the threads home.
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // One generator per thread, as they can't be shared without a lock; the fixed seeds (1, 7920
      // and so on) give a thread the same sequence in every run.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      while (next.fetch_add(1) < count)
        if (!job(rng)) failed.fetch_add(1);
    });
  for (auto& th : pool) th.join();
  return failed.load();
}

// Counts the entries of the process's fd folder in /proc. Errors go to ec and don't throw, so a
// process that is gone gives 0.
size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx is not installed";
    char tmpl[] = "/tmp/core-soak-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ + "/www");
    std::ofstream(home_ + "/www/page.txt") << "soak\n";
    std::string big(kBig, '\0');
    // A fixed seed, so the large file is the same in each run.
    std::mt19937 rng(7);
    for (auto& c : big) c = static_cast<char>(rng());
    std::ofstream(home_ + "/www/big.bin", std::ios::binary) << big;
    web_ = testsupport::lowFreePort();
    std::ofstream(home_ + "/nginx.conf") << testsupport::NginxConf(
        home_, "  server {\n    listen 127.0.0.1:" + std::to_string(web_) + " backlog=1024;\n    root " + home_ +
                   "/www;\n  }\n",
        1024);
    nginx_ = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
        "nginx", "-e", home_ + "/nginx-error.log", "-p", home_, "-c", home_ + "/nginx.conf"});
    mixed_ = testsupport::lowFreePort();
    std::ofstream(home_ + "/config.yaml")
        << "mixed-port: " << mixed_ << "\nlog-level: info\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_TRUE(core_.StartAndAccept(hosttest::kCore));
    // The parameters are JSON text inside a JSON string, hence the serialize within the string
    // value.
    ASSERT_EQ(call("initVexlo", json::string(json::serialize(json::object{{"home-dir", home_}}))), "true");
    ASSERT_EQ(call("setupConfig", json::string("{}")), "");
    ASSERT_EQ(call("startListener", true), "");
    // nginx and the listener may need a moment, so failed fetches are forgiven for 30 s before one
    // has to succeed.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!fetch(mixed_, web_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fetch(mixed_, web_)) << "no fetch through the mixed port";
  }
  void TearDown() override {
    core_.CloseSocket();
    core_.WaitExit();
    nginx_.reset();
    // The folder goes last because both processes work in it; it is empty when SetUp skipped
    // before making one.
    if (!home_.empty()) fs::remove_all(home_);
  }

  // Returns the reply's data as text, a string as it is and other values serialized, so true
  // becomes "true". A missing reply or a nonzero code gives a text in angle brackets that can't
  // equal an expected answer.
  std::string call(const std::string& method, json::value data = nullptr) {
    auto r = core_.Call(method, std::move(data), 60s);
    if (!r) return "<no reply>";
    const auto& d = r->at("data");
    std::string text = d.is_string() ? std::string(d.get_string()) : json::serialize(d);
    return r->at("code") == 0 ? text : "<failed> " + text;
  }

  // The core's descriptors once they have come down to at most target, or held still for two seconds.
  size_t settledDescriptors(size_t target, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t last = openDescriptors(core_.Pid());
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      const size_t now = openDescriptors(core_.Pid());
      // With target 0 this can't end the wait for a live core, so it is the two seconds of
      // stillness that do. With a real target stillness doesn't count, because handshake timeouts
      // may still bring a resting number down; that wait lasts until the limit.
      if (now <= target) return now;
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (target == 0 && std::chrono::steady_clock::now() - since >= 2s) {
        return now;
      }
    }
    return openDescriptors(core_.Pid());
  }

  size_t liveConnections() {
    auto v = json::parse(call("getConnections"));
    auto* c = v.as_object().if_contains("connections");
    // The core reports null when nothing is open, which counts as 0.
    return c && c->is_array() ? c->as_array().size() : 0;
  }

  std::string home_;
  uint16_t web_ = 0, mixed_ = 0;
  std::unique_ptr<testsupport::PeerProcess> nginx_;
  CoreProcess core_;
};

TEST_F(Soak, FetchesResetsAndGarbageTogetherLoseNoFetchAndLeaveNoDescriptor) {
  // Warm-up, so that idle counts the core's threads, pools and listeners as they stay.
  ASSERT_EQ(runPool(8, 100, [&](std::mt19937&) { return fetch(mixed_, web_); }), 0);
  ASSERT_EQ(runPool(4, 8, [&](std::mt19937& rng) { return resetDownload(mixed_, web_, rng); }), 0);
  runPool(4, 24, [&](std::mt19937& rng) {
    garbage(mixed_, rng);
    return true;
  });
  // The baseline for the check after the load; taken before the warm-up, it would count what the
  // core keeps for good as leaked.
  const size_t idle = settledDescriptors(0, 60s);

  // Starts at -1 so that a pool that never reported can't pass for one without failures.
  std::atomic<int> fetchFailed{-1}, resetFailed{-1};
  std::thread fetchers([&] { fetchFailed = runPool(50, 2000, [&](std::mt19937&) { return fetch(mixed_, web_); }); });
  std::thread resetters(
      [&] { resetFailed = runPool(8, 200, [&](std::mt19937& rng) { return resetDownload(mixed_, web_, rng); }); });
  // The garbage runs from this thread while the other two pools work: 50, 8 and 8 workers at once.
  runPool(8, 300, [&](std::mt19937& rng) {
    garbage(mixed_, rng);
    return true;
  });
  // Both are joined before the results are read and before the baseline check, which needs the
  // load to be over.
  fetchers.join();
  resetters.join();
  EXPECT_EQ(fetchFailed, 0) << "fetches lost";
  EXPECT_EQ(resetFailed, 0) << "downloads the core cut short";

  // Garbage that sent no complete request waits for the handshake deadline at worst (30 s).
  EXPECT_LE(settledDescriptors(idle, 90s), idle) << "descriptors left open";
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (liveConnections() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(liveConnections(), 0u) << call("getConnections").substr(0, 2000);
  EXPECT_EQ(core_.Stdout().find("reject loopback connection"), std::string::npos);
  EXPECT_TRUE(fetch(mixed_, web_)) << "the port serves afterwards";
  EXPECT_EQ(call("getIsInit"), "true");
}

}  // namespace
}  // namespace tarvolen::core
