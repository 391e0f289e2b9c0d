/*
 * TUN listeners are built by New on a fake platform whose devices are socket pairs, so the tests
 * play the machine's side: they send raw packets into the device and read what the stack writes
 * back. The first group checks construction: defaults, retries, refusals, option parsing and the
 * listener slot. The second runs each stack against pings, hijacked DNS and a close under load,
 * and the last speaks TCP by hand to the user-space stack. The platform hooks, the DNS service and
 * the interface finder are process-wide, so tests set what they need before New and clear it
 * afterwards.
 */
#include "korvel/listener/sing_tun/tun.h"

#include <gtest/gtest.h>

#include "korvel/component/dialer/dialer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/sing_tun/packet.h"
#include "tests/korvel/listener/sing_tun/support.h"
#include "tests/support/log_lines.h"

namespace korvel::listener::sing_tun {
namespace {

using testing::pairDevice;
using testing::recordingTunnel;

// The platform under test's control: devices over socket pairs, a clock that moves only by the waits and by what
// an attempt is made to take.
struct fakePlatform {
  std::mutex mu;
  std::vector<Error> failures;  // one per attempt, in order, before devices are handed out
  std::chrono::milliseconds attemptTakes{0};
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::steady_clock::time_point now{};
  std::vector<platform::tun::Options> asked;
  // Borrowed from the listener, which owns the device and may destroy it; the flags in closed
  // outlive it, so a test that replaces a TUN looks there.
  pairDevice* last = nullptr;
  std::vector<std::shared_ptr<std::atomic<bool>>> closed;  // per device made, in order

  fakePlatform() {
    Platform p;
    p.NewDevice = [this](const platform::tun::Options& o) -> Result<platform::tun::DevicePtr> {
      std::lock_guard lk(mu);
      // A failed attempt is recorded and takes its time like one that gives a device, so
      // asked.size() is the number of attempts.
      asked.push_back(o);
      now += attemptTakes;
      if (!failures.empty()) {
        auto e = failures.front();
        failures.erase(failures.begin());
        return Fail(e);
      }
      auto d = std::make_unique<pairDevice>(o.Name);
      last = d.get();
      closed.push_back(d->closedFlag);
      return platform::tun::DevicePtr(std::move(d));
    };
    // Returns at once and moves the clock alone, which lets the retry waits be tested without
    // waiting.
    p.Sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      waits.push_back(d);
      now += d;
    };
    p.Now = [this] {
      std::lock_guard lk(mu);
      return now;
    };
    // The hooks hold this object's address, so it must outlive the listeners made with it: each
    // test declares it first, and it is destroyed last.
    SetPlatformForTest(std::move(p));
  }
  ~fakePlatform() { SetPlatformForTest({}); }
};

Tun record() {
  Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::System;
  t.DNSHijack = {"any:53"};
  t.Inet4Address = {*Prefix::Parse("172.19.0.1/30")};
  return t;
}

TEST(TunNew, BuildsTheDefaultDeviceDescribesItAndBlacklistsItsDnsAddress) {
  fakePlatform fp;
  auto l = New(record(), std::make_shared<recordingTunnel>());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Config().Device, "Kalvo");
  EXPECT_EQ((*l)->Config().GSOMaxSize, 65536u);
  // Config keeps the MTU as it was asked, zero for the default, while Address shows the 9000 in
  // force. GSOMaxSize on the other hand is filled in.
  EXPECT_EQ((*l)->Config().MTU, 0u);
  EXPECT_EQ((*l)->Address(),
            "Kalvo([172.19.0.1/30],[]), mtu: 9000, auto route: false, auto redir: false, ip stack: System");
  ASSERT_EQ(fp.asked.size(), 1u);
  EXPECT_EQ(fp.asked[0].Name, "Kalvo");
  EXPECT_EQ(fp.asked[0].IPRoute2TableIndex, 2022);
  EXPECT_EQ(fp.asked[0].IPRoute2RuleIndex, 9000);
  EXPECT_EQ((*l)->DnsServerIp(), std::vector<std::string>{"172.19.0.2"});
  EXPECT_TRUE((*l)->Handler()->ShouldHijackDns(*AddrPort::Parse("172.19.0.2:53")));
  EXPECT_TRUE(resolver::IsSystemDnsBlacklisted({"172.19.0.2"}));
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"172.19.0.2"}));
  EXPECT_TRUE(fp.last->closed);
}

