// The "snell" outbound in a running kernel against the Python node of every version, plain and behind Debian's
// obfs-server: curl fetches 10 MiB through the mixed port, dig gets dnsmasq's answer over UDP (3, 4), reused
// streams carry two requests on one connection; then the outbound's refusals and the node's error reply.
#include <gtest/gtest.h>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/adapter/outbound/snell.h"
#include "tests/korvel/transport/snell/snell_kernel.h"

namespace korvel::snell {
namespace {

using namespace kernel;

// The connection numbers of the node's logged TCP requests.
std::vector<std::string> tcpConns(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::readFile(log));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" tcp ") != std::string::npos) out.push_back(line.substr(0, line.find(" tcp ")));
  }
  return out;
}

TEST_F(SSServer, SnellOutboundThroughTheNodeInEachVersionAndDisguise) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  const std::string log = dir_.string() + "/snell-node.log";
  for (int version : {1, 2, 3, 4, 5}) {
    for (const std::string obfs : {"", "http", "tls"}) {
      SCOPED_TRACE("version " + std::to_string(version) + " obfs=" + obfs);
      std::filesystem::remove(log);
      Node node({"--version", std::to_string(version), "--psk", "shared key"}, log);
      ASSERT_NE(node.Port, 0);
      uint16_t port = node.Port;
      std::unique_ptr<testsupport::PeerProcess> front;
      if (!obfs.empty()) front = obfsPeer(true, obfs, node.Port, &port);
      const bool udp = version >= 3, reuse = version != 3 && version != 1;
      const std::string proxy = snellProxy(port, version, obfs, std::string(", udp: ") + (udp ? "true" : "false") +
                                                                    (version >= 4 ? ", reuse: true" : ""));
      apply(proxy, mixed, udpTunnel, tcpTunnel);
      download(mixed);
      if (udp) {
        EXPECT_EQ(dig(udpTunnel), "10.1.2.4\n") << testsupport::readFile(log);
      }

      // Two requests one after the other: one stream when reused, else one each.
      auto p = adapter::ParseProxy(entry(proxy));
      ASSERT_TRUE(p) << p.error().Text();
      std::filesystem::remove(log);
      auto a = fetchThrough(*p, web_, "/small.txt"), b = fetchThrough(*p, web_, "/small.txt");
      for (const auto& f : {a, b}) {
        EXPECT_FALSE(f.err) << f.err.Text();
        EXPECT_NE(f.reply.find(kSmall), std::string::npos) << f.reply;
      }
      auto conns = tcpConns(log);
      ASSERT_EQ(conns.size(), 2u) << testsupport::readFile(log);
      EXPECT_EQ(conns[0] == conns[1], reuse) << testsupport::readFile(log);
      EXPECT_EQ(a.local == b.local, reuse);
    }
  }
}

TEST_F(SSServer, SnellOutboundRefusalsAndTheNodesErrorReply) {
  struct tc {
    std::string entry, err;
  };
  const tc cases[] = {
      {snellProxy(1, 2, "", ", udp: true"), "snell version 2 not support UDP"},
      {snellProxy(1, 1, "", ", udp: true"), "snell version 1 not support UDP"},
      {snellProxy(1, 6, ""), "snell version error: 6"},
      {snellProxy(1, 4, "websocket"), "snell 127.0.0.1:1 obfs mode error: websocket"},
      {"{name: s, type: snell, server: '::1', port: 1, psk: k, obfs-opts: {mode: [x]}}",
       "snell [::1]:1 initialize obfs error: "},
      {"{name: s, type: snell, server: h, port: 1}", "psk"},
  };
  for (const auto& c : cases) {
    auto p = adapter::ParseProxy(entry(c.entry));
    ASSERT_FALSE(p) << c.entry;
    EXPECT_NE(p.error().Text().find(c.err), std::string::npos) << p.error().Text();
  }
  // A pool only where streams are reused.
  for (auto [more, pooled] : std::vector<std::pair<std::string, bool>>{
           {", version: 3, reuse: true", false}, {", version: 4", false}, {", version: 4, reuse: true", true},
           {", version: 5, reuse: true", true}, {", version: 2", true}, {"", false}}) {
    outbound::SnellOption o;
    ASSERT_FALSE(outbound::ProxyDecoder().Decode(entry("{name: s, type: snell, server: h, port: 1, psk: k" + more + "}"), &o));
    auto s = outbound::NewSnell(o);
    ASSERT_TRUE(s) << more;
    EXPECT_EQ((*s)->ConnPool() != nullptr, pooled) << more;
    if (more.empty()) {
      EXPECT_EQ((*s)->Version(), 1);
    }
  }

  const std::string log = dir_.string() + "/snell-errors.log";
  Node node({"--version", "4", "--psk", "shared key"}, log);
  ASSERT_NE(node.Port, 0);
  auto p = adapter::ParseProxy(entry(snellProxy(node.Port, 4, "")));
  ASSERT_TRUE(p);
  // Nothing listens on the target: the node's error reply reaches the first read.
  auto f = fetchThrough(*p, lowFreePort(), "/");
  EXPECT_EQ(f.err.Text(), "server reported code: 101, message: Remote EOF");
  // A host the header cannot carry goes nowhere.
  auto m = testsupport::LoopbackMetadata(constant::NetWork::TCP, web_);
  m->Host = std::string(256, 'h');
  m->DstIP = IP();
  auto c = testsupport::await((*p)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("snell: host longer than 255 bytes"), std::string::npos) << c.error().Text();
  EXPECT_EQ(tcpConns(log).size(), 1u) << testsupport::readFile(log);
}

}  // namespace
}  // namespace korvel::snell
