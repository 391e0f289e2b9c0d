// Shadowsocks over the KCP tunnel against Debian's kcptun tools both ways: the kernel's "ss" outbound with plugin
// "kcptun" through kcptun-server before ss-server, over each crypt both sides know; ss-local through
// kcptun-client to the kernel's own server (which then opens no TCP socket); own outbound to own server.
#include <gtest/gtest.h>

#include "tests/korvel/transport/shadowsocks/ss_kernel.h"

namespace korvel::shadowsocks {
namespace {

using namespace sstest_kernel;

// Waits until something listens on the UDP port.
bool waitUDP(uint16_t port) {
  // UDP has no handshake to probe, so the kernel's socket table is asked instead. With -H the ss
  // tool prints no header line, hence any output at all means a bound socket. 200 rounds of 50 ms
  // give about ten seconds, plus the time of the commands themselves.
  for (int i = 0; i < 200; i++) {
    if (!sh("ss -Hlun 'sport = :" + std::to_string(port) + "'").out.empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Shared by kcptun-server and kcptun-client. Key, crypt, smux version and compression must be the
// same at both ends of a tunnel, so the kernel's entry in each test has to repeat what is passed
// here. --nocomp is a bare flag and is left out when compression stays on.
std::vector<std::string> kcptunArgs(const std::string& crypt, const std::string& mode, int smux, bool nocomp) {
  std::vector<std::string> a = {"--key", "tunnel key", "--crypt", crypt, "--mode", mode, "--smuxver",
                                std::to_string(smux), "--quiet"};
  if (nocomp) a.push_back("--nocomp");
  return a;
}

TEST_F(SSServer, ThroughKcptunServerInEveryCrypt) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  const uint16_t ssPort = lowFreePort();
  testsupport::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "secret pass",
                                   "-m", "aes-128-gcm", "-t", "30"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", ssPort));
  // Every crypt of the tools; the other settings turn over so that each value meets several crypts.
  const char* crypts[] = {"aes",  "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5",
                          "3des", "tea",     "xtea",    "xor",     "sm4",      "none"};
  int i = 0;
  for (const std::string crypt : crypts) {
    // With i = 0 (aes) this gives compression, smux 1 and fast3; i = 1 (aes-128) gives no
    // compression, smux 1 and fast; i = 2 (aes-192) gives compression, smux 2 and fast; i = 3
    // (salsa20) gives no compression, smux 2 and fast3. The pattern repeats after 12 rounds, so
    // "none" at i = 12 runs with the settings of aes.
    const bool nocomp = i % 2 == 1;
    const int smux = 1 + (i / 2) % 2;
    const std::string mode = i % 3 == 0 ? "fast3" : "fast";
    i++;
    SCOPED_TRACE(crypt + " nocomp=" + std::to_string(nocomp) + " smux=" + std::to_string(smux) + " " + mode);
    // Each crypt gets a tunnel on a port of its own, while ss-server and the kernel's three local
    // ports stay the same for the whole loop.
    const uint16_t kcp = lowFreePort();
    std::vector<std::string> args = {"kcptun-server", "-t", "127.0.0.1:" + std::to_string(ssPort), "-l",
                                     "127.0.0.1:" + std::to_string(kcp)};
    auto more = kcptunArgs(crypt, mode, smux, nocomp);
    args.insert(args.end(), more.begin(), more.end());
    testsupport::PeerProcess tunnel(args);
    ASSERT_TRUE(waitUDP(kcp));
    // The entry points at the tunnel's UDP port, not at ss-server; kcptun-server passes the
    // streams on to ssPort. conn: 2 asks for two KCP sessions, which the small request after the
    // download relies on.
    apply("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(kcp) +
              ", cipher: aes-128-gcm, password: 'secret pass', plugin: kcptun, plugin-opts: {key: 'tunnel key', "
              "crypt: " + crypt + ", mode: " + mode + ", smuxver: " + std::to_string(smux) +
              ", nocomp: " + (nocomp ? "true" : "false") + ", conn: 2}}",
          mixed, udpTunnel, tcpTunnel);
    download(mixed);
    // A second stream goes over the other session.
    auto page = sh("curl -s --max-time 10 --socks5 127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                   std::to_string(web_) + "/small.txt");
    EXPECT_EQ(page.out, kSmall);
  }
}

class SSKcpListener : public SSServer {
 protected:
  // The given settings land inside the kcp-tun map, after the key, so crypt and smuxver can be set
  // there but no option of the listener itself.
  static std::string listenerEntry(uint16_t port, const std::string& settings) {
    return "{name: ssin, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: aes-128-gcm, password: 'secret pass', udp: false, kcp-tun: {enable: true, key: 'tunnel key', " +
           settings + "}}";
  }
};

TEST_F(SSKcpListener, ServesSSLocalThroughKcptunClient) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  const uint16_t port = lowFreePort(), kcpLocal = lowFreePort(), local = lowFreePort();
  // Only the kernel's inbound side is under test, so its outbound is direct. The path is curl,
  // ss-local, kcptun-client, the KCP port, the kernel and then the origin.
  apply("{name: s, type: direct}", mixed, udpTunnel, tcpTunnel, listenerEntry(port, "crypt: aes"));
  ASSERT_TRUE(waitUDP(port));
  // The tunnel's port is UDP only.
  EXPECT_FALSE(testsupport::WaitListening("127.0.0.1", port, 200ms));
  std::vector<std::string> args = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(kcpLocal), "-r",
                                   "127.0.0.1:" + std::to_string(port)};
  // Apart from the key the listener entry sets just the crypt, so smux version 1 and compression
  // here have to agree with the listener's defaults.
  auto more = kcptunArgs("aes", "fast", 1, false);
  args.insert(args.end(), more.begin(), more.end());
  testsupport::PeerProcess client(args);
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", kcpLocal));
  // The "server" of ss-local is the TCP end of kcptun-client, which is why that end must be
  // listening first.
  testsupport::PeerProcess ssLocal({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(kcpLocal), "-l",
                                    std::to_string(local), "-k", "secret pass", "-m", "aes-128-gcm", "-t", "30"});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", local));
  // The download enters at ss-local's SOCKS port; the kernel's mixed port plays no part.
  download(local);
}

TEST_F(SSKcpListener, OwnOutboundToOwnServer) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  const uint16_t port = lowFreePort();
  // One kernel holds both ends, and crypt and smuxver appear twice: once in plugin-opts and once
  // in the listener's settings. Changing one alone breaks the tunnel. The listener has udp: false,
  // so the DNS query below can only arrive inside a stream.
  apply("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
            ", cipher: aes-128-gcm, password: 'secret pass', udp: true, plugin: kcptun, plugin-opts: "
            "{key: 'tunnel key', crypt: salsa20, smuxver: 2}}",
        mixed, udpTunnel, tcpTunnel, listenerEntry(port, "crypt: salsa20, smuxver: 2"));
  ASSERT_TRUE(waitUDP(port));
  download(mixed);
  // UDP rides over TCP inside the tunnel.
  auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
  EXPECT_EQ(dig.out, "10.1.2.4\n");
}

}  // namespace
}  // namespace korvel::shadowsocks