TEST(TunNew, RetriesAnExistingDeviceTwiceWithGrowingWaits) {
  fakePlatform fp;
  fp.failures = {Error::FromSystem(EEXIST, "create Kalvo: File exists"),
                 Error::FromSystem(EEXIST, "create Kalvo: File exists")};
  // Three attempts of 2000 ms and waits of 250 and 500 ms bring the fake clock to 6750 ms. An
  // existing device is retried although each attempt is slow, unlike the unknown failure of the
  // next test.
  fp.attemptTakes = std::chrono::milliseconds(2000);
  tarvolen::test::logLines logs;
  auto l = New(record(), std::make_shared<recordingTunnel>());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(fp.waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                              std::chrono::milliseconds(500)}));
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) {
    return s.find("Start Tun interface failed: create Kalvo: File exists [retrying 1/4]") != std::string::npos;
  }));
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) {
    return s.find("Start Tun interface failed: create Kalvo: File exists [retrying 2/4]") != std::string::npos;
  }));
  EXPECT_FALSE(logs.Has("Start Tun interface failed: create Kalvo: File exists [retrying 3/4]"));
}

TEST(TunNew, ASlowUnknownFailureIsNotRetriedAndLeavesNothing) {
  fakePlatform fp;
  // Carries a text and no system error number, so it does not count as an existing device; after
  // 3000 ms New gives up on the first attempt, without a wait.
  fp.failures = {Error("operation not permitted")};
  fp.attemptTakes = std::chrono::milliseconds(3000);
  auto l = New(record(), std::make_shared<recordingTunnel>());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "configure tun interface: operation not permitted");
  EXPECT_EQ(fp.asked.size(), 1u);
  EXPECT_TRUE(fp.waits.empty());
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"172.19.0.2"}));
}

TEST(TunNew, ASecondAutoDetectTunIsRefusedAndClosesWhatItBuilt) {
  fakePlatform fp;
  // The slot is shared by the process; emptying it first keeps an earlier finder from refusing the
  // first TUN.
  dialer::SetDefaultBindInterfaceFinder(nullptr);
  auto first = record();
  first.AutoDetectInterface = true;
  auto a = New(first, std::make_shared<recordingTunnel>());
  ASSERT_TRUE(a) << a.error().Text();
  auto finder = dialer::DefaultBindInterfaceFinder();
  ASSERT_TRUE(finder);
  auto second = first;
  second.Device = "Other";
  second.Inet4Address = {*Prefix::Parse("172.20.0.1/30")};
  auto b = New(second, std::make_shared<recordingTunnel>());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(dialer::DefaultBindInterfaceFinder(), finder) << "the first TUN's finder stays";
  EXPECT_EQ(fp.asked.size(), 1u) << "the second never made a device";
  (*a)->Close();
  EXPECT_FALSE(dialer::DefaultBindInterfaceFinder());
  // A reload puts a finder back only into an empty slot.
  auto c = New(first, std::make_shared<recordingTunnel>());
  ASSERT_TRUE(c);
  // Stands in for a reload that wiped the slot. OnReload has to fill it again, and Close must
  // still empty it afterwards.
  dialer::SetDefaultBindInterfaceFinder(nullptr);
  (*c)->OnReload();
  EXPECT_TRUE(dialer::DefaultBindInterfaceFinder());
  (*c)->Close();
  EXPECT_FALSE(dialer::DefaultBindInterfaceFinder());
}

