/*
 * Turns a decoded configuration entry into a proxy provider whose content comes from a file, a URL
 * or the entry itself. ParseProxyProvider checks the entry, builds the health check, the parser
 * and the vehicle, and leaves the rest to NewProxySetProvider or NewInlineProvider. The first
 * makes a fetcher that passes newly parsed lists back through a weak pointer, while replies to an
 * HTTP vehicle update the subscription figures from a hook. Initialisation must follow
 * construction inside a shared_ptr and come before any other use, since the accessors dereference
 * the fetcher unchecked.
 */
#include "korvel/adapter/provider/proxy_set.h"

#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <map>

#include "korvel/common/base/format.h"
#include "korvel/common/structure/record.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/component/resource/vehicle.h"
#include "korvel/constant/iface/records.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/statistic/manager.h"

namespace korvel::provider {
namespace {

using structure::Value;

// The "health-check" block of an entry. The initializers hold before decoding, so a block that
// leaves everything out describes a disabled, lazy check.
struct healthCheckSchema {
  bool Enable = false;
  std::string URL;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
  using Self = healthCheckSchema;
  // Pairs a member with its name and its key in the entry; a new setting needs both the member and
  // a row here.
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Enable, "Enable", "enable"),
                           structure::record::Field(&Self::URL, "URL", "url"),
                           structure::record::Field(&Self::Interval, "Interval", "interval"),
                           structure::record::Field(&Self::Timeout, "Timeout", "timeout"),
                           structure::record::Field(&Self::Lazy, "Lazy", "lazy"),
                           structure::record::Field(&Self::ExpectedStatus, "ExpectedStatus", "expected-status"));
  }
  KORVEL_RECORD_FIELDS(healthCheckSchema, "provider")
};

// One entry as written, before any check beyond decoding. Type decides which of the other fields
// matter: URL, Proxy, Header and SizeLimit reach only the "http" vehicle, and Interval is not used
// for "inline".
struct proxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  // In seconds; negative values are raised to 0 when the provider is built.
  int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  // Proxies written in the entry: the whole content for "inline", a starting list for the other
  // types.
  std::vector<Value> Payload;
  std::string AgeSecretKey;
  healthCheckSchema HealthCheck;
  overrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;
  using Self = proxyProviderSchema;
  static constexpr auto Members() {
    // Only the type is required here; what the chosen type needs besides is left to the branches
    // of ParseProxyProvider.
    return std::make_tuple(structure::record::Field(&Self::Type, "Type", "type").Required(),
                           structure::record::Field(&Self::Path, "Path", "path"),
                           structure::record::Field(&Self::URL, "URL", "url"),
                           structure::record::Field(&Self::Proxy, "Proxy", "proxy"),
                           structure::record::Field(&Self::Interval, "Interval", "interval"),
                           structure::record::Field(&Self::Filter, "Filter", "filter"),
                           structure::record::Field(&Self::ExcludeFilter, "ExcludeFilter", "exclude-filter"),
                           structure::record::Field(&Self::ExcludeType, "ExcludeType", "exclude-type"),
                           structure::record::Field(&Self::DialerProxy, "DialerProxy", "dialer-proxy"),
                           structure::record::Field(&Self::SizeLimit, "SizeLimit", "size-limit"),
                           structure::record::Field(&Self::Payload, "Payload", "payload"),
                           structure::record::Field(&Self::AgeSecretKey, "AgeSecretKey", "age-secret-key"),
                           structure::record::Field(&Self::HealthCheck, "HealthCheck", "health-check"),
                           structure::record::Field(&Self::Override, "Override", "override"),
                           structure::record::Field(&Self::Header, "Header", "header"));
  }
  KORVEL_RECORD_FIELDS(proxyProviderSchema, "provider")
};

