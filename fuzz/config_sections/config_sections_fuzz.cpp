// Configuration bytes through UnmarshalRawConfig, then every section step in the pipeline's order, each on what
// the steps before it built; the first refusal ends the input. A document that decodes does so the same way
// twice, keeps the connectivity hosts in a blacklist fake-IP filter and writes a JSON form of its 64 keys; the
// proxies step always holds the six built-ins and GLOBAL; nothing opens a socket or a device.
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/component/auth/auth.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/sniffer/config.h"
#include "korvel/config/dns.h"
#include "korvel/config/hosts.h"
#include "korvel/config/inbound.h"
#include "korvel/config/proxies.h"
#include "korvel/config/raw.h"
#include "korvel/config/rules.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/constant/path/path.h"
#include "korvel/listener/config/tun.h"

namespace {
using namespace korvel;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string trimLower(std::string_view f) {
  size_t b = 0, e = f.size();
  while (b < e && std::isspace(static_cast<unsigned char>(f[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(f[e - 1]))) --e;
  std::string t;
  for (size_t i = b; i < e; ++i) t += static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
  return t;
}

bool filtered(const config::RawDNS& dns, std::string_view host) {
  for (const auto& f : dns.FakeIPFilter)
    if (trimLower(f) == host) return true;
  return false;
}

template <class T>
T wait(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(task), boost::asio::use_future).get();
}

// Geodata named by a rule or a policy is looked for in an empty home directory and fetched from a loopback port
// nothing listens on, so a look-up fails at once and never leaves the machine. OpenSSL starts on the main thread,
// so its per-thread state (the DNS clients' TLS contexts) is not taken for a leak.
const bool kSetUp = [] {
  OPENSSL_init_ssl(0, nullptr);
  RAND_status();
  char dir[] = "/tmp/fuzz-config-sections-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  constant::SetHomeDir(dir);
  geodata::SetGeoXUrl({"http://127.0.0.1:1/geoip.dat", "http://127.0.0.1:1/geoip.metadb",
                       "http://127.0.0.1:1/asn.mmdb", "http://127.0.0.1:1/geosite.dat"});
  return true;
}();

void sections(config::RawConfig& raw) {
  auto proxies = config::parseProxies(raw);
  if (!proxies) return;
  for (auto name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE", "GLOBAL"})
    check(proxies->Proxies.contains(name));
  auto listeners = config::parseListeners(raw);
  if (!listeners) return;
  auto ruleProviders = config::parseRuleProviders(raw);
  if (!ruleProviders) return;
  auto subRules = config::parseSubRules(raw, proxies->Proxies, *ruleProviders);
  if (!subRules) return;
  auto rules = config::parseRules(raw.Rule, proxies->Proxies, *ruleProviders, *subRules, "rules");
  if (!rules) return;
  check(rules->size() == raw.Rule.size());
  auto hosts = config::parseHosts(raw);
  if (!hosts) return;
  auto dns = wait(config::parseDNS(raw, *ruleProviders));
  if (!dns) return;
  listener::Tun tun;
  config::parseTun(raw.Tun, tun, *dns);
  check(tun.Enable == raw.Tun.Enable);
  auto users = config::parseAuthentication(raw.Authentication);
  check(users.size() <= raw.Authentication.size());
  auto tunnels = config::parseTunnels(raw.Tunnels, proxies->Proxies);
  if (!tunnels) return;
  auto sniffer = wait(config::parseSniffer(*ruleProviders, raw.Sniffer));
  (void)sniffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(kSetUp);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto raw = config::UnmarshalRawConfig(bytes);
  if (!raw) {
    check(!raw.error().Text().empty());
    return 0;
  }
  auto again = config::UnmarshalRawConfig(bytes);
  check(again && *again == *raw);
  if (raw->DNS.FakeIPFilterMode == constant::FilterMode::BlackList) {
    for (auto host : config::windowsConnectivityHosts) check(filtered(raw->DNS, host));
  }
  boost::system::error_code ec;
  auto jv = boost::json::parse(config::MarshalJSON(*raw), ec);
  check(!ec && jv.is_object() && jv.get_object().size() == 64);
  sections(*raw);
  return 0;
}