TEST(TunNew, OptionStepsFailWithTheirOwnTexts) {
  fakePlatform fp;
  struct tc {
    std::function<void(Tun&)> set;
    std::string prefix;
  };
  // Each case spoils one option. Just the start of the text is compared, because some messages go
  // on with what the failing parser says.
  const std::vector<tc> cases = {
      {[](Tun& t) { t.IncludeUIDRange = {"1000"}; }, "parse include_uid_range: missing ':' in range: 1000"},
      {[](Tun& t) { t.ExcludeUIDRange = {":5"}; }, "parse exclude_uid_range: missing range start: :5"},
      {[](Tun& t) { t.ExcludeSrcPortRange = {"5:"}; }, "parse exclude_src_port_range: missing range end: 5:"},
      {[](Tun& t) { t.ExcludeDstPortRange = {"1:x"}; }, "parse exclude_dst_port_range: parse range end"},
      {[](Tun& t) { t.IncludeMACAddress = {"zz:00"}; }, "parse include_mac_address: "},
      {[](Tun& t) { t.ExcludeMACAddress = {"00:11:22"}; }, "parse exclude_mac_address: "},
      {[](Tun& t) { t.DNSHijack = {"1.1.1.1"}; }, "parse dns-hijack url error: "},
  };
  for (const auto& c : cases) {
    auto t = record();
    c.set(t);
    auto l = New(t, std::make_shared<recordingTunnel>());
    ASSERT_FALSE(l) << c.prefix;
    EXPECT_TRUE(l.error().Text().starts_with(c.prefix)) << l.error().Text();
  }
  // A stack kind this platform does not build: refused before any device is made.
  {
    auto t = record();
    t.Stack = static_cast<constant::TUNStack>(7);
    auto l = New(t, std::make_shared<recordingTunnel>());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "unsupported stack: unknown");
  }
  EXPECT_TRUE(fp.asked.empty());
  // The lists that pass reach the device options: single values first, then the ranges.
  auto t = record();
  t.IncludeUID = {7};
  t.IncludeUIDRange = {"0x10:0x20"};
  t.ExcludeDstPort = {853};
  t.RouteAddress = {*Prefix::Parse("10.0.0.0/8"), *Prefix::Parse("2001:db8::/32")};
  // An IPv4 prefix in the IPv6 list: it comes out in Inet4RouteExcludeAddress below, since
  // prefixes are sorted by their own family and not by the list they came in.
  t.Inet6RouteExcludeAddress = {*Prefix::Parse("192.168.0.0/16")};
  t.UDPTimeout = 60;
  auto l = New(t, std::make_shared<recordingTunnel>());
  ASSERT_TRUE(l) << l.error().Text();
  const auto& o = (*l)->DeviceOptions();
  // A single id becomes a range of one, 7 to 7, and 0x10:0x20 is read as hexadecimal, 16 to 32.
  EXPECT_EQ(o.IncludeUID, (std::vector<platform::tun::UIDRange>{{7, 7}, {16, 32}}));
  EXPECT_EQ(o.ExcludeDstPort, (std::vector<platform::tun::PortRange>{{853, 853}}));
  EXPECT_EQ(o.Inet4RouteAddress, std::vector<Prefix>{*Prefix::Parse("10.0.0.0/8")});
  EXPECT_EQ(o.Inet6RouteAddress, std::vector<Prefix>{*Prefix::Parse("2001:db8::/32")});
  EXPECT_EQ(o.Inet4RouteExcludeAddress, std::vector<Prefix>{*Prefix::Parse("192.168.0.0/16")});
}

TEST(TunNew, TheFileDescriptorNameIsWarnedAboutAndShown) {
  fakePlatform fp;
  tarvolen::test::logLines logs;
  auto t = record();
  // Reading a device name from descriptor 42 fails here, so the configured name is used instead,
  // with a warning.
  t.FileDescriptor = 42;
  t.Device = "given0";
  auto l = New(t, std::make_shared<recordingTunnel>());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE((*l)->Address().starts_with("given0(fd=42)([172.19.0.1/30],[])"));
  EXPECT_EQ(fp.asked[0].FileDescriptor, 42);
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) {
    return s.find("[TUN] get tun name failed for fd 42, fallback to use tun interface name given0") !=
           std::string::npos;
  }));
}

