// The real core against what the application and the network may send it: undecodable set-ups, control bytes
// in paths, bytes that are no UTF-8 from servers and clients, out-of-range numbers and a self-expanding YAML
// document. Every frame it sends is checked by CoreProcess to be strict UTF-8 JSON.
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
#include <random>
#include <thread>
#include <vector>

#include "tests/core/host/core_exe.h"
#include "tests/support/core_process.h"
#include "tests/support/memory_peak.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace tarvolen::core {
namespace {

using testsupport::CoreProcess;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using hosttest::kCore;

std::string str(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

const std::string kBad = "\xff\xfe\xc0";
const std::string kMended = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";  // three U+FFFD

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readFull(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT by host name on an open connection; the reply code, or -1 when the exchange broke.
int socksHandshake(int fd, const std::string& host, uint16_t port) {
  std::string req = std::string("\x05\x01\x00", 3);
  char got[10];
  if (::write(fd, req.data(), req.size()) != 3 || !readFull(fd, got, 2) || got[1] != 0) return -1;
  req = std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host + char(port >> 8) + char(port & 0xff);
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size()) || !readFull(fd, got, 2)) return -1;
  return got[1];
}

// A SOCKS5 CONNECT through the mixed port.
int socksConnect(uint16_t mixed, const std::string& host, uint16_t port) {
  const int fd = connectTo(mixed);
  if (fd < 0) return -1;
  const int code = socksHandshake(fd, host, port);
  ::close(fd);
  return code;
}

// A loopback HTTP server that answers every request with one header holding bytes that are no UTF-8.
class BadHeaderServer {
 public:
  BadHeaderServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        std::string in;
        while (in.find("\r\n\r\n") == std::string::npos) {
          const ssize_t r = ::read(c, buf, sizeof buf);
          if (r <= 0) break;
          in.append(buf, static_cast<size_t>(r));
        }
        const std::string out = "HTTP/1.1 200 OK\r\nX-Odd: " + kBad + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::write(c, out.data(), out.size());
        ::close(c);
      }
    });
  }
  ~BadHeaderServer() {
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

class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core-hard-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    mixed_ = static_cast<uint16_t>(testsupport::lowFreePort());
    ASSERT_NE(mixed_, 0);
    ASSERT_TRUE(core_.StartAndAccept(kCore));
    ASSERT_EQ(call("initVexlo", json::serialize(json::object{{"home-dir", home_}})), "true");
  }
  void TearDown() override {
    core_.CloseSocket();
    core_.WaitExit();
    fs::remove_all(home_);
  }

  void write(const std::string& name, const std::string& text) const { std::ofstream(home_ + "/" + name) << text; }

  // The reply's data as text, with "<code -1> " in front of a failure; "<no reply>" when none came.
  std::string callValue(const std::string& method, json::value data) {
    auto r = core_.Call(method, std::move(data));
    if (!r) return "<no reply>";
    if (r->at("code") != 0) return "<code " + json::serialize(r->at("code")) + "> " + str(r->at("data"));
    return str(r->at("data"));
  }
  std::string call(const std::string& method, const std::string& data) {
    return callValue(method, json::value(json::string(data)));
  }
  std::string call(const std::string& method) { return callValue(method, nullptr); }

  // Frames set aside by Call and still to come, until one holds `what` or `limit` passed.
  bool seen(const std::string& what, std::chrono::milliseconds limit) {
    for (const auto& m : core_.Others())
      if (json::serialize(m).find(what) != std::string::npos) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = core_.ReadMessage(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return false;
      const bool hit = json::serialize(*m).find(what) != std::string::npos;
      core_.Others().push_back(std::move(*m));
      if (hit) return true;
    }
    return false;
  }

  std::string home_;
  uint16_t mixed_ = 0;
  CoreProcess core_;
};

TEST_F(Hardening, UndecodableSetUpsAnswerTheErrorAndTheDefaultsRun) {
  for (const char* data : {"not json", R"({"selected-map":[1]})", R"({"test-url":5})"}) {
    auto r = core_.Call("setupConfig", json::string(data));
    ASSERT_TRUE(r) << data << ": no reply (the core ended?)";
    EXPECT_EQ(r->at("code"), 0) << data;
    EXPECT_FALSE(str(r->at("data")).empty()) << data << ": the decode error is the answer";
    auto proxies = core_.Call("getProxies");
    ASSERT_TRUE(proxies) << data;
    EXPECT_TRUE(proxies->at("data").at("proxies").as_object().contains("GLOBAL")) << data;
    EXPECT_EQ(call("getIsInit"), "true") << data;
  }
}

