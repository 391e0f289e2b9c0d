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

// Copies the names into owned strings so that the row can be compared as Names.
Names pendingOutbounds() {
  Names out;
  for (auto t : adapter::PendingProxyTypes()) out.emplace_back(t);
  return out;
}

// The comparison is by position as well as by content: Keys() has to give its names in
// alphabetical order, and a name missing, added or misplaced fails the row. The two "still to
// come" rows want an empty list.
TEST(Kinds, EachRegistryHoldsTheNamesTheConfigurationAccepts) {
  struct row {
    const char* category;
    Names got, want;
  };
  const row rows[] = {
      {"outbounds", adapter::Outbounds().Keys(),
       {"anytls", "anytls-native", "direct", "dns", "gost-relay", "harvelin", "http", "hysteria", "hysteria2", "masque", "mieru", "naive", "openvpn", "reject", "snell", "socks5", "ss", "ssh", "ssr", "sudoku", "tailscale", "trojan", "trusttunnel", "tuic", "vless", "vmess", "wireguard"}},
      {"outbounds still to come", pendingOutbounds(), {}},
      {"groups", outboundgroup::Groups().Keys(), {"fallback", "load-balance", "relay", "select", "url-test"}},
      {"listeners", listener::entries::Listeners().Keys(),
       {"anytls", "http", "hysteria2", "hysteria2-realm", "mieru", "mixed", "redir", "shadowsocks", "snell", "socks", "sudoku", "tproxy", "trojan", "trusttunnel", "tuic", "tun", "tunnel", "vless", "vmess"}},
      {"listeners still to come", listener::PendingListenerTypes(), {}},
      {"nameserver schemes", dns::Schemes().Keys(),
       {"dhcp", "http", "https", "quic", "rcode", "system", "tailscale", "tcp", "tls", "ts", "udp"}},
      {"geodata loaders", Kinds<geodata::LoaderImplementationCreator>().Keys(), {"memconservative", "standard"}},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.category;
}

// Every kind the configuration names has landed, so nothing is still to come; a kind added twice stops the process.
TEST(Kinds, NoKindIsStillToComeAndNoneIsRegisteredTwice) {
  EXPECT_FALSE(adapter::PendingConflict(adapter::Outbounds()));
  EXPECT_FALSE(listener::PendingListenerConflict(listener::entries::Listeners()));
  // The threadsafe style starts the test binary afresh for the child instead of going on from a
  // bare fork, which matters once the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The repeated Add runs in the child process, so the registry here keeps its single direct. The
  // entry added is the one already found under that name.
  EXPECT_DEATH(adapter::Outbounds().Add("direct", *adapter::Outbounds().Find("direct")),
               "kind \"direct\" is registered twice");
}

}  // namespace
}  // namespace korvel
