// Sniffing through a real SOCKS port: curl resolves the name itself (--socks5 with --resolve), so the port sees
// only an address, and the rules see the name the client sends: TLS to openssl s_server, HTTP to nginx. A silent
// server (ncat) shows the failure cache and the close of a client that never speaks. The outbounds dial the
// loopback peers and record the Metadata they were given.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/sniffer/dispatcher.h"
#include "korvel/listener/config/config.h"
#include "korvel/listener/socks/socks.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/tunnel/fakes.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/test_certs.h"

namespace korvel::sniffer {
namespace {

using namespace std::chrono_literals;

// Sends curl and raw socket clients through a SOCKS listener wired to the tunnel and checks which
// outbound was dialed and what Metadata it got. SetUp starts the peer servers, then fills the
// tunnel's process-wide proxies, rules and sniffer, and opens the listener last; TearDown undoes
// this with the listener first. A connection whose rule host is x.test goes to SNIFFED and the
// rest fall through to PLAIN, so the two dial counts show whether a sniffed name reached the
// rules. The matchers compare whole names, so subdomains do not match.
class exactName final : public constant::DomainMatcher {
 public:
  explicit exactName(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view domain) const override { return domain == d_; }

 private:
  std::string d_;
};

// A SOCKS5 CONNECT to 127.0.0.1:port that sends nothing; true when the port closed it.
bool silentClientClosed(uint16_t socksPort, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(socksPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ends the last read after ten seconds if the port keeps the connection open. That read then
  // gives -1, not 0, so an open connection counts as not closed.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    uint8_t hello[] = {5, 1, 0}, b[64];
    // A SOCKS5 request is version, command, reserved byte and address type, then the address and
    // the port, high byte first: port 8080 goes out as 31, 144.
    uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    // The method answer has 2 bytes and the reply 10: four of header, four of IPv4 address, two of
    // port. Only an orderly end of stream after both makes the result true; a failure at an
    // earlier step leaves it false.
    if (::write(fd, hello, 3) == 3 && ::read(fd, b, 2) == 2 && ::write(fd, req, sizeof req) == sizeof req &&
        ::read(fd, b, 10) == 10)
      closed = ::read(fd, b, sizeof b) == 0;
  }
  ::close(fd);
  return closed;
}

// Dials 127.0.0.1 at the connection's port whatever its destination says, and keeps what it was given.
std::shared_ptr<testing::scriptedOutbound> loopbackOutbound(std::string name) {
  auto o = std::make_shared<testing::scriptedOutbound>(std::move(name));
  // A raw pointer, because the callback is stored in the object itself: a shared_ptr captured here
  // would keep the outbound alive for ever.
  auto* self = o.get();
  o->onDial = [self](ContextPtr, constant::MetadataPtr m, int) -> net::Task<Result<constant::ConnPtr>> {
    // DstIP cannot be used here: when the sniffer overrides the destination it is no longer valid,
    // and the test names exist in no DNS. The port is still the one the client asked for.
    auto c = co_await net::DialTCP(HostPort(IP::V4(127, 0, 0, 1), m->DstPort));
    if (!c) co_return Fail(c.error());
    co_return outbound::NewConn(*c, *self);
  };
  return o;
}

class SocksPortSniffing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("socks-sniffing-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "www");
    const auto d = dir_.string();
    testsupport::WriteFile(d + "/www/page.txt", "plain page\n");
    auto cert = testsupport::MakeCert("x.test", nullptr, false, -1, 30, "DNS:x.test");
    testsupport::WriteFile(d + "/cert.pem", cert.CertPEM());
    testsupport::WriteFile(d + "/key.pem", cert.KeyPEM());
    // The ports are chosen before the servers start, since they go into the nginx configuration,
    // the command lines and the sniffer's port ranges.
    tls_ = testsupport::lowFreePort();
    http_ = testsupport::lowFreePort();
    silent_ = testsupport::lowFreePort();
    testsupport::WriteFile(d + "/nginx.conf", testsupport::NginxConf(d, testsupport::NginxFileServer(http_, d + "/www")));
    ASSERT_TRUE(nginx_.Start({"nginx", "-p", d, "-c", d + "/nginx.conf"}));
    ASSERT_TRUE(tlsServer_.Start({"openssl", "s_server", "-www", "-quiet", "-accept",
                                  "127.0.0.1:" + std::to_string(tls_), "-cert", d + "/cert.pem", "-key",
                                  d + "/key.pem"}));
    // With -k ncat goes on accepting after its first client, which the silent-server test needs
    // for its later connections.
    ASSERT_TRUE(ncat_.Start({"ncat", "-l", "-k", "127.0.0.1", std::to_string(silent_)}));
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", http_) && testsupport::WaitListening("127.0.0.1", tls_) &&
                testsupport::WaitListening("127.0.0.1", silent_));

