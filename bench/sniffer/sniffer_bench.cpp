// The sniffers' cost per call: SniffTLS on a 517-byte hello, readQuicData on a captured gtlsclient Initial next
// to a bare AES-128-GCM open of the same payload; and a SOCKS-port connection set-up (handshake, CONNECT, one
// HTTP request and its reply) with sniffing on and off.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/inbound/inbound.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/component/sniffer/dispatcher.h"
#include "korvel/component/sniffer/quic.h"
#include "korvel/listener/socks/socks.h"
#include "korvel/log/log.h"
#include "korvel/transport/quic/initial/initial.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/component/sniffer/hello.h"

namespace {
using namespace korvel;

// Measures what sniffing adds, first on packets held in memory and then within live connections.
// initial() captures one QUIC datagram on first use, and both the QUIC sniffer and the bare open
// work from those bytes, so their times can be compared. port() sets up the process-wide tunnel,
// the origin and the SOCKS listener once. BM_SocksSetUp then changes just the tunnel's sniffer
// between its two runs.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A sink that does nothing, so a quicPacketSender can be built around it without a tunnel.
class nullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::MetadataPtr&, const constant::MetadataPtr&) override {}
  void Close() override {}
  net::Task<Error> DoSniff(const constant::MetadataPtr&) override { co_return Error(); }
  net::Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  IP RestoreReadFrom(const IP& from) override { return from; }
  void Send(constant::PacketAdapterPtr) override {}
};

// The first datagram gtlsclient sends to a socket that never answers.
std::vector<uint8_t> capturedInitial() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Bounds the recv below to five seconds, so a gtlsclient that sends nothing ends in an empty
  // vector instead of a hang.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The shell puts the client in the background and prints its pid. With the client's own output
  // redirected, the pipe closes as soon as the shell exits, so pclose doesn't wait for the client.
  auto cmd = "gtlsclient -q --sni=bench.test 127.0.0.1 " + std::to_string(portOf(fd)) +
             " https://bench.test/ >/dev/null 2>&1 & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  int pid = 0;
  if (p && fscanf(p, "%d", &pid) != 1) pid = 0;
  if (p) ::pclose(p);
  std::vector<uint8_t> d(65536);
  auto n = ::recv(fd, d.data(), d.size(), 0);
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
  d.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return d;
}

void BM_SniffTLS517(benchmark::State& state) {
  // 512 bytes of hello plus the 5-byte TLS record header make the 517 checked below.
  auto rec = testing::tlsRecord(testing::clientHello({.padTo = 512}));
  if (rec.size() != 517) state.SkipWithError("hello size");
  for (auto _ : state) {
    auto r = sniffer::SniffTLS(rec);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SniffTLS517);

// The static runs the capture once, on the first call. An empty result is kept as well, so callers
// have to test for it.
const std::vector<uint8_t>& initial() {
  static const auto d = capturedInitial();
  return d;
}

void BM_ReadQuicData(benchmark::State& state) {
  const auto& d = initial();
  if (d.empty()) state.SkipWithError("gtlsclient sent nothing");
  for (auto _ : state) {
    // A fresh flow for each pass, so nothing learned from the previous datagram shortens the work.
    // Its construction is part of the measured time.
    sniffer::quicPacketSender flow(std::make_shared<nullSender>(), {}, {});
    auto e = flow.readQuicData(d);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ReadQuicData);

// Only the AEAD open of the same Initial's payload, keys derived once outside the loop.
void BM_BareAES128GCMOpen(benchmark::State& state) {
  // A copy, because the header is unmasked in place below while BM_ReadQuicData needs the
  // protected bytes.
  auto d = initial();
  if (d.empty()) {
    state.SkipWithError("gtlsclient sent nothing");
    return;
  }
  // One flags byte, four version bytes and the length byte d[5] come before the connection ID, so
  // it starts at 6.
  size_t off = 6;
  std::vector<uint8_t> dcid(d.begin() + off, d.begin() + off + d[5]);
  off += d[5];
  off += 1 + d[off];
  // ReadVarint moves off past the varint it reads. The right side of += is evaluated first, so the
  // token length is added to the already advanced offset.
  off += *quic::ReadVarint(d, off);
  auto length = *quic::ReadVarint(d, off);
  const size_t h = off;
  auto keys = quic::DeriveInitialKeys(*quic::InitialSalt(quic::kVersion1), dcid, true);
  // The sample starts 4 bytes after the packet number's start whatever its real length, which is
  // still masked at this point.
  auto mask = quic::HeaderMask(keys.hp, std::span<const uint8_t, 16>(d.data() + h + 4, 16));
  d[0] ^= mask[0] & 0x0f;
  size_t pnLen = (d[0] & 3) + 1;
  uint64_t pn = 0;
  // Unmasks each byte in place and builds the number big-endian: 0x01 then 0x02 gives 258. The
  // write back matters, since aad covers these bytes in their unmasked form.
  for (size_t i = 0; i < pnLen; ++i) pn = pn << 8 | (d[h + i] ^= mask[1 + i]);
  auto nonce = quic::PacketNonce(keys.iv, pn);
  std::vector<uint8_t> out(length);
  // length counts the packet number as well as the sealed bytes, so a length of 1200 with a 2-byte
  // number leaves 1198 to open.
  std::span<const uint8_t> aad(d.data(), h + pnLen), sealed(d.data() + h + pnLen, length - pnLen);
  // One open before timing proves the keys and offsets, so the loop doesn't time a failing tag
  // check.
  if (!quic::OpenPayload(keys.key, nonce, aad, sealed, out.data())) state.SkipWithError("open failed");
  for (auto _ : state) {
    bool ok = quic::OpenPayload(keys.key, nonce, aad, sealed, out.data());
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BareAES128GCMOpen);

// An HTTP origin on a thread: answers each request with an empty 200 and closes.
struct origin {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::thread t;
  origin() {
    auto a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        // The destructor's shutdown makes the blocked accept fail, which ends the thread so that
        // join can return.
        if (c < 0) return;
        char b[4096];
        if (::read(c, b, sizeof b) > 0) {
          static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)::write(c, reply, sizeof reply - 1);
        }
        ::close(c);
      }
    });
  }
  ~origin() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};

