/*
 * Drives the built-in outbounds and their shared base through loopback sockets and a scripted DNS
 * service, awaiting each coroutine and checking the result or error it gives. The metadata from
 * metaTo goes both ways: it carries the destination in, and ListenPacketContext writes an address
 * back into it, so some tests keep the pointer and read it afterwards. The DNS service is
 * process-wide state, set before queries are written and put back to null at the end of its test.
 * Counting connections and outbounds stand in for real ones where the point is who closes what,
 * and how often.
 */
#include "korvel/adapter/outbound/builtin.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/resolver/relay.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::outbound {
namespace {

using namespace std::chrono_literals;
using testing::await;

MetadataPtr metaTo(const HostPort& to) {
  auto m = std::make_shared<constant::Metadata>();
  m->SetRemoteAddr(to);
  return m;
}

// Races the operation against a sleep: index 1 is the second argument of FirstOf, so true means
// the sleep won. With d at 1000ms, an operation that ends after 10ms gives index 0 and false. True
// shows only that nothing ended within d.
Task<bool> pendingAfter(Task<Error> op, std::chrono::milliseconds d) {
  auto r = co_await FirstOf(std::move(op), Sleep(d));
  co_return r.index() == 1;
}

TEST(Builtin, RejectEndsAtOnceAndDropHolds) {
  auto reject = NewReject();
  auto c = await(reject->DialContext(Context::Background(), metaTo(HostPort("a.test", 80))));
  ASSERT_TRUE(c);
  std::vector<std::byte> b(8);
  auto r = await((*c)->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF()));
  EXPECT_EQ((*c)->Chains(), constant::Chain{"REJECT"});

  auto drop = NewRejectDrop();
  auto d = await(drop->DialContext(Context::Background(), metaTo(HostPort("a.test", 80))));
  ASSERT_TRUE(d);
  EXPECT_EQ(drop->Type(), constant::AdapterType::RejectDrop);
  auto conn = *d;
  // The buffer lives in this coroutine's frame, so it stays valid while the read is suspended. The
  // connection comes in as a parameter and not as a capture, because the frame copies parameters
  // but not the lambda's captures.
  auto readBuffer = [](constant::ConnPtr c) -> Task<Error> {
    auto b = buf::Buffer::NewSize(64);
    co_return co_await c->ReadBuffer(b);
  };
  EXPECT_TRUE(await(pendingAfter(readBuffer(conn), 1000ms))) << "a dropped connection's buffered read holds";
  EXPECT_FALSE(await(conn->Read(b))) << "its plain read ends at once";

  // Packets to REJECT are taken and discarded.
  auto m = metaTo(HostPort("a.test", 53));
  auto pc = await(reject->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc);
  // The metadata held just a host name; listening filled in its address in place.
  EXPECT_EQ(m->DstIP.String(), "0.0.0.0");
  EXPECT_EQ(*await((*pc)->WriteTo(b, HostPort(IP::V4(1, 2, 3, 4), 53))), b.size());
  EXPECT_FALSE(await((*pc)->ReadFrom(b)));
  (*pc)->Close();

  auto pass = boost::json::parse(*NewPass()->MarshalJSON()).as_object();
  EXPECT_EQ(pass.at("id").as_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(pass.at("type").as_string(), "Pass");
  EXPECT_NE(boost::json::parse(*reject->MarshalJSON()).at("id").as_string(), pass.at("id").as_string());
}

// Packet connections whose sockets share one address (REJECT's, DNS's) are still told apart by their address.
TEST(Builtin, PacketConnectionsOfOneOutboundHaveTheirOwnAddress) {
  DnsOption o;
  o.Name = "dns";
  for (std::shared_ptr<Base> out : std::vector<std::shared_ptr<Base>>{NewReject(), NewDnsWithOption(o)}) {
    auto a = await(out->ListenPacketContext(Context::Background(), metaTo(HostPort("a.test", 53))));
    auto b = await(out->ListenPacketContext(Context::Background(), metaTo(HostPort("a.test", 53))));
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->LocalAddr().String(), (*b)->LocalAddr().String()) << out->Name();
    // The address that tells them apart is not an IP endpoint, so code may compare it as text but
    // must not expect an IP from it.
    EXPECT_FALSE((*a)->LocalAddr().IsIP());
    (*a)->Close();
    (*b)->Close();
  }
}

