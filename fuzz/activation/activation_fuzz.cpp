// Any bytes as an activation request: the decoder never reads past its buffer, and a link it hands on passes the
// check only when it is short, valid UTF-8 and of one of the three schemes.
#include <cstdint>

#include "platform/instance/instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::instance;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const DecodedActivation decoded = decodeActivationMessage(bytes);
  if (decoded.state == DecodeState::complete) {
    if (decoded.link.size() > kMaxActivationLink) __builtin_trap();
    if (auto link = checkActivationLink(decoded.link)) {
      if (decodeActivationMessage(encodeActivationMessage(*link)).link != link->toUtf8()) __builtin_trap();
    }
  }
  if (auto link = checkActivationLink(bytes)) {
    const QString scheme = link->section(u':', 0, 0).toLower();
    if (scheme != u"vexlo" && scheme != u"vexlokalvo" && scheme != u"kestvane") __builtin_trap();
  }
  return 0;
}
