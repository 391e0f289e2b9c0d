/*
 * Gives each host name a fake address and finds the host again from that address. Lookup asks the
 * store first; on a miss it moves a cursor to the next address of the prefix and evicts whoever
 * held it. The store is either a pair of LRU caches or the cache file, and one mutex guards store
 * and cursor together. With the cache file the cursor is kept as ordinary host records under
 * reserved keys, so a new pool goes on from the last saved position. Skipper is independent of the
 * pool and picks the hosts that get real answers.
 */
#include "korvel/component/fakeip/pool.h"

#include <algorithm>
#include <cctype>

#include "korvel/common/lru/lru.h"
#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/constant/metadata.h"
#include "korvel/log/log.h"

namespace korvel::fakeip {
namespace {

// Both keys live in the same host-to-address table as real hosts. For the cycle key only its
// presence counts.
const char* const kOffsetKey = "key-offset-fake-ip";
const char* const kCycleKey = "key-cycle-fake-ip";

// ip plus n (n may be negative); the invalid address when it runs past either end of the family.
IP add(const IP& ip, int64_t n) {
  if (!ip.IsValid()) return IP();
  auto b = ip.As16();
  // As16 holds an IPv4 address in the last 4 of its 16 bytes, so a carry must stop at byte 12.
  size_t from = ip.Is4() ? 12 : 0;
  int64_t carry = n;
  for (size_t i = 16; i-- > from && carry != 0;) {
    int64_t v = int64_t{b[i]} + (carry % 256);
    carry /= 256;
    if (v < 0) {
      v += 256;
      carry -= 1;
    } else if (v > 255) {
      v -= 256;
      carry += 1;
    }
    b[i] = static_cast<uint8_t>(v);
  }
  if (carry != 0) return IP();
  if (ip.Is4()) return IP::V4(b[12], b[13], b[14], b[15]);
  return IP::V6(b);
}

// The highest address of the prefix, with all host bits set.
IP lastOf(const Prefix& p) {
  auto m = p.Masked();
  auto b = m.Addr().As16();
  int bits = m.Bits() + (m.Addr().Is4() ? 96 : 0);
  for (int i = bits; i < 128; ++i) b[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
  if (m.Addr().Is4()) return IP::V4(b[12], b[13], b[14], b[15]);
  return IP::V6(b);
}

struct ipHash {
  size_t operator()(const IP& ip) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(ip.data()), ip.size()));
  }
};

// One LRU cache per direction, each with its own limit. A hit on one side also refreshes the
// partner entry, since otherwise the two would age out at different times.
class memoryStore final : public store {
 public:
  explicit memoryStore(int size)
      : cacheIP_({lru::LruCache<std::string, IP>::WithSize(size)}),
        cacheHost_({lru::LruCache<IP, std::string, ipHash>::WithSize(size)}) {}

  std::pair<IP, bool> GetByHost(const std::string& host) override {
    auto r = cacheIP_.Get(host);
    if (r.second) (void)cacheHost_.Touch(r.first);  // both directions count as recently used
    return r;
  }
  void PutByHost(const std::string& host, const IP& ip) override { cacheIP_.Set(host, ip); }
  std::pair<std::string, bool> GetByIP(const IP& ip) override {
    auto r = cacheHost_.Get(ip);
    if (r.second) (void)cacheIP_.Get(r.first);
    return r;
  }
  void PutByIP(const IP& ip, const std::string& host) override { cacheHost_.Set(ip, host); }
  void DelByIP(const IP& ip) override {
    // The host must be read before the address entry goes, as it is the only way to the entry in
    // the other direction.
    if (auto [host, ok] = cacheHost_.Get(ip); ok) cacheIP_.Delete(host);
    cacheHost_.Delete(ip);
  }
  bool Exist(const IP& ip) override { return cacheHost_.Exist(ip); }
  void CloneTo(store& target) override {
    if (auto* m = dynamic_cast<memoryStore*>(&target)) {
      cacheIP_.CloneTo(m->cacheIP_);
      cacheHost_.CloneTo(m->cacheHost_);
    }
  }
  Error FlushFakeIP() override {
    cacheIP_.Clear();
    cacheHost_.Clear();
    return {};
  }

 private:
  lru::LruCache<std::string, IP> cacheIP_;
  lru::LruCache<IP, std::string, ipHash> cacheHost_;
};

class cachefileStore final : public store {
 public:
  explicit cachefileStore(cachefile::FakeIpStore s) : cache_(std::move(s)) {}
  std::pair<IP, bool> GetByHost(const std::string& host) override { return cache_.GetByHost(host); }
  void PutByHost(const std::string& host, const IP& ip) override { cache_.PutByHost(host, ip); }
  std::pair<std::string, bool> GetByIP(const IP& ip) override { return cache_.GetByIP(ip); }
  void PutByIP(const IP& ip, const std::string& host) override { cache_.PutByIP(ip, host); }
  void DelByIP(const IP& ip) override { cache_.DelByIP(ip); }
  bool Exist(const IP& ip) override { return cache_.GetByIP(ip).second; }
  // Records in the cache file are not copied out, so cloning from a pool that uses it changes
  // nothing.
  void CloneTo(store&) override {}
  Error FlushFakeIP() override { return cache_.FlushFakeIP(); }

