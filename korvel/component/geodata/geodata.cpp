/*
 * Turns site and IP lists into cached matchers and fetches the data files when they are missing or
 * invalid. The Init functions go through initKind, which holds a lock per kind while it verifies
 * and downloads; a finished download then clears the matching cache or reloads the mmdb database.
 * LoadGeoSiteMatcher and LoadGeoIPMatcher build on first request through singleflight groups that
 * keep the results. Clearing a cache also raises a generation counter and runs the registered
 * hooks, so that holders of old matchers can load new ones.
 */
#include "korvel/component/geodata/geodata.h"

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/release_blocking.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/format.h"
#include "korvel/common/singleflight/singleflight.h"
#include "korvel/component/geodata/fetch.h"
#include "korvel/component/geodata/file.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

namespace korvel::geodata {
namespace {

using namespace std::chrono_literals;

// Folds ASCII letters only, so UTF-8 text passes unchanged whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// The result points into s, which must outlive it; blank input gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Process-wide settings guarded by mu. The getters return copies, so no reference escapes the
// lock.
struct settings {
  std::shared_mutex mu;
  bool geodataMode = false;
  std::string loader = "memconservative";
  std::string siteMatcher = "succinct";
  GeoXUrl urls;
};

settings& cfg() {
  static settings s;
  return s;
}

// Set on entry to initKind and not taken back, so a flag says that a kind was asked for, not that
// its data loaded.
std::atomic<bool> geoIpInUse{false}, asnInUse{false}, geoSiteInUse{false};


using DomainListPtr = std::shared_ptr<const router::DomainList>;

// One cache per use: the tag keeps two caches of one value type apart.
template <class V, int Tag>
singleflight::Group<V>& cache() {
  // The group is never freed, so it stays valid even while other statics are destroyed at exit.
  static singleflight::Group<V>& g = [] -> singleflight::Group<V>& {
    auto* p = new singleflight::Group<V>();
    p->StoreResult = true;
    return *p;
  }();
  return g;
}
// Lists are cached apart from matchers, so that rules such as cn@a and cn@b, which need two
// matchers, share one parsed list.
auto& siteListCache() { return cache<DomainListPtr, 0>(); }
auto& siteMatcherCache() { return cache<router::DomainMatcherPtr, 1>(); }
auto& ipMatcherCache() { return cache<router::IPMatcherPtr, 2>(); }

// A successful result stays; a failed one is forgotten so that the next request loads again.
template <class V, class F>
Result<V> cached(singleflight::Group<V>& g, const std::string& key, F&& load) {
  // Concurrent requests for one key share a single load and its outcome, an error included.
  auto r = g.Do(key, std::forward<F>(load));
  if (r.Err) {
    g.Forget(key);
    return Fail(r.Err);
  }
  return r.Val;
}

// Held across a download: a waiter suspends instead of blocking its thread.
class asyncLock {
 public:
  // A channel of capacity one is the lock: Send fills the slot, or suspends while it is full.
  Task<void> Lock() { (void)co_await slot_.Send(true); }
  // Does not suspend, so a destructor can call it. Only the holder may do so, as it empties the
  // slot whoever filled it.
  void Unlock() { (void)slot_.TryRecv(); }

