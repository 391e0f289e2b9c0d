// A mixed or HTTP port on loopback in front of a real tunnel with DIRECT, a loopback nginx (plain and TLS) with a
// few locations, and helpers for curl and for raw clients.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/listener/auth/auth.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/transport/peer.h"
#include "tests/korvel/tunnel/fakes.h"
#include "tests/support/peer_process.h"
#include "tests/support/shell.h"
#include "tests/support/ports.h"

namespace korvel::porttest {

using testsupport::bindsNow;
using testsupport::lowFreePort;

using namespace std::chrono_literals;

using testsupport::sh;

// Collects the metadata of every connection that joins the statistics.
struct joins {
  // Guards seen: the hook appends to it while last() may read it from the test's thread.
  std::mutex mu;
  std::vector<constant::MetadataPtr> seen;
  joins() {
    // The hook holds this, so it must be cleared before the object goes. The destructor sets
    // nullptr rather than an earlier hook, so two joins must not overlap.
    statistic::SetConnectionJoinHook([this](const statistic::TrackerPtr& t) {
      std::lock_guard lk(mu);
      seen.push_back(t->Info()->Metadata);
    });
  }
  ~joins() { statistic::SetConnectionJoinHook(nullptr); }
  constant::MetadataPtr last() {
    std::lock_guard lk(mu);
    // Null when nothing has joined yet; check it before dereferencing.
    return seen.empty() ? nullptr : seen.back();
  }
};

// A raw client connection to a port.
inline net::ConnPtr dial(const std::string& addr) {
  auto c = socktest::await(net::DialTCP(*HostPort::Parse(addr)));
  // Throws because ASSERT macros need a function returning void; GoogleTest reports the exception
  // as a failure of the running test.
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

// Reads one reply head (through the blank line) and then exactly the body its Content-Length names.
inline std::string readReply(const net::ConnPtr& c) {
  // One absolute limit for the whole reply, not for each read. It stays set on the connection
  // after the return.
  c->SetReadDeadline(net::Clock::now() + 5s);
  std::string out;
  // One byte per read, so nothing behind the blank line is consumed: a chunked body is left for
  // the caller to read.
  std::vector<std::byte> b(1);
  while (out.find("\r\n\r\n") == std::string::npos) {
    auto r = socktest::await(c->Read(b));
    // End of stream, error or timeout returns what has arrived, possibly "", and the caller's
    // expectation then fails.
    if (!r) return out;
    out.push_back(static_cast<char>(b[0]));
  }
  auto pos = out.find("Content-Length: ");
  if (pos != std::string::npos) {
    // 16 is the length of "Content-Length: ", and stoul stops at the CR: "Content-Length: 23\r\n"
    // gives 23.
    size_t n = std::stoul(out.substr(pos + 16));
    out += socktest::readN(c, n);
  }
  return out;
}

class PortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("port-" + std::to_string(::getpid())));
    const std::string& d = *dir_;
    std::filesystem::create_directories(d + "/www");
    std::ofstream(d + "/www/file.txt") << kBody;
    web_ = lowFreePort();
    tls_ = lowFreePort();
    sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=web.test -addext subjectAltName=DNS:web.test -keyout " + d + "/key.pem -out " + d +
       "/cert.pem");
    // Without daemon and master process nginx stays the single process started below, so stopping
    // it leaves no worker behind. The temporary stream closes at the end of the statement, so the
    // file is complete before nginx reads it.
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path "
        << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
        << "  keepalive_timeout 30;\n"
        << "  server {\n    listen 127.0.0.1:" << web_ << ";\n    listen 127.0.0.1:" << tls_ << " ssl;\n"
        << "    ssl_certificate " << d << "/cert.pem;\n    ssl_certificate_key " << d << "/key.pem;\n"
        << "    root " << d << "/www;\n"
        << "    location = /moved { return 302 /file.txt; }\n"
        << "    location = /host { return 200 \"host=$host\"; }\n"
        << "    location = /echo { return 200 \"$request_method $request_uri ua=$http_user_agent\"; }\n"
        << "  }\n}\n";
    nginx_ = new testsupport::PeerProcess({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    // Only recorded here; SetUp turns false into a failure of each test.
    ready_ = testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", tls_);
  }
  static void TearDownTestSuite() {
    // nginx goes first because its logs and temp files live in the directory; dir_ goes last
    // because remove_all still reads it.
    delete nginx_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(ready_) << "nginx did not start";
    inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
    inbound::SetDisAllowedIPs({});
    inbound::SetSkipAuthPrefixes({});
    listener::DefaultAuthStore()->SetAuthenticator(nullptr);
    trie::DomainTrie<resolver::HostValue> t;
    ASSERT_FALSE(t.Insert("web.test", *resolver::NewHostValue({"127.0.0.1"})));
    ASSERT_FALSE(t.Insert("other.test", *resolver::NewHostValue({"127.0.0.9"})));
    resolver::SetHostsTable(std::make_shared<const resolver::Hosts>(std::move(t)));
    ::korvel::tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    ::korvel::tunnel::UpdateRules({}, {}, {});
    ::korvel::tunnel::OnRunning();
  }
  void TearDown() override {
    // Ends connections a test left open, such as kept-alive ones, so that they do not count in the
    // next test.
    statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
      t->Close();
      return true;
    });
    listener::DefaultAuthStore()->SetAuthenticator(nullptr);
    resolver::SetHostsTable(nullptr);
    ::korvel::tunnel::UpdateRules({}, {}, {});
    ::korvel::tunnel::OnSuspend();
  }

  static std::string url(const std::string& path = "/file.txt", const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(web_) + path;
  }
  static std::string web() { return "127.0.0.1:" + std::to_string(web_); }

  static constexpr const char* kBody = "through the mixed port\n";
  static inline std::string* dir_;
  static inline uint16_t web_, tls_;
  static inline testsupport::PeerProcess* nginx_;
  static inline bool ready_;
};

}  // namespace korvel::porttest
