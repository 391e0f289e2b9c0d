// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/geodata/fetch.h"
#include "korvel/component/geodata/file.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/component/updater/updater.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

namespace korvel::updater {
namespace {

using namespace std::chrono_literals;

std::mutex hookMu;
GeoUpdateStatusHookFn& hook() {
  static GeoUpdateStatusHookFn h;
  return h;
}

void report(std::string_view type, bool updating, bool skipped, const Error& err) {
  GeoUpdateStatusHookFn h;
  {
    std::lock_guard lk(hookMu);
    h = hook();
  }
  if (h) h(type, updating, skipped, err);
}

std::atomic<bool> running{false};

enum class db { MMDB, ASN, GeoIP, GeoSite };

struct dbFacts {
  std::string_view type;  // the hook's type text
  std::string_view name;  // in the error texts
};

dbFacts factsOf(db d) {
  switch (d) {
    case db::MMDB:
      return {"MMDB", "MMDB"};
    case db::ASN:
      return {"ASN", "ASN"};
    case db::GeoIP:
      return {"GEOIP", "GeoIP"};
    case db::GeoSite:
      return {"GEOSITE", "GeoSite"};
  }
  return {};
}

// The new content of a database is checked before it may replace the file.
Error check(db d, const std::string& content, const std::string& tempPath) {
  if (d == db::MMDB || d == db::ASN) {
    auto r = mmdb::Open(tempPath);
    return r ? Error() : r.error();
  }
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return loader.error();
  if (d == db::GeoIP) {
    auto r = (*loader)->Impl().LoadIPByBytes(content, "cn");
    return r ? Error() : r.error();
  }
  auto r = (*loader)->Impl().LoadSiteByBytes(content, "cn");
  return r ? Error() : r.error();
}

Task<Error> updateOne(db d, std::string url, std::string path) {
  const dbFacts s = factsOf(d);
  report(s.type, true, false, {});
  bool skipped = false;
  Error result;
  do {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 90s);
    // Made before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
    auto op = geodata::FetchBody(ctx, url, SIZE_MAX, ca::Option{});
    auto body = co_await std::move(op);
    cancel();
    if (!body) {
      result = Errorf("can't download %s database file: %w", s.name, body.error());
      break;
    }
    auto old = geodata::ReadWholeFile(path);
    if (old && *old == *body) {
      skipped = true;
      break;
    }
    if (body->empty()) {
      result = Errorf("can't download %s database file: no data", s.name);
      break;
    }
    std::string content = std::move(*body);
    Error invalid;
    Error saved = geodata::ReplaceFile(path, content, 0666, [&](const std::string& tmp) {
      invalid = check(d, content, tmp);
      return invalid;
    });
    // The file is renamed into place, so a reader still mapping the old one keeps it until released.
    switch (d) {
      case db::MMDB:
        if (!invalid) mmdb::ReloadIP();
        break;
      case db::ASN:
        if (!invalid) mmdb::ReloadASN();
        break;
      case db::GeoIP:
        if (!invalid) geodata::ClearGeoIPCache();
        break;
      case db::GeoSite:
        if (!invalid) geodata::ClearGeoSiteCache();
        break;
    }
    if (invalid)
      result = Errorf("invalid %s database file: %s", s.name, invalid);
    else if (saved)
      result = Errorf("can't save %s database file: %w", s.name, saved);
  } while (false);
  report(s.type, false, skipped, result);
  co_return result;
}

Result<std::chrono::system_clock::time_point> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromSystem(errno, Sprintf("stat %s: %s", path, std::strerror(errno))));
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

}  // namespace

void SetGeoUpdateStatusHook(GeoUpdateStatusHookFn h) {
  std::lock_guard lk(hookMu);
  hook() = std::move(h);
}

Task<Error> UpdateMMDB() {
  auto op = updateOne(db::MMDB, geodata::GeoXUrls().Mmdb, constant::Path().MMDB());
  co_return co_await std::move(op);
}
Task<Error> UpdateASN() {
  auto op = updateOne(db::ASN, geodata::GeoXUrls().ASN, constant::Path().ASN());
  co_return co_await std::move(op);
}
Task<Error> UpdateGeoIp() {
  auto op = updateOne(db::GeoIP, geodata::GeoXUrls().GeoIp, constant::Path().GeoIP());
  co_return co_await std::move(op);
}
Task<Error> UpdateGeoSite() {
  auto op = updateOne(db::GeoSite, geodata::GeoXUrls().GeoSite, constant::Path().GeoSite());
  co_return co_await std::move(op);
}

Task<Error> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  if (running.exchange(true)) co_return Error("GEO database is updating, skip");
  log::Infoln("[GEO] Updating GEO database");
  std::vector<Task<Error> (*)()> jobs;
  if (geodata::GeoIpEnable()) jobs.push_back(geodata::GeodataMode() ? &UpdateGeoIp : &UpdateMMDB);
  if (geodata::ASNEnable()) jobs.push_back(&UpdateASN);
  if (geodata::GeoSiteEnable()) jobs.push_back(&UpdateGeoSite);
  Chan<Error> done(jobs.size() + 1);
  for (auto job : jobs) {
    runtime::Spawn([](Task<Error> (*job)(), Chan<Error> done) -> Task<void> {
      auto op = job();
      Error e = co_await std::move(op);
      done.TrySend(std::move(e));
    }(job, done));
  }
  Error first;
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto e = co_await done.Recv();
    if (e && *e && !first) first = *e;
  }
  if (first) log::Errorln("[GEO] update GEO database error: %s", first);
  running.store(false);
  co_return first;
}

Result<std::chrono::system_clock::time_point> getUpdateTime() {
  Result<std::chrono::system_clock::time_point> last = Fail("no file");
  for (const std::string& p :
       {constant::Path().GeoIP(), constant::Path().MMDB(), constant::Path().ASN(), constant::Path().GeoSite()}) {
    last = modTime(p);
    if (last) return last;
  }
  return last;
}

}  // namespace korvel::updater