// Built on first use and shared afterwards. The settings are static too and are constructed first,
// so they outlive the decoder made from them.
const structure::Decoder& providerDecoder() {
  static const structure::DecoderSettings settings{"provider", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder decoder(settings);
  return decoder;
}

// The YAML document {"proxies": payload}, as a provider file would hold it.
std::string payloadDocument(const std::vector<Value>& payload) {
  // Wrapping the list in a document lets the payload go through the same parser as downloaded
  // content, filters and overrides included.
  Value::Map doc;
  doc.push_back(Value::Entry{Value("proxies"), Value(Value::List(payload.begin(), payload.end()))});
  YAML::Emitter out;
  out << structure::ToYAML(Value(std::move(doc)));
  return out.c_str();
}

// A view, not a copy: the string must outlive it. Callers here pass a temporary inside the parser
// call, which lasts until that full expression ends.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An absent time, as before a first update, becomes the kUnsetTime text, so the JSON field is
// present either way.
std::string timeText(const std::optional<resource::TimePoint>& t) {
  if (!t) return std::string(kUnsetTime);
  return constant::FormatRFC3339Nano(*t);
}

resource::Clock clockOf(const Environment& env) { return env.clock ? *env.clock : resource::SystemClock(); }

// A path from the entry: relative ones lie in the home directory, and either must stay within the safe roots.
Result<std::string> safePath(std::string_view p) {
  auto& paths = constant::Path();
  std::string resolved = paths.Resolve(p);
  // The check is made on the resolved path, not the text given, so a relative path is judged by
  // where it really ends up.
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

// Allocated once and never freed, so the reference stays valid even while other statics are being
// destroyed. ParseProxyProvider wraps it with the offending type.
const Error& ErrUnsupportVehicleType() {
  static const Error& e = *new Error("unsupport vehicle type");
  return e;
}

// ---- proxy-set

proxySetProvider::proxySetProvider(std::string name, HealthCheckPtr hc, Environment env)
    : baseProvider(std::move(name), std::move(hc)), env_(std::move(env)) {}

// Covers a provider dropped without Close(). After a Close() the fetcher is closed a second time
// here; the pointer is null when init() failed on the payload.
proxySetProvider::~proxySetProvider() {
  if (fetcher_) fetcher_->Close();
}

// Needs an owning shared_ptr already in place, because weak_from_this() gives an empty pointer
// otherwise and the callbacks below would then do nothing. The one error path lies before the
// fetcher is made.
Error proxySetProvider::init(std::chrono::nanoseconds interval, const std::vector<Value>& payload,
                             ProxiesParser parser, cp::VehiclePtr vehicle) {
  // The health check gets a copy first, then the provider takes the list itself; the parser is
  // still needed afterwards and is moved only into the fetcher.
  if (!payload.empty()) {
    auto proxies = parser(bytesOf(payloadDocument(payload)));
    if (!proxies) return proxies.error();
    healthCheck()->setProxies(*proxies);
    initProxies(std::move(*proxies));
  }
  // The provider owns the fetcher, which holds these callbacks. A strong pointer in them would
  // form a cycle, and the destructor would never run.
  std::weak_ptr<proxySetProvider> weak = weak_from_this();
  fetcher_ = resource::NewFetcher<ProxyList>(
      Name(), interval, vehicle, nullptr, std::move(parser),
      [weak](const ProxyList& proxies) {
        if (auto self = weak.lock()) self->setProxies(proxies);
      },
      clockOf(env_));
  // File vehicles have no replies and skip this. The hook is installed before the provider is
  // handed out, so the first download already passes through it.
  if (auto http = std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle)) {
    // Every reply counts, not-modified and failed ones too: the server reports the usage on each.
    http->SetInRead([weak](const http::Response& resp) {
      auto self = weak.lock();
      if (!self) return;
      // A reply without the header leaves the earlier figures alone. Otherwise the raw text goes
      // to the cache for later starts, and the parsed form to the readers.
      if (auto raw = resp.Headers.Get("subscription-userinfo"); !raw.empty()) {
        self->cache()->SetSubscriptionInfo(self->Name(), raw);
        self->setSubscription(raw);
      }
    });
    if (env_.cache) http->SetCacheFile(env_.cache);
  }
  return {};
}

// The process-wide cache is looked up at the time of the call, not kept from construction.
std::shared_ptr<cachefile::CacheFile> proxySetProvider::cache() const {
  return env_.cache ? env_.cache : cachefile::Cache();
}

// Publishes a new immutable object with an atomic swap, so a reader sees either the old four
// figures or the new four, never a mixture, and takes no lock.
void proxySetProvider::setSubscription(std::string_view raw) {
  subscriptionInfo_.store(std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(raw)));
}

std::optional<SubscriptionInfo> proxySetProvider::GetSubscriptionInfo() const {
  auto info = subscriptionInfo_.load();
  if (!info) return std::nullopt;
  return *info;
}