    sniffed_ = loopbackOutbound("SNIFFED");
    plain_ = loopbackOutbound("PLAIN");
    tunnel::UpdateProxies({{"SNIFFED", adapter::NewProxy(sniffed_)}, {"PLAIN", adapter::NewProxy(plain_)}}, {});
    // RuleHost() gives the sniffed name even while Host is empty, as the HTTP part of the first
    // test shows.
    auto isX = [](const constant::MetadataPtr& m, const constant::RuleMatchHelper&) { return m->RuleHost() == "x.test"; };
    // The order matters: the catch-all rule has to stand last, or x.test would never reach its own
    // rule.
    tunnel::UpdateRules({std::make_shared<testing::fixedRule>(constant::RuleType::Domain, "x.test", "SNIFFED", isX),
                         std::make_shared<testing::fixedRule>(constant::RuleType::MATCH, "", "PLAIN")},
                        {}, {});
    Config cfg;
    cfg.Enable = true;
    cfg.ParsePureIp = true;
    cfg.ForceDomain = {std::make_shared<exactName>("forced.test")};
    cfg.SkipDomain = {std::make_shared<exactName>("skip.test")};
    // The leading true is the override flag: a TLS name replaces the destination, while HTTP
    // below, with false, only records it. Each range covers a single port. The silent port is
    // listed under TLS so that the sniffer waits there for a hello that does not come.
    cfg.Sniffers[Type::TLS] = SnifferConfig{true, {utils::Range<uint16_t>(tls_, tls_), utils::Range<uint16_t>(silent_, silent_)}};
    cfg.Sniffers[Type::HTTP] = SnifferConfig{false, {utils::Range<uint16_t>(http_, http_)}};
    tunnel::UpdateSniffer(NewDispatcher(cfg).first);
    tunnel::OnRunning();
    inbound::SetAllowedIPs({*Prefix::Parse("127.0.0.0/8")});
    listener::AuthServer ls;
    ls.Enable = true;
    ls.Listen = "127.0.0.1:0";
    auto l = listener::socks::NewWithConfig(ls, tunnel::Tunnel());
    ASSERT_TRUE(l) << l.error().Text();
    socksL_ = *l;
    auto addr = socksL_->Address();
    socks_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, so the listener may still be null. It
    // closes first, so that no new connection arrives while the rules and proxies are taken away.
    if (socksL_) socksL_->Close();
    tunnel::UpdateSniffer(nullptr);
    tunnel::UpdateRules({}, {}, {});
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
    std::filesystem::remove_all(dir_);
  }

  std::string curl(const std::string& flags) const {
    // The test certificate is self-signed, hence -k. Errors are discarded, so a failed fetch shows
    // up as an empty or short result. Of two --max-time flags curl takes the later, which lets a
    // caller shorten the limit.
    std::string cmd = "curl -sk --max-time 10 " + flags + " 2>/dev/null";
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (f) ::pclose(f);
    return out;
  }
  // The name resolved by curl: the port is asked for 127.0.0.1 only.
  std::string fetch(const std::string& scheme, const std::string& name, uint16_t port, const std::string& path = "/") {
    auto p = std::to_string(port);
    // A --resolve entry holds for one name and port together, so it has to repeat the port of the
    // URL.
    return curl("--socks5 127.0.0.1:" + std::to_string(socks_) + " --resolve " + name + ":" + p + ":127.0.0.1 " +
                scheme + "://" + name + ":" + p + path);
  }
  // Null before the first dial, so the tests assert the dial count before they use the result.
  static constant::MetadataPtr last(testing::scriptedOutbound& o) { return o.seen.empty() ? nullptr : o.seen.back(); }

  std::filesystem::path dir_;
  uint16_t tls_ = 0, http_ = 0, silent_ = 0, socks_ = 0;
  testsupport::PeerProcess nginx_, tlsServer_, ncat_;
  std::shared_ptr<testing::scriptedOutbound> sniffed_, plain_;
  std::shared_ptr<listener::socks::Listener> socksL_;
};

