// Detector: remembers both ends of a direct outbound's own TCP connections (and the local ports of its UDP
// sockets), so that a connection coming back into the kernel from one of them is refused instead of looping: an
// inbound whose source is an outbound's local end and which reached that outbound's remote end.
#pragma once

#include <memory>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/constant/iface/adapters.h"

namespace korvel::loopback {

// The shared rejection; CheckConn and CheckPacketConn wrap it with the destination.
const Error& ErrReject();  // "reject loopback connection"

// A handle that may be empty (the detector is off): every operation on an empty handle passes its input through
// and rejects nothing. Copies share one detector.
class Detector {
 public:
  Detector() = default;

  explicit operator bool() const { return s_ != nullptr; }

  constant::ConnPtr NewConn(constant::ConnPtr conn) const;
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn) const;
  Error CheckConn(const constant::Metadata& m) const;
  Error CheckPacketConn(const constant::Metadata& m) const;

  struct State;

 private:
  friend Detector NewDetector();
  friend Detector newDetector(bool disabled);
  std::shared_ptr<State> s_;
};

// A new detector, or an empty handle when DISABLE_LOOPBACK_DETECTOR (read once) is true.
Detector NewDetector();
Detector newDetector(bool disabled);

// The boolean forms the environment switch accepts; anything else is false.
bool parseEnvBool(std::string_view v);

}  // namespace korvel::loopback
