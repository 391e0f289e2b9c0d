// Every category's registry against the type names the configuration accepts, and the start-up checks that
// keep a kind from hiding another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/adapter/outboundgroup/registry.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/dns/scheme.h"
#include "korvel/listener/entries/registry.h"
#include "korvel/listener/patch/parse.h"

namespace korvel {
namespace {

using Names = std::vector<std::string>;

Names pendingOutbounds() {
  Names out;
  for (auto t : adapter::PendingProxyTypes()) out.emplace_back(t);
  return out;
}

TEST(Kinds, EachRegistryHoldsTheNamesTheConfigurationAccepts) {
  struct row {
    const char* category;
    Names got, want;
  };
  const row rows[] = {
      {"outbounds", adapter::Outbounds().Keys(),
       {"anytls", "anytls-native", "direct", "dns", "gost-relay", "harvelin", "http", "hysteria", "hysteria2", "naive", "openvpn", "reject", "snell", "socks5", "ss", "ssh", "ssr", "sudoku", "trojan", "tuic", "vless", "vmess", "wireguard"}},
      {"outbounds still to come", pendingOutbounds(),
       {"masque", "mieru",
        "tailscale", "trusttunnel"}},
      {"groups", outboundgroup::Groups().Keys(), {"fallback", "load-balance", "relay", "select", "url-test"}},
      {"listeners", listener::entries::Listeners().Keys(),
       {"anytls", "http", "hysteria2", "hysteria2-realm", "mixed", "redir", "shadowsocks", "snell", "socks", "sudoku", "tproxy", "trojan", "tuic", "tun", "tunnel", "vless", "vmess"}},
      {"listeners still to come", listener::PendingListenerTypes(),
       {"mieru",
        "trusttunnel"}},
      {"nameserver schemes", dns::Schemes().Keys(),
       {"dhcp", "http", "https", "quic", "rcode", "system", "tailscale", "tcp", "tls", "ts", "udp"}},
      {"geodata loaders", Kinds<geodata::LoaderImplementationCreator>().Keys(), {"memconservative", "standard"}},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.category;
}

TEST(Kinds, AKindBothRegisteredAndStillToComeIsRefused) {
  EXPECT_FALSE(adapter::PendingConflict(adapter::Outbounds()));
  EXPECT_FALSE(listener::PendingListenerConflict(listener::entries::Listeners()));

  outbound::Registry outbounds;
  outbounds.Add("mieru", *adapter::Outbounds().Find("direct"));
  EXPECT_EQ(adapter::PendingConflict(outbounds).Text(),
            "outbound kind mieru is registered and still listed as not supported yet");
  listener::entries::ListenerRegistry listeners;
  listeners.Add("mieru", *listener::entries::Listeners().Find("http"));
  EXPECT_EQ(listener::PendingListenerConflict(listeners).Text(),
            "listener kind mieru is registered and still listed as not supported yet");

  // Registered into the process-wide table, such a kind stops the first parse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        adapter::Outbounds().Add("trusttunnel", *adapter::Outbounds().Find("direct"));
        structure::Value entry{structure::Value::Map{}};
        entry.Set("name", "a");
        entry.Set("type", "direct");
        (void)adapter::ParseProxy(entry);
      },
      "outbound kind trusttunnel is registered and still listed as not supported yet");
  EXPECT_DEATH(adapter::Outbounds().Add("direct", *adapter::Outbounds().Find("direct")),
               "kind \"direct\" is registered twice");
}

}  // namespace
}  // namespace korvel