TEST_F(Hardening, DeleteFileRefusesControlBytes) {
  using namespace std::string_literals;
  fs::create_directories(home_ + "/profiles/sub");
  write("profiles/x", "keep");
  for (const std::string& p : {"\0"s, "profiles/sub/\0"s, "profiles/a\0/../x"s}) {
    EXPECT_EQ(call("deleteFile", p),
              "path is not inside the profiles or scripts folder of the home directory: " + p);
  }
  EXPECT_TRUE(fs::exists(home_ + "/profiles/sub"));
  EXPECT_TRUE(fs::exists(home_ + "/profiles/x"));
  EXPECT_EQ(call("getIsInit"), "true");
}

TEST_F(Hardening, BytesThatAreNoUtf8LeaveAsReplacementCharacters) {
  BadHeaderServer server;
  write("config.yaml", "mixed-port: " + std::to_string(mixed_) + "\nlog-level: info\nrules:\n  - MATCH,REJECT\n");
  ASSERT_EQ(call("setupConfig", "{}"), "");
  ASSERT_EQ(callValue("startListener", true), "");
  ASSERT_EQ(call("startLog"), "true");

  auto fetched = core_.Call("fetchSubscription",
                            json::string(json::serialize(json::object{
                                {"url", "http://127.0.0.1:" + std::to_string(server.port) + "/"},
                                {"headers", json::object{}},
                                {"followRedirects", false},
                                {"connectTimeoutMs", 5000},
                                {"receiveTimeoutMs", 10000}})));
  ASSERT_TRUE(fetched) << "the fetch must answer";
  ASSERT_EQ(fetched->at("code"), 0) << json::serialize(*fetched);
  EXPECT_EQ(str(fetched->at("data").at("headers").at("X-Odd").at(0)), kMended);

  // The host reaches the tracker, the connection list and the log line.
  const std::string host = kBad + ".example";
  EXPECT_NE(socksConnect(mixed_, host, 80), -1);
  EXPECT_TRUE(seen(kMended + ".example", 10s)) << "a request event or log line with the host";
  EXPECT_NE(call("getConnections"), "<no reply>");
  EXPECT_EQ(call("getIsInit"), "true");
}

TEST_F(Hardening, OutOfRangeUpdatesChangeNothing) {
  write("config.yaml", "mixed-port: " + std::to_string(mixed_) + "\nrules:\n  - MATCH,REJECT\n");
  ASSERT_EQ(call("setupConfig", "{}"), "");
  ASSERT_EQ(callValue("startListener", true), "");
  const uint16_t wrapped = static_cast<uint16_t>(testsupport::lowFreePort());
  const std::uint64_t beyond = (std::uint64_t{1} << 32) + wrapped;
  EXPECT_EQ(call("updateConfig", R"({"mixed-port":)" + std::to_string(beyond) + "}"),
            "json: cannot unmarshal number " + std::to_string(beyond) + " into field mixed-port: out of range 0..65535");
  EXPECT_EQ(call("updateConfig", R"({"geo-update-interval":-1,"mode":"global"})"),
            "json: cannot unmarshal number -1 into field geo-update-interval: out of range 1..87600");
  EXPECT_NE(socksConnect(mixed_, "example.test", 80), -1) << "still on the first port";
  EXPECT_EQ(socksConnect(wrapped, "example.test", 80), -1) << "nothing on the truncated port";
}

TEST_F(Hardening, LocalFileNamesInErrorsStayWhole) {
  const std::string missing = home_ + "/profiles/config.yaml";
  EXPECT_EQ(call("validateConfig", missing), "stat " + missing + ": no such file or directory");
}

