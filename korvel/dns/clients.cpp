// The plain UDP/TCP client, the response-code and Tailscale clients, the parameter wrappers and transform.
#include <atomic>
#include <charconv>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/dns/client.h"
#include "korvel/dns/scheme.h"
#include "korvel/dns/dialer.h"
#include "korvel/dns/encrypted.h"
#include "korvel/dns/exchange.h"
#include "korvel/dns/system.h"
#include "korvel/log/log.h"

namespace korvel::dns {
namespace {

using Params = std::map<std::string, std::string>;

// Dials a new connection for each exchange and keeps none between calls, which is why
// ResetConnection has nothing to do. schema_ is "udp" or "tcp", as newClient sets it, and serves
// both as the network to dial and as the prefix of Address.
class client final : public dnsClient {
 public:
  client(std::string host, std::string port, DNSDialerPtr d, std::string schema)
      : host_(std::move(host)), port_(std::move(port)), dialer_(std::move(d)), schema_(std::move(schema)) {}

  // dnsClient
  std::string Address() override { return schema_ + "://" + JoinHostPort(host_, port_); }
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    co_return co_await WithContext(exchange(ctx, std::move(m)), ctx);
  }
  void ResetConnection() override {}

 private:
  // Sends the query once over the configured network. Only a truncated UDP reply leads to a second
  // attempt, over TCP to the same host and port; a failed UDP exchange is returned as it is.
  Task<Result<Msg>> exchange(ContextPtr ctx, Msg m) {
    std::string network = schema_ == "udp" ? "udp" : "tcp";
    std::string addr = JoinHostPort(host_, port_);
    auto conn = co_await dialer_->DialContext(ctx, network, addr);
    if (!conn) co_return Fail(conn.error());
    // Closed however the exchange ends, also when the caller's context cuts it short.
    struct closer {
      net::ConnPtr c;
      ~closer() { c->Close(); }
    } closeFirst{*conn};
    // m is not moved here, because the TCP retry below sends the same query again.
    auto reply = co_await connExchange(*conn, network == "udp", m);
    if (reply && MsgTruncated(*reply) && network == "udp") {
      auto v = Unpack(m);
      // Needed for the log line alone; a query that does not unpack or has no question is logged
      // with an empty text.
      std::string q = v && !v->Questions.empty() ? QuestionString(v->Questions.front()) : "";
      log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host_, port_, q);
      auto tcp = co_await dialer_->DialContext(ctx, "tcp", addr);
      if (!tcp) co_return Fail(tcp.error());
      // Locals are destroyed in reverse order, so the TCP connection closes first and the UDP one
      // stays open until the retry has ended.
      closer closeSecond{*tcp};
      co_return co_await connExchange(*tcp, false, std::move(m));
    }
    co_return reply;
  }

  std::string host_, port_;
  DNSDialerPtr dialer_;
  std::string schema_;
};

// Answers without any network traffic: the query message itself, with the response code written
// into it, is the reply.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(int rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}

  // dnsClient
  std::string Address() override { return addr_; }
  Task<Result<Msg>> ExchangeContext(ContextPtr, Msg m) override {
    SetMsgRcode(m, rcode_);
    co_return m;
  }
  void ResetConnection() override {}
  bool IsRCodeClient() const override { return true; }

 private:
  int rcode_;
  std::string addr_;
};

// Holds the place of an upstream that could not be built, so that the list from transform still
// has one client per record and the error shows up on the first query.
class failingClient final : public dnsClient {
 public:
  failingClient(std::string addr, Error err) : addr_(std::move(addr)), err_(std::move(err)) {}

  // dnsClient
  std::string Address() override { return addr_; }
  Task<Result<Msg>> ExchangeContext(ContextPtr, Msg) override { co_return Fail(err_); }
  void ResetConnection() override {}

 private:
  std::string addr_;
  Error err_;
};

