/*
 * Finds the builder for a configuration entry by its type text. ParseListener asks the registry
 * first and then the pending table, whose kinds are refused with an error of their own; the
 * listing functions read the same sources. The registry and the table must not share a type, which
 * the first ParseListener call checks for the default registry.
 */
#include "korvel/listener/patch/parse.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "korvel/common/base/format.h"
#include "korvel/listener/entries/base.h"
#include "korvel/listener/entries/registry.h"
#include "korvel/listener/patch/pending.h"

namespace korvel::listener {
namespace {

using structure::Value;

// Gives an error on every path. The presets are decoded before the entry into the same options, so
// the entry's values override them, and a mistake in the common fields is reported ahead of the
// not-supported answer.
entries::Built notYet(const pendingKind& k, const Value& entry) {
  entries::BaseOption o;
  if (auto e = entries::InboundDecoder().Decode(k.presets, &o)) return Fail(e);
  if (auto e = entries::InboundDecoder().Decode(entry, &o)) return Fail(e);
  if (auto b = entries::Base::New(o); !b) return Fail(b.error());
  return Fail(Errorf("inbound type %s: not supported yet", k.type));
}

void checkPendingAtStart() {
  // A static initialiser runs once, even with concurrent first calls, so later parses skip the
  // check.
  static const bool checked = [] {
    if (auto e = PendingListenerConflict(entries::Listeners())) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      std::abort();
    }
    return true;
  }();
  (void)checked;
}

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> ParseListener(const Value& entry,
                                                                 const entries::ListenerRegistry& kinds) {
  checkPendingAtStart();
  const Value* type = entry.Find("type");
  if (!type || type->kind() != Value::Kind::String) return Fail("missing type");
  if (const auto* k = kinds.Find(type->AsString())) return k->Build(k->Presets, entry);
  for (const auto& p : pendingKinds())
    if (p.type == type->AsString()) return notYet(p, entry);
  return Fail(Errorf("unsupport proxy type: %s", type->AsString()));
}

std::vector<std::string> ListenerTypes(const entries::ListenerRegistry& kinds) {
  std::vector<std::string> out = kinds.Keys();
  for (const auto& p : pendingKinds()) out.emplace_back(p.type);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> PendingListenerTypes() {
  std::vector<std::string> out;
  for (const auto& p : pendingKinds()) out.emplace_back(p.type);
  std::sort(out.begin(), out.end());
  return out;
}

Error PendingListenerConflict(const entries::ListenerRegistry& kinds) {
  // The first clash in table order is reported; further ones are not.
  for (const auto& p : pendingKinds())
    if (kinds.Find(p.type))
      return Errorf("listener kind %s is registered and still listed as not supported yet", p.type);
  return {};
}

}  // namespace korvel::listener
