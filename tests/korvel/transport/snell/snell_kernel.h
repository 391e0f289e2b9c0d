// The kernel around the Snell tests (nginx, dnsmasq, a configuration with one proxy "s" and a listener "ssin"),
// the Python node, and Debian's simple-obfs in front of a server or behind a client.
#pragma once

#include "korvel/adapter/parser/parser.h"
#include "korvel/common/net/socket.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"
#include "tests/support/script_node.h"

namespace korvel::snell::kernel {

using namespace shadowsocks::sstest_kernel;

class Node : public testsupport::ScriptNode {
 public:
  Node(std::vector<std::string> args, const std::string& log)
      : ScriptNode(std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/snell_node.py", std::move(args), log) {}
};

// obfs-server in front of port (server) or obfs-local towards it (client), listening on the returned port.
inline std::unique_ptr<testsupport::PeerProcess> obfsPeer(bool server, const std::string& mode, uint16_t port,
                                                          uint16_t* listen) {
  *listen = lowFreePort();
  std::vector<std::string> args;
  if (server) {
    args = {"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(*listen), "--obfs", mode, "-r",
            "127.0.0.1:" + std::to_string(port)};
  } else {
    args = {"obfs-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-l", std::to_string(*listen), "--obfs", mode,
            "--obfs-host", "cdn.test"};
  }
  auto p = std::make_unique<testsupport::PeerProcess>(args);
  EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", *listen)) << args[0];
  return p;
}

inline std::string snellProxy(uint16_t port, int version, const std::string& obfs, const std::string& more = "") {
  std::string e = "{name: s, type: snell, server: 127.0.0.1, port: " + std::to_string(port) +
                  ", psk: 'shared key', version: " + std::to_string(version);
  if (!obfs.empty()) e += ", obfs-opts: {mode: " + obfs + ", host: cdn.test}";
  return e + more + "}";
}

// dnsmasq's answer through a UDP port; a lost try's notice is left out.
inline std::string dig(uint16_t port) {
  return sh("dig +short +time=2 +tries=3 @127.0.0.1 -p " + std::to_string(port) + " h.test A | grep -v '^;;'").out;
}

// One HTTP/1.0 request through the proxy, read to its end; the reply and the local address of the stream to
// the node. The connection is closed and, when pooled, back in the pool on return.
struct fetched {
  std::string reply;
  std::string local;
  Error err;
};
inline fetched fetchThrough(const constant::ProxyPtr& p, uint16_t port, const std::string& path) {
  fetched out;
  auto c = testsupport::await(p->DialContext(Context::Background(), testsupport::LoopbackMetadata(constant::NetWork::TCP, port)));
  if (!c) {
    out.err = c.error();
    return out;
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: web\r\n\r\n";
  (void)testsupport::await((*c)->Write(std::as_bytes(std::span(req))));
  (*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = testsupport::await((*c)->Read(buf));
    if (!n) {
      if (!n.error().Is(ErrEOF())) out.err = n.error();
      break;
    }
    out.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  out.local = (*c)->LocalAddr().String();
  if (auto* pc = net::Cast<PoolConn>(c->get())) {
    auto e = testsupport::await(pc->close());
    if (!out.err) out.err = e;
  } else {
    (*c)->Close();
  }
  return out;
}

}  // namespace korvel::snell::kernel
