#include "korvel/component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/format.h"
#include "korvel/component/profile/profile.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

namespace korvel::cachefile {
namespace {

constexpr std::string_view kSelected = "selected";
constexpr std::string_view kFakeIP = "fakeip";
constexpr std::string_view kFakeIP6 = "fakeip6";
constexpr std::string_view kETag = "etag";
constexpr std::string_view kSubscriptionInfo = "subscriptioninfo";
constexpr std::string_view kStorage = "storage";
constexpr size_t kInitialMap = size_t{16} << 20;
constexpr auto kLockWait = std::chrono::seconds(1);

Error lmdbError(int rc) { return Error(mdb_strerror(rc)); }

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string str(const MDB_val& v) { return std::string(static_cast<const char*>(v.mv_data), v.mv_size); }

// Takes an exclusive flock on fd, waiting at most kLockWait for another holder.
Error lockFile(int fd) {
  auto until = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return ErrorFromErrno(errno);
    if (std::chrono::steady_clock::now() >= until) return Error("timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// A write step runs inside the writer's transaction. It may run again when the batch is retried after the map
// grew, so it must give the same result each time.
using WriteStep = std::function<int(MDB_txn*)>;

struct CacheFile::Impl {
  std::string path;
  MDB_env* env = nullptr;
  int lockFd = -1;

  // Named databases opened so far. mdb_dbi_open must not run in two transactions at once.
  mutable std::mutex dbiMu;
  mutable std::map<std::string, MDB_dbi, std::less<>> dbis;
  // Read transactions hold it shared; growing the map needs it alone.
  mutable std::shared_mutex mapMu;
  size_t mapSize = kInitialMap;

  // Writes handed over but not yet committed, newest value per key (nullopt: deleted), with the sequence of the
  // write that set it; a commit up to that sequence removes it.
  struct pending {
    std::optional<std::string> value;
    uint64_t seq;
  };
  mutable std::mutex qMu;
  std::condition_variable qCv;
  std::deque<std::pair<uint64_t, WriteStep>> queue;
  std::map<std::pair<std::string, std::string>, pending, std::less<>> overlay;
  uint64_t nextSeq = 1;
  uint64_t committed = 0;  // every write up to it has been run
  std::condition_variable doneCv;
  bool stop = false;
  std::thread writer;

  ~Impl() { shutdown(); }

  void shutdown() {
    {
      std::lock_guard lk(qMu);
      if (stop && !writer.joinable()) return;
      stop = true;
    }
    qCv.notify_all();
    if (writer.joinable()) writer.join();
    if (env) mdb_env_close(env);
    env = nullptr;
    if (lockFd >= 0) close(lockFd);
    lockFd = -1;
  }

  // Handles made by the writer in the transaction under way: cached for readers only once it commits.
  std::map<std::string, MDB_dbi, std::less<>> txnCreated;

  // The handle of a bucket that exists. Every bucket present at open is opened then, and the writer adds the
  // ones it creates, so a reader never opens a handle itself (LMDB allows one opening transaction at a time).
  std::optional<MDB_dbi> dbi(std::string_view bucket) const {
    std::lock_guard lk(dbiMu);
    if (auto it = dbis.find(bucket); it != dbis.end()) return it->second;
    return std::nullopt;
  }

  std::optional<std::string> read(std::string_view bucket, std::string_view key) const {
    {
      std::lock_guard lk(qMu);
      if (auto it = overlay.find(std::pair{std::string(bucket), std::string(key)}); it != overlay.end()) {
        return it->second.value;
      }
    }
    std::shared_lock ml(mapMu);
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return std::nullopt;
    std::optional<std::string> out;
    if (auto d = dbi(bucket)) {
      MDB_val k = val(key), v;
      if (mdb_get(txn, *d, &k, &v) == 0) out = str(v);
    }
    mdb_txn_abort(txn);
    return out;
  }

  // All entries of a bucket in key order, pending writes applied.
  std::vector<std::pair<std::string, std::string>> readAll(std::string_view bucket) const {
    std::map<std::string, std::string> out;
    {
      std::shared_lock ml(mapMu);
      MDB_txn* txn = nullptr;
      if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
        if (auto d = dbi(bucket)) {
          MDB_cursor* c = nullptr;
          if (mdb_cursor_open(txn, *d, &c) == 0) {
            MDB_val k, v;
            for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
              out.emplace(str(k), str(v));
            }
            mdb_cursor_close(c);
          }
        }
        mdb_txn_abort(txn);
      }
    }
    std::lock_guard lk(qMu);
    for (auto& [bk, p] : overlay) {
      if (bk.first != bucket) continue;
      if (p.value) {
        out[bk.second] = *p.value;
      } else {
        out.erase(bk.second);
      }
    }
    return {out.begin(), out.end()};
  }

  // Hands a write to the writer; effects are what readers see until it commits. Returns its sequence.
  // A write submitted with awaited keeps its result until resultOf reads it.
  uint64_t submit(WriteStep step, std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> effects,
                  bool awaited = false) {
    uint64_t seq;
    {
      std::lock_guard lk(qMu);
      seq = nextSeq++;
      if (awaited) awaitedResults.emplace(seq, 0);
      for (auto& [b, k, v] : effects) overlay[{std::move(b), std::move(k)}] = pending{std::move(v), seq};
      queue.emplace_back(seq, std::move(step));
    }
    qCv.notify_one();
    return seq;
  }

  void waitFor(uint64_t seq) {
    std::unique_lock lk(qMu);
    doneCv.wait(lk, [&] { return committed >= seq || !writer.joinable(); });
  }

  // Runs one batch in one transaction; the map grows and the batch runs again on MDB_MAP_FULL. The results of
  // the steps, in order.
  std::vector<int> runBatch(const std::vector<WriteStep>& steps) {
    for (;;) {
      std::vector<int> results(steps.size(), 0);
      MDB_txn* txn = nullptr;
      int rc;
      {
        std::shared_lock ml(mapMu);
        rc = mdb_txn_begin(env, nullptr, 0, &txn);
        if (rc == 0) {
          for (size_t i = 0; i < steps.size() && rc != MDB_MAP_FULL; ++i) {
            results[i] = steps[i](txn);
            if (results[i] == MDB_MAP_FULL) rc = MDB_MAP_FULL;
          }
          if (rc == MDB_MAP_FULL) {
            mdb_txn_abort(txn);
          } else {
            rc = mdb_txn_commit(txn);
            if (rc != 0 && rc != MDB_MAP_FULL) {
              log::Warnln("[CacheFile] write cache to %s failed: %s", path, mdb_strerror(rc));
              std::fill(results.begin(), results.end(), rc);
            }
          }
        }
        std::lock_guard dl(dbiMu);
        if (rc == 0) dbis.merge(txnCreated);
        txnCreated.clear();
      }
      if (rc != MDB_MAP_FULL) return results;
      std::unique_lock ml(mapMu);
      mapSize *= 2;
      if (int e = mdb_env_set_mapsize(env, mapSize); e != 0) {
        return std::vector<int>(steps.size(), e);
      }
    }
  }

  void writerLoop() {
    for (;;) {
      std::vector<std::pair<uint64_t, WriteStep>> batch;
      {
        std::unique_lock lk(qMu);
        qCv.wait(lk, [&] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        batch.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
      }
      std::vector<WriteStep> steps;
      for (auto& [seq, s] : batch) steps.push_back(std::move(s));
      auto results = runBatch(steps);
      {
        std::lock_guard lk(qMu);
        uint64_t last = batch.back().first;
        std::erase_if(overlay, [&](const auto& kv) { return kv.second.seq <= last; });
        committed = last;
        for (size_t i = 0; i < batch.size(); ++i) {
          if (auto it = awaitedResults.find(batch[i].first); it != awaitedResults.end()) it->second = results[i];
        }
      }
      doneCv.notify_all();
    }
  }

  // Results of the awaited writes not read yet.
  std::map<uint64_t, int> awaitedResults;

  int resultOf(uint64_t seq) {
    std::lock_guard lk(qMu);
    auto it = awaitedResults.find(seq);
    if (it == awaitedResults.end()) return 0;
    int rc = it->second;
    awaitedResults.erase(it);
    return rc;
  }
};

namespace {

// Inside the writer's transaction: the bucket's handle, created when missing.
int bucketFor(CacheFile::Impl& im, MDB_txn* txn, std::string_view bucket, MDB_dbi& out) {
  if (auto d = im.dbi(bucket)) {
    out = *d;
    return 0;
  }
  if (auto it = im.txnCreated.find(bucket); it != im.txnCreated.end()) {
    out = it->second;
    return 0;
  }
  std::string name(bucket);
  int rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &out);
  if (rc == 0) im.txnCreated.emplace(std::move(name), out);
  return rc;
}

// The handle of an existing bucket inside the writer's transaction; MDB_NOTFOUND when there is none.
int existingBucket(CacheFile::Impl& im, MDB_txn* txn, std::string_view bucket, MDB_dbi& out) {
  (void)txn;
  if (auto d = im.dbi(bucket)) {
    out = *d;
    return 0;
  }
  if (auto it = im.txnCreated.find(bucket); it != im.txnCreated.end()) {
    out = it->second;
    return 0;
  }
  return MDB_NOTFOUND;
}

int putStep(CacheFile::Impl& im, MDB_txn* txn, const std::string& bucket, const std::string& key, const std::string& v) {
  MDB_dbi d;
  if (int rc = bucketFor(im, txn, bucket, d); rc != 0) return rc;
  MDB_val k = val(key), vv = val(v);
  return mdb_put(txn, d, &k, &vv, 0);
}

int delStep(CacheFile::Impl& im, MDB_txn* txn, const std::string& bucket, const std::string& key) {
  MDB_dbi d;
  if (existingBucket(im, txn, bucket, d) != 0) return 0;
  MDB_val k = val(key);
  int rc = mdb_del(txn, d, &k, nullptr);
  return rc == MDB_NOTFOUND ? 0 : rc;
}

std::unique_ptr<CacheFile::Impl> openStore(const std::string& path, Error& err) {
  auto im = std::make_unique<CacheFile::Impl>();
  im->path = path;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = ErrorFromErrno(errno);
    return nullptr;
  }
  im->lockFd = fd;
  if (auto e = lockFile(fd)) {
    err = e;
    return nullptr;
  }
  if (int rc = mdb_env_create(&im->env); rc != 0) {
    im->env = nullptr;
    err = lmdbError(rc);
    return nullptr;
  }
  mdb_env_set_maxdbs(im->env, 16);
  mdb_env_set_mapsize(im->env, im->mapSize);
  int rc = mdb_env_open(im->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) {
    mdb_env_close(im->env);
    im->env = nullptr;
    err = Error::FromSystem(rc, mdb_strerror(rc));
    return nullptr;
  }
  MDB_envinfo info;
  if (mdb_env_info(im->env, &info) == 0) im->mapSize = std::max(im->mapSize, info.me_mapsize);
  // The buckets already in the file.
  MDB_txn* txn = nullptr;
  if (int trc = mdb_txn_begin(im->env, nullptr, MDB_RDONLY, &txn); trc != 0) {
    err = Error::FromSystem(trc, mdb_strerror(trc));
    mdb_env_close(im->env);
    im->env = nullptr;
    return nullptr;
  }
  for (auto name : {kSelected, kFakeIP, kFakeIP6, kETag, kSubscriptionInfo, kStorage}) {
    MDB_dbi d;
    std::string n(name);
    if (mdb_dbi_open(txn, n.c_str(), 0, &d) == 0) im->dbis.emplace(std::move(n), d);
  }
  mdb_txn_commit(txn);
  return im;
}

bool invalidFile(const Error& e) {
  int c = e.Code();
  return c == MDB_INVALID || c == MDB_VERSION_MISMATCH || c == MDB_CORRUPTED;
}

}  // namespace

CacheFile::CacheFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  if (impl_ && impl_->env) impl_->writer = std::thread([im = impl_.get()] { im->writerLoop(); });
}

