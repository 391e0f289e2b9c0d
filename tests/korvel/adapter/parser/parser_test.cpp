/*
 * Feeds single YAML entries to ParseProxy and checks what comes out: the exact error text, or a
 * proxy judged by its JSON and its behaviour. entry() turns text into the value the parser reads,
 * and jsonOf() turns the proxy back into fields to compare. The last test registers a kind of its
 * own, whose outbound counts closes, to follow ownership from the builder through the multiplexing
 * step to the last holder.
 */
#include "korvel/adapter/parser/parser.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/outbound/singmux.h"
#include "korvel/common/structure/yaml.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::adapter {
namespace {

using net::Task;
using testing::await;

// The result is dereferenced unchecked, so the text must be valid YAML; the refusals tested below
// concern the content, not the syntax.
structure::Value entry(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

// Returned by value, because the parsed value the object is taken from is a temporary.
boost::json::object jsonOf(const constant::ProxyPtr& p) { return boost::json::parse(*p->MarshalJSON()).as_object(); }

TEST(ParseProxy, RefusedEntries) {
  // The rows follow the checks in turn: a type that is text, a known kind in exact case, the
  // required fields, then values. Missing fields are named in alphabetical order. '0a' is valid
  // hex but gives one byte where SHA-256 has 32, while "xy" already fails at its first character.
  // The quoted port '8080' is accepted, since that row fails on its fingerprint.
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"{name: a}", "missing type"},
      {"{name: a, type: 1}", "missing type"},
      {"{name: a, type: [ss]}", "missing type"},
      {"{name: a, type: SS, server: h, port: 1}", "unsupport proxy type: SS"},
      {"{name: a, type: relay}", "unsupport proxy type: relay"},
      {"{name: a, type: Direct}", "unsupport proxy type: Direct"},
      {"{name: a, type: http}", "'' has unset fields: port, server"},
      {"{name: a, type: socks5, server: h}", "'' has unset fields: port"},
      {"{type: direct}", "'' has unset fields: name"},
      {"{name: a, type: http, server: h, port: '8080', tls: true, fingerprint: '0a'}",
       "fingerprint string length error,need sha256 fingerprint"},
      {"{name: a, type: socks5, server: h, port: 1080, tls: true, fingerprint: xy}",
       "fingerprint string decode error: encoding/hex: invalid byte: U+0078 'x'"},
      {"{name: a, type: direct, smux: {enabled: true, protocol: quic}}", "unknown protocol: quic"},
  };
  for (auto& c : cases) {
    auto p = ParseProxy(entry(c.yaml));
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_EQ(p.error().Text(), c.error) << c.yaml;
  }
}

TEST(ParseProxy, BuiltInKindsAndKeyFolding) {
  // Case is ignored and an underscore equals a hyphen, so the four spellings reach one option. The
  // quoted '7' is converted to the number 7.
  for (const char* key : {"interface_name", "Interface-Name", "INTERFACE_NAME", "interface-name"}) {
    auto p = ParseProxy(entry(std::string("{name: d, type: direct, ") + key + ": lo, Routing_Mark: '7'}"));
    ASSERT_TRUE(p) << key << ": " << p.error().Text();
    auto j = jsonOf(*p);
    EXPECT_EQ(j.at("interface").as_string(), "lo") << key;
    EXPECT_EQ(j.at("routing-mark").as_int64(), 7) << key;
    EXPECT_EQ(j.at("type").as_string(), "Direct");
    EXPECT_EQ((*p)->Name(), "d");
  }
  auto dns = ParseProxy(entry("{name: resolver, type: dns}"));
  ASSERT_TRUE(dns);
  EXPECT_EQ((*dns)->Type(), constant::AdapterType::Dns);

  // A boolean smux is no multiplexing request; a map with enabled false is read and left.
  for (const char* smux : {"true", "{enabled: false}", "[1, 2]"}) {
    auto p = ParseProxy(entry(std::string("{name: d, type: direct, smux: ") + smux + "}"));
    ASSERT_TRUE(p) << smux;
    EXPECT_FALSE(jsonOf(*p).at("smux").as_bool());
  }

  // "enabled" alone: h2mux, sessions filled to 8 streams; UDP is multiplexed unless only-tcp keeps the node's own.
  const std::string node = "{name: m, type: socks5, server: 127.0.0.1, port: 1080, smux: ";
  // node leaves the outer map open: what is appended must give the smux map and then one more
  // closing brace.
  auto muxed = ParseProxy(entry(node + "{enabled: true}}"));
  ASSERT_TRUE(muxed) << muxed.error().Text();
  EXPECT_TRUE(jsonOf(*muxed).at("smux").as_bool());
  EXPECT_TRUE((*muxed)->SupportUDP());
  // Multiplexing wraps the node but keeps its type; UDP support comes from the wrapper, as the
  // only-tcp case below shows by losing it.
  EXPECT_EQ((*muxed)->Type(), constant::AdapterType::Socks5);
  outbound::SingMuxOption defaults;
  defaults.Enabled = true;
  auto sm = outbound::NewSingMux(outbound::NewDirect(), defaults);
  ASSERT_TRUE(sm);
  // The defaults are not visible on a parsed proxy, so a multiplexer is built directly.
  // static_cast checks nothing: it relies on NewSingMux having returned a SingMux.
  auto& client = static_cast<outbound::SingMux&>(**sm).Client();
  EXPECT_EQ(client.Proto(), mux::Protocol::H2Mux);
  EXPECT_EQ(client.Options().MinStreams, 8);
  EXPECT_TRUE((*sm)->ProxyInfo().SMUX);
  auto tcpOnly = ParseProxy(entry(node + "{enabled: true, only-tcp: true, protocol: smux, max-streams: 4}}"));
  ASSERT_TRUE(tcpOnly);
  EXPECT_FALSE((*tcpOnly)->SupportUDP());
}

