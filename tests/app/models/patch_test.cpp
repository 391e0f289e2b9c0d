/*
 * Reads the configuration patch from JSON and checks how far each part tolerates bad input. The
 * tun and dns blocks fall back to defaults as a whole, some keys fall back on their own, and
 * others fail the read with the path of the key. Writing back gives a fixed set of keys in a fixed
 * order. The last test covers the DNS listen address, which is adjusted only in the kernel's JSON
 * and never in the stored patch.
 */
#include "app/models/patch.h"

#include <gtest/gtest.h>

#include "tests/app/models/test_support.h"

namespace tarvolen::models {
namespace {

// The result holds either the patch or an error, so check it before using "->" on input that may
// be refused.
Expected<PatchVexloConfig> read(std::string_view text) { return patchVexloConfigFromJson(json::parse(text)); }

TEST(PatchVexloConfig, EmptyObjectReadsAsDefault) {
  auto p = read("{}");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(*p, PatchVexloConfig{});
  EXPECT_EQ(p->mixedPort, 7892);
  // One sum stands for four ports; it proves that each is 0 as long as none is negative.
  EXPECT_EQ(p->socksPort + p->port + p->redirPort + p->tproxyPort, 0);
  EXPECT_EQ(p->mode, Mode::rule);
  EXPECT_EQ(p->logLevel, LogLevel::error);
  EXPECT_EQ(p->findProcessMode, FindProcessMode::off);
  EXPECT_EQ(p->keepAliveInterval, 30);
  EXPECT_TRUE(p->unifiedDelay && p->tcpConcurrent);
  EXPECT_EQ(p->geodataLoader, GeodataLoader::memconservative);
  EXPECT_EQ(p->externalController, ExternalControllerStatus::close);
  EXPECT_FALSE(p->geoAutoUpdate);
  EXPECT_EQ(p->geoUpdateInterval, 24);
  // Without a "tun" key the stack is mixed. A tun block that does not name its stack gives gvisor
  // instead, as the next test shows.
  EXPECT_EQ(p->tun.stack, TunStack::mixed);
  EXPECT_EQ(p->geoXUrl.size(), 4u);

  // Written back: every key in order, none left out, null included.
  auto o = patchVexloConfigToJson(*p);
  // Iteration gives the keys in written order, so the comparison covers the order of all 23 keys.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mixed-port", "socks-port", "port", "redir-port", "tproxy-port", "mode",
                                             "allow-lan", "log-level", "ipv6", "find-process-mode",
                                             "keep-alive-interval", "unified-delay", "tcp-concurrent", "tun", "dns",
                                             "geox-url", "geodata-loader", "global-ua", "external-controller", "hosts",
                                             "geo-auto-update", "geo-update-interval", "secret"}));
  EXPECT_TRUE(o.at("global-ua").is_null());
  EXPECT_EQ(o.at("external-controller"), "");
  EXPECT_EQ(o.at("dns").at("enhanced-mode"), "fake-ip");
  // The URL map keeps its order too, with "mmdb" first. The quotes appear because the key is
  // serialized as a JSON string.
  EXPECT_EQ(json::serialize(o.at("geox-url").as_object().begin()->key()), "\"mmdb\"");
}

TEST(PatchVexloConfig, TunBlockFallsBackToGvisor) {
  struct Case {
    const char* tun;
    TunStack stack;
    const char* device;
    bool enable;
  };
  // A bad value discards the whole block, not just its key: with the stack "lwip" even the valid
  // "enable":true is lost and the tunnel stays off. An empty device counts as missing and gives
  // "tarvolen", while the stack next to it is kept.
  for (const Case& c : {Case{R"({"enable":true})", TunStack::gvisor, "tarvolen", true},
                        Case{R"({"device":"","stack":"system"})", TunStack::system, "tarvolen", false},
                        Case{R"({"device":"wg0","stack":"mixed"})", TunStack::mixed, "wg0", false},
                        Case{R"({"enable":true,"stack":"lwip"})", TunStack::gvisor, "tarvolen", false},
                        Case{R"({"enable":"yes"})", TunStack::gvisor, "tarvolen", false}}) {
    auto p = read(std::string(R"({"tun":)") + c.tun + "}");
    ASSERT_TRUE(p.has_value()) << c.tun;
    EXPECT_EQ(p->tun.stack, c.stack) << c.tun;
    EXPECT_EQ(p->tun.device, c.device) << c.tun;
    EXPECT_EQ(p->tun.enable, c.enable) << c.tun;
    EXPECT_EQ(p->tun.dnsHijack, List<std::string>{"any:53"}) << c.tun;
  }
  // Null gives the same fallback as a broken block: the defaults, but with the gvisor stack.
  EXPECT_EQ(tunFromJsonOrDefault(nullptr), Tun{}.copyWith(&Tun::stack, TunStack::gvisor));
  // The fallback needs an object. Any other value, such as a text, fails the whole patch.
  EXPECT_FALSE(read(R"({"tun":"x"})").has_value());
}

