/*
 * Checks how a connection's local address and port are traced to the owning process and user. The
 * socket tests open real loopback sockets, ask the kernel for their ports and expect the lookup to
 * name this very executable. The Windows tests need no Windows: they build owner tables in memory,
 * byte by byte, and run the table searcher over them. A last test turns process ids into paths,
 * and the first covers the text forms of the lookup mode.
 */
#include "korvel/component/process/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <climits>

#include "korvel/common/base/runtime.h"

namespace korvel::process {
namespace {

namespace asio = boost::asio;

TEST(FindProcessMode, TextForms) {
  FindProcessMode m;
  EXPECT_EQ(m.String(), "strict");
  for (auto [text, want] : {std::pair{"ALWAYS", FindProcessMode::Always}, std::pair{"Off", FindProcessMode::Off},
                            std::pair{"sTrIcT", FindProcessMode::Strict}, std::pair{"always", FindProcessMode::Always}}) {
    // Set returns an error, which is false on success; letter case does not matter.
    EXPECT_FALSE(m.Set(text)) << text;
    EXPECT_EQ(m.Value(), want) << text;
  }
  auto err = m.UnmarshalText("never");
  EXPECT_EQ(err.Text(), "invalid find process mode");
  // A rejected text leaves the value as it was, here from the last round of the loop.
  EXPECT_EQ(m.Value(), FindProcessMode::Always);
  // A number outside the known modes reads as the default.
  EXPECT_EQ(FindProcessMode(7).String(), "strict");
  EXPECT_EQ(FindProcessMode(2).MarshalText(), "off");
  EXPECT_TRUE(FindPackageName({}).error().Is(ErrPlatformNotSupport()));
}

// Test sockets made with plain system calls, so that their table rows are exactly what the test set up.
struct Sock {
  int fd = -1;
  explicit Sock(int domain, int type) : fd(::socket(domain, type, 0)) {}
  // The descriptor has a single owner: helpers take the socket by reference, since a copy would
  // close the same descriptor twice.
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  // Asks the kernel, because the tests bind to port 0 or not at all and the port is known only
  // after the bind, connect or first send.
  uint16_t Port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
};

sockaddr_in v4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

sockaddr_in6 v6(const char* addr, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, addr, &a.sin6_addr);
  return a;
}

template <class A>
bool bindTo(const Sock& s, const A& a) {
  return ::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}
template <class A>
bool connectTo(const Sock& s, const A& a) {
  return ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

class ProcessLookup : public ::testing::Test {
 protected:
  // The link target is the path a lookup should return. readlink adds no terminating zero, so the
  // string is built from the returned length.
  void SetUp() override {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    self_.assign(buf, static_cast<size_t>(n));
  }
  void expectSelf(const Result<Owner>& r) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->path, self_);
    EXPECT_EQ(r->uid, getuid());
  }
  std::string self_;
};

IP ip(const char* s) { return *IP::Parse(s); }

