/*
 * Builds the decoder for proxy entries on first use and shares that one instance afterwards.
 */
#include "korvel/adapter/outbound/registry.h"

namespace korvel::outbound {

const structure::Decoder& ProxyDecoder() {
  static const structure::DecoderSettings settings{"proxy", true, &structure::DefaultKeyRewriter()};
  static const structure::Decoder decoder(settings);
  return decoder;
}

}  // namespace korvel::outbound
