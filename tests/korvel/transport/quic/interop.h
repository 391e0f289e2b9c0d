// What the interop tests against ngtcp2's example peers share: temporary folders, bodies and their digests, a
// GET through the HTTP/3 glue, gtlsserver started on a free port, waiting for a peer process.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "korvel/common/net/socket.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/quic/quic.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/quic/slow_socket.h"
#include "tests/support/await.h"
#include "tests/support/peer_process.h"
#include "tests/support/shell.h"

namespace korvel::quic::interop {

using testsupport::await;
using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/quic_interop_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

inline std::string sha(std::string_view b) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

// Four bytes of each draw: the bodies run to 64 MiB, and a draw per byte cost seconds under the sanitizers.
inline std::string randomBody(size_t n) {
  std::string s(n, '\0');
  std::mt19937 r(11);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = r();
    std::memcpy(s.data() + i, &v, std::min<size_t>(4, n - i));
  }
  return s;
}

// A GET through the HTTP/3 glue; fails unless the status is 200.
inline Result<std::string> get(http3::Client& h, const std::string& path) {
  std::string body;
  auto r = await(h.Get("localhost", path, [&body](View d) { body.append(d.begin(), d.end()); }));
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail("status " + std::to_string(r->status));
  return body;
}

inline int waitExit(pid_t pid, std::chrono::seconds limit) {
  int st = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(20ms);
  }
  return -2;
}

struct NgServer {
  TempDir dir;
  testsupport::PeerProcess proc;
  int port = testsupport::lowFreePort();
  std::vector<std::string> argv;
  NgServer(const std::string& blob, std::vector<std::string> extra = {}) {
    mkdir((dir.path + "/htdocs").c_str(), 0755);
    dir.Write("htdocs/blob", blob);
    auto& c = testlink::cert();
    argv = {"gtlsserver", "-q", "-d", dir.path + "/htdocs"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), dir.Write("key.pem", c.KeyPEM()),
                             dir.Write("cert.pem", c.CertPEM())});
    EXPECT_TRUE(proc.Start(argv));
    std::this_thread::sleep_for(300ms);
  }
  // A new process on the same port: its ticket keys are new.
  void Restart() {
    proc.Stop();
    EXPECT_TRUE(proc.Start(argv));
    std::this_thread::sleep_for(300ms);
  }
  Result<QuicConnPtr> Dial(Config cfg = {}, bool early = false) {
    auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    if (!pc) return Fail(pc.error());
    net::PacketConnPtr sock = *pc;
    if (early) sock = std::make_shared<SlowSocket>(sock);
    ClientTLS t;
    t.config = testlink::Trusting(testlink::cert());
    t.alpn = {"h3"};
    HostPort to(*IP::Parse("127.0.0.1"), uint16_t(port));
    return await(early ? QuicConn::DialEarly(sock, to, t, cfg) : QuicConn::Dial(sock, to, t, cfg));
  }
};

// gtlsclient GETs size bytes from our server (made with cfg) with the extra options; the saved file must be the
// body. Gives the server connection's statistics once the client is done.
inline Connection::Stats gtlsclientFromOwn(size_t size, std::vector<std::string> extra, Config cfg = {}) {
  std::string blob = randomBody(size);
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  EXPECT_TRUE(pc);
  if (!pc) return {};
  tls::ServerOptions so;
  so.certificate = testlink::PairOf(testlink::cert());
  so.alpn = {"h3"};
  auto l = Listener::Listen(*pc, so, cfg);
  EXPECT_TRUE(l);
  if (!l) return {};
  auto accepted = testsupport::start((*l)->Accept());
  TempDir dir;
  std::vector<std::string> argv = {"gtlsclient", "-q", "--exit-on-all-streams-close", "--handshake-timeout=120s",
                                   "--download=" + dir.path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  int port = (*l)->Addr().Port();
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/blob"});
  testsupport::PeerProcess client(argv);
  Connection::Stats stats;
  // Under loss the handshake waits out several probe time-outs, longer on a loaded machine.
  if (accepted.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "no connection from gtlsclient";
    (*l)->Close();
    return stats;
  }
  auto conn = accepted.get();
  EXPECT_TRUE(conn) << conn.error().Text();
  if (conn) {
    auto shared = std::make_shared<const std::string>(blob);
    runtime::Spawn(http3::Serve(*conn, [shared](const http3::Request&) {
      http3::Reply r;
      r.body = http3::Body::Of(shared);
      return r;
    }));
  }
  EXPECT_EQ(waitExit(client.Pid(), std::chrono::seconds(300)), 0);
  std::string got = testsupport::readFile(dir.path + "/blob");
  EXPECT_EQ(got.size(), blob.size());
  EXPECT_TRUE(sha(got) == sha(blob));
  if (conn) stats = (*conn)->Stats();
  (*l)->Close();
  for (int i = 0; i < 400 && (*l)->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  return stats;
}

inline bool havePeers() { return std::system("command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null") == 0; }

}  // namespace korvel::quic::interop
