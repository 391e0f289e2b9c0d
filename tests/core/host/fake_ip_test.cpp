// Fake-IP through the real core while another process holds cache.db: the core's DNS listener hands out one
// fake address per host, and a request through the mixed port to that address reaches the host's server.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>

#include "tests/core/host/core_exe.h"
#include "tests/korvel/transport/harvelin/fixture.h"
#include "tests/support/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace tarvolen::core {
namespace {

using testsupport::lowFreePort;
using testsupport::sh;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// A forked process holding an exclusive flock on a file until it is dropped.
class LockHolder {
 public:
  // The pipe makes the constructor wait for the child's report, so Held() is settled by the time
  // it returns.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opened after the fork, so the lock belongs to a descriptor only the child has. The file
      // may not exist yet, hence O_CREAT.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      // The child must not return, or it would run the rest of the test a second time. Staying
      // alive also keeps the descriptor, and with it the lock.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // Stays '0' if the child ends without writing: the parent has closed its own write end, so the
    // read then sees end of file instead of blocking.
    char ok = '0';
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~LockHolder() {
    // A failed pipe or fork leaves -1 here, and kill(-1) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class FakeIPCore : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path;
    fs::create_directories(d + "/www");
    std::ofstream(d + "/www/page.txt") << "page of a.test\n";
    web_ = lowFreePort();
    std::ofstream(d + "/nginx.conf") << testsupport::NginxConf(d, testsupport::NginxFileServer(web_, d + "/www"));
    nginx_.Start({"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"});
    // The upstream name server the core's DIRECT dial asks for a.test.
    upstream_ = lowFreePort();
    // dnsmasq started as root switches to another user by default, so root is named for that case;
    // otherwise the same slot carries a TTL option.
    dnsmasq_.Start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                    "--pid-file=", "--port=" + std::to_string(upstream_), "--listen-address=127.0.0.1",
                    "--address=/a.test/127.0.0.1", ::geteuid() == 0 ? "--user=root" : "--local-ttl=1"});
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", upstream_));
    char tmpl[] = "/tmp/core-home-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    mixed_ = lowFreePort();
    dns_ = lowFreePort();
    // The core is only started here. The test body writes config.yaml and takes the lock before it
    // sends initVexlo.
    ASSERT_TRUE(core_.StartAndAccept(hosttest::kCore));
  }
  void TearDown() override {
    core_.CloseSocket();
    core_.WaitExit();
    fs::remove_all(home_);
  }

  // Text comes back bare and other data as JSON, so a true reply reads "true". The reply's code is
  // not looked at.
  std::string call(const std::string& method, json::value data = nullptr) {
    auto r = core_.Call(method, std::move(data));
    if (!r) return "<no reply>";
    const auto& v = r->at("data");
    return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
  }
  std::string call(const std::string& method, const std::string& data) {
    return call(method, json::value(json::string(data)));
  }
  std::string config() const {
    const std::string up = "127.0.0.1:" + std::to_string(upstream_);
    // Fake records are asked to be stored, which is what brings cache.db into play. Both name
    // server entries point at the local dnsmasq.
    return "mixed-port: " + std::to_string(mixed_) + "\nlog-level: info\nipv6: false\n"
           "profile: {store-fake-ip: true}\n"
           "dns:\n  enable: true\n  ipv6: false\n  listen: 127.0.0.1:" + std::to_string(dns_) +
           "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
           "  nameserver: [" + up + "]\n  default-nameserver: [" + up + "]\n"
           "rules:\n  - MATCH,DIRECT\n";
  }
  // The A record the core's DNS listener gives for a.test.
  std::string lookup() const {
    auto r = sh("dig +short +time=5 +tries=2 -p " + std::to_string(dns_) + " @127.0.0.1 a.test A");
    auto out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // Without its line end the answer can be compared and put straight into a URL.
    return out;
  }

  // Declared before the servers, so destroyed after them: nginx's configuration, page and log lie
  // in it.
  korvel::harveltest::TempDir dir_{"fake-ip-core"};
  testsupport::PeerProcess nginx_, dnsmasq_;
  uint16_t web_ = 0, upstream_ = 0, mixed_ = 0, dns_ = 0;
  std::string home_;
  testsupport::CoreProcess core_;
};

TEST_F(FakeIPCore, CacheFileLockedElsewhereStillGivesOneAddressThatLeadsToTheHost) {
  std::ofstream(home_ + "/config.yaml") << config();
  // Must come before initVexlo and setupConfig, so that the core finds the file already locked.
  LockHolder lock(home_ + "/cache.db");
  ASSERT_TRUE(lock.Held());
  ASSERT_EQ(call("initVexlo", json::serialize(json::object{{"home-dir", home_}})), "true");
  // A bare literal would convert equally well to json::value and std::string, so the type is
  // spelled out to pick the overload.
  ASSERT_EQ(call("setupConfig", std::string("{}")), "");
  ASSERT_EQ(call("startListener", true), "");
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", mixed_)) << core_.Stdout();

  const std::string first = lookup();
  ASSERT_TRUE(first.starts_with("198.18.")) << first << "\n" << core_.Stdout();
  EXPECT_EQ(lookup(), first) << "a second lookup of the same host gets another address";
  EXPECT_NE(core_.Stdout().find("[FakeIP] cache file has no store, fake-ip records are kept in memory"),
            std::string::npos)
      << core_.Stdout();

  // The fake address maps back to a.test, which the core dials directly.
  auto r = sh("curl -s --max-time 20 -o - -w ' %{http_code}' -x http://127.0.0.1:" + std::to_string(mixed_) +
              " http://" + first + ":" + std::to_string(web_) + "/page.txt");
  // The page ends in a newline and curl's -w adds a space and the status, hence "\n 200".
  EXPECT_EQ(r.out, "page of a.test\n 200") << core_.Stdout();
  EXPECT_EQ(lookup(), first);
}

}  // namespace
}  // namespace tarvolen::core
