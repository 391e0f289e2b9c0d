/*
 * Keeps the installed enhancer in an atomic slot and forwards calls to it, each call holding its
 * own shared pointer so that an enhancer replaced meanwhile lives until the call returns.
 */
#include "korvel/component/resolver/enhancer.h"

#include <atomic>

#include "korvel/common/base/blocking.h"

namespace korvel::resolver {
namespace {
std::atomic<std::shared_ptr<Enhancer>> active;
}  // namespace

EnhancerPtr ActiveEnhancer() { return active.load(); }
void SetActiveEnhancer(EnhancerPtr e) { active.store(std::move(e)); }

std::pair<std::string, bool> FindHostByIP(const IP& ip) {
  if (auto e = ActiveEnhancer()) return e->FindHostByIP(ip);
  return {"", false};
}

Error FlushFakeIP() {
  if (auto e = ActiveEnhancer()) return e->FlushFakeIP();
  return {};
}

runtime::Task<Error> AwaitFlushFakeIP() {
  auto e = ActiveEnhancer();
  if (!e) co_return Error();
  // The callable holds e by value, so the enhancer stays alive on the pool thread even if the slot
  // changes.
  auto op = runtime::Blocking([e] { return e->FlushFakeIP(); });
  auto r = co_await std::move(op);
  // r fails when the wait itself does; otherwise it carries the flush's own result.
  co_return r ? *r : r.error();
}

bool IsFakeBroadcastIP(const IP& ip) {
  auto e = ActiveEnhancer();
  return e && e->IsFakeBroadcastIP(ip);
}

bool IsFakeIP(const IP& ip) {
  auto e = ActiveEnhancer();
  return e && e->IsFakeIP(ip);
}

bool MappingEnabled() {
  auto e = ActiveEnhancer();
  return e && e->MappingEnabled();
}

void StoreFakePoolState() {
  if (auto e = ActiveEnhancer()) e->StoreFakePoolState();
}

}  // namespace korvel::resolver