CacheFile::~CacheFile() {
  if (impl_) impl_->shutdown();
}

bool CacheFile::HasStore() const { return impl_ && impl_->env; }

const std::string& CacheFile::Path() const {
  static const std::string& none = *new std::string;
  return impl_ ? impl_->path : none;
}

std::optional<std::vector<uint8_t>> CacheFile::get(std::string_view bucket, std::string_view key) const {
  if (!HasStore()) return std::nullopt;
  auto v = impl_->read(bucket, key);
  if (!v) return std::nullopt;
  return std::vector<uint8_t>(v->begin(), v->end());
}

void CacheFile::put(std::string_view bucket, std::string_view key, std::span<const uint8_t> value) {
  if (!HasStore()) return;
  // Refused here rather than by LMDB inside the batch, where it could fail the writes committed with it.
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(impl_->env))) {
    log::Warnln("[CacheFile] write cache to %s failed: %s", impl_->path, mdb_strerror(MDB_BAD_VALSIZE));
    return;
  }
  std::string b(bucket), k(key), v(value.begin(), value.end());
  Impl* im = impl_.get();
  impl_->submit(
      [im, b, k, v](MDB_txn* txn) {
        int rc = putStep(*im, txn, b, k, v);
        if (rc != 0 && rc != MDB_MAP_FULL) log::Warnln("[CacheFile] write cache to %s failed: %s", im->path, mdb_strerror(rc));
        return rc;
      },
      {{b, k, v}});
}

