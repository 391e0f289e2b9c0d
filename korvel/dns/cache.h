// The answer cache: entries keyed by question text, holding the reply bytes without OPT records and where each
// TTL sits, so that a hit is a copy and a TTL patch. Expired entries stay and are served stale.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/dns/msg.h"

namespace korvel::dns {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class cachedMsg {
 public:
  // reply must unpack; its OPT records are dropped.
  static std::shared_ptr<const cachedMsg> Make(std::span<const uint8_t> reply, const MsgView& v);
  // A copy whose shortest TTL per section reads secondsLeft, the others keeping their distance to it.
  Msg Fresh(uint32_t secondsLeft) const;
  // The same written over out.
  void FreshInto(uint32_t secondsLeft, Msg& out) const;
  // A copy with every TTL 1.
  Msg Stale() const;
  const Msg& Wire() const { return wire_; }
  // msgToLogString of the reply, made once: TTLs do not show in it.
  const std::string& LogText() const { return logText_; }

 private:
  struct slot {
    uint32_t offset;
    uint32_t ttl;
    Section sec;
  };
  Msg wire_;
  std::vector<slot> ttls_;
  std::string logText_;
};
using cachedMsgPtr = std::shared_ptr<const cachedMsg>;

class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  virtual std::tuple<cachedMsgPtr, std::chrono::system_clock::time_point, bool> GetWithExpire(
      const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, cachedMsgPtr m, std::chrono::system_clock::time_point t) = 0;
};
using dnsCachePtr = std::shared_ptr<dnsCache>;

// "arc" gives an ARC cache, anything else an LRU cache with stale return; size 0 means 4096.
dnsCachePtr newCache(const std::string& algorithm, int size, Clock clock);

}  // namespace korvel::dns
