// Real proxy peers started on loopback for the outbound tests (nginx, tinyproxy, microsocks, dante, dnsmasq),
// each on its own port with its own files, and the small helpers that build a node and fetch through it.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "korvel/adapter/parser/parser.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/constant/metadata.h"
#include "tests/korvel/tunnel/fakes.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"

namespace korvel::outboundtest {

using testsupport::bindsNow;
using testsupport::lowFreePort;

using korvel::testing::await;
using namespace std::chrono_literals;

// A folder of the test's own, removed at the end.
struct tempDir {
  std::string path;
  explicit tempDir(const std::string& tag) {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1)));
    std::filesystem::create_directories(path);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path + "/" + name) << text; }
};

// nginx-light serving one file from www/ of its folder.
struct nginx {
  tempDir dir{"outbound-nginx"};
  uint16_t port = lowFreePort();
  testsupport::PeerProcess p;
  bool ready = false;
  nginx(const std::string& name, const std::string& body) {
    const std::string& d = dir.path;
    std::filesystem::create_directories(d + "/www");
    dir.write("www/" + name, body);
    dir.write("nginx.conf", "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                                "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n" +
                                "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n" +
                                "  fastcgi_temp_path " + d + "/fcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" +
                                "  scgi_temp_path " + d + "/scgi;\n  server {\n    listen 127.0.0.1:" +
                                std::to_string(port) + ";\n    root " + d + "/www;\n  }\n}\n");
    p.Start({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    ready = testsupport::WaitListening("127.0.0.1", port);
  }
};

// tinyproxy in the foreground; extra lines go into its configuration (ConnectPort, BasicAuth, ...).
struct tinyproxy {
  tempDir dir{"outbound-tinyproxy"};
  uint16_t port = lowFreePort();
  testsupport::PeerProcess p;
  bool ready = false;
  explicit tinyproxy(const std::string& extra = "") {
    dir.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Critical\n"
                                    "MaxClients 20\n" + extra);
    p.Start({"tinyproxy", "-d", "-c", dir.path + "/tinyproxy.conf"});
    ready = testsupport::WaitListening("127.0.0.1", port);
  }
};

// microsocks with one user.
struct microsocks {
  uint16_t port = lowFreePort();
  testsupport::PeerProcess p;
  bool ready = false;
  microsocks(const std::string& user, const std::string& pass) {
    p.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", pass});
    ready = testsupport::WaitListening("127.0.0.1", port);
  }
};

// dante-server without authentication, relaying TCP and UDP between loopback addresses.
struct dante {
  tempDir dir{"outbound-dante"};
  uint16_t port = lowFreePort();
  testsupport::PeerProcess p;
  bool ready = false;
  dante() {
    dir.write("danted.conf", "logoutput: " + dir.path + "/danted.log\ninternal: 127.0.0.1 port = " +
                                 std::to_string(port) +
                                 "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                 "user.privileged: root\nuser.unprivileged: nobody\n"
                                 "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                 "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                 "  command: connect udpassociate udpreply\n  log: connect\n}\n");
    p.Start({"danted", "-f", dir.path + "/danted.conf", "-p", dir.path + "/danted.pid"});
    ready = testsupport::WaitListening("127.0.0.1", port);
  }
  // What dante logged so far (one line per relayed connection, ports after a dot: "127.0.0.1.8080").
  std::string log() const {
    std::ifstream in(dir.path + "/danted.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// dnsmasq answering one record.
struct dnsmasq {
  uint16_t port = lowFreePort();
  testsupport::PeerProcess p{{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                              "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                              "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                              "--host-record=h.test,10.1.2.4", ::geteuid() == 0 ? "--user=root" : "--local-ttl=1"}};
  bool ready = testsupport::WaitListening("127.0.0.1", port);
};

// Polls pred for up to five seconds.
template <class Pred>
bool eventuallyTrue(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A node from its "proxies" entry, through the proxy parser.
inline constant::ProxyPtr parse(const std::string& yaml) {
  auto p = adapter::ParseProxy(*structure::FromYAML(YAML::Load(yaml)));
  EXPECT_TRUE(p) << yaml << ": " << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

// A TCP destination: an IP literal goes into DstIP, anything else into Host.
inline constant::MetadataPtr tcpTo(const std::string& host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  if (auto ip = IP::Parse(host)) {
    m->DstIP = *ip;
  } else {
    m->Host = host;
  }
  m->DstPort = port;
  return m;
}

inline void send(const net::ConnPtr& c, const std::string& s) {
  auto r = await(c->Write(std::as_bytes(std::span(s.data(), s.size()))));
  ASSERT_TRUE(r) << r.error().Text();
}

// Everything until the peer closes (or 10 s pass).
inline std::string readAll(const net::ConnPtr& c) {
  c->SetReadDeadline(net::Clock::now() + 10s);
  std::string out;
  std::vector<std::byte> b(16384);
  for (;;) {
    auto r = await(c->Read(b));
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  return out;
}

// The body of GET path from the destination, through p; the dial error's text when the dial fails.
inline std::string fetch(const constant::ProxyPtr& p, const constant::MetadataPtr& m, const std::string& path) {
  auto c = await(p->DialContext(Context::Background(), m));
  if (!c) return "dial: " + c.error().Text();
  send(*c, "GET " + path + " HTTP/1.0\r\nHost: " + m->RemoteAddress() + "\r\nConnection: close\r\n\r\n");
  auto all = readAll(*c);
  (*c)->Close();
  auto at = all.find("\r\n\r\n");
  return at == std::string::npos ? "no head: " + all : all.substr(at + 4);
}

}  // namespace korvel::outboundtest