void CacheFile::delByIP(std::string_view bucket, std::string_view addrKey) {
  if (!HasStore()) return;
  std::string b(bucket), k(addrKey);
  // What readers see at once: the address and the host now recorded under it go.
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> effects{{b, k, std::nullopt}};
  if (auto host = impl_->read(b, k); host && !host->empty()) effects.emplace_back(b, *host, std::nullopt);
  Impl* im = impl_.get();
  impl_->submit(
      [im, b, k](MDB_txn* txn) {
        MDB_dbi d;
        if (existingBucket(*im, txn, b, d) != 0) return 0;
        MDB_val kv = val(k), hv;
        int rc = mdb_get(txn, d, &kv, &hv);
        if (rc == MDB_NOTFOUND) return 0;
        std::string host = rc == 0 ? str(hv) : std::string();
        if (rc == 0) rc = mdb_del(txn, d, &kv, nullptr);
        if (rc == 0 && !host.empty()) {
          MDB_val hk = val(host);
          rc = mdb_del(txn, d, &hk, nullptr);
          if (rc == MDB_NOTFOUND) rc = 0;
        }
        if (rc != 0 && rc != MDB_MAP_FULL) log::Warnln("[CacheFile] write cache to %s failed: %s", im->path, mdb_strerror(rc));
        return rc;
      },
      std::move(effects));
}

