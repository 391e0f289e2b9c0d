// The dispatcher over real loopback streams: which connections are sniffed, override or not, refused names,
// the need-more peek, the failure cache and the close of a client that never speaks.
#include "korvel/component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include "korvel/common/net/socket.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/component/sniffer/hello.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::sniffer {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::clientHello;
using testing::tlsRecord;

// Drives TCP sniffs through run(), which plays client and server over a loopback pair, and judges
// them by the returned result, the bytes still readable and what the sniff wrote into the
// Metadata. meta() supplies that Metadata and baseConfig() the settings, which a test may change
// before it builds its dispatcher. Failed sniffs are counted in the dispatcher under the
// destination address and port, so runs that share both depend on their order. The last tests need
// no stream: they check names, the constructor's error path and the tunnel's process-wide switch.
class exactDomain final : public constant::DomainMatcher {
 public:
  explicit exactDomain(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view domain) const override { return domain == d_; }

 private:
  std::string d_;
};

class exactIP final : public constant::IpMatcher {
 public:
  explicit exactIP(IP ip) : ip_(ip) {}
  bool MatchIp(const IP& ip) const override { return ip == ip_; }

 private:
  IP ip_;
};

// Neither is a sniffer's default port (443 and 80), so a sniff here shows that the configured
// ranges are used.
constexpr uint16_t kTLSPort = 8443, kHTTPPort = 8080;

Config baseConfig(bool overrideDest) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  // Both ends of a range count, so equal bounds cover exactly one port.
  c.Sniffers[Type::TLS] = SnifferConfig{overrideDest, {utils::Range<uint16_t>(kTLSPort, kTLSPort)}};
  c.Sniffers[Type::HTTP] = SnifferConfig{overrideDest, {utils::Range<uint16_t>(kHTTPPort, kHTTPPort)}};
  return c;
}

// Gives a fresh object per call, because a sniff writes its findings into it. The addresses are
// just what the dispatcher is told: run() opens its own loopback pair whatever port stands here.
// An empty host stands for a connection known by address alone.
constant::MetadataPtr meta(uint16_t port, std::string host = {}) {
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = IP::V4(127, 0, 0, 1);
  m->SrcPort = 50000;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  m->Host = std::move(host);
  return m;
}

struct sniffRun {
  TCPSniffResult result;
  std::string rest;  // what the server side reads afterwards: nothing peeked may be lost
};

// Writes each chunk (the later ones after a pause), ends its side, and sniffs the server side.
sniffRun run(Dispatcher& d, const constant::MetadataPtr& m, std::vector<std::vector<uint8_t>> chunks) {
  auto pair = await(net::LoopbackPair());
  auto [client, server] = *pair;
  // Sniff and later reads must share this wrapper: bytes it has buffered for a peek can no longer
  // be read from server directly.
  auto conn = net::NewBufferedConn(server);
  std::thread writer([client = client, chunks] {
    // With no chunks the loop is skipped and the half-close is all the server sees.
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      (void)await(client->Write(std::as_bytes(std::span(chunks[i]))));
    }
    (void)client->CloseWrite();
  });
  sniffRun r;
  r.result = await(d.TCPSniff(conn, m));
  // Joined before the read loop, so the chunks must be small enough for the socket buffers; it
  // also ends the writer's use of client before Close below.
  writer.join();
  size_t total = 0;
  for (auto& c : chunks) total += c.size();
  if (!r.result.Closed) {
    std::vector<std::byte> b(total);
    size_t got = 0;
    // A read may return less than asked. An error or the end of the stream stops the loop early,
    // and rest then comes out shorter than what was sent.
    while (got < total) {
      auto n = await(conn->Read(std::span(b).subspan(got)));
      if (!n) break;
      got += *n;
    }
    r.rest.assign(reinterpret_cast<const char*>(b.data()), got);
  }
  client->Close();
  conn->Close();
  return r;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Dispatcher, OverrideReplacesTheDestinationWithoutItOnlySniffHost) {
  auto hello = tlsRecord(clientHello());
  for (bool overrideDest : {true, false}) {
    auto [d, err] = NewDispatcher(baseConfig(overrideDest));
    ASSERT_FALSE(err);
    auto m = meta(kTLSPort);
    // Starts from FakeIP so that the Normal expected below has to come from the sniff.
    m->DNSMode = constant::DNSMode::FakeIP;
    auto r = run(*d, m, {hello});
    EXPECT_TRUE(r.result.Sniffed);
    EXPECT_EQ(r.rest.size(), hello.size()) << "peeked bytes stay unread";
    EXPECT_EQ(m->SniffHost, "x.test");
    EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
    // SniffHost is set either way. Override also moves the name into Host and invalidates DstIP,
    // so that the name alone identifies the destination.
    if (overrideDest) {
      EXPECT_EQ(m->Host, "x.test");
      EXPECT_FALSE(m->DstIP.IsValid());
    } else {
      EXPECT_EQ(m->Host, "");
      EXPECT_EQ(m->DstIP, IP::V4(127, 0, 0, 1));
    }
  }
}