TEST_F(SocksPortSniffing, TheRulesSeeTheNameOfAnAddressOnlyConnection) {
  EXPECT_NE(fetch("https", "x.test", tls_).find("s_server"), std::string::npos);
  ASSERT_EQ(sniffed_->dials.load(), 1) << "DOMAIN,x.test matched";
  auto m = last(*sniffed_);
  EXPECT_EQ(m->Host, "x.test") << "override puts the name in Host";
  EXPECT_EQ(m->SniffHost, "x.test");
  // With the name in Host the address is dropped, so the outbound is asked for the name alone.
  EXPECT_FALSE(m->DstIP.IsValid());

  EXPECT_EQ(fetch("http", "x.test", http_, "/page.txt"), "plain page\n");
  ASSERT_EQ(sniffed_->dials.load(), 2);
  m = last(*sniffed_);
  EXPECT_EQ(m->Host, "") << "without override only SniffHost changes";
  EXPECT_EQ(m->SniffHost, "x.test");
  EXPECT_EQ(m->DstIP, IP::V4(127, 0, 0, 1));

  EXPECT_EQ(fetch("http", "skip.test", http_, "/page.txt"), "plain page\n");
  ASSERT_EQ(plain_->dials.load(), 1);
  // This check is the one that proves the skip: skip.test matches no name rule and would go to
  // PLAIN even if it had been sniffed.
  EXPECT_EQ(last(*plain_)->SniffHost, "") << "a skip-domain name is not applied";

  // What "updateConfig" with sniffing false does: the same request is routed by its address again.
  tunnel::SetSniffing(false);
  EXPECT_EQ(fetch("http", "x.test", http_, "/page.txt"), "plain page\n");
  EXPECT_EQ(plain_->dials.load(), 2);
  EXPECT_EQ(last(*plain_)->SniffHost, "");
  EXPECT_EQ(sniffed_->dials.load(), 2);
}

TEST_F(SocksPortSniffing, ASilentServerIsSkippedAfterThreeTimeOutsAndNoClosedClientIsDialedFor) {
  // Has to exist before the clients start, or their log lines would be missed.
  testing::logLines lines;
  std::vector<std::future<bool>> clients;
  // The three run side by side so that their waits overlap, and so that each is under way before
  // the third failure makes the port one to skip.
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::async(std::launch::async, [this] { return silentClientClosed(socks_, silent_); }));
  for (auto& c : clients) EXPECT_TRUE(c.get()) << "the port closes a client that sends nothing";
  EXPECT_EQ(plain_->dials.load(), 0) << "no outbound is dialed for a closed client";
  size_t timeOuts = 0;
  // The comparison adds 1 for a line with the message and 0 for another.
  for (const auto& l : lines.All()) timeOuts += l.find("[tls] may not have any sent data, Consider adding skip") != std::string::npos;
  EXPECT_EQ(timeOuts, 3u);

  // The fourth passes at once to the silent server: the port dials for it and keeps it open.
  auto fourth = std::async(std::launch::async, [this] { return silentClientClosed(socks_, silent_); });
  // Polls for at most 500 times 10 ms, five seconds, and leaves as soon as the dial is counted.
  for (int i = 0; i < 500 && plain_->dials.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);  // the dial count moves just before the Metadata is kept
  EXPECT_EQ(plain_->dials.load(), 1);
  EXPECT_EQ(last(*plain_)->SniffHost, "");

  // A force-domain host at the same port is still sniffed (its name comes from the hello it sends).
  (void)curl("--max-time 3 --socks5-hostname 127.0.0.1:" + std::to_string(socks_) + " https://forced.test:" +
             std::to_string(silent_) + "/");
  // curl gave the port the name forced.test this time, and its hello is enough for the sniffer.
  // The fetch itself cannot succeed, as the server never answers, so its output is ignored.
  ASSERT_EQ(plain_->dials.load(), 2);
  EXPECT_EQ(last(*plain_)->SniffHost, "forced.test");
  // The fourth client still waits in its last read; ending the server ends the far side of its
  // connection. Its task uses the fixture, so it is joined before TearDown.
  ncat_.Stop();
  (void)fourth.get();
}

}  // namespace
}  // namespace korvel::sniffer