// The first dial makes the outbound's own local address known. A connection that then arrives from
// that address is the kernel talking to itself, and dialling on would loop. Closing the first
// connection releases the address, after which the same source is let through.
TEST(Builtin, DirectRefusesAConnectionLoopingBackIntoTheKernel) {
  auto l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  auto direct = NewDirect();
  auto dst = metaTo(l->Addr());
  auto c = await(direct->DialContext(Context::Background(), dst));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Chains(), constant::Chain{"DIRECT"});
  auto local = (*c)->LocalAddr();

  // The kernel's own socket comes back in as a client.
  auto loop = metaTo(HostPort("example.test", 443));
  loop->SrcIP = IP::V6(local.Addr().As16());  // also as ::ffff:127.0.0.1
  loop->SrcPort = local.Port();
  loop->InIP = l->Addr().Addr();  // reaching the listener the outbound dialled
  loop->InPort = l->Addr().Port();
  // The destination here has nothing to do with the listener, so the refusal comes from the source
  // and inbound addresses, while the error text names the destination.
  auto refused = await(direct->DialContext(Context::Background(), loop));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(loopback::ErrReject()));
  EXPECT_EQ(refused.error().Text(), "reject loopback connection to: example.test:443");

  (*c)->Close();
  // The host is cleared so that the address is what gets dialled, and the target becomes the live
  // listener so that the dial can succeed once the check passes.
  loop->Host.clear();
  loop->DstIP = l->Addr().Addr();
  loop->DstPort = l->Addr().Port();
  auto again = await(direct->DialContext(Context::Background(), loop));
  EXPECT_TRUE(again) << "after close the address is free again";
  if (again) (*again)->Close();
  l->Close();
}

// Answers each query with itself as the reply; or holds it until its context ends.
class echoDnsService final : public resolver::Service {
 public:
  bool hold = false;
  Task<Result<std::vector<uint8_t>>> ServeMsg(ContextPtr ctx, std::vector<uint8_t> msg) override {
    if (hold) {
      // Ends only with the context, so whoever asked must cancel it or this coroutine stays
      // suspended.
      co_await ctx->Wait();
      co_return Fail(ctx->Err());
    }
    // Sets the response bit in the DNS flags: 0x01 becomes 0x81. The message must have at least
    // three bytes.
    msg[2] |= 0x80;
    co_return msg;
  }
};

// A query for "a." padded by an OPT record to exactly `size` bytes.
std::vector<std::byte> paddedQuery(size_t size) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1, 1, 'a', 0, 0, 1, 0, 1};
  // Takes off the 19 bytes of the question, the 11 fixed bytes of the record and the 4 bytes of
  // the option's own header: 2048 leaves 2014. A size below 34 would wrap around, as the type is
  // unsigned.
  size_t pad = size - q.size() - 11 - 4;
  // Two big-endian lengths are nested here, the outer one larger by the option's 4-byte header.
  // For a size of 2048 they are 2018, written 7 and 226, and 2014, written 7 and 222.
  std::vector<uint8_t> opt = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>((pad + 4) >> 8),
                              static_cast<uint8_t>((pad + 4) & 0xff), 0, 12, static_cast<uint8_t>(pad >> 8),
                              static_cast<uint8_t>(pad & 0xff)};
  q.insert(q.end(), opt.begin(), opt.end());
  q.resize(size, 0);
  std::vector<std::byte> out(q.size());
  std::memcpy(out.data(), q.data(), q.size());
  return out;
}