TEST(ParseProxy, ProviderNameReachesTheJsonButNotAReject) {
  auto d = ParseProxy(entry("{name: d, type: direct}"), {WithProviderName("sub")});
  ASSERT_TRUE(d);
  EXPECT_EQ(jsonOf(*d).at("provider-name").as_string(), "sub");
  // Without the option the key is still written, with an empty value.
  auto plain = ParseProxy(entry("{name: d, type: direct}"));
  EXPECT_EQ(jsonOf(*plain).at("provider-name").as_string(), "");

  // A reject takes the name neither from the option nor from the entry's own "provider-name" key.
  auto r = ParseProxy(entry("{name: r, type: reject, provider-name: x}"), {WithProviderName("sub")});
  ASSERT_TRUE(r);
  auto j = jsonOf(*r);
  EXPECT_EQ(j.at("provider-name").as_string(), "");
  EXPECT_EQ(j.at("type").as_string(), "Reject");
  EXPECT_TRUE(j.at("udp").as_bool());
}

// A kind that dials its server through the option block's dialer, and counts closes.
class chainedOutbound final : public outbound::Base {
 public:
  // closes is held by reference, so the counter must outlive every outbound built on it.
  chainedOutbound(const outbound::DirectOption& o, const outbound::BuildContext& ctx, std::atomic<int>& closes)
      : Base(testing::baseOption(o.Name, constant::AdapterType::Http, false)), closes_(closes) {
    setDialer(o.Basic.NewDialer({}, ctx));
  }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr) override {
    // The address is fixed and the metadata ignored: what matters is whether the configured dialer
    // can be used at all.
    auto c = co_await dialer()->DialContext(std::move(ctx), "tcp", "127.0.0.1:9");
    if (!c) co_return Fail(Errorf("%s connect error: %w", "127.0.0.1:9", c.error()));
    co_return outbound::NewConn(*c, *this);
  }
  Error Close() override {
    // A count, not a flag, so that a second close of the same outbound would show.
    ++closes_;
    return {};
  }

 private:
  std::atomic<int>& closes_;
};

TEST(ParseProxy, RegisteredKindsDialerProxyAndClosing) {
  // Static storage lets the builder use the counter without capturing it and keeps it valid as
  // long as an outbound may refer to it.
  static std::atomic<int> closes{0};
  // A registry of the test's own, passed as the third argument, leaves the process-wide kinds
  // unchanged.
  outbound::Registry kinds;
  kinds.Add("chained-test", [](const structure::Value& e,
                               const outbound::BuildContext& ctx) -> Result<outbound::ProxyAdapterPtr> {
    outbound::DirectOption o;
    if (auto err = ProxyDecoder().Decode(e, &o)) return Fail(err);
    return std::make_shared<chainedOutbound>(o, ctx, closes);
  });

  // "dialer-proxy" without a tunnel parses, and the dial fails.
  auto p = ParseProxy(entry("{name: c, type: chained-test, dialer-proxy: up}"), {}, kinds);
  ASSERT_TRUE(p) << p.error().Text();
  auto m = std::make_shared<constant::Metadata>();
  ASSERT_FALSE(m->SetRemoteAddress("127.0.0.1:80"));
  auto c = await((*p)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>"), std::string::npos)
      << c.error().Text();

  // The last holder letting go closes the outbound once.
  EXPECT_EQ(closes.load(), 0);
  // Assigning a failure destroys the proxy held in p, which is the last reference; the outbound
  // must be closed by that alone.
  p = Fail("released");
  EXPECT_EQ(closes.load(), 1);

  // A multiplexing request that cannot be met closes what the constructor built.
  auto muxed = ParseProxy(entry("{name: c, type: chained-test, smux: {enabled: true, protocol: quic}}"), {}, kinds);
  ASSERT_FALSE(muxed);
  EXPECT_EQ(muxed.error().Text(), "unknown protocol: quic");
  // The kind's constructor runs before the smux protocol is looked at, so the outbound already
  // exists when the request fails and has to be closed.
  EXPECT_EQ(closes.load(), 2);
  // Here the smux map itself cannot be decoded, since a list is no boolean; the built outbound is
  // closed on this path too, making three.
  auto badMux = ParseProxy(entry("{name: c, type: chained-test, smux: {enabled: [1]}}"), {}, kinds);
  ASSERT_FALSE(badMux);
  EXPECT_EQ(closes.load(), 3);
}

}  // namespace
}  // namespace korvel::adapter
