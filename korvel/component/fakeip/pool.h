// Fake addresses for host names: a pool over one prefix that hands out addresses in ascending order, takes over
// the oldest once it has wrapped, and remembers the host behind each address, in memory or in the cache file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/constant/dns.h"

namespace korvel::cachefile {
class CacheFile;
}
namespace korvel::constant {
class Rule;
class DomainMatcher;
}  // namespace korvel::constant

namespace korvel::fakeip {

class store {
 public:
  virtual ~store() = default;
  virtual std::pair<IP, bool> GetByHost(const std::string& host) = 0;
  virtual void PutByHost(const std::string& host, const IP& ip) = 0;
  virtual std::pair<std::string, bool> GetByIP(const IP& ip) = 0;
  virtual void PutByIP(const IP& ip, const std::string& host) = 0;
  virtual void DelByIP(const IP& ip) = 0;
  virtual bool Exist(const IP& ip) = 0;
  virtual void CloneTo(store& target) = 0;
  virtual Error FlushFakeIP() = 0;
};

class Pool {
 public:
  // A pool over prefix: "ipnet don't have valid ip" when it has fewer than 8 addresses. With a cache file the
  // records go to its "fakeip" bucket (IPv4 prefix) or "fakeip6", and the saved cursor is restored; without,
  // to memory caches of size entries.
  static Result<std::shared_ptr<Pool>> New(const Prefix& prefix, int size, bool persistence);
  static Result<std::shared_ptr<Pool>> New(const Prefix& prefix, int size,
                                           std::shared_ptr<cachefile::CacheFile> cache);

  // The fake address of host (lower-cased), allocated when it has none.
  IP Lookup(std::string_view host);
  std::pair<std::string, bool> LookBack(const IP& ip);
  bool Exist(const IP& ip);
  const IP& Gateway() const { return gateway_; }
  const IP& Broadcast() const { return last_; }
  const Prefix& IPNet() const { return ipnet_; }
  // Copies other's records into this pool's store (memory stores only).
  void CloneFrom(Pool& other);
  Error FlushFakeIP();
  // Writes the cursor (and whether allocation has wrapped) to the cache file.
  void StoreState();

 private:
  Pool() = default;
  IP get(const std::string& host);
  void restoreState();

  std::mutex mux_;
  IP gateway_, first_, last_, offset_;
  bool cycle_ = false;
  Prefix ipnet_;
  std::unique_ptr<store> store_;
  bool cacheFile_ = false;
};
using PoolPtr = std::shared_ptr<Pool>;

// Which hosts get real answers instead of fake ones.
struct Skipper {
  std::vector<std::shared_ptr<constant::Rule>> Rules;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  constant::FilterMode Mode = constant::FilterMode::BlackList;

  bool ShouldSkipped(std::string_view host) const;
};

}  // namespace korvel::fakeip
