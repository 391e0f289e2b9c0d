// The HTTP tunnel modes in a running kernel: a "sudoku" proxy and listener, directly and behind nginx over HTTP
// and HTTPS (a test CA the kernel trusts), moving 1 MiB each way through an echo and UDP to dnsmasq; how many
// sessions the multiplex settings cost; auto going over to poll.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <set>
#include <sstream>

#include "tests/korvel/listener/sudoku/fixture.h"
#include "tests/support/test_certs.h"

namespace korvel::sudokutest {
namespace {

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    auto r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : d) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

// Sends data through the mixed port's SOCKS5 to 127.0.0.1:to while reading the echo back; the SHA-256 of what
// came back, or what failed.
std::string echoThroughSocks(uint16_t mixed, uint16_t to, const std::string& data) {
  int fd = connectLoopback(mixed);
  if (fd < 0) return "connect failed";
  char reply[10];
  const char hello[] = {5, 1, 0};
  const char req[] = {5, 1, 0, 1, 127, 0, 0, 1, char(to >> 8), char(to & 0xff)};
  if (!sendAll(fd, hello, 3) || !recvAll(fd, reply, 2) || !sendAll(fd, req, sizeof req) || !recvAll(fd, reply, 10) ||
      reply[1] != 0) {
    ::close(fd);
    return "socks5 refused";
  }
  std::thread writer([&] { sendAll(fd, data.data(), data.size()); });
  std::string back(data.size(), '\0');
  bool ok = recvAll(fd, back.data(), back.size());
  writer.join();
  ::close(fd);
  return ok ? sha256(back) : "echo cut short";
}

// A TCP relay in front of the listener that counts the connections it accepted and the session requests and
// WebSocket upgrades that went through it. The counts outlive it: the conns it relays may outlive the relay.
class countingRelay {
 public:
  struct counts {
    std::atomic<int> accepted{0}, sessions{0}, upgrades{0};
  };
  explicit countingRelay(uint16_t to) : to_(to), counts_(std::make_shared<counts>()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port = testsupport::lowFreePort();
    a.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    th_ = std::thread([fd = fd_, to = to_, st = counts_] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ++st->accepted;
        int up = connectLoopback(to);
        if (up < 0) {
          ::close(c);
          continue;
        }
        auto left = std::make_shared<std::atomic<int>>(2);
        std::thread([c, up, left, st] { pump(c, up, st.get(), left); }).detach();
        std::thread([c, up, left, st] { pump(up, c, nullptr, left); }).detach();
      }
    });
  }
  ~countingRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  int sessions() const { return counts_->sessions.load(); }
  uint16_t port = 0;

 private:
  // Counts what goes up when st is given.
  static void pump(int from, int to, counts* st, std::shared_ptr<std::atomic<int>> left) {
    std::string tail;
    char buf[65536];
    for (;;) {
      auto r = ::recv(from, buf, sizeof buf, 0);
      if (r <= 0) break;
      if (st) {
        std::string seen = tail + std::string(buf, size_t(r));
        for (size_t at = 0; (at = seen.find("GET /session", at)) != std::string::npos; ++at) ++st->sessions;
        for (size_t at = 0; (at = seen.find("GET /ws", at)) != std::string::npos; ++at) ++st->upgrades;
        tail = seen.substr(seen.size() > 11 ? seen.size() - 11 : 0);
      }
      if (!sendAll(to, buf, size_t(r))) break;
    }
    ::shutdown(to, SHUT_WR);
    // The second pump to end closes both: neither closes a descriptor the other still reads.
    if (--*left == 0) {
      ::close(from);
      ::close(to);
    }
  }
  uint16_t to_;
  std::shared_ptr<counts> counts_;
  int fd_ = -1;
  std::thread th_;
};

