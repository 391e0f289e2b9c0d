// UDP sub-connections of multiplexed (Mux.Cool) streams into the core: Debian's v2ray as a remote VLESS and VMess
// client with its multiplexing on, where each UDP association of its SOCKS inbound becomes a sub-connection, and a
// client spoken by hand that keeps its stream and lets its UDP sessions lapse. Once the sessions are over, a second
// batch of as many must leave the core where the first left it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/bounds/bounds.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace tarvolen::core::bounds::muxudp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr int kBatch = 2000;
constexpr int kWorkers = 8;
// A UDP sub-connection the core kept for as long as its stream held some 35 KB of the sanitizer build's core: the
// second batch of a lingering stream took it 69 MiB higher. Ended when idle, what a second batch adds there is the
// allocator's: about 9 MiB for the lingering stream, 5 for v2ray's VMess, 18 for its VLESS over TLS.
constexpr int64_t kBound = 24 * kMiB;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP server on loopback that sends every datagram back.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool readFull(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// One SOCKS5 UDP association through socks: a datagram to the echo and its answer back. True when it came back.
bool associateOnce(uint16_t socks, uint16_t echo, int seq) {
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = loopback(socks);
  bool ok = false;
  uint8_t got[10];
  const uint8_t hello[] = {5, 1, 0};
  const uint8_t assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(tcp, hello, 3) == 3 &&
      readFull(tcp, got, 2) && got[1] == 0 && ::write(tcp, assoc, sizeof assoc) == ssize_t(sizeof assoc) &&
      readFull(tcp, got, 10) && got[1] == 0 && got[3] == 1) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, got + 4, 4);
    std::memcpy(&relay.sin_port, got + 8, 2);
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string payload = "ping " + std::to_string(seq);
    std::string d{0, 0, 0, 1, 127, 0, 0, 1, char(echo >> 8), char(echo & 0xff)};
    d += payload;
    // Datagrams may be lost on a loaded machine: a few tries.
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
      pollfd p{udp, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) continue;
      char buf[2048];
      const ssize_t n = ::recv(udp, buf, sizeof buf, 0);
      ok = n == ssize_t(d.size()) && std::string(buf + 10, size_t(n) - 10) == payload;
    }
    ::close(udp);
  }
  ::close(tcp);
  return ok;
}

// kBatch associations over kWorkers threads; how many came back.
int batch(uint16_t socks, uint16_t echo) {
  std::atomic<int> next{0}, good{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&] {
      // A client that gets nothing through is not waited out 2,000 times.
      for (int i; (i = next.fetch_add(1)) < kBatch && (i < 50 || good > i / 2);) good += associateOnce(socks, echo, i);
    });
  for (auto& t : workers) t.join();
  return good.load();
}

class MuxUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core-muxudp-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    const auto cert = testsupport::MakeCert("mux.test", nullptr, false, -1, 30, "DNS:mux.test");
    testsupport::WriteFile(home_ + "/cert.pem", cert.CertPEM());
    testsupport::WriteFile(home_ + "/key.pem", cert.KeyPEM());
  }
  void TearDown() override {
    core_.CloseSocket();
    core_.WaitExit();
    fs::remove_all(home_);
  }

  // v2ray's SOCKS inbound on socks, its one outbound `outbound` with the multiplexing on.
  std::unique_ptr<Child> v2ray(uint16_t socks, const std::string& outbound) {
    const std::string conf = home_ + "/v2ray-" + std::to_string(socks) + ".json";
    std::ofstream(conf) << R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" << socks
                        << R"(,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"}}],"outbounds":[)" << outbound
                        << "]}";
    auto c = std::make_unique<Child>(std::vector<std::string>{"v2ray", "-config", conf}, conf + ".log");
    for (int i = 0; i < 200 && testsupport::bindsNow(SOCK_STREAM, socks); ++i) std::this_thread::sleep_for(50ms);
    return c;
  }

  // The core's resident size once what the client let go of has had time to end.
  int64_t settled(std::chrono::seconds wait) {
    std::this_thread::sleep_for(wait);
    EXPECT_EQ(call(core_, "forceGc", nullptr), "true");
    std::this_thread::sleep_for(2s);
    return rss(core_.Pid());
  }

  void startServer(uint16_t vless, uint16_t vmess);
  void twoBatches(const char* name, uint16_t socks, uint16_t echo, std::chrono::seconds wait);

  std::string home_;
  testsupport::CoreProcess core_;
};