// The id tells apart successive registrations under the same name; see RegisterTailscaleDnsClient.
struct tailscaleResolverEntry {
  uint64_t id = 0;
  dnsClientPtr client;
};
// mu guards entries. next is atomic because ids are drawn before the lock is taken.
struct tailscaleRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, tailscaleResolverEntry> entries;
  std::atomic<uint64_t> next{0};
};
// A function-local static is built on first use and its initialisation is thread-safe, so the
// registry is ready whenever a caller first asks for it.
tailscaleRegistry& tailscale() {
  static tailscaleRegistry r;
  return r;
}

// Holds just the proxy name and looks the client up on every exchange. It can therefore be created
// before the outbound registers, and it follows a later replacement or removal.
class tailscaleDNSClient final : public dnsClient {
 public:
  explicit tailscaleDNSClient(std::string name) : name_(std::move(name)) {}

  // dnsClient
  std::string Address() override { return "tailscale://" + name_; }
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    dnsClientPtr c;
    {
      // The lock covers the map lookup alone and is released before the co_await, since a
      // coroutine may resume on another thread. The copied pointer keeps the client alive even if
      // it is unregistered during the exchange.
      auto& reg = tailscale();
      std::shared_lock lk(reg.mu);
      if (auto it = reg.entries.find(name_); it != reg.entries.end()) c = it->second.client;
    }
    if (!c) co_return Fail(Errorf("proxy %q does not provide Tailscale DNS", name_));
    co_return co_await c->ExchangeContext(std::move(ctx), std::move(m));
  }
  void ResetConnection() override {}

 private:
  std::string name_;
};

// Filters record types on both sides: a query for a refused type is answered locally, and records
// of such types are removed from replies to other queries. Messages that do not unpack pass
// through unfiltered.
class clientWithDisableTypes final : public dnsClient {
 public:
  clientWithDisableTypes(dnsClientPtr c, std::set<uint16_t> types) : c_(std::move(c)), types_(std::move(types)) {}

  // dnsClient
  std::string Address() override { return c_->Address(); }
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    auto v = Unpack(m);
    if (v) {
      for (auto& q : v->Questions) {
        // One refused question is enough to answer the whole message here, without asking the
        // upstream.
        if (types_.contains(q.Type)) co_return handleMsgWithEmptyAnswer(m);
      }
    }
    auto reply = co_await c_->ExchangeContext(std::move(ctx), std::move(m));
    if (!reply) co_return reply;
    auto rv = Unpack(*reply);
    if (!rv) co_return reply;
    bool found = false;
    for (auto& rr : rv->Records) found = found || types_.contains(rr.Type);
    // A reply with nothing to remove is returned as received, so it is not rebuilt. With AAAA
    // refused, an A reply that carries an AAAA record among its additional records does go through
    // RemoveTypes.
    if (!found) co_return reply;
    co_return RemoveTypes(*reply, types_);
  }
  void ResetConnection() override { c_->ResetConnection(); }

 private:
  dnsClientPtr c_;
  std::set<uint16_t> types_;
};

// Writes the configured client subnet into the query before passing it to the wrapped client; the
// reply is returned untouched.
class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(dnsClientPtr c, Prefix p, bool override)
      : c_(std::move(c)), ecsPrefix_(std::move(p)), ecsOverride_(override) {}

  // dnsClient
  std::string Address() override { return c_->Address(); }
  Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) override {
    setEdns0Subnet(m, ecsPrefix_, ecsOverride_);  // m is this call's own copy
    co_return co_await c_->ExchangeContext(std::move(ctx), std::move(m));
  }
  void ResetConnection() override { c_->ResetConnection(); }

 private:
  dnsClientPtr c_;
  Prefix ecsPrefix_;
  bool ecsOverride_;
};

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
  // Adapters are compared by identity; an adapter cannot be compared any other way.
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         PreferH3 == o.PreferH3 && Params == o.Params;
}