 private:
  Chan<bool> slot_{1};
};

struct kind {
  asyncLock lock;
  // The check that the file last passed: 0 is none, 2 the MMDB, 1 the others. geoIpKind serves
  // both GeoIP.dat and the MMDB, so after a change of mode the number differs and the other file
  // gets verified.
  int marker = 0;  // guarded by lock
};
kind geoSiteKind, geoIpKind, asnKind;

// Only a path that does not exist counts. A file that cannot be reached for lack of permission is
// left to the verification.
bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

enum class fileKind { GeoSite, GeoIP, MMDB, ASN };

// The new content of a kind is checked before it replaces the file.
Error checkContent(fileKind k, const std::string& tempPath) {
  if (k == fileKind::MMDB || k == fileKind::ASN) {
    auto db = mmdb::Open(tempPath);
    return db ? Error() : db.error();
  }
  auto content = ReadWholeFile(tempPath);
  if (!content) return content.error();
  // Loader's own methods go by fixed file names, while this content still has a temporary one, so
  // its bytes are handed to Impl() directly.
  auto loader = GetGeoDataLoader("standard");
  if (!loader) return loader.error();
  if (k == fileKind::GeoSite) {
    // The cn list serves as a probe: the file passes when this list loads and a matcher can be
    // built from it. Other lists are not looked at.
    auto list = (*loader)->Impl().LoadSiteByBytes(*content, "cn");
    if (!list) return list.error();
    auto m = SiteMatcher() == "mph" ? router::NewMphMatcherGroup(*list) : router::NewSuccinctMatcherGroup(*list);
    return m ? Error() : m.error();
  }
  auto list = (*loader)->Impl().LoadIPByBytes(*content, "cn");
  if (!list) return list.error();
  auto m = router::NewGeoIPMatcher(*list);
  return m ? Error() : m.error();
}

// Downloads url and puts the body in place of path once it is a valid file of its kind; a status other than 2xx
// is refused and path is left as it was.
Task<Error> download(fileKind k, std::string url, std::string path) {
  // The 90 seconds cover the request and the whole body, but not the check and the rename that
  // follow.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 90s);
  // Made before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op = FetchToTempFile(ctx, std::move(url), path, DownloadLimit(), 0644, ca::Option{});
  auto tmp = co_await std::move(op);
  cancel();
  if (!tmp) co_return tmp.error();
  // Parsing a large file would stall an io thread, so the check and the rename run on the blocking
  // pool.
  auto install = runtime::Blocking([k, t = *tmp, path] {
    return InstallFile(t, path, [k](const std::string& f) { return checkContent(k, f); });
  });
  auto installed = co_await std::move(install);
  if (!installed) co_return installed.error();
  if (*installed) co_return *installed;
  // Reached only once the new file is in place, so whatever loads after the clear reads the new
  // content.
  switch (k) {
    case fileKind::GeoSite:
      ClearGeoSiteCache();
      break;
    case fileKind::GeoIP:
      ClearGeoIPCache();
      break;
    case fileKind::MMDB:
      mmdb::ReloadIP();
      break;
    case fileKind::ASN:
      mmdb::ReloadASN();
      break;
  }
  co_return Error();
}

// The views are used again after suspensions, so they must refer to text that lasts, such as
// literals.
struct texts {
  std::string_view cantFind, cantDownload, finish, invalid, cantDownloadAgain;
};

// Missing: download; not yet verified: check, and download again when invalid.
Task<Error> initKind(kind& kd, std::atomic<bool>& inUse, fileKind k, std::string path, std::string url, int verified,
                     std::function<Error()> verify, texts t) {
  inUse.store(true);
  auto locking = kd.lock.Lock();
  co_await std::move(locking);
  // Made only once Lock() has finished, so it frees a lock that is really held, on each return
  // below.
  struct unlock {
    asyncLock& l;
    ~unlock() { l.Unlock(); }
  } guard{kd.lock};
  // Tested under the lock: a caller that waited through another's download finds the file and does
  // not fetch it again.
  if (missing(path)) {
    log::Infoln(t.cantFind);
    auto op = download(k, url, path);
    if (auto e = co_await std::move(op)) co_return Errorf(t.cantDownload, e);
    // Resetting the marker makes the verification below run on the new file. The MMDB has no
    // finish text, so a marker already at 2 stays, and the check inside download() is enough.
    if (!t.finish.empty()) {
      log::Infoln(t.finish);
      kd.marker = 0;
    }
  }
  // On the first call for GeoSite the marker is 0 and verified is 1, so the check runs; later
  // calls find 1 and skip it.
  if (kd.marker != verified) {
    if (auto e = verify()) {
      // Some of these texts have no place for the error, so the format is chosen by whether %s
      // occurs.
      if (t.invalid.find("%s") != std::string_view::npos)
        log::Warnln(t.invalid, e);
      else
        log::Warnln(t.invalid);
      auto op = download(k, url, path);
      if (auto e2 = co_await std::move(op)) co_return Errorf(t.cantDownloadAgain, e2);
    }
    // Set after a passed check or a successful replacement. A failed download returns earlier, so
    // the next call verifies again.
    kd.marker = verified;
  }
  co_return Error();
}

}  // namespace

void SetGeodataMode(bool on) {
  std::unique_lock lk(cfg().mu);
  cfg().geodataMode = on;
}
bool GeodataMode() {
  std::shared_lock lk(cfg().mu);
  return cfg().geodataMode;
}
void SetLoader(std::string name) {
  // Other names are stored unchecked; an unknown one fails later, in GetGeoDataLoader.
  if (name == "memc") name = "memconservative";
  std::unique_lock lk(cfg().mu);
  cfg().loader = std::move(name);
}
std::string LoaderName() {
  std::shared_lock lk(cfg().mu);
  return cfg().loader;
}
void SetSiteMatcher(std::string name) {
  std::unique_lock lk(cfg().mu);
  // Any name but mph and hybrid means succinct. Matchers already cached keep their type until the
  // cache is cleared.
  cfg().siteMatcher = name == "mph" || name == "hybrid" ? "mph" : "succinct";
}
std::string SiteMatcher() {
  std::shared_lock lk(cfg().mu);
  return cfg().siteMatcher;
}
void SetGeoXUrl(GeoXUrl urls) {
  std::unique_lock lk(cfg().mu);
  cfg().urls = std::move(urls);
}
GeoXUrl GeoXUrls() {
  std::shared_lock lk(cfg().mu);
  return cfg().urls;
}

bool GeoIpEnable() { return geoIpInUse.load(); }
bool ASNEnable() { return asnInUse.load(); }
bool GeoSiteEnable() { return geoSiteInUse.load(); }

Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name, const LoaderRegistry& loaders) {
  const LoaderImplementationCreator* make = loaders.Find(name);
  if (!make) return Fail(Sprintf("unable to locate GeoData loader %s", name));
  return std::make_unique<Loader>((*make)());
}