// Runs the base step, then the first load, then restores cached figures and closes old
// connections. A failure in either of the first two returns early and leaves connections open.
Task<Error> proxySetProvider::Initial() {
  // Keeps the provider alive across the suspensions below, even if its last outside holder lets go
  // meanwhile.
  auto self = shared_from_this();
  if (auto e = co_await baseProvider::Initial(); e) co_return e;
  auto loaded = co_await self->fetcher_->Initial();
  if (!loaded) co_return loaded.error();
  // Read by provider name, so figures from an earlier run are available even when this load
  // brought no HTTP reply.
  if (auto raw = self->cache()->GetSubscriptionInfo(self->Name()); !raw.empty()) self->setSubscription(raw);
  self->closeConnections();
  co_return Error();
}

// Closes the live connections whose provider chain contains this provider's name. Called at the
// end of a successful Initial() only; Update() leaves connections running.
void proxySetProvider::closeConnections() {
  auto& manager = env_.connections ? *env_.connections : statistic::DefaultManager();
  // Collected first: closing a tracker takes it out of the table being walked.
  std::vector<statistic::TrackerPtr> through;
  manager.Range([&](const statistic::TrackerPtr& t) {
    auto chain = t->ProviderChains();
    if (std::find(chain.begin(), chain.end(), Name()) != chain.end()) through.push_back(t);
    return true;
  });
  // The vector shares ownership of the trackers, so they stay valid after leaving the table. Close
  // errors are dropped: one failure must not stop the rest.
  for (auto& t : through) (void)t->Close();
}

// Returns only the outcome. The new list itself arrives through the onUpdate callback given to the
// fetcher in init().
Task<Error> proxySetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await self->fetcher_->Update();
  if (!r) co_return r.error();
  co_return Error();
}

// No null check: NewProxySetProvider hands out a provider only after init() has made the fetcher.
cp::VehicleType proxySetProvider::VehicleType() const { return fetcher_->VehicleType(); }

namespace {
// The load's onUpdate reaches the provider: it lives until the load ends.
Task<Result<resource::Loaded<ProxyList>>> keepingAlive([[maybe_unused]] std::shared_ptr<proxySetProvider> keep,
                                                       Task<Result<resource::Loaded<ProxyList>>> load) {
  co_return co_await std::move(load);
}
}  // namespace

// Deliberately not a coroutine: the fetcher receives the span during this call, while the caller's
// bytes still exist. A coroutine body would start only when awaited, perhaps after they are gone.
Task<Result<resource::Loaded<ProxyList>>> proxySetProvider::SideUpdate(std::span<const uint8_t> content) {
  return keepingAlive(shared_from_this(), fetcher_->SideUpdate(content));
}

std::optional<resource::TimePoint> proxySetProvider::UpdatedAt() const { return fetcher_->UpdatedAt(); }

cp::VehiclePtr proxySetProvider::Vehicle() const { return fetcher_->Vehicle(); }

// Reached also after a failed init(), when there is no fetcher yet, hence the check.
void proxySetProvider::Close() {
  baseProvider::Close();
  if (fetcher_) fetcher_->Close();
}

boost::json::object proxySetProvider::marshalJSON() const {
  auto o = marshal(timeText(UpdatedAt()));
  // The key is left out until some figures have been stored. The text is parsed back so that it
  // nests as an object rather than as a quoted string.
  if (auto info = subscriptionInfo_.load()) o["subscriptionInfo"] = boost::json::parse(info->MarshalJSON());
  return o;
}

Result<std::string> ProxySetProvider::MarshalJSON() const { return boost::json::serialize(p_->marshalJSON()); }

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                              std::vector<Value> payload, ProxiesParser parser,
                                                              cp::VehiclePtr vehicle, HealthCheckPtr hc,
                                                              Environment env) {
  // Two steps because init() needs the shared_ptr that make_shared sets up, which a constructor
  // does not have yet.
  auto p = std::make_shared<proxySetProvider>(std::move(name), std::move(hc), std::move(env));
  if (auto e = p->init(interval, payload, std::move(parser), std::move(vehicle)); e) {
    p->Close();
    return Fail(e);
  }
  return std::make_shared<ProxySetProvider>(std::move(p));
}

// ---- inline

inlineProvider::inlineProvider(std::string name, HealthCheckPtr hc, resource::Clock clock)
    : baseProvider(std::move(name), std::move(hc)), clock_(std::move(clock)), updateAt_(clock_.Now()) {}