TEST_F(Hardening, TheMixedPortSentBackToItselfIsStillRefused) {
  write("config.yaml", "mixed-port: " + std::to_string(mixed_) + "\nlog-level: info\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_EQ(call("setupConfig", "{}"), "");
  ASSERT_EQ(callValue("startListener", true), "");
  // The client asks for the mixed port itself, then speaks to it as an HTTP proxy through that: the core's own
  // outbound connection arrives as a client of the mixed port.
  const int fd = connectTo(mixed_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(socksHandshake(fd, "127.0.0.1", mixed_), 0);
  const std::string inner = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";
  ASSERT_EQ(::write(fd, inner.data(), inner.size()), ssize_t(inner.size()));
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (core_.Stdout().find("reject loopback connection") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(core_.Stdout().find("reject loopback connection"), std::string::npos) << core_.Stdout();
  ::close(fd);
  EXPECT_EQ(call("getIsInit"), "true");
}

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A node whose server is the core's own listener, picked again for what it brings back, is refused on its first
// return, and nodes that send to each other's listeners at the fourth (one refusal per client either way,
// descriptors back near idle); one hop through a listener to a different route is an ordinary chain and is
// served.
TEST_F(Hardening, SelfLoopsAreRefusedOnTheirFirstReturnAndOneHopThroughAListenerIsServed) {
  BadHeaderServer web;
  const uint16_t named = static_cast<uint16_t>(testsupport::lowFreePort());
  const std::string m = std::to_string(mixed_), n = std::to_string(named),
                    n2 = std::to_string(testsupport::lowFreePort());
  const std::string listener = "listeners:\n  - {name: in1, type: socks, listen: 127.0.0.1, port: " + n + "}\n";
  const struct {
    const char* name;
    std::string config;
    uint16_t entry;  // where the client comes in
    bool served;
  } cases[] = {
      {"node at the mixed port", "proxies:\n  - {name: self, type: socks5, server: 127.0.0.1, port: " + m +
                                     "}\nrules:\n  - MATCH,self\n",
       mixed_, false},
      {"node at a named listener that IN-NAME sends to it", listener +
           "proxies:\n  - {name: self, type: socks5, server: 127.0.0.1, port: " + n +
           "}\nrules:\n  - IN-NAME,in1,self\n  - MATCH,DIRECT\n",
       named, false},
      {"nodes at two named listeners that send to each other", listener +
           "  - {name: in2, type: socks, listen: 127.0.0.1, port: " + n2 + "}\nproxies:\n"
           "  - {name: p1, type: socks5, server: 127.0.0.1, port: " + n + "}\n"
           "  - {name: p2, type: socks5, server: 127.0.0.1, port: " + n2 + "}\n"
           "rules:\n  - IN-NAME,in1,p2\n  - IN-NAME,in2,p1\n  - MATCH,p1\n",
       mixed_, false},
      {"one hop through a named listener, then DIRECT", listener +
           "proxies:\n  - {name: hop, type: socks5, server: 127.0.0.1, port: " + n +
           "}\nrules:\n  - IN-NAME,in1,DIRECT\n  - MATCH,hop\n",
       mixed_, true},
  };
  constexpr int kClients = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("config.yaml", "mixed-port: " + m + "\nlog-level: info\n" + c.config);
    ASSERT_EQ(call("setupConfig", "{}"), "");
    ASSERT_EQ(callValue("startListener", true), "");
    const size_t before = occurrences(core_.Stdout(), "reject loopback connection");
    const size_t idle = openDescriptors(core_.Pid());
    int served = 0;
    for (int i = 0; i < kClients; ++i) {
      const int fd = connectTo(c.entry);
      ASSERT_GE(fd, 0);
      if (socksHandshake(fd, "127.0.0.1", web.port) == 0) {
        const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::write(fd, get.data(), get.size()), ssize_t(get.size()));
        std::string reply;
        char buf[512];
        for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(r));
        if (reply.ends_with("\r\n\r\nok")) ++served;
      }
      ::close(fd);
    }
    EXPECT_EQ(served, c.served ? kClients : 0);
    // The log line may trail the client's close.
    const size_t want = c.served ? 0 : kClients;
    for (int i = 0; i < 100 && occurrences(core_.Stdout(), "reject loopback connection") - before < want; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(core_.Stdout(), "reject loopback connection") - before, want) << core_.Stdout();
    size_t now = openDescriptors(core_.Pid());
    // The refused connections' ends close as their tasks unwind: a moment to settle near idle.
    for (int i = 0; i < 100 && now > idle + 1; ++i) {
      std::this_thread::sleep_for(50ms);
      now = openDescriptors(core_.Pid());
    }
    EXPECT_LE(now, idle + 4) << "idle " << idle;
    std::printf("%s: %d of %d served, descriptors idle %zu, after %zu\n", c.name, served, kClients, idle, now);
  }
}