Error CacheFile::dropBucket(std::string_view bucket) {
  if (!HasStore()) return {};
  std::string b(bucket);
  Impl* im = impl_.get();
  // The bucket is emptied rather than deleted: its handle stays valid for readers that hold it.
  uint64_t seq = impl_->submit(
      [im, b](MDB_txn* txn) {
        MDB_dbi d;
        if (existingBucket(*im, txn, b, d) != 0) return 0;
        return mdb_drop(txn, d, 0);
      },
      {}, true);
  impl_->waitFor(seq);
  int rc = impl_->resultOf(seq);
  return rc == 0 ? Error() : lmdbError(rc);
}

void CacheFile::Sync() {
  if (!HasStore()) return;
  uint64_t seq;
  {
    std::lock_guard lk(impl_->qMu);
    seq = impl_->nextSeq - 1;
  }
  impl_->waitFor(seq);
}

runtime::Task<void> CacheFile::AwaitSync() {
  if (!HasStore()) co_return;
  auto self = shared_from_this();
  // Made before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op = runtime::Blocking([self] { self->Sync(); });
  (void)co_await std::move(op);
}

Error CacheFile::Close() {
  if (!HasStore()) return {};
  impl_->shutdown();
  return {};
}

void CacheFile::SetSelected(std::string_view group, std::string_view member) {
  if (!profile::StoreSelected()) return;
  put(kSelected, group, std::span(reinterpret_cast<const uint8_t*>(member.data()), member.size()));
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() const {
  if (!profile::StoreSelected() || !HasStore()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& [k, v] : impl_->readAll(kSelected)) out.emplace(k, v);
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& e) {
  auto enc = EncodeEtagWithHash(e);
  put(kETag, url, enc);
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) const {
  EtagWithHash out;
  if (auto v = get(kETag, url)) (void)DecodeEtagWithHash(*v, out);
  return out;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view text) {
  put(kSubscriptionInfo, name, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) const {
  auto v = get(kSubscriptionInfo, name);
  return v ? std::string(v->begin(), v->end()) : std::string();
}

std::optional<std::vector<uint8_t>> CacheFile::GetStorage(std::string_view key) {
  auto v = get(kStorage, key);
  if (!v) return std::nullopt;
  auto d = DecodeStorageData(*v);
  if (!d) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, d.error());
    DeleteStorage(key);
    return std::nullopt;
  }
  return std::move(d->Data);
}

