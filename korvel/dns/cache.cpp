/*
 * Keeps DNS replies as wire bytes with a table of TTL offsets, so that serving one means copying
 * the bytes and overwriting the TTL fields. newCache picks the store behind dnsCache, and both
 * stores hand out shared pointers to const entries. An entry does not know its own age: the expiry
 * time is kept by the store, and the caller works out the seconds left for Fresh.
 */
#include "korvel/dns/cache.h"

#include <algorithm>

#include "korvel/common/arc/arc.h"
#include "korvel/common/lru/lru.h"
#include "korvel/dns/wire.h"

namespace korvel::dns {
namespace {

using wire::put32;

using TimePoint = std::chrono::system_clock::time_point;

class lruCache final : public dnsCache {
 public:
  lruCache(int size, Clock clock) {
    using L = lru::LruCache<std::string, cachedMsgPtr>;
    // An empty clock is not passed on, since calling an empty std::function throws.
    if (clock) {
      c_ = std::make_unique<L>(std::initializer_list<L::Option>{L::WithSize(size), L::WithStale(true),
                                                                L::WithClock(std::move(clock))});
    } else {
      c_ = std::make_unique<L>(std::initializer_list<L::Option>{L::WithSize(size), L::WithStale(true)});
    }
  }
  void Clear() override { c_->Clear(); }
  std::tuple<cachedMsgPtr, TimePoint, bool> GetWithExpire(const std::string& key) override {
    return c_->GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, cachedMsgPtr m, TimePoint t) override { c_->SetWithExpire(key, m, t); }

 private:
  std::unique_ptr<lru::LruCache<std::string, cachedMsgPtr>> c_;
};

class arcCache final : public dnsCache {
 public:
  explicit arcCache(int size) : c_({arc::ARC<std::string, cachedMsgPtr>::WithSize(size)}) {}
  void Clear() override { c_.Clear(); }
  std::tuple<cachedMsgPtr, TimePoint, bool> GetWithExpire(const std::string& key) override {
    return c_.GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, cachedMsgPtr m, TimePoint t) override { c_.SetWithExpire(key, m, t); }

 private:
  arc::ARC<std::string, cachedMsgPtr> c_;
};

}  // namespace

std::shared_ptr<const cachedMsg> cachedMsg::Make(std::span<const uint8_t> reply, const MsgView& v) {
  auto c = std::make_shared<cachedMsg>();
  c->wire_ = WithoutOPT(reply, v);
  // Offsets are taken from the stripped copy, where they differ after a removed OPT record.
  auto sv = Unpack(c->wire_);
  // If the stripped copy does not unpack, ttls_ stays empty and Fresh and Stale return the bytes
  // unpatched.
  if (sv) {
    for (auto& rr : sv->Records) c->ttls_.push_back({static_cast<uint32_t>(rr.TTLOffset), rr.TTL, rr.Sec});
  }
  c->logText_ = msgToLogString(c->wire_);
  return c;
}

Msg cachedMsg::Fresh(uint32_t secondsLeft) const {
  Msg m;
  FreshInto(secondsLeft, m);
  return m;
}

// With TTLs 300 and 60 in one section and 20 seconds left, delta is 40 and they become 260 and 20.
void cachedMsg::FreshInto(uint32_t secondsLeft, Msg& m) const {
  m.assign(wire_.begin(), wire_.end());
  for (Section s : {Section::Answer, Section::Authority, Section::Additional}) {
    bool any = false;
    uint32_t minTTL = 0;
    for (auto& t : ttls_) {
      if (t.sec != s) continue;
      if (!any || t.ttl < minTTL) minTTL = t.ttl;
      any = true;
    }
    if (!any) continue;
    uint32_t delta = minTTL - secondsLeft;  // unsigned and wrapping, as the rule asks
    for (auto& t : ttls_) {
      if (t.sec != s) continue;
      uint32_t ttl = t.ttl - delta;
      // The order of the two limits matters: 0 is raised to 1 first, then the cap applies, so a
      // record stored with TTL 0 keeps 0. The cap also handles more time left than the shortest
      // TTL: 60 with 100 left computes to 100 and is cut back to 60.
      if (ttl == 0) ttl = 1;
      if (ttl > t.ttl) ttl = t.ttl;
      put32(m.data() + t.offset, ttl);
    }
  }
}

Msg cachedMsg::Stale() const {
  Msg m = wire_;
  for (auto& t : ttls_) put32(m.data() + t.offset, 1);
  return m;
}

dnsCachePtr newCache(const std::string& algorithm, int size, Clock clock) {
  if (size == 0) size = 4096;
  // The ARC cache takes no clock, so the argument is dropped here.
  if (algorithm == "arc") return std::make_shared<arcCache>(size);
  return std::make_shared<lruCache>(size, std::move(clock));
}

}  // namespace korvel::dns
