#include "korvel/common/atomic/value.h"

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include "korvel/common/base/format.h"

namespace korvel::atomic {
namespace {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::double_:
      return "number with a fraction or exponent";
    case boost::json::kind::uint64:
      return "number beyond 64-bit signed range";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
      return "number";
    case boost::json::kind::null:
      break;
  }
  return "null";
}

}  // namespace

namespace detail {
Result<boost::json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Fail(Errorf("invalid JSON: %s", ec.message()));
  return v;
}

// Epochs. A reading thread's slot holds the epoch it saw when its read began, or 0 between reads. The epoch
// advances once every slot is 0 or holds the current epoch; a copy retired in epoch e is freed once the epoch
// has reached e + 2, when no read that began before the copy was replaced can still run. All orderings that
// the argument rests on are sequentially consistent.
std::atomic<uint64_t> globalEpoch{1};

namespace {

// One per thread that has read; reused after the thread ends, never freed (threads die with the process).
struct alignas(64) readerSlot {
  std::atomic<uint64_t> epoch{0};
  std::atomic<bool> used{true};
  readerSlot* next = nullptr;
};
std::atomic<readerSlot*> slots{nullptr};

struct slotRelease {
  readerSlot* s;
  ~slotRelease() {
    tlsReader = nullptr;
    s->epoch.store(0);
    s->used.store(false, std::memory_order_release);
  }
};

// Retired copies, a lock-free stack; reachable from here until freed.
std::atomic<Retired*> retired{nullptr};
std::atomic<uint64_t> retiredCount{0};
std::atomic_flag reclaiming;
constexpr uint64_t kReclaimEvery = 64;

void push(Retired* first, Retired* last) {
  last->next = retired.load(std::memory_order_relaxed);
  while (!retired.compare_exchange_weak(last->next, first, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// Never waits: a writer that finds another one reclaiming leaves the work to it.
void tryReclaim() {
  if (reclaiming.test_and_set(std::memory_order_acquire)) return;
  uint64_t e = globalEpoch.load();
  // Two steps when readers allow: what was retired in the current epoch is then freed in this same pass.
  for (int step = 0; step < 2; ++step) {
    bool quiet = true;
    for (auto* p = slots.load(); p; p = p->next) {
      uint64_t v = p->epoch.load();
      if (v != 0 && v != e) {
        quiet = false;
        break;
      }
    }
    if (!quiet) break;
    globalEpoch.store(++e);
  }
  Retired* list = retired.exchange(nullptr, std::memory_order_acquire);
  Retired *keepFirst = nullptr, *keepLast = nullptr;
  while (list) {
    Retired* next = list->next;
    if (list->epoch + 2 <= e) {
      list->free(list);
    } else {
      list->next = keepFirst;
      keepFirst = list;
      if (!keepLast) keepLast = list;
    }
    list = next;
  }
  if (keepFirst) push(keepFirst, keepLast);
  reclaiming.clear(std::memory_order_release);
}

}  // namespace

std::atomic<uint64_t>* registerReader() {
  readerSlot* s = nullptr;
  for (auto* p = slots.load(); p && !s; p = p->next) {
    bool free = false;
    if (!p->used.load(std::memory_order_relaxed) && p->used.compare_exchange_strong(free, true)) s = p;
  }
  if (!s) {
    s = new readerSlot;
    s->next = slots.load();
    while (!slots.compare_exchange_weak(s->next, s)) {
    }
  }
  thread_local slotRelease release{s};
  tlsReader = &s->epoch;
  return tlsReader;
}

void Retire(Retired* r) {
  // Read after the copy was unlinked from its cell.
  r->epoch = globalEpoch.load();
  push(r, r);
  if (retiredCount.fetch_add(1, std::memory_order_relaxed) % kReclaimEvery == kReclaimEvery - 1) tryReclaim();
}
}  // namespace detail

Error Bool::UnmarshalJSONValue(const boost::json::value& v) {
  if (v.is_null()) {
    Store(false);
    return {};
  }
  if (!v.is_bool()) return Errorf("cannot unmarshal %s into bool", kindName(v));
  Store(v.get_bool());
  return {};
}

Error Bool::UnmarshalJSON(std::string_view text) {
  auto v = detail::parseJSON(text);
  if (!v) return v.error();
  return UnmarshalJSONValue(*v);
}

YAML::Node Bool::MarshalYAML() const { return YAML::Node(Load()); }

Error Bool::UnmarshalYAML(const YAML::Node& n) {
  bool fresh = false;
  if (!n.IsNull() && !YAML::convert<bool>::decode(n, fresh)) {
    return Errorf("cannot unmarshal %q into bool", n.IsScalar() ? n.Scalar() : std::string("a non-scalar node"));
  }
  Store(fresh);
  return {};
}

Error Int64::UnmarshalJSONValue(const boost::json::value& v) {
  if (v.is_null()) {
    Store(0);
    return {};
  }
  if (!v.is_int64()) return Errorf("cannot unmarshal %s into int64", kindName(v));
  Store(v.get_int64());
  return {};
}

Error Int64::UnmarshalJSON(std::string_view text) {
  auto v = detail::parseJSON(text);
  if (!v) return v.error();
  return UnmarshalJSONValue(*v);
}

YAML::Node Int64::MarshalYAML() const { return YAML::Node(Load()); }

Error Int64::UnmarshalYAML(const YAML::Node& n) {
  int64_t fresh = 0;
  if (!n.IsNull() && !YAML::convert<int64_t>::decode(n, fresh)) {
    return Errorf("cannot unmarshal %q into int64", n.IsScalar() ? n.Scalar() : std::string("a non-scalar node"));
  }
  Store(fresh);
  return {};
}

}  // namespace korvel::atomic
