// The kernel's one persistent store, "cache.db" in the home directory: chosen group members, fake-IP records and
// their allocation state, resource ETags, subscription information and the controller's small key-value area.
// Writes are handed to one writer thread that commits them in batches; reads see every write already handed
// over, committed or not. Without a store (the open failed) reads find nothing and writes do nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"

namespace korvel::cachefile {

using HashType = std::array<uint8_t, 16>;
using TimePoint = std::chrono::system_clock::time_point;

struct EtagWithHash {
  HashType Hash{};
  std::string ETag;
  TimePoint Time{};
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

struct StorageData {
  std::vector<uint8_t> Data;
  TimePoint Time{};
};

// MessagePack forms: {"Hash": bin 16, "ETag": str, "Time": ext -1} and {"Data": bin, "Time": ext -1}.
std::vector<uint8_t> EncodeEtagWithHash(const EtagWithHash& e);
// What was decoded before a failure is kept in out; a "Hash" not of 16 bytes is "invalid hash length".
Error DecodeEtagWithHash(std::span<const uint8_t> b, EtagWithHash& out);
std::vector<uint8_t> EncodeStorageData(const StorageData& d);
Result<StorageData> DecodeStorageData(std::span<const uint8_t> b);

inline constexpr size_t StorageKeyLimit = 64;
inline constexpr size_t StorageSizeLimit = 1048576;
inline constexpr size_t StorageEntryLimit = 16384;

class CacheFile;

// The records of one fake-IP bucket ("fakeip" or "fakeip6").
class FakeIpStore {
 public:
  FakeIpStore(std::shared_ptr<CacheFile> c, std::string bucket) : c_(std::move(c)), bucket_(std::move(bucket)) {}
  std::pair<IP, bool> GetByHost(std::string_view host) const;
  void PutByHost(std::string_view host, const IP& ip);
  std::pair<std::string, bool> GetByIP(const IP& ip) const;
  void PutByIP(const IP& ip, std::string_view host);
  // Both directions in one write: the address and the host recorded under it.
  void DelByIP(const IP& ip);
  // Empties the bucket and waits for the write; its error is returned.
  Error FlushFakeIP();
  // FlushFakeIP for a task: the wait runs on the blocking pool (ErrCanceled when the wait is given up).
  runtime::Task<Error> AwaitFlushFakeIP();
  const std::shared_ptr<CacheFile>& Cache() const { return c_; }

 private:
  std::shared_ptr<CacheFile> c_;
  std::string bucket_;
};

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  struct Impl;
  explicit CacheFile(std::unique_ptr<Impl> impl);
  ~CacheFile();

  // False when the store could not be opened: the process runs without persistence.
  bool HasStore() const;
  const std::string& Path() const;

  void SetSelected(std::string_view group, std::string_view member);
  // No map with the switch off or without a store.
  std::optional<std::map<std::string, std::string>> SelectedMap() const;
  void SetETagWithHash(std::string_view url, const EtagWithHash& e);
  EtagWithHash GetETagWithHash(std::string_view url) const;
  void SetSubscriptionInfo(std::string_view name, std::string_view text);
  std::string GetSubscriptionInfo(std::string_view name) const;
  std::optional<std::vector<uint8_t>> GetStorage(std::string_view key);
  void SetStorage(std::string_view key, std::span<const uint8_t> payload);
  void DeleteStorage(std::string_view key);
  FakeIpStore FakeIpStore4();
  FakeIpStore FakeIpStore6();

  // Waits until every write handed over so far is committed (or failed).
  void Sync();
  // Sync for a task: the wait runs on the blocking pool.
  runtime::Task<void> AwaitSync();
  Error Close();

  // Raw bucket access for the stores above.
  std::optional<std::vector<uint8_t>> get(std::string_view bucket, std::string_view key) const;
  void put(std::string_view bucket, std::string_view key, std::span<const uint8_t> value);
  void delByIP(std::string_view bucket, std::string_view addrKey);
  Error dropBucket(std::string_view bucket);

 private:
  std::unique_ptr<Impl> impl_;
};
using CacheFilePtr = std::shared_ptr<CacheFile>;

// The process-wide cache file in the home directory, opened by the first call.
CacheFilePtr Cache();
// Cache for a task: the first open, which may wait for another process's lock, runs on the blocking pool and
// leaves the io thread free; later calls return at once. ErrCanceled when the wait is given up.
runtime::Task<Result<CacheFilePtr>> AwaitCache();
// Opens the store at path as Cache does (the invalid file replaced, the lock awaited at most 1 s); a failure
// is logged and gives a CacheFile without a store.
CacheFilePtr OpenCacheFile(const std::string& path);

// The bytes an address is stored as: 4 for IPv4, 16 otherwise, none for the invalid address.
std::string IPKey(const IP& ip);

}  // namespace korvel::cachefile
