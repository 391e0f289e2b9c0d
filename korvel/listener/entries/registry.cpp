/*
 * Supplies the decoder that the listener kinds share and the helper that packs their default keys
 * into one map value.
 */
#include "korvel/listener/entries/registry.h"

namespace korvel::listener::entries {

const structure::Decoder& InboundDecoder() {
  static const structure::DecoderSettings settings{"inbound", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder decoder(settings);
  return decoder;
}

// A key given twice goes through Set twice, in list order.
structure::Value Presets(std::initializer_list<std::pair<const char*, structure::Value>> kv) {
  structure::Value m{structure::Value::Map{}};
  for (const auto& [k, v] : kv) m.Set(k, v);
  return m;
}

}  // namespace korvel::listener::entries
