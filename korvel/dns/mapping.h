// The address-to-host cache of the enhanced modes: 4096 entries, least recently used out first; the expiry
// stored with an entry is kept but never checked.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "korvel/common/base/addr.h"
#include "korvel/common/lru/lru.h"

namespace korvel::dns {

struct ipHash {
  size_t operator()(const IP& ip) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(ip.data()), ip.size()));
  }
};

class mappingCache {
 public:
  static constexpr int kSize = 4096;
  mappingCache() : c_({lru::LruCache<IP, std::string, ipHash>::WithSize(kSize)}) {}
  std::pair<std::string, bool> Get(const IP& ip) { return c_.Get(ip); }
  void Set(const IP& ip, const std::string& host) { c_.Set(ip, host); }
  void SetWithExpire(const IP& ip, const std::string& host, std::chrono::system_clock::time_point t) {
    c_.SetWithExpire(ip, host, t);
  }
  void CloneTo(mappingCache& dst) { c_.CloneTo(dst.c_); }

 private:
  lru::LruCache<IP, std::string, ipHash> c_;
};

}  // namespace korvel::dns