// Turns a reply that never comes into a failed result after d, so that the check for a dropped
// query ends.
Task<Result<std::pair<size_t, HostPort>>> readWithin(constant::PacketConnPtr pc, std::span<std::byte> b,
                                                     std::chrono::milliseconds d) {
  co_return co_await WithTimeout(pc->ReadFrom(b), d);
}

TEST(Builtin, DnsPacketsUpTo2048BytesAreAnswered) {
  auto svc = std::make_shared<echoDnsService>();
  resolver::SetDnsService(svc);
  DnsOption o;
  o.Name = "dns-out";
  auto dns = NewDnsWithOption(o);
  auto m = metaTo(HostPort("dns.test", 53));
  auto pc = await(dns->ListenPacketContext(Context::Background(), m));
  ASSERT_TRUE(pc);
  // The name was replaced by this address, which is also where the test sends its queries.
  EXPECT_EQ(m->DstIP.String(), "127.0.0.2");
  auto* socket = dynamic_cast<const net::PacketConn*>((*pc)->Upstream());
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->LocalAddr().String(), "[::ffff:127.0.0.1]:53");

  auto to = HostPort(IP::V4(127, 0, 0, 2), 53);
  auto q = paddedQuery(2048);
  // The count says only that the query was taken; its answer comes separately through ReadFrom,
  // with the queried address as its sender.
  EXPECT_EQ(*await((*pc)->WriteTo(q, to)), 2048u);
  std::vector<std::byte> b(4096);
  auto r = await(readWithin(*pc, b, 2000ms));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_GT(r->first, 12u);
  EXPECT_EQ(b[0], std::byte{0x12});
  EXPECT_EQ(r->second, to);

  auto big = paddedQuery(2049);
  EXPECT_EQ(*await((*pc)->WriteTo(big, to)), 2049u) << "a dropped query is still reported written";
  EXPECT_FALSE(await(readWithin(*pc, b, 300ms))) << "and never answered";
  (*pc)->Close();
  // Unlike an oversized query, a write after close is reported as a failure.
  EXPECT_FALSE(await((*pc)->WriteTo(q, to)));

  // Closed with a query pending: no reply, and the query's buffer goes back (the sanitizer pass checks).
  svc->hold = true;
  auto pc2 = await(dns->ListenPacketContext(Context::Background(), metaTo(HostPort("dns.test", 53))));
  ASSERT_TRUE(pc2);
  // The service now parks this query until its context ends, so the close that follows has to end
  // it.
  EXPECT_TRUE(await((*pc2)->WriteTo(q, to)));
  (*pc2)->Close();
  EXPECT_FALSE(await((*pc2)->ReadFrom(b)));
  // Leaves the cancelled query time to unwind before the service is taken away.
  std::this_thread::sleep_for(50ms);
  resolver::SetDnsService(nullptr);
}

// Counts its closes.
class countingConn final : public net::Conn {
 public:
  std::atomic<int> closes{0};
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override {
    ++closes;
    return {};
  }
  HostPort LocalAddr() const override { return {}; }
  HostPort RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
};