// The core under test, with a VLESS listener over TLS on vless and a VMess one on vmess. Its loop detector is off:
// it knows a UDP inbound by the source port alone, which a multiplexed stream's TCP port may share with one of
// the core's own UDP sockets, and so refuses some associations at random.
void MuxUdp::startServer(uint16_t vless, uint16_t vmess) {
  ASSERT_EQ(startCore(core_, home_,
                      "rules:\n  - MATCH,DIRECT\nlisteners:\n"
                      "  - {name: vl, type: vless, listen: 127.0.0.1, port: " +
                          std::to_string(vless) + ", users: [{username: u, uuid: '" + kUUID +
                          "'}], certificate: ./cert.pem, private-key: "
                          "./key.pem}\n"
                          "  - {name: vm, type: vmess, listen: 127.0.0.1, port: " +
                          std::to_string(vmess) + ", users: [{username: u, uuid: '" + kUUID + "', alterId: 0}]}\n",
                      {"DISABLE_LOOPBACK_DETECTOR=1"}),
            "")
      << core_.Stdout();
  ASSERT_EQ(call(core_, "startListener", true), "") << core_.Stdout();
}

// Two batches through socks; the second must leave the core where the first left it.
void MuxUdp::twoBatches(const char* name, uint16_t socks, uint16_t echo, std::chrono::seconds wait) {
  const int64_t before = rss(core_.Pid());
  EXPECT_GT(batch(socks, echo), kBatch * 99 / 100);
  const int64_t first = settled(wait);
  EXPECT_GT(batch(socks, echo), kBatch * 99 / 100);
  const int64_t second = settled(wait);
  std::printf("%s mux UDP: before %.1f MiB, after %d %.1f MiB, after %d more %.1f MiB\n", name, double(before) / kMiB,
              kBatch, double(first) / kMiB, kBatch, double(second) / kMiB);
  EXPECT_LE(second - first, kBound);
}

TEST_F(MuxUdp, AssociationsOfAMultiplexingClientAreAllGivenBack) {
  if (std::system("command -v v2ray >/dev/null") != 0) GTEST_SKIP() << "v2ray is missing";
  Echo echo;
  const uint16_t vless = testsupport::lowFreePort(), vmess = testsupport::lowFreePort();
  startServer(vless, vmess);
  const std::string mux = R"(,"mux":{"enabled":true,"concurrency":8})";
  const struct {
    const char* name;
    std::string outbound;
  } rows[] = {
      {"VLESS", R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(vless) +
                    R"(,"users":[{"id":")" + kUUID +
                    R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp",)"
                    R"("security":"tls","tlsSettings":{"serverName":"mux.test","allowInsecure":true}})" +
                    mux + "}"},
      {"VMess", R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(vmess) +
                    R"(,"users":[{"id":")" + kUUID + R"(","alterId":0,"security":"aes-128-gcm"}]}]})" + mux + "}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const uint16_t socks = testsupport::lowFreePort();
    auto client = v2ray(socks, row.outbound);
    // v2ray lets some sub-connections lapse without an End: the core ends them 60 s after their last datagram.
    twoBatches(row.name, socks, echo.port, 70s);
  }
}