TEST_F(ProcessLookup, FindsOwnTcpConnectionsButNotListeners) {
  Sock ln(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(bindTo(ln, v4(0)));
  ASSERT_EQ(listen(ln.fd, 4), 0);
  // Only the listening row exists for the port so far.
  EXPECT_TRUE(findProcessName("tcp", ip("127.0.0.1"), ln.Port()).error().Is(ErrNotFound()));

  Sock c(AF_INET, SOCK_STREAM);
  // The kernel completes the handshake for a listening socket by itself, so connect succeeds
  // without an accept.
  ASSERT_TRUE(connectTo(c, v4(ln.Port())));
  expectSelf(findProcessName("tcp", ip("127.0.0.1"), c.Port()));
  // The IPv4-mapped form must find the same row as the plain address.
  expectSelf(findProcessName("tcp", ip("::ffff:127.0.0.1"), c.Port()));
  // A matching port is not enough: another address or protocol finds nothing, and an unknown
  // network name has an error of its own.
  EXPECT_TRUE(findProcessName("tcp", ip("127.0.0.2"), c.Port()).error().Is(ErrNotFound()));
  EXPECT_TRUE(findProcessName("udp", ip("127.0.0.1"), c.Port()).error().Is(ErrNotFound()));
  EXPECT_TRUE(findProcessName("all", ip("127.0.0.1"), c.Port()).error().Is(ErrInvalidNetwork()));

  // Through the worker threads, from a task on the pool.
  auto r = asio::co_spawn(runtime::Executor(), FindProcessName("tcp", ip("127.0.0.1"), c.Port()), asio::use_future);
  expectSelf(r.get());
}

TEST_F(ProcessLookup, FindsIpv6AndMappedRows) {
  Sock ln(AF_INET6, SOCK_STREAM);
  if (!bindTo(ln, v6("::1", 0))) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(listen(ln.fd, 4), 0);
  Sock c(AF_INET6, SOCK_STREAM);
  ASSERT_TRUE(connectTo(c, v6("::1", ln.Port())));
  expectSelf(findProcessName("tcp", ip("::1"), c.Port()));

  // A dual-stack socket talking IPv4 is listed in the v6 table with the mapped address.
  Sock ln4(AF_INET6, SOCK_STREAM);
  ASSERT_TRUE(bindTo(ln4, v6("::ffff:127.0.0.1", 0)));
  ASSERT_EQ(listen(ln4.fd, 4), 0);
  Sock c4(AF_INET6, SOCK_STREAM);
  ASSERT_TRUE(connectTo(c4, v6("::ffff:127.0.0.1", ln4.Port())));
  // The question is asked in plain IPv4 while the row stands in the IPv6 table, so a TCP lookup
  // has to consider both tables.
  expectSelf(findProcessName("tcp", ip("127.0.0.1"), c4.Port()));
}

TEST_F(ProcessLookup, FindsUdpSocketsBoundAndUnbound) {
  Sock bound(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(bindTo(bound, v4(0)));
  expectSelf(findProcessName("udp", ip("127.0.0.1"), bound.Port()));

  // Sending without a bind leaves the socket on the unspecified address with an ephemeral port.
  Sock unbound(AF_INET, SOCK_DGRAM);
  auto to = v4(bound.Port());
  ASSERT_EQ(sendto(unbound.fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
  expectSelf(findProcessName("udp", ip("127.0.0.1"), unbound.Port()));
  EXPECT_TRUE(findProcessName("tcp", ip("127.0.0.1"), unbound.Port()).error().Is(ErrNotFound()));
}

// Synthetic owner tables: a little-endian row count, then rows as the IP Helper lays them out.
struct TableBuilder {
  // Starts with the 4-byte row count, zero until the first row is added.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4, 0);
  searcher s;
  explicit TableBuilder(searcher sr) : s(sr) {}
  // Stores the lowest byte first: 1000, which is 0x3E8, becomes E8 03 00 00.
  static void le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Appends one row at the offsets the searcher itself reports and returns the builder for
  // chaining. The default state 5 is an established connection. Bytes not written keep 0xEE, so a
  // read at a wrong offset yields a strange value and not a plausible zero.
  TableBuilder& row(const IP& addr, std::array<uint8_t, 4> portField, uint32_t pid, uint32_t state = 5) {
    size_t at = bytes.size();
    bytes.resize(at + s.rowSize, 0xEE);
    std::copy(addr.data(), addr.data() + s.ipSize, bytes.begin() + static_cast<long>(at + s.ip));
    std::copy(portField.begin(), portField.end(), bytes.begin() + static_cast<long>(at + s.port));
    le32(bytes.data() + at + s.pid, pid);
    // A negative offset means the table has no state column.
    if (s.state >= 0) le32(bytes.data() + at + static_cast<size_t>(s.state), state);
    // The count is recomputed from the size after each row: whole rows behind the 4 count bytes.
    le32(bytes.data(), static_cast<uint32_t>((bytes.size() - 4) / s.rowSize));
    return *this;
  }
};

// The port sits in the first two bytes in network order: 0xC3 * 256 + 0x50 = 49920 + 80 = 50000.
constexpr std::array<uint8_t, 4> kPort50000{0xC3, 0x50, 0x00, 0x00};

TEST(WindowsOwnerTables, ScansRowsInOrder) {
  auto lo = ip("127.0.0.1");
  auto tcp4 = TableBuilder(newSearcher(true, true))
                  .row(lo, kPort50000, 11, 2)  // listening: skipped
                  .row(lo, {0x50, 0xC3, 0, 0}, 12)
                  .row(ip("127.0.0.2"), kPort50000, 13)
                  .row(lo, kPort50000, 1234)
                  .row(lo, kPort50000, 99);
  // 11 is listening, 12 has the port bytes swapped and 13 another address, so 1234 is the first
  // match; 99 matches too but comes later.
  EXPECT_EQ(*tcp4.s.Search(tcp4.bytes, lo, 50000), 1234u);
  EXPECT_EQ(*tcp4.s.Search(tcp4.bytes, ip("::ffff:127.0.0.1"), 50000), 1234u);
  // Read in network order, the swapped bytes 50 C3 are port 20675, which belongs to row 12.
  EXPECT_EQ(*tcp4.s.Search(tcp4.bytes, lo, 0x50C3), 12u);
  EXPECT_TRUE(tcp4.s.Search(tcp4.bytes, ip("127.0.0.3"), 50000).error().Is(ErrNotFound()));

  auto udp4 = TableBuilder(newSearcher(true, false)).row(ip("0.0.0.0"), kPort50000, 77);
  EXPECT_EQ(*udp4.s.Search(udp4.bytes, lo, 50000), 77u);
  auto tcpAny = TableBuilder(newSearcher(true, true)).row(ip("0.0.0.0"), kPort50000, 78);
  EXPECT_FALSE(tcpAny.s.Search(tcpAny.bytes, lo, 50000)) << "only UDP rows match the unspecified address";

  // State 1 is a closed connection; its row is passed over although address and port match.
  auto tcp6 = TableBuilder(newSearcher(false, true)).row(ip("::1"), kPort50000, 5, 1).row(ip("::1"), kPort50000, 6);
  EXPECT_EQ(*tcp6.s.Search(tcp6.bytes, ip("::1"), 50000), 6u);
  auto udp6 = TableBuilder(newSearcher(false, false)).row(ip("::1"), kPort50000, 8).row(ip("::"), kPort50000, 9);
  EXPECT_EQ(*udp6.s.Search(udp6.bytes, ip("::1"), 50000), 8u);
  // No row names ::2, so the unspecified row answers. For ::1 the exact row does, as it comes
  // first.
  EXPECT_EQ(*udp6.s.Search(udp6.bytes, ip("::2"), 50000), 9u);

  // A count larger than the buffer, or no buffer at all, reads nothing past the end.
  auto cut = udp6.bytes;
  TableBuilder::le32(cut.data(), 1000);
  // Without its last byte the second row is incomplete. The count claims 1000 rows, but the scan
  // must stop at the data: the first row is still found, the cut one is not.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(*udp6.s.Search(cut, ip("::1"), 50000), 8u);
  EXPECT_FALSE(udp6.s.Search(cut, ip("::2"), 50000));
  EXPECT_FALSE(udp6.s.Search(std::span<const uint8_t>(), ip("::1"), 50000));
}

TEST(WindowsOwnerTables, SystemProcessIds) {
  // Windows reserves ids 0 and 4 for these two; they have no executable file, so fixed names stand
  // in for a path.
  EXPECT_EQ(*getExecPathFromPID(0), ":System Idle Process");
  EXPECT_EQ(*getExecPathFromPID(4), ":System");
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  EXPECT_EQ(*getExecPathFromPID(static_cast<uint32_t>(getpid())), std::string(buf, static_cast<size_t>(n)));
}

}  // namespace
}  // namespace korvel::process