TEST(PatchVexloConfig, DnsBlockFallsBackOnAnyReadError) {
  // One bad key, even inside the nested fallback filter, replaces the whole dns block with the
  // default. The member names fakeIp and redirHost count as bad, since the JSON texts have
  // hyphens.
  for (const char* dns : {R"({"nameserver":"x"})", R"({"enhanced-mode":"fakeIp"})", R"({"enhanced-mode":"redirHost"})",
                          R"({"fallback-filter":{"geoip":1}})"}) {
    auto p = read(std::string(R"({"mode":"global","dns":)") + dns + "}");
    ASSERT_TRUE(p.has_value()) << dns;
    EXPECT_EQ(p->dns, Dns{}) << dns;
    EXPECT_EQ(p->mode, Mode::global) << dns;  // the rest of the patch is read normally
  }
  auto redir = read(R"({"dns":{"enhanced-mode":"redir-host","listen":":53"}})");
  ASSERT_TRUE(redir.has_value());
  EXPECT_EQ(redir->dns.enhancedMode, DnsMode::redirHost);
  EXPECT_EQ(redir->dns.listen, ":53");
  EXPECT_EQ(dnsToJson(redir->dns).at("enhanced-mode"), "redir-host");
  // As with tun, a block that is not an object is an error and not a reason to fall back.
  EXPECT_FALSE(read(R"({"dns":"x"})").has_value());
}

TEST(PatchVexloConfig, KeyedValuesAndTheirErrors) {
  auto open = read(R"({"external-controller":"127.0.0.1:9090"})");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->externalController, ExternalControllerStatus::open);
  EXPECT_EQ(patchVexloConfigToJson(*open).at("external-controller"), "127.0.0.1:9090");
  EXPECT_EQ(read(R"({"external-controller":""})")->externalController, ExternalControllerStatus::close);

  // An unknown mode or a value of the wrong type turns the process lookup off without an error,
  // unlike "mode" or "log-level" in the table below.
  EXPECT_EQ(read(R"({"find-process-mode":"strict"})")->findProcessMode, FindProcessMode::off);
  EXPECT_EQ(read(R"({"find-process-mode":"always"})")->findProcessMode, FindProcessMode::always);
  EXPECT_EQ(read(R"({"find-process-mode":3})")->findProcessMode, FindProcessMode::off);

  auto geo = read(R"({"geox-url":{"geoip":"u"}})");
  ASSERT_TRUE(geo.has_value());
  // A given map replaces the four default URLs and is not merged with them, so one entry remains.
  // It is read as "geoip" and written as "geo-ip".
  EXPECT_EQ(geo->geoXUrl, (GeoXUrl{{GeoResource::GEOIP, "u"}}));
  EXPECT_EQ(json::serialize(geoXUrlToJson(geo->geoXUrl)), R"({"geo-ip":"u"})");
  EXPECT_EQ(json::serialize(patchVexloConfigToJson(*geo).at("geox-url")), R"({"geo-ip":"u"})");
  EXPECT_EQ(geoXUrlFromJson(nullptr), defaultGeoXUrl());

  auto hosts = read(R"({"hosts":{"a.lan":"10.0.0.2"},"mixed-port":7890.5})");
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(hosts->hosts, (Map<std::string, std::string>{{"a.lan", "10.0.0.2"}}));
  // A fractional port is cut, not refused: 7890.5 gives 7890.
  EXPECT_EQ(hosts->mixedPort, 7890);

  struct Bad {
    const char* json;
    const char* path;
  };
  // Only the one exact controller address counts as open, so another port or host is an error.
  // Keys inside a map extend the path, as in "hosts.a".
  for (const Bad& b : {Bad{R"({"external-controller":"127.0.0.1:9091"})", "external-controller"},
                       Bad{R"({"external-controller":"0.0.0.0:9090"})", "external-controller"},
                       Bad{R"({"geox-url":{"GEOIP":"u"}})", "geox-url.GEOIP"},
                       Bad{R"({"geox-url":{"mmdb":1}})", "geox-url.mmdb"},
                       Bad{R"({"mode":"Global"})", "mode"},
                       Bad{R"({"log-level":"trace"})", "log-level"},
                       Bad{R"({"geodata-loader":"x"})", "geodata-loader"},
                       Bad{R"({"hosts":{"a":1}})", "hosts.a"},
                       Bad{R"({"allow-lan":"true"})", "allow-lan"}}) {
    auto r = read(b.json);
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_EQ(r.error().path, b.path) << b.json;
  }
  auto g = read(R"({"geox-url":{"GEOIP":"u"}})");
  EXPECT_EQ(g.error().message, "Invalid geo resource");
}

TEST(PatchVexloConfig, KernelDnsListenStaysOnLoopbackWithoutLan) {
  struct Case {
    const char* listen;
    bool allowLan;
    const char* want;
  };
  for (const Case& c : {Case{"0.0.0.0:1053", false, "127.0.0.1:1053"}, Case{"0.0.0.0:1053", true, "0.0.0.0:1053"},
                        Case{":53", false, "127.0.0.1:53"}, Case{"[::]:1053", false, "127.0.0.1:1053"},
                        Case{"192.168.1.4:53", false, "127.0.0.1:53"}, Case{"127.0.0.2:53", false, "127.0.0.2:53"},
                        Case{"[::1]:53", false, "[::1]:53"}, Case{"localhost:53", false, "localhost:53"}}) {
    EXPECT_EQ(kernelDnsListen(c.listen, c.allowLan), c.want) << c.listen << " lan=" << c.allowLan;
  }
  PatchVexloConfig patch;
  EXPECT_EQ(patch.dns.listen, "0.0.0.0:1053");  // the stored default stays as it is
  // The default patch does not allow LAN access, so the kernel gets the loopback address. Allowing
  // it, as below, lets the stored address through.
  EXPECT_EQ(kernelDnsToJson(patch).at("listen"), "127.0.0.1:1053");
  EXPECT_EQ(kernelDnsToJson(patch.copyWith(&PatchVexloConfig::allowLan, true)).at("listen"), "0.0.0.0:1053");
}

}  // namespace
}  // namespace tarvolen::models