Result<router::DomainList> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(constant::GeoSiteFileName(), list);
}
Result<router::CIDRList> Loader::LoadGeoIP(std::string_view code) {
  return impl_->LoadIPByPath(constant::GeoIPFileName(), code);
}

// The result becomes part of a cache key and keeps the order of the names, so a,b and b,a are
// cached apart.
std::string AttributeList::String() const {
  std::string out;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i) out += ',';
    out += names_[i];
  }
  return out;
}

// Each name must occur among the domain's attributes, whatever its case; an empty list matches
// every domain.
bool AttributeList::Match(const router::Domain& d) const {
  for (const auto& name : names_) {
    bool has = false;
    for (const auto& a : d.attribute()) {
      if (equalFold(a.key(), name)) {
        has = true;
        break;
      }
    }
    if (!has) return false;
  }
  return true;
}

// Takes an optional !, a list name and any number of @attributes. "!CN@Ads@x" is negated, has the
// list cn and the attributes ads and x, and is cached under "cn@ads,x".
Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code) {
  if (code.empty()) return Fail("country code could not be empty");
  bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  // A lone ! has nothing left after the cut.
  if (code.empty()) return Fail("country code could not be empty");
  std::string low = lower(code);
  std::string_view rest = low;
  size_t at = rest.find('@');
  std::string listName(trim(rest.substr(0, at)));
  AttributeList attrs;
  while (at != std::string_view::npos) {
    rest = rest.substr(at + 1);
    at = rest.find('@');
    std::string_view piece = trim(rest.substr(0, at));
    // Empty pieces are dropped, so "cn@" gives the plain key cn and "cn@@ads" gives cn@ads.
    if (!piece.empty()) attrs.Add(std::string(piece));
  }
  if (listName.empty()) return Fail(Sprintf("empty listname in rule: %s", low));
  // The ! is not part of the key, so a list and its negation share one cached matcher.
  std::string key = attrs.IsEmpty() ? listName : listName + "@" + attrs.String();

  auto m = cached(siteMatcherCache(), key, [&]() -> Result<router::DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: %s", key);
    auto domains = cached(siteListCache(), listName, [&]() -> Result<DomainListPtr> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return Fail(loader.error());
      auto list = (*loader)->LoadGeoSite(listName);
      if (!list) return Fail(list.error());
      return std::make_shared<const router::DomainList>(std::move(*list));
    });
    if (!domains) return Fail(domains.error());
    // Without attributes the shared list is used as it is, with no copy. kept is declared out here
    // because use may point to it until the matcher is built.
    const router::DomainList* use = domains->get();
    router::DomainList kept;
    if (!attrs.IsEmpty()) {
      for (const auto& d : **domains)
        if (attrs.Match(d)) kept.push_back(d);
      // Only a warning: the build goes on with the empty list.
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", low);
      use = &kept;
    } else if (low.find('@') != std::string::npos) {
      log::Warnln("empty attribute list: %s", low);
    }
    return SiteMatcher() == "mph" ? router::NewMphMatcherGroup(*use) : router::NewSuccinctMatcherGroup(*use);
  });
  if (!m) return Fail(m.error());
  // The wrapper is made anew on each call; only the matcher inside it is cached.
  if (negate) return router::NewNotDomainMatcher(*m);
  return m;
}

Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return Fail("country code could not be empty");
  bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  std::string key = lower(code);
  auto m = cached(ipMatcherCache(), key, [&]() -> Result<router::IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: %s", key);
    auto loader = GetGeoDataLoader(LoaderName());
    // A failed loader or list is passed along as an error, so that the single warning below covers
    // all three steps.
    Result<router::CIDRList> list = loader ? (*loader)->LoadGeoIP(key) : Result<router::CIDRList>(Fail(loader.error()));
    Result<router::IPMatcherPtr> built = list ? router::NewGeoIPMatcher(*list) : Fail(list.error());
    if (!built) log::Warnln("Load GeoIP rule: %s", key);
    return built;
  });
  if (!m) return Fail(m.error());
  if (negate) return router::NewNotIPMatcher(*m);
  return m;
}

