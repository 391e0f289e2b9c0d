// The kernel's "snell" listener: the kernel's own outbound and the Python node's client fetch 10 MiB through it
// and reach dnsmasq over UDP, plain and behind simple-obfs, with and without reuse; a reused stream carries two
// requests on one connection; the request refusals, the header time-out and the entry's own checks.
#include <gtest/gtest.h>

#include "korvel/listener/config/accept.h"
#include "korvel/listener/entries/snell.h"
#include "korvel/listener/patch/parse.h"
#include "korvel/listener/snell/snell.h"
#include "tests/korvel/transport/snell/snell_kernel.h"

namespace korvel::snell {
namespace {

using namespace kernel;

std::string listenerEntry(uint16_t port, int version, const std::string& obfs, const std::string& more = "") {
  std::string e = "{name: ssin, type: snell, listen: 127.0.0.1, port: " + std::to_string(port) +
                  ", psk: 'shared key', version: " + std::to_string(version);
  if (!obfs.empty()) e += ", obfs-opts: {mode: " + obfs + "}";
  return e + more + "}";
}

TEST_F(SSServer, SnellListenerServesOwnOutboundAndTheNodesClient) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort();
  for (int version : {4, 5}) {
    for (const std::string obfs : {"", "http", "tls"}) {
      for (bool reuse : {false, true}) {
        SCOPED_TRACE("version " + std::to_string(version) + " obfs=" + obfs + (reuse ? " reuse" : ""));
        const uint16_t port = lowFreePort();
        const std::string proxy =
            snellProxy(port, version, obfs, std::string(", udp: true") + (reuse ? ", reuse: true" : ""));
        apply(proxy, mixed, udpTunnel, tcpTunnel, listenerEntry(port, version, obfs));
        download(mixed);
        EXPECT_EQ(dig(udpTunnel), "10.1.2.4\n");

        auto p = adapter::ParseProxy(entry(proxy));
        ASSERT_TRUE(p);
        auto a = fetchThrough(*p, web_, "/small.txt"), b = fetchThrough(*p, web_, "/small.txt");
        for (const auto& f : {a, b}) {
          EXPECT_FALSE(f.err) << f.err.Text();
          EXPECT_EQ(f.reply.substr(f.reply.size() - std::string(kSmall).size()), kSmall);
        }
        EXPECT_EQ(a.local == b.local, reuse) << a.local << " " << b.local;
        // A target that speaks first: the tunnel's wait for the client's first bytes ends on its own.
        {
          const uint16_t bannerPort = lowFreePort();
          testsupport::PeerProcess banner({"socat", "TCP-LISTEN:" + std::to_string(bannerPort) + ",bind=127.0.0.1,fork,reuseaddr",
                                           "SYSTEM:echo banner"});
          ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", bannerPort));
          auto c = testsupport::await((*p)->DialContext(
              Context::Background(), testsupport::LoopbackMetadata(constant::NetWork::TCP, bannerPort)));
          ASSERT_TRUE(c) << c.error().Text();
          (*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
          std::vector<std::byte> buf(64);
          auto n = testsupport::await((*c)->Read(buf));
          ASSERT_TRUE(n) << n.error().Text();
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "banner\n");
          (*c)->Close();
        }
        // Nothing listens on the target: the error reply reaches the first read, and the stream is not reused.
        auto none = fetchThrough(*p, lowFreePort(), "/");
        EXPECT_EQ(none.err.Text(), "server reported code: 101, message: Remote EOF");
        auto after = fetchThrough(*p, web_, "/small.txt");
        EXPECT_FALSE(after.err) << after.err.Text();
        EXPECT_NE(after.local, none.local);

        // The node's client, through obfs-local when the listener is disguised.
        uint16_t to = port;
        std::unique_ptr<testsupport::PeerProcess> local;
        if (!obfs.empty()) local = obfsPeer(false, obfs, port, &to);
        std::vector<std::string> args = {"--role", "client", "--version", std::to_string(version), "--psk",
                                         "shared key", "--server", std::to_string(to), "--target",
                                         "127.0.0.1:" + std::to_string(web_), "--udp-target",
                                         "127.0.0.1:" + std::to_string(dns_)};
        if (reuse) args.push_back("--reuse");
        Node client(args, dir_.string() + "/snell-client.log");
        ASSERT_NE(client.Port, 0);
        const std::string d = dir_.string(), out = d + "/snell-got.bin";
        for (int i = 0; i < 2; ++i) {
          auto curl = sh("curl -sS --max-time 60 -o " + out + " -w '%{http_code} %{size_download}' http://127.0.0.1:" +
                         std::to_string(client.Port) + "/big.bin");
          EXPECT_EQ(curl.out, "200 " + std::to_string(kBig)) << testsupport::readFile(d + "/snell-client.log");
          EXPECT_EQ(sh("cmp " + out + " " + d + "/www/big.bin && echo same").out, "same\n");
        }
        EXPECT_EQ(dig(client.Port), "10.1.2.4\n");
      }
    }
  }
}

// A raw client of the listener: writes a request header and reads what comes back before the end.
struct rawClient {
  net::ConnPtr raw;
  SnellPtr s;
  std::string reply;
  bool closed = false;
};
rawClient request(uint16_t port, const std::string& header) {
  rawClient c;
  auto raw = testsupport::await(net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), port)));
  EXPECT_TRUE(raw);
  c.raw = *raw;
  c.s = ClientStreamConn(c.raw, std::vector<uint8_t>{'k'}, 4);
  if (!header.empty()) {
    EXPECT_TRUE(testsupport::await(c.s->Write(std::as_bytes(std::span(header)))));
  }
  c.raw->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
  std::vector<std::byte> buf(100);
  for (;;) {
    auto n = testsupport::await(c.s->Framed()->Read(buf));
    if (!n) {
      c.closed = !n.error().Timeout();
      break;
    }
    c.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  c.raw->Close();
  return c;
}