struct socksPort {
  origin web;
  std::shared_ptr<listener::socks::Listener> l;
  uint16_t port = 0;
  socksPort() {
    log::SetLevel(log::LogLevel::Silent);
    ::signal(SIGPIPE, SIG_IGN);
    inbound::SetAllowedIPs({*Prefix::Parse("127.0.0.0/8")});
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    tunnel::OnRunning();
    listener::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    l = *listener::socks::NewWithConfig(cfg, tunnel::Tunnel());
    // The listener was given port 0, so the real port is known only from its address: the digits
    // after the last colon.
    port = static_cast<uint16_t>(std::stoi(l->Address().substr(l->Address().rfind(':') + 1)));
  }
};

// Never destroyed, so the origin's thread and the listener serve both runs until the process
// exits.
socksPort& port() {
  static auto* p = new socksPort();
  return *p;
}

void BM_SocksSetUp(benchmark::State& state) {
  auto& p = port();
  const bool sniffing = state.range(0) != 0;
  sniffer::Config cfg;
  cfg.Enable = sniffing;
  cfg.ParsePureIp = true;
  uint16_t webPort = portOf(p.web.fd);
  // The range holds the origin's port alone, which is picked by the kernel and differs from run to
  // run.
  cfg.Sniffers[sniffer::Type::HTTP] = sniffer::SnifferConfig{false, {utils::Range<uint16_t>(webPort, webPort)}};
  tunnel::UpdateSniffer(sniffer::NewDispatcher(cfg).first);
  const std::string req = "GET / HTTP/1.1\r\nHost: bench.test\r\n\r\n";
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(p.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint8_t hello[] = {5, 1, 0}, b[512];
    // CONNECT to an IPv4 address, with the port high byte first: 8080 becomes 31, 144.
    uint8_t conn[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(webPort >> 8), uint8_t(webPort)};
    (void)::write(fd, hello, 3);
    (void)::read(fd, b, 2);
    (void)::write(fd, conn, sizeof conn);
    (void)::read(fd, b, 10);
    (void)::write(fd, req.data(), req.size());
    if (::read(fd, b, sizeof b) <= 0) state.SkipWithError("no reply");
    ::close(fd);
  }
  // The sniffer belongs to the process-wide tunnel and would otherwise stay installed after this
  // run.
  tunnel::UpdateSniffer(nullptr);
}
BENCHMARK(BM_SocksSetUp)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
