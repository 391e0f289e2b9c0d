// The "vmess" outbound: what its options build, and what its requests carry as the engine's server reads them
// (destination, WebSocket headers, the request inside the upgrade).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <thread>

#include "korvel/adapter/outbound/registry.h"
#include "korvel/adapter/outbound/vmess.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/transport/vmess/engine/client.h"
#include "korvel/transport/vmess/engine/conn.h"
#include "korvel/transport/vmess/engine/service.h"
#include "tests/support/await.h"

namespace korvel::outbound::vmess_test {
namespace {

using namespace std::chrono_literals;
using testsupport::await;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

structure::Value entry(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

// `keys` is placed inside a flow mapping, so it is a comma-separated list without braces. Decode
// failures and refusals by NewVmess come back through the same Result.
Result<std::shared_ptr<Vmess>> build(const std::string& keys) {
  VmessOption o;
  if (auto err = ProxyDecoder().Decode(entry("{name: v, type: vmess, " + keys + "}"), &o)) return Fail(err);
  return NewVmess(o);
}

// `more` goes last, and the tests rely on a repeated key there winning: with "cipher: aes-256-gcm"
// the text still holds "cipher: auto" earlier, yet the build must fail on aes-256-gcm.
std::string node(uint16_t port, const std::string& more = "") {
  return "server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kUUID + ", alterId: 0, cipher: auto" +
         (more.empty() ? "" : ", " + more);
}

constant::MetadataPtr meta(constant::NetWork n, IP ip, std::string host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = n;
  m->DstIP = ip;
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

TEST(VmessOptions, SecurityUDPFormAndRequiredKeys) {
  auto upper = build(node(1, "cipher: AUTO"));
  ASSERT_TRUE(upper) << upper.error().Text();
  EXPECT_EQ((*upper)->Engine().Security(), vmess::engine::SecurityAES128GCM);
  EXPECT_EQ((*upper)->Type(), constant::AdapterType::Vmess);
  auto bad = build(node(1, "cipher: aes-256-gcm"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "vmess: unsupported security type: aes-256-gcm");
  auto noAlter = build(std::string("server: 127.0.0.1, port: 1, uuid: ") + kUUID + ", cipher: auto");
  ASSERT_FALSE(noAlter);
  EXPECT_NE(noAlter.error().Text().find("alterId"), std::string::npos) << noAlter.error().Text();

  struct row {
    std::string more;
    bool xudp, packetAddr;
  };
  // packet-encoding outranks the flags: "xudp" stays on even beside "xudp: false". With both flags
  // set, XUDP wins and PacketAddr is cleared, so no row expects both. An unknown encoding is not
  // an error and leaves both off.
  const row rows[] = {
      {"", false, false},
      {"packet-encoding: xudp", true, false},
      {"packet-encoding: xudp, xudp: false", true, false},
      {"xudp: true, packet-addr: true", true, false},
      {"packet-addr: true", false, true},
      {"packet-encoding: packetaddr", false, true},
      {"packet-encoding: packet", false, true},
      {"packet-encoding: other", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.more);
    auto v = build(node(1, r.more));
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ((*v)->Option().XUDP, r.xudp);
    EXPECT_EQ((*v)->Option().PacketAddr, r.packetAddr);
  }
  auto* kind = Kinds<Builder>().Find("vmess");
  ASSERT_NE(kind, nullptr);
  auto p = (*kind)(entry("{name: v, type: vmess, " + node(1, "uuid: a word") + "}"), BuildContext{});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE((*p)->SupportUOT());
}

// A VMess server of the engine on a loopback port that reports the first request.
class Server {
 public:
  // The only user has the UUID and alterId 0 that node() writes, so the two must change together.
  // Port 0 lets the system pick a free port, which Port() then reports.
  Server() {
    svc_ = std::make_shared<vmess::engine::Service>(vmess::engine::ServiceOptions{});
    EXPECT_FALSE(svc_->UpdateUsers({"u"}, {kUUID}, {0}));
    auto l = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(l);
    l_ = *l;
  }
  ~Server() { l_->Close(); }
  uint16_t Port() const { return l_->Addr().Port(); }
  std::future<Result<vmess::engine::Request>> Next() {
    // The listener and service are parameters, not captures: the closure is a temporary that dies
    // before the coroutine ends, while parameters live in the coroutine's frame.
    return testsupport::start([](net::ListenerPtr l, std::shared_ptr<vmess::engine::Service> s)
                                  -> net::Task<Result<vmess::engine::Request>> {
      auto c = co_await l->Accept();
      if (!c) co_return Fail(c.error());
      co_return co_await s->Accept(*c);
    }(l_, svc_));
  }

 private:
  std::shared_ptr<vmess::engine::Service> svc_;
  net::ListenerPtr l_;
};

TEST(VmessWire, DestinationsAsTheServerReadsThem) {
  struct row {
    const char* what;
    constant::MetadataPtr m;
    HostPort want;
  };
  const row rows[] = {
      {"a name before the address", meta(constant::NetWork::TCP, IP::V4(10, 1, 2, 3), "a.test", 80),
       HostPort(std::string("a.test"), 80)},
      {"an address", meta(constant::NetWork::TCP, IP::V4(10, 1, 2, 3), "", 443), HostPort(IP::V4(10, 1, 2, 3), 443)},
      {"neither", meta(constant::NetWork::TCP, IP(), "", 8), HostPort(std::string("<nil>"), 8)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Server s;
    auto v = build(node(s.Port()));
    ASSERT_TRUE(v);
    auto req = s.Next();
    auto c = await((*v)->DialContext(Context::Background(), r.m));
    ASSERT_TRUE(c) << c.error().Text();
    auto got = req.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Destination, r.want);
    EXPECT_EQ(got->Command, vmess::engine::CommandTCP);
    (*c)->Close();
  }
}

// What a WebSocket dial sends up to the end of its upgrade request, once "hi" is written.
std::string upgradeRequest(const std::string& more) {
  auto l = net::ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(l);
  // This peer is a bare TCP listener that never answers the upgrade. It closes once the header's
  // blank line has come, so the dial may fail, and the dialing coroutine below accepts that.
  auto got = testsupport::start([](net::ListenerPtr l) -> net::Task<std::string> {
    auto c = co_await l->Accept();
    if (!c) co_return "";
    std::string out;
    std::vector<std::byte> b(4096);
    (*c)->SetReadDeadline(net::Clock::now() + 5s);
    // The header may arrive in pieces. The deadline is set once and covers the whole loop; if a
    // read fails, the loop ends and whatever has arrived is returned.
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await (*c)->Read(b);
      if (!r) break;
      out.append(reinterpret_cast<const char*>(b.data()), *r);
    }
    (*c)->Close();
    co_return out.substr(0, out.find("\r\n\r\n"));
  }(*l));
  auto v = build(node((*l)->Addr().Port(), more));
  EXPECT_TRUE(v);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
  auto dial = testsupport::start([](std::shared_ptr<Vmess> v, ContextPtr ctx) -> net::Task<void> {
    auto c = co_await v->DialContext(ctx, meta(constant::NetWork::TCP, IP::V4(10, 0, 0, 1), "", 1));
    if (!c) co_return;
    // The write only views these bytes, so the string must live across the co_await. With early
    // data, this write is what puts a first chunk into the upgrade.
    const std::string hi = "hi";
    co_await (*c)->Write(std::as_bytes(std::span(hi)));
  }(*v, ctx));
  // The request is collected first, then the dial is waited for, so neither coroutine is still
  // running when the context is cancelled and the listener closed.
  std::string out = got.get();
  dial.wait();
  cancel();
  (*l)->Close();
  return out;
}

std::string header(const std::string& h, const std::string& name) {
  // The leading line break anchors the name to the start of a line; case must match. In "GET /p
  // HTTP/1.1\r\nHost: a" the match is at 15, and 4 for "Host" plus 4 for the line break, colon and
  // space gives 23, the "a". The last header has no line break after it, so find gives npos and
  // substr runs to the end of the text.
  auto at = h.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  at += name.size() + 4;
  return h.substr(at, h.find("\r\n", at) - at);
}

TEST(VmessWire, WebSocketHeadersAndTheRequestInTheUpgrade) {
  // Without TLS the dial adds neither a random host nor a browser's user agent.
  const std::string plain = upgradeRequest("network: ws, ws-opts: {path: /p}");
  ASSERT_EQ(plain.rfind("GET /p HTTP/1.1", 0), 0u) << plain;
  EXPECT_EQ(header(plain, "Host").rfind("127.0.0.1", 0), 0u) << plain;
  EXPECT_EQ(header(plain, "User-Agent").find("Mozilla"), std::string::npos) << plain;
  // With early data the whole first flight rides in the upgrade: authentication id, sealed length and nonce,
  // the sealed header, then the first chunk.
  const std::string early = upgradeRequest(
      "network: ws, ws-opts: {path: /p, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}");
  const std::string proto = header(early, "Sec-Websocket-Protocol");
  ASSERT_NE(proto, "<none>") << early;
  // The value of this header must be a token, which may hold neither "/" nor "=", hence the URL
  // alphabet without padding.
  auto flight = DecodeBase64(proto, Base64::RawURL);
  ASSERT_TRUE(flight.ok) << proto;
  // The terms follow the order given above: 16, then 18 + 8, then 41 + 16, then 2 + 16 + 2, where
  // the last 2 is "hi". They add up to 119, a lower bound and not the exact size.
  EXPECT_GT(flight.bytes.size(), 16u + 18 + 8 + 41 + 16 + 2 + 16 + 2);
}

TEST(VmessWire, TheFallbackPacketConnKeepsToItsDestination) {
  auto p = await(net::LoopbackPair());
  ASSERT_TRUE(p);
  vmessPacketConn pc(p->first, HostPort(IP::V4(10, 0, 0, 1), 53));
  const std::string d = "q";
  auto w = await(pc.WriteTo(std::as_bytes(std::span(d)), HostPort(IP::V4(10, 0, 0, 2), 53)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "udp packet dropped due to mismatched remote address");
  ASSERT_TRUE(await(pc.WriteTo(std::as_bytes(std::span(d)), HostPort(IP::V4(10, 0, 0, 1), 53))));
  std::vector<std::byte> b(8);
  auto r = await(p->second->Read(b));
  ASSERT_TRUE(r);
  // One byte shows two things: the refused packet put nothing on the stream ahead of this one, and
  // the packet conn adds no length or address of its own around the payload.
  EXPECT_EQ(*r, 1u);
  auto back = await(p->second->Write(std::as_bytes(std::span(d))));
  ASSERT_TRUE(back);
  auto got = await(pc.ReadFrom(b));
  ASSERT_TRUE(got);
  // The stream carries no sender address, so ReadFrom reports the destination the conn was built
  // with.
  EXPECT_EQ(got->second, HostPort(IP::V4(10, 0, 0, 1), 53));
  p->first->Close();
  p->second->Close();
}

}  // namespace
}  // namespace korvel::outbound::vmess_test