TEST(Dispatcher, WhichConnectionsAreSniffed) {
  auto req = bytes("GET / HTTP/1.1\r\nHost: x.test\r\n\r\n");
  auto cfg = baseConfig(false);
  cfg.ForceDomain = {std::make_shared<exactDomain>("forced.test")};
  cfg.SkipDomain = {std::make_shared<exactDomain>("x.test")};
  cfg.SkipSrcAddress = {std::make_shared<exactIP>(IP::V4(127, 0, 0, 2))};
  auto [d, err] = NewDispatcher(cfg);
  ASSERT_FALSE(err);

  auto named = meta(kHTTPPort, "other.test");
  EXPECT_FALSE(run(*d, named, {req}).result.Sniffed) << "a host no force-domain entry matches is left alone";
  EXPECT_EQ(named->SniffHost, "");

  auto skipped = meta(kHTTPPort);
  EXPECT_FALSE(run(*d, skipped, {req}).result.Sniffed) << "a skip-domain name is not applied";
  EXPECT_EQ(skipped->SniffHost, "");
  // The second member tells whether the destination has an entry at all; a refused name must not
  // create one.
  EXPECT_EQ(d->Failures(AddrPort(IP::V4(127, 0, 0, 1), kHTTPPort)).second, false)
      << "a refused name is no failure";

  // The request names y.test, which is not in SkipDomain, so the source address is what stops this
  // sniff.
  auto fromSkipped = meta(kHTTPPort);
  fromSkipped->SrcIP = IP::V4(127, 0, 0, 2);
  EXPECT_FALSE(run(*d, fromSkipped, {bytes("GET / HTTP/1.1\r\nHost: y.test\r\n\r\n")}).result.Sniffed);

  auto otherPort = meta(9999);
  EXPECT_FALSE(run(*d, otherPort, {req}).result.Sniffed);

  // A connection that already has a host is sniffed when ForceDomain matches that host; the name
  // found is y.test, not the forced one.
  auto forced = meta(kHTTPPort, "forced.test");
  EXPECT_TRUE(run(*d, forced, {bytes("GET / HTTP/1.1\r\nHost: y.test\r\n\r\n")}).result.Sniffed);
  EXPECT_EQ(forced->SniffHost, "y.test");
}

TEST(Dispatcher, AHelloLongerThanTheFirstSegmentIsPeekedWhole) {
  // padTo counts the handshake message, 512 bytes here; the 5-byte record header brings the total
  // to 517.
  auto hello = tlsRecord(clientHello({.padTo = 517 - 5}));
  ASSERT_EQ(hello.size(), 517u);
  auto [d, err] = NewDispatcher(baseConfig(true));
  auto m = meta(kTLSPort);
  // The cut at 100 falls inside the server_name extension, whose name starts at offset 102. The
  // first peek therefore cannot give a name, and the dispatcher has to wait for the other 417
  // bytes.
  auto r = run(*d, m, {std::vector<uint8_t>(hello.begin(), hello.begin() + 100),
                       std::vector<uint8_t>(hello.begin() + 100, hello.end())});
  EXPECT_TRUE(r.result.Sniffed);
  EXPECT_EQ(m->Host, "x.test");
  EXPECT_EQ(r.rest.size(), 517u);
}

