#include "korvel/dns/system.h"

#include "korvel/dns/dhcp.h"
#include "korvel/dns/scheme.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/log/log.h"
#include "platform/dnsconf/dnsconf.h"

namespace korvel::dns {
namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(300);
constexpr uint32_t kMaxDisableTimes = 12;

std::mutex fallbackMu;
std::vector<std::string>& fallbackServers() {
  static std::vector<std::string> s{"114.114.114.114:53", "8.8.8.8:53"};
  return s;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

class systemClient final : public dnsClient, public std::enable_shared_from_this<systemClient> {
 public:
  systemClient(std::vector<dnsClientPtr> defaultNS, Clock now, SystemConfigReader read)
      : defaultNS_(std::move(defaultNS)), now_(std::move(now)), read_(std::move(read)) {}

  // dnsClient
  // From the list of the last refresh: no file is read here, as the resolver asks for it on io threads.
  std::string Address() override {
    auto list = usable();
    bool useDefault = list.empty() && !defaultNS_.empty();
    if (useDefault) list = defaultNS_;
    std::vector<std::string> addrs;
    for (auto& c : list) addrs.push_back(c->Address());
    return Sprintf("system%s(%s)", useDefault ? "[defaultNS]" : "", join(addrs, ","));
  }
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    auto err = co_await refresh(ctx);
    auto list = usable();
    if (!list.empty()) err = {};
    if (list.empty() && !defaultNS_.empty()) {
      list = defaultNS_;
      err = {};
    }
    if (err) co_return Fail(err);
    auto r = co_await batchExchange(std::move(ctx), std::move(list), std::move(m));
    if (r.Err) co_return Fail(r.Err);
    co_return std::move(r.Reply);
  }
  void ResetConnection() override {}

  // Reads the system's list when it is due, on the blocking pool (the wait stays cancellable); the read error
  // when there was one.
  Task<Error> refresh(ContextPtr ctx) {
    if (!due()) co_return Error();
    auto self = shared_from_this();
    auto op = runtime::Blocking([self] { return self->refreshBlocking(); });
    auto r = co_await WithContext(std::move(op), std::move(ctx));
    if (!r) co_return r.error();
    co_return std::move(*r);
  }

 private:
  struct systemDnsClient {
    uint32_t disableTimes = 0;
    dnsClientPtr dnsClient;
  };

  std::chrono::system_clock::time_point now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

  bool due() {
    std::lock_guard lk(mu_);
    return now() - lastFlush_ > kRefreshInterval;
  }

  std::vector<dnsClientPtr> usable() {
    std::lock_guard lk(mu_);
    std::vector<dnsClientPtr> out;
    for (auto& [k, v] : dnsClients_) {
      if (v.disableTimes == 0) out.push_back(v.dnsClient);
    }
    return out;
  }

  // On a blocking thread. One read at a time; the file is read outside the table's lock, so that Address and
  // queries that find no read due never wait for it.
  Error refreshBlocking() {
    std::lock_guard rk(readMu_);
    if (!due()) return Error();
    auto servers = read_ ? read_() : dnsReadConfig();
    if (!servers) return servers.error();
    log::Debugln("[DNS] system dns update to %s", "[" + join(*servers, " ") + "]");
    std::lock_guard lk(mu_);
    for (auto& s : *servers) {
      if (dnsClients_.contains(s) || resolver::IsSystemDnsBlacklisted({s})) continue;
      NameServer ns;
      ns.Net = "udp";
      ns.Addr = JoinHostPort(s, "53");
      dnsClients_[s] = {0, transform({ns}, nullptr).front()};
    }
    for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
      bool listed = std::find(servers->begin(), servers->end(), it->first) != servers->end();
      if (listed) {
        it->second.disableTimes = 0;
      } else if (it->second.disableTimes > kMaxDisableTimes) {
        it = dnsClients_.erase(it);
        continue;
      } else {
        it->second.disableTimes++;
      }
      ++it;
    }
    // Also when nothing usable was listed: reading again on every query would not make a server appear sooner.
    lastFlush_ = now();
    return Error();
  }

  std::mutex readMu_;
  std::mutex mu_;
  std::map<std::string, systemDnsClient> dnsClients_;
  std::chrono::system_clock::time_point lastFlush_{};
  std::vector<dnsClientPtr> defaultNS_;
  Clock now_;
  SystemConfigReader read_;
};

}  // namespace

Result<std::vector<std::string>> dnsReadConfig() { return platform::dnsconf::ReadConfig(platform::dnsconf::ResolvConfPath()); }

std::vector<std::string> SystemFallbackServers() {
  std::lock_guard lk(fallbackMu);
  return fallbackServers();
}

void SetSystemFallbackServers(std::vector<std::string> servers) {
  std::lock_guard lk(fallbackMu);
  fallbackServers() = std::move(servers);
}

dnsClientPtr newSystemClient(std::vector<dnsClientPtr> defaultNS, Clock now, SystemConfigReader read) {
  return std::make_shared<systemClient>(std::move(defaultNS), std::move(now), std::move(read));
}

Task<Error> refreshSystemClient(const dnsClientPtr& c, ContextPtr ctx) {
  auto sc = std::dynamic_pointer_cast<systemClient>(c);
  if (!sc) co_return Error("not a system client");
  co_return co_await sc->refresh(std::move(ctx));
}

ResolversPtr NewSystemDnsResolver() {
  auto set = std::make_shared<Resolvers>();
  set->Main = NewResolver(Config{}).Main;
  std::vector<NameServer> defaults;
  for (auto& a : SystemFallbackServers()) {
    NameServer ns;
    ns.Net = "udp";
    ns.Addr = a;
    defaults.push_back(std::move(ns));
  }
  set->Main->SetMain({newSystemClient(transform(defaults, nullptr))});
  return set;
}

void InstallSystemDnsResolver() { resolver::SetSystemDnsResolver(NewSystemDnsResolver()); }

namespace {

const Registrar<Scheme> kSystemScheme{
    {"system"}, {[](const SchemeURL&) -> Result<SchemeServer> { return SchemeServer{"system", ""}; },
                 [](const NameServer&, const ResolverPtr&) { return newSystemClient(); }}};
// "dhcp://system" is the system client; any other name is an interface whose DHCP server names the servers.
const Registrar<Scheme> kDHCPScheme{
    {"dhcp"}, {[](const SchemeURL& u) -> Result<SchemeServer> {
                 // An interface name need not be a valid URL host: take the text itself, without the fragment.
                 std::string rest = u.full.substr(u.full.find("://") + 3);
                 rest = rest.substr(0, rest.find('#'));
                 if (rest == "system") return SchemeServer{"system", ""};
                 return SchemeServer{"dhcp", std::move(rest)};
               },
               [](const NameServer& ns, const ResolverPtr&) {
                 if (ns.Addr == "system") return newSystemClient();
                 return newDHCPClient(ns.Addr);
               }}};

}  // namespace

}  // namespace korvel::dns

// Every program that links the DNS package pulls this object in (the package's link options name the symbol),
// so the facade's system slot is the kernel's own system resolver wherever the package is linked.
extern "C" const int tarvolen_korvel_dns_system_slot = [] {
  korvel::resolver::SetSystemDnsResolverFactory(
      []() -> korvel::resolver::ResolverPtr { return korvel::dns::NewSystemDnsResolver(); });
  return 1;
}();
