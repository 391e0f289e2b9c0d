// A running kernel with loopback nginx (a 1 MiB file) and dnsmasq, and the helpers the Sudoku tests share:
// applying a configuration with a "sudoku" listener and proxy, fetching through the mixed port, an echo server
// that records what reaches it, and trackers.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/adapter/outbound/sudoku.h"
#include "korvel/common/net/socket.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/patch/patch.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/support/await.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace korvel::sudokutest {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::lowFreePort;
using testsupport::sh;

inline std::string dnsQuery(uint16_t id) { return testsupport::DnsQueryHTest(id); }

// A loopback TCP server that echoes every byte and keeps what it received.
class echoServer {
 public:
  // Binds to port 0 and reads the chosen port back. The socket is listening before the thread
  // starts, so clients can connect as soon as the constructor returns.
  echoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    ::listen(fd_, 16);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // Also the way out at shutdown, when the destructor makes accept fail.
        if (c < 0) return;
        ++accepted;
        // The record outlives the server: a relayed conn may end after it.
        std::thread([st = st_, c] {
          char buf[65536];
          for (;;) {
            auto r = ::read(c, buf, sizeof buf);
            if (r <= 0) break;
            {
              // Recorded before it is echoed, so a client that has read its echo will find those
              // bytes in received().
              std::lock_guard lk(st->mu);
              st->got.append(buf, size_t(r));
            }
            // A short or failed write ends this connection only; the accept loop goes on.
            if (::write(c, buf, size_t(r)) != r) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~echoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joins only the accept thread, which the shutdown above wakes. Connection threads are
    // detached and may still be running, which is why they hold their own reference to the record.
    th_.join();
  }
  // Returns a copy made under the lock. Bytes from separate connections share one string in the
  // order they were read, so parallel clients may interleave.
  std::string received() {
    std::lock_guard lk(st_->mu);
    return st_->got;
  }
  uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  struct record {
    std::mutex mu;
    std::string got;
  };
  std::shared_ptr<record> st_ = std::make_shared<record>();
  std::thread th_;
};

// nginx and dnsmasq run for the whole suite. Each test calls apply to configure the kernel, which
// keeps running between tests until the suite is torn down.
class SudokuKernel : public ::testing::Test {
 public:
  static std::string dir() { return dir_.string(); }

 protected:
  static constexpr size_t kBig = 1u << 20;

  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("sudoku-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    // Set before any configuration is applied, so the kernel's home is the test directory and not
    // the user's.
    constant::SetHomeDir(d);
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 11);
    std::ofstream(d + "/www/index.html") << "the fallback page\n";
    web_ = lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    dns_ = lowFreePort();
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.5");
    // dnsmasq is waited for only if nginx came up; either failure makes SetUp fail each test.
    ready_ = testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", dns_);
    // The first 64 characters of the sha256sum line are the hex digest; the file name after them
    // is cut off.
    bigSha_ = sh("sha256sum " + d + "/www/big.bin | cut -c1-64").out;
  }
  static void TearDownTestSuite() {
    // The kernel stops first, while its peers and its home directory still exist.
    testsupport::StopKernel();
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx or dnsmasq did not start"; }
  void TearDown() override { testsupport::CloseTrackers(); }

  // The mixed port, the listeners, one proxy, a udp tunnel through proxy "a" and MATCH to target.
  static void apply(uint16_t mixed, uint16_t udpTunnel, const std::string& proxy, const std::string& target,
                    const std::vector<std::string>& listeners = {}, const std::string& level = "silent") {
    // topExtra_ is pasted in as it stands and another top-level key follows, so when not empty it
    // must end with a newline.
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: " + level + "\n" + topExtra_;
    // With no entries the key is left out altogether instead of being written with an empty value.
    if (!listeners.empty()) {
      doc += "listeners:\n";
      for (const auto& l : listeners) doc += "  - " + l + "\n";
    }
    doc += "proxies:\n  - " + proxy + "\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel) +
           ",127.0.0.1:" + std::to_string(dns_) + ",a\nrules:\n  - MATCH," + target + "\n";
    // A failed ASSERT returns from this helper only; the calling test goes on unless it checks for
    // a fatal failure itself.
    ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
  }

  // "<code> <size> <sha256>" of big.bin fetched with curl through the mixed port.
  static std::string curlBig(uint16_t mixed) {
    // Named after the mixed port, so fetches through different ports do not overwrite each other's
    // file.
    const std::string out = dir() + "/got-" + std::to_string(mixed) + ".bin";
    // The error message is empty on success, so the text then equals wantBig(); on failure it
    // shows up in the mismatch.
    auto r = sh("curl -sS --max-time 120 -o " + out + " -w '%{http_code} %{size_download}%{errormsg}' -x socks5h://127.0.0.1:" +
                std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin");
    auto sha = sh("sha256sum " + out + " | cut -c1-64").out;
    // Removed so that a later fetch that writes nothing cannot be credited with this file's
    // digest.
    std::filesystem::remove(out);
    return r.out + " " + sha;
  }
  // 1u << 20 is 1048576, so this reads "200 1048576 <digest>".
  static std::string wantBig() { return "200 " + std::to_string(kBig) + " " + bigSha_; }

  // extra goes inside the braces of a YAML flow mapping, so it must be "key: value" pairs joined
  // by commas. The key has to equal the one in proxyEntry and option.
  static std::string listenerEntry(uint16_t port, const std::string& extra = "") {
    return "{name: sd-in, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(port) +
           ", key: 'shared key', proxy: DIRECT" + (extra.empty() ? "" : ", " + extra) + "}";
  }
  static std::string proxyEntry(uint16_t port, const std::string& extra = "") {
    return "{name: a, type: sudoku, server: 127.0.0.1, port: " + std::to_string(port) + ", key: 'shared key'" +
           (extra.empty() ? "" : ", " + extra) + "}";
  }

  // For tests that build the outbound directly, without a configuration; fields not set here keep
  // their defaults.
  static outbound::SudokuOption option(uint16_t port) {
    outbound::SudokuOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Key = "shared key";
    return o;
  }

  // Metadata of the trackers that pred accepts.
  static std::vector<constant::MetadataPtr> tracked(const std::function<bool(const constant::Metadata&)>& pred) {
    // Holds shared pointers, so the metadata stays valid after its tracker has closed.
    std::vector<constant::MetadataPtr> out;
    statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
      auto m = t->Info()->Metadata;
      if (pred(*m)) out.push_back(m);
      return true;
    });
    return out;
  }

  // Top-level keys every applied configuration gets.
  static inline std::string topExtra_;
  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false;
  static inline std::string bigSha_;
};

}  // namespace korvel::sudokutest