TEST(Dispatcher, FailuresCountUpToSixAndASuccessClearsThem) {
  auto [d, err] = NewDispatcher(baseConfig(false));
  // The destination that meta(kHTTPPort) describes; the count belongs to it and not to a single
  // connection, as each run below has new Metadata.
  const AddrPort key(IP::V4(127, 0, 0, 1), kHTTPPort);
  auto junk = bytes("HELO x.test\r\n");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(run(*d, meta(kHTTPPort), {junk}).result.Sniffed);
    EXPECT_EQ(d->Failures(key).first, i);
  }
  auto ok = meta(kHTTPPort);
  EXPECT_TRUE(run(*d, ok, {bytes("GET / HTTP/1.1\r\nHost: x.test\r\n\r\n")}).result.Sniffed);
  EXPECT_FALSE(d->Failures(key).second);
  // Counting starts again from nothing: six of these eight runs bring the count to 6 and the last
  // two leave it there.
  for (int i = 0; i < 8; ++i) (void)run(*d, meta(kHTTPPort), {junk});
  EXPECT_EQ(d->Failures(key).first, 6) << "the count stays at 6";
  auto skipped = meta(kHTTPPort);
  EXPECT_FALSE(run(*d, skipped, {bytes("GET / HTTP/1.1\r\nHost: x.test\r\n\r\n")}).result.Sniffed)
      << "six failures skip the destination";
  EXPECT_EQ(skipped->SniffHost, "");
}

TEST(Dispatcher, TheEndOfTheStreamIsNoNetworkError) {
  auto [d, err] = NewDispatcher(baseConfig(false));
  auto r = run(*d, meta(kHTTPPort), {});
  EXPECT_FALSE(r.result.Closed) << "a client that closes at once is not closed again by the sniffer";
  // Ending without a byte still counts as a failed sniff of the destination.
  EXPECT_EQ(d->Failures(AddrPort(IP::V4(127, 0, 0, 1), kHTTPPort)).first, 1);
}

// A name of n bytes in labels of 59 letters.
std::string labels(size_t n) {
  std::string s(n, 'a');
  // For 253 the dots fall at 59, 119, 179 and 239, leaving a last label of 13. No label comes near
  // 63, so the total length alone decides these cases.
  for (size_t i = 59; i < n; i += 60) s[i] = '.';
  return s;
}

TEST(Dispatcher, ValidDomains) {
  struct tc {
    std::string s;
    bool ok;
  };
  // The limits are 63 for a label and 253 for the name. A final dot is allowed and not counted, so
  // 253 letters and dots plus one more dot pass at 254, while 254 without it fail.
  const tc cases[] = {{"x.test", true},       {"a_b.x-y.test", true},  {"x.test.", true},
                      {".", false},           {"", false},             {"-a.test", false},
                      {"a-.test", false},     {"a..test", false},      {"1.2.3.4", false},
                      {"[name]", false},      {"a b.test", false},     {std::string(63, 'a') + ".t", true},
                      {std::string(64, 'a') + ".t", false},
                      {labels(253), true},
                      {labels(253) + ".", true},
                      {labels(254), false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidDomain(c.s), c.ok) << c.s;
}

TEST(Dispatcher, AnUnknownKindGivesADisabledDispatcher) {
  Config c = baseConfig(false);
  c.Sniffers[static_cast<Type>(9)] = SnifferConfig{};
  // Must exist before NewDispatcher runs, to catch the line logged there.
  testing::logLines lines;
  auto [d, err] = NewDispatcher(c);
  EXPECT_EQ(err.Text(), "unsupported sniffer");
  // The error comes with a usable object, not null, even though the other two sniffers were
  // configured properly.
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Enable());
  EXPECT_EQ(lines.Starting("Sniffer name[").size(), 1u);
}

TEST(TunnelSniffing, TheSwitchFollowsTheInstalledDispatcher) {
  auto [on, e1] = NewDispatcher(baseConfig(false));
  tunnel::UpdateSniffer(on);
  EXPECT_TRUE(tunnel::IsSniffing());
  tunnel::SetSniffing(false);
  EXPECT_FALSE(tunnel::IsSniffing());
  tunnel::SetSniffing(true);
  EXPECT_TRUE(tunnel::IsSniffing());
  tunnel::UpdateSniffer(nullptr);
  EXPECT_FALSE(tunnel::IsSniffing());
  tunnel::SetSniffing(true);
  EXPECT_FALSE(tunnel::IsSniffing()) << "no dispatcher: the switch stays off";
  Config disabled = baseConfig(false);
  disabled.Enable = false;
  // A dispatcher that is installed but not enabled counts like none: the switch cannot be turned
  // on.
  tunnel::UpdateSniffer(NewDispatcher(disabled).first);
  tunnel::SetSniffing(true);
  EXPECT_FALSE(tunnel::IsSniffing());
  // The tunnel's state outlives this test, so the dispatcher is taken out again.
  tunnel::UpdateSniffer(nullptr);
}

}  // namespace
}  // namespace korvel::sniffer