void CacheFile::DeleteStorage(std::string_view key) {
  if (!HasStore() || key.empty()) return;
  std::string k(key);
  Impl* im = impl_.get();
  impl_->submit(
      [im, k](MDB_txn* txn) {
        int rc = delStep(*im, txn, std::string(kStorage), k);
        if (rc != 0 && rc != MDB_MAP_FULL) log::Warnln("[CacheFile] delete cache from %s failed: %s", im->path, mdb_strerror(rc));
        return rc;
      },
      {{std::string(kStorage), k, std::nullopt}});
}

void CacheFile::SetStorage(std::string_view key, std::span<const uint8_t> payload) {
  if (key.size() > StorageKeyLimit) {
    log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", key, StorageKeyLimit);
    return;
  }
  if (payload.size() > StorageSizeLimit) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key, StorageSizeLimit);
    return;
  }
  if (!HasStore()) return;
  if (key.empty()) {
    log::Warnln("[CacheFile] write cache to %s failed: %s", impl_->path, mdb_strerror(MDB_BAD_VALSIZE));
    return;
  }
  std::string k(key);
  auto enc = EncodeStorageData(StorageData{{payload.begin(), payload.end()}, std::chrono::system_clock::now()});
  std::string v(enc.begin(), enc.end());
  size_t newLen = payload.size();
  Impl* im = impl_.get();
  impl_->submit(
      [im, k, v, newLen](MDB_txn* txn) {
        auto fail = [&](int rc) {
          if (rc != MDB_MAP_FULL) log::Warnln("[CacheFile] write cache to %s failed: %s", im->path, mdb_strerror(rc));
          return rc;
        };
        MDB_dbi d;
        if (int rc = bucketFor(*im, txn, kStorage, d); rc != 0) return fail(rc);
        struct entry {
          std::string key;
          TimePoint time;
          size_t len;
        };
        std::vector<entry> kept;
        std::vector<std::string> corrupted;
        size_t count = 0, total = 0;
        {
          MDB_cursor* c = nullptr;
          if (int rc = mdb_cursor_open(txn, d, &c); rc != 0) return fail(rc);
          MDB_val kv, vv;
          for (int rc = mdb_cursor_get(c, &kv, &vv, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &kv, &vv, MDB_NEXT)) {
            std::string ek = str(kv);
            auto sd = DecodeStorageData(std::span(static_cast<const uint8_t*>(vv.mv_data), vv.mv_size));
            if (!sd) {
              log::Warnln("[CacheFile] drop corrupted storage entry %s: %s", ek, sd.error());
              corrupted.push_back(std::move(ek));
              continue;
            }
            if (ek == k) continue;
            ++count;
            total += sd->Data.size();
            kept.push_back(entry{std::move(ek), sd->Time, sd->Data.size()});
          }
          mdb_cursor_close(c);
        }
        for (auto& ck : corrupted) {
          MDB_val kv = val(ck);
          if (int rc = mdb_del(txn, d, &kv, nullptr); rc != 0) return fail(rc);
        }
        std::sort(kept.begin(), kept.end(), [](const entry& a, const entry& b) {
          return a.time != b.time ? a.time < b.time : a.key < b.key;
        });
        for (auto& e : kept) {
          if (newLen + total <= StorageSizeLimit && count < StorageEntryLimit) break;
          MDB_val kv = val(e.key);
          if (int rc = mdb_del(txn, d, &kv, nullptr); rc != 0) return fail(rc);
          log::Infoln("[CacheFile] evict storage entry %s to make room for %s", e.key, k);
          --count;
          total -= e.len;
        }
        MDB_val kv = val(k), vv = val(v);
        if (int rc = mdb_put(txn, d, &kv, &vv, 0); rc != 0) return fail(rc);
        return 0;
      },
      {{std::string(kStorage), k, v}});
}