TEST(TunNew, TheListenerSlotStartsKeepsAndRecreatesTheTun) {
  fakePlatform fp;
  auto tunnel = std::make_shared<recordingTunnel>();
  auto t = record();
  ASSERT_FALSE(ReCreateTun(t, tunnel));
  EXPECT_TRUE(IsTunActive());
  ASSERT_FALSE(ReCreateTun(t, tunnel));  // the same record: kept
  EXPECT_EQ(fp.asked.size(), 1u);
  EXPECT_FALSE(*fp.closed[0]);
  t.MTU = 1400;
  ASSERT_FALSE(ReCreateTun(t, tunnel));  // another record: made again
  EXPECT_EQ(fp.asked.size(), 2u);
  EXPECT_TRUE(*fp.closed[0]);
  EXPECT_EQ(GetTunConf().MTU, 1400u);
  // Switching off closes the second device and makes none. It also empties the process-wide slot
  // before the fake platform goes.
  t.Enable = false;
  ASSERT_FALSE(ReCreateTun(t, tunnel));
  EXPECT_FALSE(IsTunActive());
  EXPECT_TRUE(*fp.closed[1]);
}

// Each stack over the socket pair: what an application on the machine would see.
class TunStacks : public ::testing::TestWithParam<constant::TUNStack> {
 protected:
  Tun stackRecord() {
    auto t = record();
    t.Stack = GetParam();
    return t;
  }
};

TEST_P(TunStacks, FakeEchoesAndHijackedDnsAreAnsweredOnTheDevice) {
  fakePlatform fp;
  auto dns = std::make_shared<testing::fixedDns>(std::array<uint8_t, 4>{198, 18, 0, 9});
  resolver::SetDnsService(dns);
  tarvolen::test::logLines logs;
  auto tunnel = std::make_shared<recordingTunnel>();
  auto l = New(stackRecord(), tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  auto* dev = fp.last;
  const IP self = IP::V4(172, 19, 0, 1), dnsAddr = IP::V4(172, 19, 0, 2);

  const std::vector<uint8_t> echo = {8, 0, 0, 0, 0x42, 0x42, 0, 1, 'h', 'i'};
  dev->Send(BuildICMP(self, dnsAddr, echo));
  auto reply = dev->Next();
  auto p = Parse(reply);
  ASSERT_TRUE(p) << "no echo reply";
  EXPECT_EQ(p->icmpType, 0);
  EXPECT_EQ(p->src, dnsAddr);
  EXPECT_EQ(p->icmpId, 0x4242);
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) {
    return s.find("[ICMP] icmp *** --> *** using fake ping echo") != std::string::npos;
  }));

  dev->Send(BuildUDP(AddrPort(self, 41000), AddrPort(IP::V4(1, 1, 1, 1), 53), testing::aQuery(0x77, "x.test")));
  auto answer = dev->Next();
  auto a = Parse(answer);
  ASSERT_TRUE(a) << "no DNS answer";
  EXPECT_EQ(a->proto, kProtoUDP);
  EXPECT_EQ(AddrPort(a->src, a->srcPort), AddrPort(IP::V4(1, 1, 1, 1), 53));
  EXPECT_EQ(AddrPort(a->dst, a->dstPort), AddrPort(self, 41000));
  ASSERT_GE(answer.size(), a->payload + 2);
  EXPECT_EQ(answer[a->payload], 0);
  EXPECT_EQ(answer[a->payload + 1], 0x77);
  // fixedDns puts the address at the very end of its answer, so the packet's last four bytes are
  // 198.18.0.9.
  EXPECT_EQ(std::vector<uint8_t>(answer.end() - 4, answer.end()), (std::vector<uint8_t>{198, 18, 0, 9}));

  // Port 5353 is not hijacked: the datagram reaches the tunnel with the TUN's additions.
  dev->Send(BuildUDP(AddrPort(self, 41001), AddrPort(IP::V4(10, 0, 0, 2), 5353), testing::aQuery(1, "y.test")));
  for (int i = 0; i < 300 && tunnel->seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto seen = tunnel->seen();
  // Exactly one: the hijacked query on port 53 must not have reached the tunnel.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->InName, "DEFAULT-TUN");
  EXPECT_EQ(seen[0]->RemoteAddress(), "10.0.0.2:5353");
  (*l)->Close();
  resolver::SetDnsService(nullptr);
}