namespace {
std::atomic<uint64_t> siteGeneration{0}, ipGeneration{0};

// A hook cannot be taken out again, so whatever it refers to must stay valid as long as clears can
// happen.
struct clearHooks {
  std::mutex mu;
  std::vector<std::function<void()>> hooks;

  void add(std::function<void()> f) {
    std::lock_guard lk(mu);
    hooks.push_back(std::move(f));
  }
  // Copied out first: a hook may add another.
  void run() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lk(mu);
      now = hooks;
    }
    // The hooks run without the lock, one after another on the thread that cleared the cache, so a
    // slow one delays the rest.
    for (auto& f : now) f();
  }
};
clearHooks& siteHooks() {
  static clearHooks& h = *new clearHooks();
  return h;
}
clearHooks& ipHooks() {
  static clearHooks& h = *new clearHooks();
  return h;
}
}  // namespace

// The generation moves after the reset, so a holder that sees it has a fresh cache to load from. The dropped
// lists and matchers are freed on the blocking pool: the clear runs on an io thread after an update.
void ClearGeoSiteCache() {
  // Lists go before matchers. The other way round, a request in between could build a new matcher
  // from the old list and leave it in the cache.
  runtime::ReleaseBlocking(siteListCache().Take());
  runtime::ReleaseBlocking(siteMatcherCache().Take());
  siteGeneration.fetch_add(1, std::memory_order_acq_rel);
  siteHooks().run();
}
void ClearGeoIPCache() {
  runtime::ReleaseBlocking(ipMatcherCache().Take());
  ipGeneration.fetch_add(1, std::memory_order_acq_rel);
  ipHooks().run();
}
void OnGeoSiteCacheClear(std::function<void()> f) { siteHooks().add(std::move(f)); }
void OnGeoIPCacheClear(std::function<void()> f) { ipHooks().add(std::move(f)); }
// The acquire load pairs with the release in the clear: a thread that reads the new number also
// sees the reset that came before it.
uint64_t GeoSiteCacheGeneration() { return siteGeneration.load(std::memory_order_acquire); }
uint64_t GeoIPCacheGeneration() { return ipGeneration.load(std::memory_order_acquire); }

