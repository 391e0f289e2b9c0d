// Against Debian's trojan: its server behind a "trojan" proxy of a running kernel (curl through the mixed port,
// dig through a udp tunnel), and its client in front of the kernel's Trojan server.
#include "tests/korvel/listener/trojan/fixture.h"

namespace korvel::trojantest {
namespace {

// Builds the "ssl" member that both peer configurations share. The caller's extra fields go in
// right before "cipher", so extra must end in a comma and a space; without them the JSON would not
// parse.
std::string sslBlock(const std::string& extra) {
  return "\"ssl\": {" + extra +
         "\"cipher\": \"\", \"cipher_tls13\": \"\", \"alpn\": [\"http/1.1\"], \"reuse_session\": true, "
         "\"session_ticket\": false, \"curves\": \"\"}";
}

class DebianTrojan : public TrojanKernel {
 protected:
  // A missing trojan binary skips the test instead of failing it. The base SetUp runs first
  // because it reports a broken openssl, nginx or dnsmasq as a failure, which the skip should not
  // hide.
  void SetUp() override {
    TrojanKernel::SetUp();
    if (sh("command -v trojan").code != 0) GTEST_SKIP() << "trojan is not installed";
  }
};

// Both rules of the configuration lead to proxy "a": MATCH sends curl's TCP there and the udp
// tunnel names it directly. A right answer from curl or dig therefore means that the bytes passed
// through the peer's server.
TEST_F(DebianTrojan, ItsServerCarriesTheProxysTCPAndUDP) {
  const uint16_t port = lowFreePort(), mixed = lowFreePort(), udpTunnel = lowFreePort();
  const std::string conf = dir() + "/server.json";
  testsupport::writeFile(
      conf, "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(port) +
                ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(web_) +
                ", \"password\": [\"peer pw\"], \"log_level\": 3, " +
                sslBlock("\"cert\": \"" + cert() + "\", \"key\": \"" + key() +
                         "\", \"key_password\": \"\", \"prefer_server_cipher\": true, \"plain_http_response\": \"\", "
                         "\"dhparam\": \"\", ") +
                "}");
  // The peer reads its configuration from disk, so the file is written before the process starts,
  // and the wait keeps curl from racing its bind.
  testsupport::PeerProcess peer({"trojan", "-c", conf});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", port));
  apply(mixed, udpTunnel,
        "{name: a, type: trojan, server: 127.0.0.1, port: " + std::to_string(port) +
            ", password: 'peer pw', sni: trojan.test, skip-cert-verify: true, udp: true}",
        "a");
  const std::string out = dir() + "/got.bin";
  auto curl = sh("curl -sS -o " + out + " -w '%{http_code} %{size_download}%{errormsg}' --socks5 127.0.0.1:" +
                 std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin");
  // kBig is 10 << 20, so the expected text is "200 10485760". The errormsg field adds nothing on
  // success; on a failure it puts curl's reason into the mismatch.
  EXPECT_EQ(curl.out, "200 " + std::to_string(kBig));
  EXPECT_EQ(sh("cmp " + out + " " + dir() + "/www/big.bin && echo same").out, "same\n");
  // The other test downloads to the same name, so no finished copy may stay behind for its cmp.
  std::filesystem::remove(out);
  auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
  EXPECT_EQ(dig.out, "10.1.2.5\n");
}

TEST_F(DebianTrojan, ItsClientFetchesThroughTheKernelsServer) {
  // The kernel has to run with a DIRECT rule before the listener hands it connections; otherwise
  // the peer's requests would have no route to nginx.
  applyDirect();
  const uint16_t port = lowFreePort(), socks = lowFreePort();
  auto l = listener::trojan::Listener::New(server(port), ::korvel::tunnel::Tunnel());
  ASSERT_TRUE(l) << l.error().Text();
  const std::string conf = dir() + "/client.json";
  // The suite's certificate is self-signed, hence both verify switches are off. The password is
  // the second user's, which is what lets the InUser check below tell bob from alice.
  testsupport::writeFile(
      conf, "{\"run_type\": \"client\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(socks) +
                ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(port) +
                ", \"password\": [\"bob pw\"], \"log_level\": 3, " +
                sslBlock("\"verify\": false, \"verify_hostname\": false, \"cert\": \"\", \"sni\": \"trojan.test\", ") +
                "}");
  testsupport::PeerProcess peer({"trojan", "-c", conf});
  ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", socks));
  const std::string out = dir() + "/got.bin";
  auto curl = sh("curl -sS -o " + out + " -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" +
                 std::to_string(socks) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin");
  EXPECT_EQ(curl.out, "200 " + std::to_string(kBig));
  EXPECT_EQ(sh("cmp " + out + " " + dir() + "/www/big.bin && echo same").out, "same\n");

  // A slow download keeps its connection open while the tracker is read.
  testsupport::PeerProcess slow({"curl", "-s", "-o", "/dev/null", "--limit-rate", "20k", "--max-time", "20",
                                 "--socks5", "127.0.0.1:" + std::to_string(socks),
                                 "http://127.0.0.1:" + std::to_string(web_) + "/big.bin"});
  // At 20 KiB/s the 10 MiB would take curl about 512 s, so its own limit of 20 s ends the
  // download. That outlasts the 10 s for which trackedTo polls.
  auto seen = trackedTo(web_);
  ASSERT_TRUE(seen);
  EXPECT_EQ(constant::String(seen->Type), "Trojan");
  EXPECT_EQ(seen->InName, "DEFAULT-TROJAN");
  EXPECT_EQ(seen->InUser, "bob");
  EXPECT_EQ(seen->SrcIP, IP::V4(127, 0, 0, 1));
  slow.Stop();
  (*l)->Close();
}

}  // namespace
}  // namespace korvel::trojantest