TEST_P(TunStacks, DisabledForwardingFakesEveryEcho) {
  fakePlatform fp;
  tarvolen::test::logLines logs;
  auto t = stackRecord();
  t.DisableICMPForwarding = true;
  auto l = New(t, std::make_shared<recordingTunnel>());
  ASSERT_TRUE(l);
  const std::vector<uint8_t> echo = {8, 0, 0, 0, 0, 9, 0, 1};
  fp.last->Send(BuildICMP(IP::V4(172, 19, 0, 1), IP::V4(10, 0, 0, 2), echo));
  auto p = Parse(fp.last->Next());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->src, IP::V4(10, 0, 0, 2));
  EXPECT_EQ(p->icmpType, 0);
  // Addresses are masked in the log: the line names the fake path.
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) { return s.find("using fake ping echo") != std::string::npos; }));
}

// Close while the read loop is busy with a stream of packets: the loop lets go of the device and Close returns,
// every time.
TEST_P(TunStacks, ClosesWhileTheDeviceIsBusy) {
  fakePlatform fp;
  const std::vector<uint8_t> echo = {8, 0, 0, 0, 0, 7, 0, 1};
  // Repeated because the outcome depends on where the read loop stands when Close comes.
  for (int round = 0; round < 20; ++round) {
    auto t = stackRecord();
    t.DisableICMPForwarding = true;
    auto l = New(t, std::make_shared<recordingTunnel>());
    ASSERT_TRUE(l) << l.error().Text();
    for (int i = 0; i < 50; ++i) {
      fp.last->Send(BuildICMP(IP::V4(172, 19, 0, 1), IP::V4(10, 0, 0, 3), echo));
      // A new source port each time, 30000 to 30049, makes each datagram a flow of its own. Nobody
      // reads the device's answers, so they pile up while Close runs.
      fp.last->Send(BuildUDP(AddrPort(IP::V4(172, 19, 0, 1), static_cast<uint16_t>(30000 + i)),
                             AddrPort(IP::V4(10, 0, 0, 3), 9), testing::aQuery(1, "z.test")));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE((*l)->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "Close waited out the loop";
    // No copy of the device's descriptor is left open: the other end of the pair is gone.
    const char x = 0;
    // A send on a datagram pair fails once the other end is closed in full, so success would mean
    // a copy of the descriptor is open somewhere. MSG_DONTWAIT keeps a full queue from hanging the
    // test.
    EXPECT_LT(::send(fp.last->Peer(), &x, 1, MSG_DONTWAIT), 0) << "the device is still held";
  }
}

// A TCP segment from src to dst with the given flags, sequence and acknowledgement numbers and payload.
std::vector<uint8_t> tcpSegment(const AddrPort& src, const AddrPort& dst, uint8_t flags, uint32_t seq, uint32_t ack,
                                const std::string& data = {}) {
  std::vector<uint8_t> pkt = BuildUDP(src, dst, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  // The same addresses with a 20-byte TCP header in place of the UDP one.
  const size_t l4 = 20;
  // 12 zero bytes after the 8 of the UDP header make 20. The ports sit in the same first four
  // bytes in both protocols and stay; the UDP length and checksum are overwritten by the sequence
  // number below.
  pkt.insert(pkt.begin() + l4 + 8, 12, 0);
  pkt[9] = kProtoTCP;
  const size_t total = pkt.size();
  pkt[2] = static_cast<uint8_t>(total >> 8);
  pkt[3] = static_cast<uint8_t>(total);
  uint8_t* t = pkt.data() + l4;
  // Big-endian, highest byte first: 1001 is 0x3e9 and gives 00 00 03 e9.
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xff;
  t[15] = 0xff;
  t[16] = t[17] = t[18] = t[19] = 0;
  auto p = Parse(pkt);
  if (p) FixChecksums(pkt, *p);
  return pkt;
}

// Reads the 32-bit big-endian number at a TCP header offset: 4 is the sequence number, 8 the
// acknowledgement. Widening each byte before the shift keeps a top byte of 0x80 or more from
// overflowing an int.
uint32_t seqOf(const std::vector<uint8_t>& pkt, const Parsed& p, size_t at) {
  const uint8_t* t = pkt.data() + p.l4 + at;
  return uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3];
}

// A client's handshake through the user-space stack: the answers carry the flow's real ends, and the tunnel gets
// the connection with its destination.
TEST(TunUserStack, TakesAConnectionToAnyAddressAndAnswersFromIt) {
  fakePlatform fp;
  auto tunnel = std::make_shared<recordingTunnel>();
  auto t = record();
  t.Stack = constant::TUNStack::GVisor;
  auto l = New(t, tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  const AddrPort client(IP::V4(172, 19, 0, 1), 40000), server(IP::V4(93, 184, 216, 34), 443);
  fp.last->Send(tcpSegment(client, server, kTCPSyn, 1000, 0));
  auto synAck = fp.last->Next();
  auto p = Parse(synAck);
  ASSERT_TRUE(p) << "no answer to the SYN";
  EXPECT_EQ(p->tcpFlags & (kTCPSyn | kTCPAck), kTCPSyn | kTCPAck);
  EXPECT_EQ(AddrPort(p->src, p->srcPort), server);
  EXPECT_EQ(AddrPort(p->dst, p->dstPort), client);
  // A SYN takes one sequence number, so 1000 is acknowledged as 1001. The client's next segment
  // starts there, and it acknowledges the server's SYN with serverSeq + 1 in the same way.
  EXPECT_EQ(seqOf(synAck, *p, 8), 1001u);
  const uint32_t serverSeq = seqOf(synAck, *p, 4);
  fp.last->Send(tcpSegment(client, server, kTCPAck, 1001, serverSeq + 1, "hello"));
  for (int i = 0; i < 300 && tunnel->seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto seen = tunnel->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->InName, "DEFAULT-TUN");
  EXPECT_EQ(seen[0]->RemoteAddress(), "93.184.216.34:443");
  // The recording tunnel closes the stream: the stack ends the connection towards the client, from the server.
  bool ended = false;
  // Plain acknowledgements may come before the end, so up to 10 packets are looked through. Next
  // gives an empty packet after 3 s of silence, which does not parse and stops the loop.
  for (int i = 0; i < 10 && !ended; ++i) {
    auto pkt = fp.last->Next();
    auto q = Parse(pkt);
    if (!q) break;
    EXPECT_EQ(AddrPort(q->src, q->srcPort), server);
    ended = (q->tcpFlags & (kTCPFin | kTCPRst)) != 0;
  }
  EXPECT_TRUE(ended);
  // A segment of no known flow that is no SYN starts nothing.
  fp.last->Send(tcpSegment(client, AddrPort(server.Addr(), 444), kTCPAck, 5, 5));
  // Not even a reset comes back; this takes the full 3 s Next waits.
  EXPECT_TRUE(fp.last->Next().empty());
  EXPECT_FALSE((*l)->Close());
}

INSTANTIATE_TEST_SUITE_P(Each, TunStacks,
                         ::testing::Values(constant::TUNStack::GVisor, constant::TUNStack::System,
                                           constant::TUNStack::Mixed),
                         [](const auto& info) { return std::string(constant::String(info.param)); });

}  // namespace
}  // namespace korvel::listener::sing_tun
