/*
 * Turns the document's listener entries, in order, into a map of listeners by name; the first
 * entry that does not parse or repeats a name fails the whole step, dropping the listeners built
 * so far.
 */
#include "korvel/common/base/format.h"
#include "korvel/config/inbound.h"
#include "korvel/config/raw.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/patch/parse.h"

namespace korvel::config {

Result<ListenerMap> parseListeners(const RawConfig& raw) {
  ListenerMap listeners;
  for (size_t i = 0; i < raw.Listeners.size(); ++i) {
    auto l = listener::ParseListener(raw.Listeners[i]);
    if (!l) return Fail(Errorf("proxy %d: %w", i, l.error()));
    auto name = (*l)->Name();
    if (listeners.contains(name)) return Fail(Errorf("listener %s is the duplicate name", name));
    listeners.emplace(std::move(name), std::move(*l));
  }
  return listeners;
}

}  // namespace korvel::config
