#include "korvel/dns/system.h"
#include "korvel/dns/scheme.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "korvel/common/base/chan.h"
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
  systemClient(std::vector<dnsClientPtr> defaultNS, Clock now) : defaultNS_(std::move(defaultNS)), now_(std::move(now)) {}

  // dnsClient
  std::string Address() override {
    auto [list, err] = getDnsClients();
    bool useDefault = list.empty() && !defaultNS_.empty();
    if (useDefault) list = defaultNS_;
    std::vector<std::string> addrs;
    for (auto& c : list) addrs.push_back(c->Address());
    return Sprintf("system%s(%s)", useDefault ? "[defaultNS]" : "", join(addrs, ","));
  }
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    // The refresh may read a file: off the io threads, the wait stays cancellable.
    auto self = shared_from_this();
    auto [list, err] = co_await offThread(self);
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

 private:
  struct systemDnsClient {
    uint32_t disableTimes = 0;
    dnsClientPtr dnsClient;
  };

  static Task<std::pair<std::vector<dnsClientPtr>, Error>> offThread(std::shared_ptr<systemClient> self) {
    // One thread of its own: refreshes are serialised by the client's lock anyway.
    static boost::asio::thread_pool reader(1);
    Chan<std::pair<std::vector<dnsClientPtr>, Error>> ch(1);
    boost::asio::post(reader, [self, ch]() mutable { ch.TrySend(self->getDnsClients()); });
    auto r = co_await ch.Recv();
    if (!r) co_return std::pair<std::vector<dnsClientPtr>, Error>{{}, ErrCanceled()};
    co_return std::move(*r);
  }

  std::pair<std::vector<dnsClientPtr>, Error> getDnsClients() {
    std::lock_guard lk(mu_);
    Error err;
    auto now = now_ ? now_() : std::chrono::system_clock::now();
    if (now - lastFlush_ > kRefreshInterval) {
      auto servers = dnsReadConfig();
      if (!servers) {
        err = servers.error();
      } else {
        log::Debugln("[DNS] system dns update to %s", "[" + join(*servers, " ") + "]");
        for (auto& s : *servers) {
          if (dnsClients_.contains(s) || resolver::IsSystemDnsBlacklisted({s})) continue;
          NameServer ns;
          ns.Net = "udp";
          ns.Addr = JoinHostPort(s, "53");
          dnsClients_[s] = {0, transform({ns}, nullptr).front()};
        }
        bool any = false;
        for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
          bool listed = std::find(servers->begin(), servers->end(), it->first) != servers->end();
          if (listed) {
            it->second.disableTimes = 0;
            any = true;
          } else if (it->second.disableTimes > kMaxDisableTimes) {
            it = dnsClients_.erase(it);
            continue;
          } else {
            it->second.disableTimes++;
          }
          ++it;
        }
        // With no listed server taken in, read again at the next query.
        if (any) lastFlush_ = now;
      }
    }
    std::vector<dnsClientPtr> out;
    for (auto& [k, v] : dnsClients_) {
      if (v.disableTimes == 0) out.push_back(v.dnsClient);
    }
    if (!out.empty()) err = {};
    return {std::move(out), err};
  }

  std::mutex mu_;
  std::map<std::string, systemDnsClient> dnsClients_;
  std::chrono::system_clock::time_point lastFlush_{};
  std::vector<dnsClientPtr> defaultNS_;
  Clock now_;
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

dnsClientPtr newSystemClient(std::vector<dnsClientPtr> defaultNS, Clock now) {
  return std::make_shared<systemClient>(std::move(defaultNS), std::move(now));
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
// "dhcp://system" is the system client; the DHCP client itself is still to come.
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
                 return newFailingClient(ns.Net + "://" + ns.Addr, Errorf("%s nameserver not supported yet", ns.Net));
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
