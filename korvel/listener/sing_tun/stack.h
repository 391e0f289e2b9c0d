// The TCP/IP stacks that run on the TUN device and report every flow to the TUN handler.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/listener/sing_tun/handler.h"
#include "platform/tun/tun.h"

namespace korvel::listener::sing_tun {

struct StackOptions {
  const platform::tun::Device* Device = nullptr;
  platform::tun::Options DeviceOptions;
  bool EndpointIndependentNat = false;
  std::chrono::seconds UDPTimeout{300};
  ListenerHandlerPtr Handler;
  bool ForwarderBindInterface = false;
  bool EnforceBind = false;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
};
using StackPtr = std::unique_ptr<Stack>;

// kind: "gvisor" (the user-space stack), "system" or "mixed"; any other kind fails with "unsupported stack: "
// and the kind.
Result<StackPtr> NewStack(std::string_view kind, StackOptions o);
// The same failure, without building anything: New asks before it touches the machine.
Error CheckStackKind(std::string_view kind);

// "system": TCP ends in the machine's own stack (each flow rewritten to a listener on the TUN address and back,
// the destination kept per flow); UDP and ICMP echo are handled here. The user-space stack carries TCP and UDP
// itself; "mixed" is the system stack's TCP with the user-space stack's UDP. Every stack answers or forwards
// ICMP echo in the same way.
Result<StackPtr> NewSystemStack(StackOptions o);

}  // namespace korvel::listener::sing_tun
