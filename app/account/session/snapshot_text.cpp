// The snapshot's stored text: written with every key, read back only when every value is of its type and range.
#include <boost/json.hpp>

#include "app/account/session/snapshot_store.h"

namespace tarvolen::account {

namespace json = boost::json;

namespace {

bool counterOk(std::int64_t v) { return v >= 0 && v <= kMaxSnapshotCounter; }

// Takes the null pointer that if_contains gives for a missing key. Only numbers parsed as signed
// 64-bit integers pass: 5 does, while 5.0 is a double and is refused. Both bounds are inclusive.
std::optional<std::int64_t> integerIn(const json::value* v, std::int64_t max) {
  if (!v || !v->is_int64()) return std::nullopt;
  const std::int64_t n = v->get_int64();
  if (n < 0 || n > max) return std::nullopt;
  return n;
}

// Present, and null or a time in range.
bool timeField(const json::object& o, const char* key, std::optional<QDateTime>& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return false;
  // `out` is left alone, so a new record keeps its empty time, which here means "none" and not
  // "broken".
  if (v->is_null()) return true;
  auto ms = integerIn(v, kMaxSnapshotTime);
  if (!ms) return false;
  out = QDateTime::fromMSecsSinceEpoch(*ms);
  return true;
}

}  // namespace

std::string encodeSubscriptionSnapshot(const PanelSubscription& s) {
  if (!counterOk(s.upload) || !counterOk(s.download) || !counterOk(s.transferEnable))
    throw std::invalid_argument("Invalid subscription snapshot counters");
  auto ms = [](const std::optional<QDateTime>& t) -> std::optional<std::int64_t> {
    if (!t) return std::nullopt;
    return t->toMSecsSinceEpoch();
  };
  const auto expired = ms(s.expiredAt);
  const auto reset = ms(s.nextResetAt);
  // Times before 1970 are negative in milliseconds and are refused here, because the reader would
  // reject the whole snapshot over them.
  for (const auto& t : {expired, reset})
    if (t && (*t < 0 || *t > kMaxSnapshotTime)) throw std::invalid_argument("Invalid subscription snapshot dates");
  json::object o;
  o["version"] = 1;
  o["upload"] = s.upload;
  o["download"] = s.download;
  o["transferEnable"] = s.transferEnable;
  o["expiredAt"] = expired ? json::value(*expired) : json::value(nullptr);
  o["resetAt"] = reset ? json::value(*reset) : json::value(nullptr);
  o["enabled"] = s.enabled;
  // A plan whose id is out of range is stored as null and does not throw, unlike a bad counter:
  // the traffic figures are still worth keeping.
  if (s.plan && s.plan->id >= 0 && s.plan->id <= kMaxSnapshotCounter)
    o["plan"] = json::object{{"id", s.plan->id}, {"name", s.plan->name}};
  else
    o["plan"] = nullptr;
  return json::serialize(o);
}

std::optional<PanelSubscription> decodeSubscriptionSnapshot(std::string_view text) {
  json::error_code ec;
  // With an error code, malformed text comes back as an error to test and not as an exception.
  json::value root = json::parse(text, ec);
  if (ec) return std::nullopt;
  const json::object* o = root.if_object();
  if (!o) return std::nullopt;
  const json::value* version = o->if_contains("version");
  // Only the integer 1 is accepted, so a text written with any other version number reads as none.
  if (!version || !version->is_int64() || version->get_int64() != 1) return std::nullopt;
  PanelSubscription s;
  auto up = integerIn(o->if_contains("upload"), kMaxSnapshotCounter);
  auto down = integerIn(o->if_contains("download"), kMaxSnapshotCounter);
  auto total = integerIn(o->if_contains("transferEnable"), kMaxSnapshotCounter);
  // One bad counter drops the whole snapshot; a missing "upload" is never taken as 0.
  if (!up || !down || !total) return std::nullopt;
  s.upload = *up;
  s.download = *down;
  s.transferEnable = *total;
  if (!timeField(*o, "expiredAt", s.expiredAt) || !timeField(*o, "resetAt", s.nextResetAt)) return std::nullopt;
  const json::value* enabled = o->if_contains("enabled");
  if (!enabled || !enabled->is_bool()) return std::nullopt;
  s.enabled = enabled->get_bool();
  // The plan is the one lenient part: when it is absent, null or malformed, such as an id of -1,
  // the subscription is still returned, only without a plan.
  if (const json::value* plan = o->if_contains("plan"); plan && plan->is_object()) {
    const json::object& p = plan->get_object();
    auto id = integerIn(p.if_contains("id"), kMaxSnapshotCounter);
    const json::value* name = p.if_contains("name");
    if (id && name && name->is_string()) {
      PanelPlan pl;
      pl.id = *id;
      // Copied out, since the parsed document ends with this function.
      pl.name = std::string(name->get_string());
      s.plan = std::move(pl);
    }
  }
  return s;
}

}  // namespace tarvolen::account