// A client that lets its UDP sessions lapse without an End and keeps its multiplexed stream, spoken by hand over a
// Shadowsocks listener without a cipher: the core must end each idle UDP sub-connection itself (an End frame
// back), or every one of them stays for as long as the stream does.
class LingeringStream {
 public:
  explicit LingeringStream(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string mux = "v1.mux.cool";
    std::string head = std::string(1, char(3)) + char(mux.size()) + mux + std::string(2, '\0');
    ok_ = ok_ && ::write(fd_, head.data(), head.size()) == ssize_t(head.size());
    reader_ = std::thread([this] { readFrames(); });
  }
  ~LingeringStream() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  // Opens UDP sub-connections first..last to the echo, one datagram each, each waited for; how many answered.
  int open(uint16_t first, uint16_t last, uint16_t echo) {
    int answered = 0;
    for (uint32_t id = first; id <= last && ok_; ++id) {
      const std::string data = "ping " + std::to_string(id);
      std::string meta{char(id >> 8), char(id & 0xff), 1, 1, 2, char(echo >> 8), char(echo & 0xff), 1, 127, 0, 0, 1};
      std::string f{char(meta.size() >> 8), char(meta.size() & 0xff)};
      f += meta;
      f += std::string{char(data.size() >> 8), char(data.size() & 0xff)} + data;
      if (::write(fd_, f.data(), f.size()) != ssize_t(f.size())) break;
      std::unique_lock lk(mu_);
      answered += cv_.wait_for(lk, 5s, [&] { return replied_.count(uint16_t(id)) > 0; });
    }
    return answered;
  }
  // Sub-connections the core has ended.
  size_t ended() {
    std::lock_guard lk(mu_);
    return ended_.size();
  }

 private:
  void readFrames() {
    for (;;) {
      uint8_t len[2];
      if (!readFull(fd_, len, 2)) return;
      std::vector<uint8_t> meta(size_t(len[0]) << 8 | len[1]);
      if (meta.size() < 4 || !readFull(fd_, meta.data(), meta.size())) return;
      if (meta[3] & 1) {
        if (!readFull(fd_, len, 2)) return;
        std::vector<char> data(size_t(len[0]) << 8 | len[1]);
        if (!data.empty() && !readFull(fd_, data.data(), data.size())) return;
      }
      const uint16_t id = uint16_t(meta[0] << 8 | meta[1]);
      std::lock_guard lk(mu_);
      if (meta[2] == 2) replied_.insert(id);
      if (meta[2] == 3) ended_.insert(id);
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint16_t> replied_, ended_;
};

TEST_F(MuxUdp, UdpSubConnectionsOfALingeringStreamAreEndedWhenIdle) {
  Echo echo;
  const uint16_t ss = testsupport::lowFreePort();
  ASSERT_EQ(startCore(core_, home_,
                      "rules:\n  - MATCH,DIRECT\nlisteners:\n  - {name: ss, type: shadowsocks, listen: 127.0.0.1, "
                      "port: " +
                          std::to_string(ss) + ", cipher: none, password: x}\n",
                      {"DISABLE_LOOPBACK_DETECTOR=1"}),
            "")
      << core_.Stdout();
  ASSERT_EQ(call(core_, "startListener", true), "") << core_.Stdout();
  LingeringStream stream(ss);
  // The core's own UDP flows end 60 s after their last datagram; the sub-connections as long after theirs.
  const auto lapse = std::chrono::seconds(70);
  const int64_t before = rss(core_.Pid());
  EXPECT_EQ(stream.open(1, kBatch, echo.port), kBatch);
  const int64_t first = settled(lapse);
  EXPECT_EQ(stream.ended(), size_t(kBatch)) << "sub-connections still live after the first batch";
  EXPECT_EQ(stream.open(kBatch + 1, 2 * kBatch, echo.port), kBatch);
  const int64_t second = settled(lapse);
  EXPECT_EQ(stream.ended(), size_t(2 * kBatch)) << "sub-connections still live after the second batch";
  std::printf("lingering stream: before %.1f MiB, after %d %.1f MiB, after %d more %.1f MiB\n", double(before) / kMiB,
              kBatch, double(first) / kMiB, kBatch, double(second) / kMiB);
  EXPECT_LE(second - first, kBound);
}

}  // namespace
}  // namespace tarvolen::core::bounds::muxudp
