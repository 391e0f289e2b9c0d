// The group kinds by "type": each group's file ends with one Registrar<GroupKind> line; ParseProxyGroup reads
// them once the members and providers are resolved.
#pragma once

#include <functional>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/adapter/outboundgroup/option.h"
#include "korvel/common/base/format.h"
#include "korvel/common/registry/registry.h"
#include "korvel/common/structure/value.h"

namespace korvel::outboundgroup {

struct GroupKind {
  // A group with its own proxies checks them every 300 s when no interval is given.
  bool TimedChecks = true;
  // Errors come back as the kind words them; the parser adds nothing.
  std::function<Result<outbound::ProxyAdapterPtr>(const GroupCommonOption& option, const structure::Value& entry,
                                                  constant::ProxyPtr emptyFallback,
                                                  std::vector<ProviderPtr> providers)>
      Build;
};
using GroupRegistry = Registry<GroupKind>;

inline GroupRegistry& Groups() { return Kinds<GroupKind>(); }

// "<group>: <cause>" around a kind's constructor failure.
template <class Made>
Result<outbound::ProxyAdapterPtr> namedResult(const GroupCommonOption& option, Made made) {
  if (!made) return Fail(Errorf("%s: %w", option.Name, made.error()));
  return outbound::ProxyAdapterPtr(std::move(*made));
}

}  // namespace korvel::outboundgroup