TEST_F(SSServer, SnellListenerRefusalsAndHeaderTimeout) {
  const uint16_t port = lowFreePort();
  auto l = listener::snell::Listener::New({"127.0.0.1:" + std::to_string(port), "k", 4, false, "", ""},
                                          tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  struct tc {
    std::string header, reply;
  };
  const tc cases[] = {
      {std::string("\x02\x01\x00", 3), ""},                  // version byte 2
      {std::string("\x01\x00", 2), "\x01"},                  // ping: pong, then the end
      {std::string("\x01\x06\x00", 3), ""},                  // UDP while it is off
      {std::string("\x01\x09\x00", 3), ""},                  // unknown command
      {std::string("\x01\x01\x00\x00\x00\x50", 6), ""},      // empty host
  };
  for (const auto& c : cases) {
    auto got = request(port, c.header);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.reply, c.reply);
  }

  // A client that sends no complete header is closed once the header time has passed.
  listener::SetHandshakeTimeout(std::chrono::milliseconds(500));
  const auto t0 = net::Clock::now();
  auto idle = request(port, std::string("\x01\x01\x00\x05", 4));
  EXPECT_TRUE(idle.closed);
  EXPECT_LT(net::Clock::now() - t0, std::chrono::seconds(15));
  listener::SetHandshakeTimeout(listener::kHandshakeTimeout);

  const tc refused[] = {
      {"{name: a, type: snell, port: 1, psk: k, version: 3}", "snell inbound version 3 is not supported"},
      {"{name: a, type: snell, port: 1, psk: k, version: 6}", "snell inbound version 6 is not supported"},
      {"{name: a, type: snell, port: 1}", "psk"},
  };
  for (const auto& c : refused) {
    auto e = listener::ParseListener(entry(c.header));
    ASSERT_FALSE(e) << c.header;
    EXPECT_NE(e.error().Text().find(c.reply), std::string::npos) << e.error().Text();
  }
  EXPECT_EQ(listener::snell::Listener::New({"127.0.0.1:0", "", 4, true, "", ""}, tunnel::Tunnel()).error().Text(),
            "snell inbound requires psk");
  EXPECT_EQ(listener::snell::Listener::New({"127.0.0.1:0", "k", 4, true, "websocket", ""}, tunnel::Tunnel())
                .error()
                .Text(),
            "snell inbound obfs mode error: websocket");
  auto e = listener::ParseListener(entry("{name: a, type: snell, port: 1, psk: k}"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::dynamic_pointer_cast<listener::entries::SnellOption>((*e)->Config())->UDP) << "UDP on by default";
}

}  // namespace
}  // namespace korvel::snell