std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers, ResolverPtr r,
                                    const SchemeRegistry& schemes) {
  std::vector<dnsClientPtr> out;
  out.reserve(servers.size());
  for (auto& ns : servers) {
    // A net that no scheme claims falls back to the plain client, which picks UDP or TCP from the
    // net's text.
    const Scheme* s = FindSchemeOfNet(schemes, ns.Net);
    auto c = s ? s->Build(ns, r) : newClient(ns.Addr, r, ns.Net, ns.Params, ns.ProxyAdapter, ns.ProxyName);
    c = warpClientWithEdns0Subnet(std::move(c), ns.Params);
    // Applied last and so outermost: a query for a refused type is answered before the subnet
    // wrapper or the upstream sees it.
    c = warpClientWithDisableTypes(std::move(c), ns.Params);
    out.push_back(std::move(c));
  }
  return out;
}

// The parameter map is ignored here; transform applies the wrappers that read it.
dnsClientPtr newClient(const std::string& addr, ResolverPtr r, const std::string& netType, const Params&,
                       ProxyAdapterPtr adapter, const std::string& proxyName) {
  std::string host, port;
  if (auto hp = SplitHostPort(addr)) {
    host = hp->first;
    port = hp->second;
  } else {
    host = addr;  // dialing reports the malformed address
  }
  auto d = NewDNSDialer()(std::move(r), std::move(adapter), proxyName);
  return std::make_shared<client>(std::move(host), std::move(port), std::move(d),
                                  netType.starts_with("tcp") ? "tcp" : "udp");
}

Result<dnsClientPtr> newRCodeClient(const std::string& name) {
  static const std::pair<const char*, int> table[] = {{"success", 0},         {"format_error", 1},
                                                      {"server_failure", 2},  {"name_error", 3},
                                                      {"not_implemented", 4}, {"refused", 5}};
  for (auto& [n, code] : table) {
    if (name == n) return dnsClientPtr(std::make_shared<rcodeClient>(code, "rcode://" + name));
  }
  return Fail(Errorf("unsupported RCode type: %s", name));
}

dnsClientPtr newFailingClient(std::string address, Error err) {
  return std::make_shared<failingClient>(std::move(address), std::move(err));
}

// A second registration under a name replaces the first. If the first had id 1 and the second has
// id 2, the first one's unregister function finds id 2 and leaves the entry alone. Calling an
// unregister function twice is harmless for the same reason.
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, dnsClientPtr client) {
  auto& reg = tailscale();
  // fetch_add returns the old value, so ids start at 1 and never equal the 0 of a default entry.
  uint64_t id = reg.next.fetch_add(1) + 1;
  {
    std::unique_lock lk(reg.mu);
    reg.entries[name] = {id, std::move(client)};
  }
  return [name, id] {
    auto& reg = tailscale();
    std::unique_lock lk(reg.mu);
    if (auto it = reg.entries.find(name); it != reg.entries.end() && it->second.id == id) reg.entries.erase(it);
  };
}

dnsClientPtr newTailscaleDNSClient(std::string name) { return std::make_shared<tailscaleDNSClient>(std::move(name)); }

dnsClientPtr warpClientWithEdns0Subnet(dnsClientPtr c, const Params& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  std::optional<Prefix> p = Prefix::Parse(it->second);
  if (!p) {
    if (auto ip = IP::Parse(it->second)) p = Prefix(ip->WithZone(""), ip->BitLen());
  }
  if (!p) {
    // An unreadable value does not stop the configuration; the client is used without a subnet.
    log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), it->second);
    return c;
  }
  log::Debugln("DNS [%s] config with ecs: %s", c->Address(), p->String());
  auto o = params.find("ecs-override");
  bool override = o != params.end() && o->second == "true";
  return std::make_shared<clientWithEdns0Subnet>(std::move(c), *p, override);
}