// Datagrams shaped as QUIC v1 Initials (long header, a fresh destination ID each, 1200 bytes) whose protected
// part is random: what a prober sends, which no key opens.
void floodInitials(uint16_t port, int count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::mt19937_64 rng(static_cast<uint64_t>(count) * 7919 + port);
  std::vector<uint8_t> d(1200);
  for (int i = 0; i < count; ++i) {
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    size_t at = 0;
    d[at++] = 0xc0;  // long header, fixed bit, Initial
    for (uint8_t v : {0, 0, 0, 1}) d[at++] = v;
    d[at++] = 8;
    at += 8;  // destination ID: random
    d[at++] = 8;
    at += 8;  // source ID: random
    d[at++] = 0;  // no token
    const size_t rest = d.size() - at - 2;
    d[at++] = static_cast<uint8_t>(0x40 | rest >> 8);
    d[at++] = static_cast<uint8_t>(rest & 0xff);
    (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Paced, so that the listener reads what is sent rather than the socket dropping it.
    if (i % 100 == 99) std::this_thread::sleep_for(2ms);
  }
  ::close(fd);
}

// A QUIC listener flooded twice with Initials that do not open keeps nothing for them: the core's resident size
// after the second flood is no more than after the first. The allocator's quarantine is off in the sanitizer
// build, so that freed memory does not count as held.
TEST(QuicFlood, ASecondFloodOfUnopenableInitialsAddsNothing) {
  char tmpl[] = "/tmp/core-flood-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const auto cert = testsupport::MakeCert("127.0.0.1", nullptr, false, -1, 365, "IP:127.0.0.1");
  testsupport::WriteFile(home + "/cert.pem", cert.CertPEM());
  testsupport::WriteFile(home + "/key.pem", cert.KeyPEM());
  const uint16_t port = testsupport::lowFreePort();
  std::ofstream(home + "/config.yaml")
      << "mixed-port: " << testsupport::lowFreePort() << "\nrules:\n  - MATCH,DIRECT\nlisteners:\n"
      << "  - {name: hy, type: hysteria2, listen: 127.0.0.1, port: " << port
      << ", users: {u: pw}, certificate: ./cert.pem, private-key: ./key.pem}\n";
  const char* asan = std::getenv("ASAN_OPTIONS");
  CoreProcess core;
  ASSERT_TRUE(core.StartAndAccept(kCore, {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                          "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}));
  const auto call = [&](const std::string& method, json::value data) {
    auto r = core.Call(method, std::move(data));
    return r ? str(r->at("data")) : std::string("<no reply>");
  };
  ASSERT_EQ(call("initVexlo", json::string(json::serialize(json::object{{"home-dir", home}}))), "true");
  ASSERT_EQ(call("setupConfig", json::string("{}")), "");
  ASSERT_EQ(call("startListener", true), "");
  ASSERT_FALSE(testsupport::bindsNow(SOCK_DGRAM, port)) << "the listener did not start: " << core.Stdout();
  // The core's resident size once what it read has been handled and freed memory handed back.
  const auto settled = [&] {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(call("forceGc", nullptr), "true");
    return testsupport::procStatusBytes("VmRSS", std::to_string(core.Pid()));
  };
  constexpr int kDatagrams = 20000;
  const int64_t idle = settled();
  floodInitials(port, kDatagrams);
  const int64_t first = settled();
  floodInitials(port, kDatagrams);
  const int64_t second = settled();
  std::printf("core RSS: idle %.1f MiB, after one flood %.1f MiB, after two %.1f MiB\n", idle / 1048576.0,
              first / 1048576.0, second / 1048576.0);
  // Two MiB for the allocator's own caches, which a flood warms (0.3 to 1.3 MiB seen); what a held Initial costs
  // is far more (one flood of these that each made a connection took the core from 152 to 784 MiB, the second
  // to 979).
  EXPECT_LE(second, first + (2 << 20));
  EXPECT_LT(first - idle, 8 << 20);
  core.CloseSocket();
  core.WaitExit();
  fs::remove_all(home);
}

// Each line repeats the one before nine times: 9^9 values from nine lines.
std::string selfExpanding() {
  std::string doc = "a0: &a0 [x, y, z, w, v, u, t, s, r]\n";
  for (int i = 1; i < 9; ++i)
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ",*a" +
           std::to_string(i - 1) + ",*a" + std::to_string(i - 1) + ",*a" + std::to_string(i - 1) + ",*a" +
           std::to_string(i - 1) + ",*a" + std::to_string(i - 1) + ",*a" + std::to_string(i - 1) + ",*a" +
           std::to_string(i - 1) + ",*a" + std::to_string(i - 1) + "]\n";
  return doc;
}

TEST_F(Hardening, HostileYamlChecksAreRefusedWhileTheCoreServes) {
  write("config.yaml", "mixed-port: " + std::to_string(mixed_) + "\nrules:\n  - MATCH,REJECT\n");
  ASSERT_EQ(call("setupConfig", "{}"), "");
  ASSERT_EQ(callValue("startListener", true), "");
  write("hostile.yaml", selfExpanding());
  const std::string path = home_ + "/hostile.yaml";
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(core_.Send("check" + std::to_string(i), "getConfig", json::string(path)));
  ASSERT_TRUE(core_.Send("init", "getIsInit"));
  const int connected = socksConnect(mixed_, "example.test", 80);
  EXPECT_NE(connected, -1) << "a proxied connect is served meanwhile";
  // getIsInit's reply comes before the last check's.
  int checks = 0;
  bool initFirst = false;
  while (checks < 12) {
    auto m = core_.ReadMessage(60s);
    ASSERT_TRUE(m) << "a check did not answer";
    const std::string id = str(m->at("id"));
    if (id == "init") initFirst = checks < 12;
    if (id.rfind("check", 0) != 0) continue;
    ++checks;
    EXPECT_EQ(m->at("code"), -1) << id;
    EXPECT_EQ(str(m->at("data")), "yaml: aliases expand to more than 65536 values") << id;
  }
  EXPECT_TRUE(initFirst) << "getIsInit waited for every check";
}

}  // namespace
}  // namespace tarvolen::core