// dialWithRecovery runs two steps, a dial that gives a raw connection and a setup that wraps it.
// When the setup fails the caller never receives the raw connection, so it has to be closed there,
// exactly once, and the error gains the node's address.
TEST(Base, DialWithRecoveryWrapsErrorsAndClosesAFailedSetup) {
  BaseOption o = testing::baseOption("node", constant::AdapterType::Socks5, false);
  o.Addr = "127.0.0.1:1";
  o.ProviderName = "sub";
  Base b(o);
  auto raw = std::make_shared<countingConn>();
  auto r = await(b.dialWithRecovery(
      Context::Background(), metaTo(HostPort("a.test", 80)),
      [raw](ContextPtr) -> Task<Result<net::ConnPtr>> { co_return net::ConnPtr(raw); },
      [](ContextPtr, net::ConnPtr, MetadataPtr) -> Task<Result<constant::ConnPtr>> { co_return Fail("bad hello"); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "127.0.0.1:1 connect error: bad hello");
  EXPECT_EQ(raw->closes.load(), 1);

  auto ok = await(b.dialWithRecovery(
      Context::Background(), metaTo(HostPort("a.test", 80)),
      [raw](ContextPtr) -> Task<Result<net::ConnPtr>> { co_return net::ConnPtr(raw); },
      [&b](ContextPtr, net::ConnPtr c, MetadataPtr) -> Task<Result<constant::ConnPtr>> { co_return NewConn(c, b); }));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Chains(), constant::Chain{"node"});
  EXPECT_EQ((*ok)->ProviderChains(), constant::Chain{"sub"});

  auto p1 = newPacketConn(*net::ListenUDP(*HostPort::Parse("127.0.0.1:0")), b, nullptr);
  auto p2 = newPacketConn(*net::ListenUDP(*HostPort::Parse("127.0.0.1:0")), b, nullptr);
  EXPECT_NE(packetConnID(*p1), packetConnID(*p2));
  EXPECT_EQ(packetConnID(*p1).size(), 36u);
  p1->Close();
  p2->Close();
}

TEST(Base, OptionsAndAddressForms) {
  for (auto [text, want] : std::vector<std::pair<std::string, constant::DNSPrefer>>{
           {"IPV4", constant::DNSPrefer::IPv4Only},
           {"ipv6-prefer", constant::DNSPrefer::IPv6Prefer},
           {"dual", constant::DNSPrefer::DualStack},
           {"both", constant::DNSPrefer::DualStack}})
    EXPECT_EQ(ParseIPVersion(text), want) << text;

  constant::Metadata m;
  m.DstIP = IP::V4(1, 2, 3, 4);
  m.DstPort = 443;
  // Type, address, then the port with its high byte first: 443 is 1 * 256 + 187.
  EXPECT_EQ(*serializesSocksAddr(m), (std::vector<uint8_t>{1, 1, 2, 3, 4, 1, 187}));
  m.Host = "a.test";
  // The host wins although DstIP is still set, and is preceded by its length, 6.
  EXPECT_EQ(*serializesSocksAddr(m), (std::vector<uint8_t>{3, 6, 'a', '.', 't', 'e', 's', 't', 1, 187}));
  m.Host = std::string(256, 'a');
  auto longName = serializesSocksAddr(m);
  ASSERT_FALSE(longName) << "a name the one-byte length cannot hold is refused, not cut";
  EXPECT_TRUE(longName.error().Is(ErrAddressNotSupported()));

  // A dialer proxy gives the by-name dialer, which fails without a tunnel.
  BasicOption bo;
  bo.DialerProxy = "chain";
  // Making the dialer succeeds even with no tunnel; the error appears only when it dials.
  auto d = bo.NewDialer({}, {});
  auto r = await(d->DialContext(Context::Background(), "tcp", "a.test:80"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("tunnel is invalid"), std::string::npos) << r.error().Text();
}

class closeCounter final : public Base {
 public:
  closeCounter() : Base(testing::baseOption("old", constant::AdapterType::Socks5, false)) {}
  std::atomic<int> closes{0};
  // Returns an error so that the test can tell whether a repeated close gives back the first
  // result.
  Error Close() override {
    ++closes;
    return Error("closed with a fault");
  }
};

TEST(Base, AutoCloseClosesTheInnerOutboundOnce) {
  auto inner = std::make_shared<closeCounter>();
  {
    auto w = NewAutoCloseProxyAdapter(inner);
    EXPECT_EQ(w->Close().Text(), "closed with a fault");
    // The second call repeats the stored error without reaching the inner outbound, and leaving
    // the scope adds no close either.
    EXPECT_EQ(w->Close().Text(), "closed with a fault");
  }
  EXPECT_EQ(inner->closes.load(), 1);
  {
    auto w = NewAutoCloseProxyAdapter(inner);
  }
  EXPECT_EQ(inner->closes.load(), 2) << "the last release closes it";
}

}  // namespace
}  // namespace korvel::outbound
