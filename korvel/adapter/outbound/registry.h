// The outbound kinds by "type": each kind's file ends with one Registrar<Builder> line; ParseProxy reads them.
#pragma once

#include <functional>
#include <string>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/registry/registry.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/value.h"

namespace korvel::outbound {

// A kind's constructor: the whole "proxies" entry and the caller's context.
using Builder = std::function<Result<ProxyAdapterPtr>(const structure::Value& entry, const BuildContext& ctx)>;
using Registry = korvel::Registry<Builder>;

// The decoder every option record is read with: tag "proxy", weak typing, "_" read as "-".
const structure::Decoder& ProxyDecoder();

// Decodes the entry into Option and calls the kind's typed constructor; decoder errors name the key.
template <class Option, auto New>
Result<ProxyAdapterPtr> Typed(const structure::Value& entry, const BuildContext& ctx) {
  Option o{};
  if (auto e = ProxyDecoder().Decode(entry, &o)) return Fail(e);
  auto built = New(o, ctx);
  if constexpr (requires { built.error(); }) {
    if (!built) return Fail(built.error());
    return ProxyAdapterPtr(std::move(*built));
  } else {
    return ProxyAdapterPtr(std::move(built));
  }
}

}  // namespace korvel::outbound
