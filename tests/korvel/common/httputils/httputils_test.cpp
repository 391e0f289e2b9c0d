/*
 * Checks how connection addresses are recorded, how transports are shut down, and how address
 * reuse is switched on for UDP sockets. Addresses reach a NetAddr either from a request's text or
 * from a trace callback carried in a context. The transport and packet fakes differ in which
 * optional interfaces they implement, which shows that the helpers act only on what an object
 * offers.
 */
#include "korvel/common/httputils/httputils.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "korvel/common/net/socket.h"
#include "korvel/common/sockopt/reuse.h"

namespace korvel::httputils {
namespace {

TEST(SetAddrFromRequestTest, ParsesOrLeavesAlone) {
  // Preloading a recognisable address lets the cases tell "left alone" apart from "cleared".
  const HostPort before(IP::V4(10, 0, 0, 1), 1);
  struct Case {
    const char* remote;
    std::optional<HostPort> want;
  } cases[] = {
      {"[::ffff:192.0.2.1]:443", HostPort(IP::V4(192, 0, 2, 1), 443)},
      {"[2001:db8::1]:80", HostPort(*IP::Parse("2001:db8::1"), 80)},
      {"", before},              // empty: unchanged
      {"192.0.2.1", before},     // no port: fails to parse, unchanged
      {"example.com:8080", HostPort(IP(), 8080)},  // a name: no IP, the port
  };
  for (const auto& c : cases) {
    NetAddr a;
    a.remoteAddr = before;
    SetAddrFromRequest(a, {c.remote, std::nullopt});
    EXPECT_EQ(a.remoteAddr, c.want) << c.remote;
    EXPECT_FALSE(a.localAddr);
  }
  NetAddr a;
  SetAddrFromRequest(a, {"", HostPort(IP::V4(127, 0, 0, 1), 9)});
  EXPECT_EQ(a.localAddr, HostPort(IP::V4(127, 0, 0, 1), 9));
}

TEST(NewAddrContextTest, TheLaterConnectionWins) {
  NetAddr a;
  // The context's trace writes into the NetAddr passed by pointer, so that object has to outlive
  // any use of the trace.
  auto ctx = NewAddrContext(&a, Context::Background());
  auto trace = ContextClientTrace(ctx);
  ASSERT_TRUE(trace);
  EXPECT_FALSE(ContextClientTrace(Context::Background()));
  trace->GotConn(HostPort(IP::V4(127, 0, 0, 1), 1000), HostPort(IP::V4(127, 0, 0, 2), 443));
  trace->GotConn(HostPort(IP::V4(127, 0, 0, 1), 1001), HostPort(IP::V4(127, 0, 0, 3), 443));
  EXPECT_EQ(a.localAddr->Port(), 1001);
  EXPECT_EQ(a.remoteAddr->Addr(), IP::V4(127, 0, 0, 3));
}

struct onlyClose : Transport, closerTransport {
  int closed = 0;
  Error Close() override {
    ++closed;
    return Error("ignored");
  }
};
struct all : Transport, closeIdleTransport, closeHttp2Connections, closerTransport {
  // Each override appends its own tag, so the one string proves both that a call happened and
  // where it came in the order.
  std::string calls;
  void CloseIdleConnections() override { calls += "idle,"; }
  void CloseHttp2Connections() override { calls += "h2,"; }
  Error Close() override {
    calls += "close";
    return {};
  }
};

TEST(CloseTransportTest, CallsWhatIsOfferedInOrder) {
  onlyClose o;
  CloseTransport(o);
  EXPECT_EQ(o.closed, 1);
  all a;
  CloseTransport(a);
  EXPECT_EQ(a.calls, "idle,h2,close");
  // A transport with none of the optional interfaces must pass through without any call being
  // attempted.
  Transport none;
  CloseTransport(none);
}

class noRaw : public net::PacketConn {
 public:
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte>, const HostPort&) override { co_return 0; }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
};

TEST(UDPReuseaddrTest, SetsTheOptionWhereThereIsASocket) {
  auto u = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0)).value();
  ASSERT_FALSE(sockopt::UDPReuseaddr(*u));
  int v = 0;
  socklen_t len = sizeof v;
  // Asks the kernel for the option instead of relying on the helper's result. If the query failed,
  // v would stay 0 and the next check would catch it.
  dynamic_cast<net::RawConn&>(*u).Control([&](int fd) { getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len); });
  EXPECT_EQ(v, 1);
  // This connection exposes no descriptor, so there is nothing to set, and that counts as success
  // rather than an error.
  noRaw n;
  EXPECT_FALSE(sockopt::UDPReuseaddr(n));
  u->Close();
  EXPECT_EQ(sockopt::UDPReuseaddr(*u), ErrNetClosing());
}

}  // namespace
}  // namespace korvel::httputils