 private:
  cachefile::FakeIpStore cache_;
};

}  // namespace

Result<PoolPtr> Pool::New(const Prefix& prefix, int size, bool persistence) {
  return New(prefix, size, persistence ? cachefile::Cache() : nullptr);
}

Result<PoolPtr> Pool::New(const Prefix& prefix, int size, std::shared_ptr<cachefile::CacheFile> cache) {
  std::shared_ptr<Pool> p(new Pool());
  if (prefix.IsValid()) {
    IP net = prefix.Masked().Addr();
    p->gateway_ = add(net, 1);
    p->first_ = add(net, 4);
    p->last_ = lastOf(prefix);
  }
  // A /30 ends at net plus 3, below first_, and is refused; a /29 ends at net plus 7 and passes.
  if (!prefix.IsValid() || !p->first_.IsValid() || !(p->first_ < p->last_)) {
    return Fail("ipnet don't have valid ip");
  }
  // get() steps before it hands out, so the cursor starts one below first_.
  p->offset_ = add(p->first_, -1);
  p->ipnet_ = prefix;
  if (cache && !cache->HasStore()) {
    // Without a store every write is dropped and every read misses: the pool would hand a host a new address
    // on each lookup and could never map one back.
    static std::once_flag warned;
    std::call_once(warned, [] { log::Warnln("[FakeIP] cache file has no store, fake-ip records are kept in memory"); });
    cache = nullptr;
  }
  if (cache) {
    p->store_ = std::make_unique<cachefileStore>(prefix.Addr().Is6() ? cache->FakeIpStore6() : cache->FakeIpStore4());
    p->cacheFile_ = true;
    // Needs first_, ipnet_ and store_ in place, because it checks the saved cursor against them.
    p->restoreState();
  } else {
    p->store_ = std::make_unique<memoryStore>(size);
  }
  return p;
}

IP Pool::Lookup(std::string_view host) {
  std::lock_guard lk(mux_);
  // One buffer per thread: a host asked before costs no allocation.
  thread_local std::string h;
  h.assign(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto [ip, ok] = store_->GetByHost(h); ok) return ip;
  IP ip = get(h);
  // get() has recorded address to host; this adds the other direction under the same lock.
  store_->PutByHost(h, ip);
  return ip;
}

// Takes the next address in order, used or not. The caller must hold mux_.
IP Pool::get(const std::string& host) {
  offset_ = add(offset_, 1);
  // Reaching last_ wraps round, so last_ itself is not handed out: with .4 as first_ and .7 as
  // last_ the order is .4, .5, .6, .4.
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // Before the first wrap an address can still be taken, by restored or cloned records. In the
  // memory store the delete also drops the old host's entry, which would otherwise lead to an
  // address that now belongs to another host.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::pair<std::string, bool> Pool::LookBack(const IP& ip) {
  std::lock_guard lk(mux_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const IP& ip) {
  std::lock_guard lk(mux_);
  return store_->Exist(ip);
}

void Pool::CloneFrom(Pool& other) {
  // Locking one mutex twice is undefined, so a pool cannot go on to clone itself.
  if (&other == this) return;
  std::scoped_lock lk(mux_, other.mux_);
  // The cursor is not copied; the Exist check in get() deals with addresses that came in this way.
  other.store_->CloneTo(*store_);
}

Error Pool::FlushFakeIP() {
  std::lock_guard lk(mux_);
  // The cursor goes back to the start only after a successful flush; on failure it still fits the
  // records that remain.
  if (auto e = store_->FlushFakeIP()) return e;
  cycle_ = false;
  offset_ = add(first_, -1);
  return {};
}

void Pool::StoreState() {
  if (!cacheFile_) return;
  std::lock_guard lk(mux_);
  store_->PutByHost(kOffsetKey, offset_);
  // The address is a filler here, as restoreState() only asks whether the key exists.
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

void Pool::restoreState() {
  if (store_->GetByHost(kCycleKey).second) cycle_ = true;
  if (auto [off, ok] = store_->GetByHost(kOffsetKey); ok) {
    // A cursor outside the prefix shows that the records were made for another range, so they are
    // dropped and the cursor set by New() stays.
    if (ipnet_.Contains(off)) {
      offset_ = off;
    } else {
      (void)store_->FlushFakeIP();
      cycle_ = false;
    }
  } else if (store_->Exist(first_)) {
    // Mappings without a saved cursor are not trusted.
    (void)store_->FlushFakeIP();
  }
}

bool Skipper::ShouldSkipped(std::string_view host) const {
  // With rules present the first match decides alone and Host is not consulted; no match means a
  // fake address.
  if (!Rules.empty()) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::string(host);
    constant::RuleMatchHelper none;
    for (const auto& r : Rules) {
      if (auto [matched, adapter] = r->Match(m, none); matched) return adapter == "real-ip";
    }
    return false;
  }
  bool any = std::any_of(Host.begin(), Host.end(), [&](const auto& m) { return m && m->MatchDomain(host); });
  // WhiteList turns the test round: a listed host gets a fake address, and an empty list skips
  // every host.
  return Mode == constant::FilterMode::WhiteList ? !any : any;
}

}  // namespace korvel::fakeip
