/*
 * Refreshes the local IP and site databases. The single-database functions hand an address and a
 * path to updateOne, which downloads into a temporary file, compares it with the local copy,
 * checks it, installs it and lets the readers drop what they had loaded. UpdateGeoDatabases runs
 * the enabled ones side by side and waits for all their results, while the running flag turns away
 * a second call. A status hook, when set, hears of the start and the end of a database's update.
 * getUpdateTime supplies the file time from which the scheduler counts.
 */
#include <unistd.h>
#include <filesystem>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/utils/hash.h"
#include "korvel/component/geodata/fetch.h"
#include "korvel/component/geodata/file.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/component/resource/vehicle.h"
#include "korvel/component/updater/updater.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

namespace korvel::updater {
namespace {

using namespace std::chrono_literals;

std::mutex hookMu;
// The function-local static is built on first use, so the hook can be set or read whatever the
// order in which static objects are initialised.
GeoUpdateStatusHookFn& hook() {
  static GeoUpdateStatusHookFn h;
  return h;
}

// The hook is copied under the lock and called after it is released. A hook may therefore call
// SetGeoUpdateStatusHook without a deadlock, and a hook just replaced may still receive one last
// report.
void report(std::string_view type, bool updating, bool skipped, const Error& err) {
  GeoUpdateStatusHookFn h;
  {
    std::lock_guard lk(hookMu);
    h = hook();
  }
  if (h) h(type, updating, skipped, err);
}

// Tested by UpdateGeoDatabases alone; the single-database functions do not look at it.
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

// The new file of a database is checked before it may replace the old one.
Error check(db d, const std::string& tempPath) {
  // The two mmdb kinds pass when the file opens as such a database. The other two pass when the
  // standard loader can load the "cn" list from their bytes.
  if (d == db::MMDB || d == db::ASN) {
    auto r = mmdb::Open(tempPath);
    return r ? Error() : r.error();
  }
  auto content = geodata::ReadWholeFile(tempPath);
  if (!content) return content.error();
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return loader.error();
  if (d == db::GeoIP) {
    auto r = (*loader)->Impl().LoadIPByBytes(*content, "cn");
    return r ? Error() : r.error();
  }
  auto r = (*loader)->Impl().LoadSiteByBytes(*content, "cn");
  return r ? Error() : r.error();
}

// The address and the path are taken by value: the coroutine frame then owns them across its
// suspensions, whatever becomes of the caller's strings.
Task<Error> updateOne(db d, std::string url, std::string path) {
  const dbFacts s = factsOf(d);
  report(s.type, true, false, {});
  bool skipped = false;
  Error result;
  // Runs once. A break from any step lands on the closing report, so a started update that fails
  // or is skipped still tells the hook that it ended.
  do {
    // The local copy's digest (all zeros without one) and, when it is the one stored for the address, the ETag
    // that came with it: an unchanged database is then not sent again.
    auto hashOp = runtime::Blocking([path] {
      auto h = utils::MakeFileHash(path);
      return h ? *h : utils::HashType{};
    });
    auto hashed = co_await std::move(hashOp);
    const utils::HashType oldHash = hashed ? *hashed : utils::HashType{};
    cachefile::CacheFilePtr cache;
    if (resource::ETag()) {
      auto opened = co_await cachefile::AwaitCache();
      if (opened) cache = *opened;
    }
    http::Header conditional;
    const http::Header* header = nullptr;
    if (cache) {
      if (auto tag = resource::StoredETag(*cache, url, oldHash); !tag.empty()) {
        conditional.Set("If-None-Match", tag);
        header = &conditional;
      }
    }
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 90s);
    // Made before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
    auto op = geodata::FetchToTempFileWith(ctx, url, path, geodata::DownloadLimit(), 0666, header, ca::Option{});
    auto fetched = co_await std::move(op);
    cancel();
    if (!fetched) {
      result = Errorf("can't download %s database file: %w", s.name, fetched.error());
      break;
    }
    if (fetched->notModified) {
      skipped = true;
      break;
    }
    // The comparison, the check and the rename read and write files: off the io threads.
    struct outcome {
      bool same = false, empty = false;
      utils::HashType hash;
      Error invalid, saved;
    };
    // The job captures copies of its inputs, not references into the coroutine, and hands back its
    // findings in outcome.
    auto work = runtime::Blocking([d, t = fetched->file, path] {
      outcome o;
      std::error_code ec;
      // The digest is taken first, because the temporary file is afterwards either deleted or
      // renamed away.
      if (auto h = utils::MakeFileHash(t)) o.hash = *h;
      // An identical file counts as skipped, and no reader is reloaded for it. A size that cannot
      // be read counts as empty, like a size of 0.
      if (geodata::SameContent(path, t)) {
        o.same = true;
      } else if (std::filesystem::file_size(t, ec) == 0 || ec) {
        o.empty = true;
      }
      if (o.same || o.empty) {
        ::unlink(t.c_str());
        return o;
      }
      // The check's own error is kept apart in o.invalid, so that a refused file can later be told
      // from a failed save.
      o.saved = geodata::InstallFile(t, path, [&](const std::string& f) {
        o.invalid = check(d, f);
        return o.invalid;
      });
      return o;
    });
    auto done = co_await std::move(work);
    // This is a failure of the blocking job itself; faults of the check or the save arrive inside
    // the outcome.
    if (!done) {
      result = Errorf("can't save %s database file: %w", s.name, done.error());
      break;
    }
    // As any download of the address: its ETag is kept with the digest of what it brought.
    if (cache) resource::RememberETag(*cache, url, done->hash, fetched->etag);
    if (done->same) {
      skipped = true;
      break;
    }
    if (done->empty) {
      result = Errorf("can't download %s database file: no data", s.name);
      break;
    }
    Error invalid = done->invalid, saved = done->saved;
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
    // The refusal is looked at before the save error, since a failed check is also what the
    // callback returned to InstallFile. The hook and the caller then read "invalid", not "can't
    // save".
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
  // The sum counts nanoseconds; the cast is needed where the system clock counts in coarser units.
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

}  // namespace

void SetGeoUpdateStatusHook(GeoUpdateStatusHookFn h) {
  std::lock_guard lk(hookMu);
  hook() = std::move(h);
}

Task<Error> UpdateMMDB() {
  // GeoXUrls and Path are read at the time of the call, so a changed setting takes effect with the
  // next update.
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
  // The exchange tests and sets in one step, so of two simultaneous callers just one goes on. The
  // other returns at once and leaves the flag alone, as it belongs to the first.
  if (running.exchange(true)) co_return Error("GEO database is updating, skip");
  log::Infoln("[GEO] Updating GEO database");
  std::vector<Task<Error> (*)()> jobs;
  // Geodata mode decides which of the two IP databases is refreshed; one run never fetches both.
  if (geodata::GeoIpEnable()) jobs.push_back(geodata::GeodataMode() ? &UpdateGeoIp : &UpdateMMDB);
  if (geodata::ASNEnable()) jobs.push_back(&UpdateASN);
  if (geodata::GeoSiteEnable()) jobs.push_back(&UpdateGeoSite);
  // There is room for each job's result, so TrySend does not meet a full channel: three jobs get
  // four places. The extra one keeps the capacity above zero when nothing is enabled.
  Chan<Error> done(jobs.size() + 1);
  for (auto job : jobs) {
    // The lambda captures nothing and takes its inputs as parameters. Parameters are copied into
    // the coroutine frame, while captures would live in the closure object, which is gone once
    // this statement ends.
    runtime::Spawn([](Task<Error> (*job)(), Chan<Error> done) -> Task<void> {
      auto op = job();
      Error e = co_await std::move(op);
      done.TrySend(std::move(e));
    }(job, done));
  }
  Error first;
  // One receive per job, so the flag is cleared only after the last of them has ended. The error
  // kept is the first to arrive, not the first in job order; later ones reach the hook but not the
  // caller.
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
    // The first file found decides, not the newest. With GeoIP missing and MMDB present, MMDB's
    // time is returned even if GeoSite is more recent. With none present, the error is the one for
    // GeoSite, the last tried.
    last = modTime(p);
    if (last) return last;
  }
  return last;
}

}  // namespace korvel::updater