class SudokuTunnel : public SudokuKernel {
 protected:
  static void SetUpTestSuite() {
    SudokuKernel::SetUpTestSuite();
    const std::string d = dir() + "/front";
    std::filesystem::create_directories(d);
    root_ = new testsupport::TestCert(testsupport::MakeCert("sudoku test root", nullptr, true, -1, 30));
    auto leaf = testsupport::MakeCert("sudoku.test", root_, false, -1, 30, "DNS:sudoku.test");
    testsupport::WriteFile(d + "/leaf.pem", leaf.CertPEM());
    testsupport::WriteFile(d + "/leaf.key", leaf.KeyPEM());
    // The kernel's trust store comes from its configuration.
    topExtra_ = "tls:\n  custom-certifactes:\n    - |\n";
    std::istringstream pem(root_->CertPEM());
    for (std::string line; std::getline(pem, line);) topExtra_ += "      " + line + "\n";
    echo_ = new echoServer();
    up_ = testsupport::lowFreePort();
    front_ = testsupport::lowFreePort();
    frontTLS_ = testsupport::lowFreePort();
    // What a tunnel needs of a reverse proxy: HTTP/1.1 upstream, no buffering either way, the upgrade passed.
    // A listening socket nobody accepts from: requests sent there are never answered.
    hole_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint16_t holePort = testsupport::lowFreePort();
    a.sin_port = htons(holePort);
    ::bind(hole_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(hole_, 128);
    frontHang_ = testsupport::lowFreePort();
    const std::string upstream = "127.0.0.1:" + std::to_string(up_);
    const std::string servers =
        "  map $http_upgrade $connection_upgrade { default upgrade; '' ''; }\n"
        "  log_format conns '$connection';\n"
        "  map $http_x_sudoku_tunnel $hang_upstream { stream 127.0.0.1:" + std::to_string(holePort) + "; default " +
        upstream + "; }\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(frontHang_) + ";\n    location / {\n"
        "      proxy_pass http://$hang_upstream;\n      proxy_http_version 1.1;\n      proxy_buffering off;\n"
        "      proxy_request_buffering off;\n      proxy_set_header Host $http_host;\n"
        "      proxy_read_timeout 300s;\n    }\n  }\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(front_) + ";\n    listen 127.0.0.1:" +
        std::to_string(frontTLS_) + " ssl;\n    server_name sudoku.test;\n    ssl_certificate " + d +
        "/leaf.pem;\n    ssl_certificate_key " + d + "/leaf.key;\n    client_max_body_size 0;\n"
        "    access_log " + d + "/requests.log conns;\n"
        "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(up_) +
        ";\n      proxy_http_version 1.1;\n      proxy_buffering off;\n      proxy_request_buffering off;\n"
        "      proxy_set_header Host $http_host;\n      proxy_set_header Upgrade $http_upgrade;\n"
        "      proxy_set_header Connection $connection_upgrade;\n      proxy_read_timeout 300s;\n"
        "      proxy_send_timeout 300s;\n    }\n  }\n";
    frontProc_ = testsupport::StartNginx(d, servers);
    frontReady_ = testsupport::WaitListening("127.0.0.1", front_) &&
                  testsupport::WaitListening("127.0.0.1", frontTLS_) && testsupport::WaitListening("127.0.0.1", frontHang_);
  }
  static void TearDownTestSuite() {
    delete frontProc_;
    ::close(hole_);
    relays_.clear();
    delete echo_;
    delete root_;
    topExtra_.clear();
    SudokuKernel::TearDownTestSuite();
  }
  void SetUp() override {
    SudokuKernel::SetUp();
    ASSERT_TRUE(frontReady_) << "the nginx front did not start";
  }

  // 1 MiB through the echo and back, 1 MiB of nginx's file down, and a DNS answer over UDP.
  static void carriesEverything(uint16_t mixed, uint16_t udpTunnel) {
    std::string up(kBig, '\0');
    for (size_t i = 0; i < up.size(); ++i) up[i] = char(i * 7919 + (i >> 9));
    EXPECT_EQ(echoThroughSocks(mixed, echo_->port, up), sha256(up));
    EXPECT_EQ(curlBig(mixed), wantBig());
    auto dig = sh("dig +short +time=5 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
    EXPECT_EQ(dig.out, "10.1.2.5\n");
  }

  static inline testsupport::TestCert* root_ = nullptr;
  static inline echoServer* echo_ = nullptr;
  static inline testsupport::PeerProcess* frontProc_ = nullptr;
  static inline uint16_t up_ = 0, front_ = 0, frontTLS_ = 0, frontHang_ = 0;
  static inline int hole_ = -1;
  // Relays stay until the suite ends: conns of an earlier case may still use theirs.
  static inline std::vector<std::shared_ptr<countingRelay>> relays_;
  static inline bool frontReady_ = false;
};

TEST_F(SudokuTunnel, EveryModeDirectAndBehindNginxOverHTTPAndHTTPS) {
  struct tc {
    const char* name;
    std::string mode;  // the proxy's; the listener's too unless `listenerMode` says otherwise
    std::string listenerMode;
    int way;  // 0 direct, 1 nginx over HTTP, 2 nginx over HTTPS, 3 nginx that never answers a stream request
  };
  std::vector<tc> cases;
  for (const char* m : {"stream", "poll", "ws", "auto"}) {
    cases.push_back({m, m, "", 0});
    cases.push_back({m, m, "", 1});
    cases.push_back({m, m, "", 2});
  }
  // An auto listener serves WebSocket upgrades too; auto goes over to poll when stream is refused or hangs.
  cases.push_back({"ws to an auto listener", "ws", "auto", 1});
  cases.push_back({"auto to a poll listener", "auto", "poll", 1});
  cases.push_back({"auto, stream hangs", "auto", "auto", 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.way == 0 ? " direct" : c.way == 2 ? " via nginx, https" : " via nginx"));
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort();
    const uint16_t listen = c.way == 0 ? lowFreePort() : up_;
    const uint16_t server = c.way == 0 ? listen : c.way == 1 ? front_ : c.way == 2 ? frontTLS_ : frontHang_;
    std::string proxyKeys = "http-mask-mode: " + c.mode;
    if (c.way == 2) proxyKeys += ", http-mask-tls: true, http-mask-host: sudoku.test";
    const std::string lm = c.listenerMode.empty() ? c.mode : c.listenerMode;
    apply(mixed, udpTunnel, proxyEntry(server, proxyKeys), "a", {listenerEntry(listen, "http-mask-mode: " + lm)});
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", listen));
    if (c.way == 3) {
      // Every dial waits out the stream attempt's 3 s first.
      const auto t0 = std::chrono::steady_clock::now();
      auto page = sh("curl -sS --max-time 60 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                     std::to_string(web_) + "/index.html");
      EXPECT_EQ(page.out, "the fallback page\n");
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    }
    carriesEverything(mixed, udpTunnel);
  }
}

TEST_F(SudokuTunnel, MultiplexAutoKeepsTheTunnelClientsConnectionsAcrossDials) {
  // The listener closes every request's connection, so reuse shows at nginx in front of it, which keeps its
  // clients' connections: the distinct connections that brought five fetches' requests, per setting.
  const std::string log = dir() + "/front/requests.log";
  auto connections = [&](const std::string& multiplex) {
    const uint16_t mixed = lowFreePort();
    apply(mixed, lowFreePort(), proxyEntry(front_, "http-mask-mode: stream, http-mask-multiplex: " + multiplex), "a",
          {listenerEntry(up_, "http-mask-mode: stream")});
    EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", up_));
    const auto from = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
    for (int i = 0; i < 5; ++i) {
      auto page = sh("curl -sS --max-time 60 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                     std::to_string(web_) + "/index.html");
      EXPECT_EQ(page.out, "the fallback page\n") << multiplex << " fetch " << i;
    }
    // nginx logs a request when it ends; a download still running is not in yet.
    std::set<std::string> seen;
    std::ifstream in(log);
    in.seekg(std::streamoff(from));
    for (std::string line; std::getline(in, line);) seen.insert(line);
    return seen.size();
  };
  const size_t off = connections("'off'"), autoMux = connections("auto");
  EXPECT_LT(autoMux, off) << "auto " << autoMux << ", off " << off;
}

TEST_F(SudokuTunnel, MultiplexOnKeepsOneSessionForManyFetches) {
  // Five fetches one after another, each its own tunnel dial unless multiplexed; the session requests are
  // counted at a relay in front of the listener (one relay and listener per setting, so that the conns of one
  // setting that are still open do not count for the next).
  auto fetches = [&](const std::string& multiplex) {
    const uint16_t listen = lowFreePort(), mixed = lowFreePort();
    auto relay = std::make_shared<countingRelay>(listen);
    relays_.push_back(relay);
    apply(mixed, lowFreePort(), proxyEntry(relay->port, "http-mask-mode: stream, http-mask-multiplex: " + multiplex),
          "a", {listenerEntry(listen, "http-mask-mode: stream")});
    EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", listen));
    for (int i = 0; i < 5; ++i) {
      auto page = sh("curl -sS --max-time 60 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                     std::to_string(web_) + "/index.html");
      EXPECT_EQ(page.out, "the fallback page\n") << multiplex << " fetch " << i;
    }
    return relay->sessions();
  };
  EXPECT_EQ(fetches("'off'"), 5);
  EXPECT_EQ(fetches("'on'"), 1);
}

}  // namespace
}  // namespace korvel::sudokutest