Error Verify(std::string_view name) {
  if (name == constant::GeoSiteFileName()) {
    // This is the normal loading path with the configured loader, so a pass also leaves the cn
    // matcher in the cache for later rules.
    auto m = LoadGeoSiteMatcher("CN");
    return m ? Error() : m.error();
  }
  if (name == constant::GeoIPFileName()) {
    auto m = LoadGeoIPMatcher("CN");
    return m ? Error() : m.error();
  }
  return Error("not support name");
}

Task<Error> InitGeoSite() {
  std::string path = constant::Path().GeoSite();
  // The URL is copied out of the settings here, so a later change does not affect an init already
  // under way.
  auto op = initKind(geoSiteKind, geoSiteInUse, fileKind::GeoSite, path, GeoXUrls().GeoSite, 1,
                             [] { return Verify(constant::GeoSiteFileName()); },
                             {"Can't find GeoSite.dat, start download", "can't download GeoSite.dat: %s",
                              "Download GeoSite.dat finish", "GeoSite.dat invalid, remove and download: %s",
                              "can't download GeoSite.dat: %s"});
  auto e = co_await std::move(op);
  co_return e;
}

Task<Error> InitGeoIP() {
  // The mode is read once, on entry; a switch during a download takes effect at the next call.
  if (GeodataMode()) {
    std::string path = constant::Path().GeoIP();
    auto op = initKind(geoIpKind, geoIpInUse, fileKind::GeoIP, path, GeoXUrls().GeoIp, 1,
                               [] { return Verify(constant::GeoIPFileName()); },
                               {"Can't find GeoIP.dat, start download", "can't download GeoIP.dat: %s",
                                "Download GeoIP.dat finish", "GeoIP.dat invalid, remove and download: %s",
                                "can't download GeoIP.dat: %s"});
    auto e = co_await std::move(op);
    co_return e;
  }
  std::string path = constant::Path().MMDB();
  // mmdb::Verify is only asked for yes or no, so the error text is fixed and the message for an
  // invalid file has no place for it.
  auto op = initKind(
      geoIpKind, geoIpInUse, fileKind::MMDB, path, GeoXUrls().Mmdb, 2,
      [path] { return mmdb::Verify(path) ? Error() : Error("invalid"); },
      {"Can't find MMDB, start download", "can't download MMDB: %s", "", "MMDB invalid, remove and download",
       "can't download MMDB: %s"});
  auto e = co_await std::move(op);
  co_return e;
}

Task<Error> InitASN() {
  std::string path = constant::Path().ASN();
  // ASN has a lock of its own and can download while another kind does.
  auto op = initKind(
      asnKind, asnInUse, fileKind::ASN, path, GeoXUrls().ASN, 1,
      [path] { return mmdb::Verify(path) ? Error() : Error("invalid"); },
      {"Can't find ASN.mmdb, start download", "can't download ASN.mmdb: %s", "Download ASN.mmdb finish",
       "ASN invalid, remove and download", "can't download ASN: %s"});
  auto e = co_await std::move(op);
  co_return e;
}

}  // namespace korvel::geodata
