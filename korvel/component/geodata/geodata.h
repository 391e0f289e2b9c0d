// Geodata loading: the settings the configuration writes, the registry of list loaders, the GeoSite and GeoIP
// matchers by code with their process-wide caches, and the checks that make each data file present and valid
// before a rule uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/common/base/error.h"
#include "korvel/common/registry/registry.h"
#include "korvel/component/geodata/router/router.h"

namespace korvel::geodata {

template <class T>
using Task = boost::asio::awaitable<T>;

// Settings, written when a configuration is applied.
void SetGeodataMode(bool on);  // on: countries from the GeoIP list file, off: from the MaxMind database
bool GeodataMode();
void SetLoader(std::string name);  // "memc" is kept as "memconservative"
std::string LoaderName();
void SetSiteMatcher(std::string name);  // "mph" and "hybrid" keep "mph", anything else "succinct"
std::string SiteMatcher();

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};
void SetGeoXUrl(GeoXUrl urls);
GeoXUrl GeoXUrls();

// Set by the first check of each kind and never cleared: the geo updater refreshes only these.
bool GeoIpEnable();
bool ASNEnable();
bool GeoSiteEnable();

// Reads one named entry out of a list file.
class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  // file is relative to the home directory.
  virtual Result<router::DomainList> LoadSiteByPath(std::string_view file, std::string_view list) = 0;
  virtual Result<router::DomainList> LoadSiteByBytes(std::string_view content, std::string_view list) = 0;
  virtual Result<router::CIDRList> LoadIPByPath(std::string_view file, std::string_view code) = 0;
  virtual Result<router::CIDRList> LoadIPByBytes(std::string_view content, std::string_view code) = 0;
};
using LoaderImplementationCreator = std::function<std::unique_ptr<LoaderImplementation>()>;
// The loaders by name, each registered from its own file: Registrar<LoaderImplementationCreator>.
using LoaderRegistry = Registry<LoaderImplementationCreator>;

// A loader implementation plus the reads from the current list files.
class Loader {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}
  LoaderImplementation& Impl() { return *impl_; }
  // The list from the current GeoSite file.
  Result<router::DomainList> LoadGeoSite(std::string_view list);
  // The country's ranges from the current GeoIP file.
  Result<router::CIDRList> LoadGeoIP(std::string_view code);

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

// A new loader of the registered name; "unable to locate GeoData loader %s" when there is none.
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name,
                                                 const LoaderRegistry& loaders = Kinds<LoaderImplementationCreator>());

// The lower-case attribute names of a GeoSite code's "@" filters, in their order.
class AttributeList {
 public:
  void Add(std::string name) { names_.push_back(std::move(name)); }
  bool IsEmpty() const { return names_.empty(); }
  // The names joined by ",".
  std::string String() const;
  // True when every name is the key of some attribute of d (ignoring case).
  bool Match(const router::Domain& d) const;

 private:
  std::vector<std::string> names_;
};

// "name", "!name", "name@attr@attr": the matcher of the list, filtered by the attributes, negated by "!".
Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);
// "cn", "!cn": the matcher of the country's ranges.
Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);
// Matchers already handed out stay usable.
void ClearGeoSiteCache();
void ClearGeoIPCache();
// Raised by each clear: a holder of a matcher loaded at an older generation loads it again.
uint64_t GeoSiteCacheGeneration();
uint64_t GeoIPCacheGeneration();
// Run on the clearing thread after each clear (and after the generation moved), in the order added: holders
// start their reloads there, so that no matching thread has to start one.
void OnGeoSiteCacheClear(std::function<void()> f);
void OnGeoIPCacheClear(std::function<void()> f);

// Checks a list file by its current name: valid when its entry "cn" loads and builds a matcher.
Error Verify(std::string_view name);

// Make the kind's file present and valid, downloading it when it is missing or invalid.
Task<Error> InitGeoSite();
Task<Error> InitGeoIP();
Task<Error> InitASN();

}  // namespace korvel::geodata