FakeIpStore CacheFile::FakeIpStore4() { return FakeIpStore(shared_from_this(), std::string(kFakeIP)); }
FakeIpStore CacheFile::FakeIpStore6() { return FakeIpStore(shared_from_this(), std::string(kFakeIP6)); }

std::string IPKey(const IP& ip) {
  if (!ip.IsValid()) return {};
  if (ip.Is4()) {
    auto b = ip.As4();
    return std::string(b.begin(), b.end());
  }
  auto b = ip.As16();
  return std::string(b.begin(), b.end());
}

namespace {
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
}  // namespace

std::pair<IP, bool> FakeIpStore::GetByHost(std::string_view host) const {
  auto v = c_->get(bucket_, host);
  if (!v || (v->size() != 4 && v->size() != 16)) return {IP(), false};
  return {IP::FromBytes(v->data(), v->size()), true};
}

void FakeIpStore::PutByHost(std::string_view host, const IP& ip) { c_->put(bucket_, host, bytes(IPKey(ip))); }

std::pair<std::string, bool> FakeIpStore::GetByIP(const IP& ip) const {
  auto v = c_->get(bucket_, IPKey(ip));
  if (!v) return {"", false};
  return {std::string(v->begin(), v->end()), true};
}

void FakeIpStore::PutByIP(const IP& ip, std::string_view host) { c_->put(bucket_, IPKey(ip), bytes(host)); }

void FakeIpStore::DelByIP(const IP& ip) { c_->delByIP(bucket_, IPKey(ip)); }

Error FakeIpStore::FlushFakeIP() { return c_->dropBucket(bucket_); }

runtime::Task<Error> FakeIpStore::AwaitFlushFakeIP() {
  auto c = c_;
  auto b = bucket_;
  auto op = runtime::Blocking([c, b] { return c->dropBucket(b); });
  auto r = co_await std::move(op);
  co_return r ? *r : r.error();
}

CacheFilePtr OpenCacheFile(const std::string& path) {
  Error err;
  auto im = openStore(path, err);
  if (!im && invalidFile(err)) {
    if (::unlink(path.c_str()) != 0) {
      err = ErrorFromErrno(errno);
      log::Warnln("[CacheFile] remove invalid cache file error: %s", err);
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      err = Error();
      im = openStore(path, err);
    }
  }
  if (!im) {
    log::Warnln("[CacheFile] can't open cache file: %s", err);
    log::Warnln("[CacheFile] running without persistence until restart");
  }
  return std::make_shared<CacheFile>(std::move(im));
}

namespace {
std::atomic<bool> cacheOpened{false};
}  // namespace

CacheFilePtr Cache() {
  static const CacheFilePtr c = [] {
    auto c = OpenCacheFile(constant::Path().Resolve("cache.db"));
    cacheOpened.store(true, std::memory_order_release);
    return c;
  }();
  return c;
}

runtime::Task<Result<CacheFilePtr>> AwaitCache() {
  if (cacheOpened.load(std::memory_order_acquire)) co_return Cache();
  // One open at a time: the others wait in the lane, not on pool threads of their own.
  static runtime::BlockingLane* lane = new runtime::BlockingLane("cache file open", 1);
  auto op = runtime::Blocking(*lane, [] { return Cache(); });
  co_return co_await std::move(op);
}

}  // namespace korvel::cachefile
