// A running kernel with loopback nginx (a 10 MiB file) and dnsmasq, a certificate for "trojan.test", and the
// helpers the Trojan tests share: applying a configuration, building outbounds, fetching and asking DNS
// through them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/adapter/outbound/trojan.h"
#include "korvel/common/net/socket.h"
#include "korvel/constant/path/path.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/patch/patch.h"
#include "korvel/listener/trojan/trojan.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/support/await.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace korvel::trojantest {

using namespace std::chrono_literals;
using testsupport::await;
using testsupport::lowFreePort;
using testsupport::sh;

// A DNS query for "h.test" A with the given id.
inline std::string dnsQuery(uint16_t id) { return testsupport::DnsQueryHTest(id); }

// A TLS client of a server on the port, the certificate unchecked; null when either step fails.
inline net::ConnPtr dialTLS(uint16_t port) {
  auto raw = await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port)));
  if (!raw) return nullptr;
  tls::TLSConfig cfg;
  cfg.Host = "trojan.test";
  cfg.SkipCertVerify = true;
  auto c = await(tls::StreamTLSConn(Context::Background(), *raw, cfg));
  return c ? *c : nullptr;
}

inline void write(const net::ConnPtr& c, const std::string& s) {
  ASSERT_TRUE(await(c->Write(std::as_bytes(std::span(s.data(), s.size())))));
}

// What the stream yields until it ends or the wait is over.
inline std::string readAll(const net::ConnPtr& c, std::chrono::seconds wait = 10s) {
  c->SetReadDeadline(net::Clock::now() + wait);
  std::string out;
  std::vector<std::byte> b(65536);
  for (;;) {
    auto r = await(c->Read(b));
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  return out;
}

// The metadata of a tracked connection to the port, polled for up to 10 s; null if none shows.
inline constant::MetadataPtr trackedTo(uint16_t port) {
  constant::MetadataPtr seen;
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(100ms);
    statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
      auto m = t->Info()->Metadata;
      if (m->DstPort == port) seen = m;
      return !seen;
    });
  }
  return seen;
}

class TrojanKernel : public ::testing::Test {
 public:
  static std::string dir() { return dir_.string(); }

 protected:
  static constexpr size_t kBig = 10u << 20;

  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("trojan-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    constant::SetHomeDir(d);
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 7);
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=trojan.test "
       "-addext subjectAltName=DNS:trojan.test,IP:127.0.0.1 -keyout " + d + "/key.pem -out " + d + "/cert.pem 2>&1");
    // A client certificate from an unrelated issuer.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=client "
       "-keyout " + d + "/ckey.pem -out " + d + "/ccert.pem 2>&1");
    web_ = lowFreePort();
    grpcFront_ = lowFreePort();
    grpcBack_ = lowFreePort();
    // nginx also fronts a gRPC port: TLS with ALPN h2 there, cleartext HTTP/2 to the kernel's server behind.
    const std::string servers =
        testsupport::NginxFileServer(web_, d + "/www") + "  server {\n    listen 127.0.0.1:" +
        std::to_string(grpcFront_) + " ssl http2;\n    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " +
        d + "/key.pem;\n    client_max_body_size 0;\n    grpc_read_timeout 1h;\n    grpc_send_timeout 1h;\n"
        "    location / {\n      grpc_pass grpc://127.0.0.1:" + std::to_string(grpcBack_) + ";\n    }\n  }\n";
    nginx_ = testsupport::StartNginx(d, servers);
    dns_ = lowFreePort();
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.5");
    ready_ = std::filesystem::exists(d + "/cert.pem") && testsupport::WaitListening("127.0.0.1", web_) &&
             testsupport::WaitListening("127.0.0.1", dns_);
  }
  static void TearDownTestSuite() {
    testsupport::StopKernel();
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "openssl, nginx or dnsmasq did not start"; }
  void TearDown() override { testsupport::CloseTrackers(); }

  static std::string cert() { return dir() + "/cert.pem"; }
  static std::string key() { return dir() + "/key.pem"; }

  // A configuration with the mixed port, one proxy line, a udp tunnel through proxy "a" and MATCH to target.
  static void apply(uint16_t mixed, uint16_t udpTunnel, const std::string& proxy, const std::string& target,
                    const std::string& listener = "") {
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\n" +
                      (listener.empty() ? "" : "listeners:\n  - " + listener + "\n") + "proxies:\n  - " + proxy + "\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel) + ",127.0.0.1:" +
                      std::to_string(dns_) + ",a\nrules:\n  - MATCH," + target + "\n";
    auto cfg = testsupport::ApplyKernel(doc, mixed);
    ASSERT_TRUE(cfg);
    listeners_ = cfg->Listeners;
  }
  // The kernel's servers send everything DIRECT.
  static void applyDirect() { apply(lowFreePort(), lowFreePort(), "{name: a, type: direct}", "DIRECT"); }

  static listener::config::TrojanServer server(uint16_t port, bool tls = true) {
    listener::config::TrojanServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:" + std::to_string(port);
    s.Users = {{"alice", "alice pw"}, {"bob", "bob pw"}};
    if (tls) {
      s.Certificate = cert();
      s.PrivateKey = key();
    }
    return s;
  }

  static outbound::TrojanOption option(uint16_t port, const std::string& password = "alice pw") {
    outbound::TrojanOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = password;
    o.SNI = "trojan.test";
    o.SkipCertVerify = true;
    o.UDP = true;
    return o;
  }

  // GET path through the outbound: the body, or "" when nothing came.
  static std::string fetch(outbound::Trojan& out, const std::string& path = "/big.bin") {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = web_;
    auto c = await(out.DialContext(Context::Background(), m));
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return {};
    }
    const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (!await((*c)->Write(std::as_bytes(std::span(req.data(), req.size()))))) return {};
    (*c)->SetReadDeadline(net::Clock::now() + 30s);
    std::string got;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = await((*c)->Read(buf));
      if (!r) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    (*c)->Close();
    auto body = got.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : got.substr(body + 4);
  }

  static std::string big() {
    std::ifstream f(dir() + "/www/big.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // One UDP association through the outbound: the answer to a query for h.test carries 10.1.2.5.
  static net::PacketConnPtr associate(outbound::Trojan& out) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = dns_;
    auto pc = await(out.ListenPacketContext(Context::Background(), m));
    if (!pc) {
      ADD_FAILURE() << pc.error().Text();
      return nullptr;
    }
    return *pc;
  }
  static bool asksDNS(const net::PacketConnPtr& pc, uint16_t id) {
    if (!pc) return false;
    const std::string q = dnsQuery(id);
    if (!await(pc->WriteTo(std::as_bytes(std::span(q.data(), q.size())), HostPort(IP::V4(127, 0, 0, 1), dns_))))
      return false;
    pc->SetReadDeadline(net::Clock::now() + 10s);
    std::vector<std::byte> buf(2048);
    auto r = await(pc->ReadFrom(buf));
    if (!r) return false;
    std::string a(reinterpret_cast<const char*>(buf.data()), r->first);
    return a.size() > 2 && uint8_t(a[0]) == (id >> 8) && uint8_t(a[1]) == (id & 0xFF) &&
           a.find(std::string("\x0a\x01\x02\x05", 4)) != std::string::npos && r->second.Port() == dns_;
  }

  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0, grpcFront_ = 0, grpcBack_ = 0;
  static inline bool ready_ = false;
  static inline listener::InboundListenerMap listeners_;
};

}  // namespace korvel::trojantest
