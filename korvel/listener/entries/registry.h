// The listener kinds by "type": each kind's file ends with one Registrar<ListenerKind> line; ParseListener
// reads them.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>

#include "korvel/common/registry/registry.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/value.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::listener::entries {

using Built = Result<std::shared_ptr<constant::InboundListener>>;

struct ListenerKind {
  // The kind's defaults, decoded before the entry.
  structure::Value Presets;
  Built (*Build)(const structure::Value& presets, const structure::Value& entry) = nullptr;
};
using ListenerRegistry = Registry<ListenerKind>;

inline ListenerRegistry& Listeners() { return Kinds<ListenerKind>(); }

// Tag "inbound", weak typing, "_" read as "-".
const structure::Decoder& InboundDecoder();

// A map of preset keys.
structure::Value Presets(std::initializer_list<std::pair<const char*, structure::Value>> kv);

// Decodes the presets, then the entry over them, and builds the kind.
template <class Opt, Built (*Make)(Opt)>
Built Typed(const structure::Value& presets, const structure::Value& entry) {
  Opt o;
  if (auto e = InboundDecoder().Decode(presets, &o)) return Fail(e);
  if (auto e = InboundDecoder().Decode(entry, &o)) return Fail(e);
  return Make(std::move(o));
}

}  // namespace korvel::listener::entries