// The content is fixed by the entry, so an update only moves the timestamp and cannot fail.
Task<Error> inlineProvider::Update() {
  touchUpdateAt();
  co_return Error();
}

resource::TimePoint inlineProvider::updateAt() const {
  std::lock_guard lk(mu_);
  return updateAt_;
}

// Takes the same lock as updateAt(), since an update and a JSON dump may run on different threads.
void inlineProvider::touchUpdateAt() {
  std::lock_guard lk(mu_);
  updateAt_ = clock_.Now();
}

Result<std::string> InlineProvider::MarshalJSON() const {
  return boost::json::serialize(p_->marshal(timeText(p_->updateAt())));
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, std::vector<Value> payload,
                                                          ProxiesParser parser, HealthCheckPtr hc, Environment env) {
  auto proxies = parser(bytesOf(payloadDocument(payload)));
  if (!proxies) return Fail(proxies.error());
  // Must come before hc is moved into the provider; the list is copied here and moved into the
  // provider below.
  hc->setProxies(*proxies);
  auto p = std::make_shared<inlineProvider>(std::move(name), std::move(hc), clockOf(env));
  p->initProxiesFrom(std::move(*proxies));
  return std::make_shared<InlineProvider>(std::move(p));
}

// ---- the entry

Result<cp::ProxyProviderPtr> ParseProxyProvider(std::string name, const Value& mapping,
                                                std::shared_ptr<constant::Tunnel> tunnel, Environment env) {
  proxyProviderSchema schema;
  if (auto e = providerDecoder().Decode(mapping, &schema); e) return Fail(e);
  // A malformed status range fails the entry even when the health check is disabled.
  auto expected = utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return Fail(expected.error());

  // 0 stands for a disabled check, whatever interval is written. When enabled, a missing or zero
  // interval becomes 300 and another value passes unchanged: 60 stays 60.
  int64_t hcInterval = 0;
  if (schema.HealthCheck.Enable) hcInterval = schema.HealthCheck.Interval == 0 ? 300 : schema.HealthCheck.Interval;
  auto hc = NewHealthCheck({}, schema.HealthCheck.URL, schema.HealthCheck.Timeout, hcInterval,
                           schema.HealthCheck.Lazy, *expected, clockOf(env));

  // The name is copied here because it is moved into the provider later; env.kinds is likewise
  // read before env is moved.
  auto parser = NewProxiesParser(name, std::move(tunnel), schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, std::move(schema.Override), schema.AgeSecretKey, env.kinds);
  if (!parser) return Fail(parser.error());

  cp::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = safePath(schema.Path);
    if (!path) return Fail(path.error());
    vehicle = resource::NewFileVehicle(std::move(*path));
  } else if (schema.Type == "http") {
    // Without a path in the entry the file name derives from the URL, so entries with different
    // URLs do not need paths of their own. A given path replaces it once checked.
    std::string path = constant::Path().GetPathByHash("proxies", schema.URL);
    if (!schema.Path.empty()) {
      auto given = safePath(schema.Path);
      if (!given) return Fail(given.error());
      path = std::move(*given);
    }
    // Stays empty when the entry has no headers. A key with several values is added once per
    // value, none replacing another.
    std::optional<http::Header> header;
    if (!schema.Header.empty()) {
      header.emplace();
      for (auto& [key, values] : schema.Header)
        for (auto& v : values) header->Add(key, v);
    }
    vehicle = resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, std::move(header),
                                       std::chrono::seconds(20), schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Returns from inside the branch: no vehicle or fetcher is involved, so the interval below
    // does not apply.
    auto p = NewInlineProvider(std::move(name), std::move(schema.Payload), std::move(*parser), std::move(hc),
                               std::move(env));
    if (!p) return Fail(p.error());
    return cp::ProxyProviderPtr(std::move(*p));
  } else {
    return Fail(Errorf("%w: %s", ErrUnsupportVehicleType(), schema.Type));
  }

  // Seconds, capped well before the nanosecond count could overflow.
  const int64_t sec = std::clamp<int64_t>(schema.Interval, 0, 100LL * 365 * 24 * 3600);
  auto p = NewProxySetProvider(std::move(name), std::chrono::seconds(sec), std::move(schema.Payload),
                               std::move(*parser), std::move(vehicle), std::move(hc), std::move(env));
  if (!p) return Fail(p.error());
  return cp::ProxyProviderPtr(std::move(*p));
}

}  // namespace korvel::provider
