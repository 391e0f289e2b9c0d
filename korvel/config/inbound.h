// The inbound steps of the configuration parse: the TUN settings, the `listeners` entries, the `tunnels`
// proxy check, the sniffer settings and the inbound users. They build records and listener objects only; nothing
// here opens a socket or a device.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/common/base/error.h"

namespace korvel::constant {
class InboundListener;
class Proxy;
namespace provider {
class RuleProvider;
}
}  // namespace korvel::constant
namespace korvel::auth {
struct AuthUser;
}
namespace korvel::listener {
struct Tun;
struct Tunnel;
}  // namespace korvel::listener
namespace korvel::sniffer {
struct Config;
}

namespace korvel::config {

struct RawConfig;
struct RawTun;
struct RawSniffer;
struct DNS;

using ListenerMap = std::map<std::string, std::shared_ptr<constant::InboundListener>>;
using RuleProviderMap = std::map<std::string, std::shared_ptr<constant::provider::RuleProvider>>;
using ProxyMap = std::map<std::string, std::shared_ptr<constant::Proxy>>;

// Fills the `Tun` of the general settings: every key of the tun block as written, and as IPv4 address the
// fake-IP range's address with prefix length 30 (the DNS mode does not matter). Takes the `Tun` to fill rather
// than the whole general record, so the step needs nothing else of it. Does not fail.
void parseTun(const RawTun& raw, listener::Tun& tun, const DNS& dns);

// One listener per entry, in file order: "proxy %d: %w" when the listener parser refuses entry i,
// "listener %s is the duplicate name" for a name used twice.
Result<ListenerMap> parseListeners(const RawConfig& raw);

// The decoded `tunnels` entries in file order; an entry whose proxy is set must name one of proxies, else
// "tunnel proxy %s not found".
Result<std::vector<listener::Tunnel>> parseTunnels(const std::vector<listener::Tunnel>& tunnels,
                                                   const ProxyMap& proxies);

// The sniffer settings: "not find the sniffer[%s]" for a sniff key or sniffing item naming no kind, the port
// range parser's errors unchanged, "error in force-domain, error:%w" and the like for the matcher lists.
// Runs as a task because the matcher lists may load geodata.
boost::asio::awaitable<Result<sniffer::Config>> parseSniffer(const RuleProviderMap& providers,
                                                             const RawSniffer& raw);

// "user:pass" texts cut at the first colon (the password may hold colons); a text without one is skipped.
std::vector<auth::AuthUser> parseAuthentication(const std::vector<std::string>& list);

}  // namespace korvel::config