// Collects the refused types from switches whose value is exactly "true"; other values leave a
// switch off.
dnsClientPtr warpClientWithDisableTypes(dnsClientPtr c, const Params& params) {
  std::set<uint16_t> types;
  auto on = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  if (on("disable-ipv4")) types.insert(TypeA);
  if (on("disable-ipv6")) types.insert(TypeAAAA);
  constexpr std::string_view kPrefix = "disable-qtype-";
  for (auto& [k, v] : params) {
    if (!k.starts_with(kPrefix) || v != "true") continue;
    std::string_view num = std::string_view(k).substr(kPrefix.size());
    uint16_t t = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
    // The whole suffix must be a number that fits 16 bits. "disable-qtype-65" parses to 65, while
    // "65x" stops early, "70000" is out of range and an empty suffix has no digits; these keys are
    // skipped without a message.
    if (ec != std::errc{} || end != num.data() + num.size() || num.empty()) continue;
    if (KnownType(t)) types.insert(t);
  }
  if (types.empty()) return c;
  return std::make_shared<clientWithDisableTypes>(std::move(c), std::move(types));
}

SchemeRegistry& Schemes() { return Kinds<Scheme>(); }

Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view port) {
  auto hp = SplitHostPort(host);
  if (!hp) {
    // The case is recognised by the error's text, so this must match the wording SplitHostPort
    // uses. Other errors are returned as they are.
    if (hp.error().Text().find("missing port in address") == std::string::npos) return Fail(hp.error());
    hp = SplitHostPort(std::string(host) + ":" + std::string(port));
    if (!hp) return Fail(hp.error());
  }
  auto& [h, p] = *hp;
  // Splitting takes the brackets off an IPv6 host, so they are put back; without them the port
  // could not be told from the address.
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + p;
  return h + ":" + p;
}

namespace {

// A scheme whose URL is a server address with a default port, under net.
std::function<Result<SchemeServer>(const SchemeURL&)> plainParse(std::string net, std::string port) {
  return [net = std::move(net), port = std::move(port)](const SchemeURL& u) -> Result<SchemeServer> {
    auto a = hostWithDefaultPort(u.hostPort, port);
    if (!a) return Fail(a.error());
    return SchemeServer{net, std::move(*a)};
  };
}

dnsClientPtr plainClient(const NameServer& ns, const ResolverPtr& r) {
  return newClient(ns.Addr, r, ns.Net, ns.Params, ns.ProxyAdapter, ns.ProxyName);
}

// The net is empty rather than "udp"; newClient turns it into UDP.
const Registrar<Scheme> kUDPScheme{{"udp"}, {plainParse("", "53"), &plainClient}};
const Registrar<Scheme> kTCPScheme{{"tcp"}, {plainParse("tcp", "53"), &plainClient}};
const Registrar<Scheme> kRCodeScheme{
    {"rcode"}, {[](const SchemeURL& u) -> Result<SchemeServer> {
                  // The client built here is thrown away: building it checks the name while the
                  // URL is parsed, so a bad one is reported then.
                  if (auto c = newRCodeClient(u.host); !c) return Fail(c.error());
                  return SchemeServer{"rcode", u.host};
                },
                [](const NameServer& ns, const ResolverPtr&) {
                  auto c = newRCodeClient(ns.Addr);
                  // The configuration refuses unknown names; one that slips through fails its queries instead.
                  if (!c) return newFailingClient("rcode://" + ns.Addr, c.error());
                  return *c;
                }}};
// Addr carries the proxy name. Whether that proxy provides DNS is found out at query time, not
// here.
const Registrar<Scheme> kTailscaleScheme{
    {"tailscale", "ts"}, {[](const SchemeURL& u) -> Result<SchemeServer> {
                            if (u.host.empty()) return Fail("missing Tailscale proxy name");
                            return SchemeServer{"tailscale", u.host};
                          },
                          [](const NameServer& ns, const ResolverPtr&) { return newTailscaleDNSClient(ns.Addr); }}};

}  // namespace

}  // namespace korvel::dns
